#include "platform/http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/http/library.h"
#include "platform/text.h"

namespace platform::gzip {
namespace {

// zlib comes with libcurl, which depends on it; it is bound only once a
// body arrives compressed.
struct Zlib {
  decltype(&::zlibVersion) version;
  decltype(&::inflateInit2_) init;
  decltype(&::inflate) step;
  decltype(&::inflateReset) reset;
  decltype(&::inflateEnd) end;
};

Result<Zlib> openZlib() {
  Result<Library> library = Library::Open("libz.so.1", "zlib");
  if (!library) return std::unexpected(library.error());
  Zlib z{};
  library->Bind("zlibVersion", z.version)
      .Bind("inflateInit2_", z.init)
      .Bind("inflate", z.step)
      .Bind("inflateReset", z.reset)
      .Bind("inflateEnd", z.end);
  if (Status bound = library->Bound(); !bound) {
    return std::unexpected(bound.error());
  }
  return z;
}

// The library, opened once for the whole process and never closed.
const Result<Zlib>& loadZlib() {
  static const Result<Zlib> zlib = openZlib();
  return zlib;
}

// Why inflateInit2 returned `rc`. It allocates, checks that the library
// loaded is of the interface this was built against, and checks its
// arguments; only the first failure is a lack of memory.
std::string initProblem(const Zlib& zlib, int rc) {
  switch (rc) {
    case Z_MEM_ERROR:
      return "out of memory";
    case Z_VERSION_ERROR:
      return std::string("set up zlib: library version ") + zlib.version() +
             " is incompatible with " ZLIB_VERSION;
    case Z_STREAM_ERROR:
      return "set up zlib: invalid parameters";
    default:
      return "set up zlib: error " + std::to_string(rc);
  }
}

// How much a layer inflates at most before handing it on and looking at the
// time.
constexpr std::size_t kOutBytes = 256 * 1024;

// zlib takes lengths as unsigned int; larger pieces go in steps.
constexpr std::size_t kMaxStep = 1u << 30;

// Whether `b0` `b1` start a zlib stream (deflate, a window of at most 32 KiB,
// and a header check that holds), rather than raw deflate data.
bool zlibHeader(unsigned char b0, unsigned char b1) {
  return (b0 & 0x0F) == Z_DEFLATED && (b0 >> 4) <= 7 &&
         ((b0 << 8) | b1) % 31 == 0;
}

}  // namespace

struct Decoder::Layer {
  enum class Kind { Gzip, Deflate };

  explicit Layer(Kind k) : kind(k) {}
  ~Layer() {
    if (started) zlib->end(&stream);
  }
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  std::string_view name() const {
    return kind == Kind::Gzip ? "gzip" : "deflate";
  }

  Kind kind;
  const Zlib* zlib = nullptr;
  z_stream stream{};  // zlib keeps a pointer to it: a layer never moves
  bool started = false;
  bool ended = false;  // the data fed so far ends where a stream ends
  // For deflate, the first byte while the second, which tells a zlib
  // header from raw data, has not arrived.
  std::string first;
  std::string out;
};

Decoder::Decoder(Clock::time_point deadline) : deadline_(deadline) {}

Decoder::~Decoder() = default;

Status Decoder::Add(std::string_view coding) {
  std::unique_ptr<Layer> layer;
  if (EqualASCIIFold(coding, "gzip") || EqualASCIIFold(coding, "x-gzip")) {
    layer = std::make_unique<Layer>(Layer::Kind::Gzip);
  } else if (EqualASCIIFold(coding, "deflate")) {
    layer = std::make_unique<Layer>(Layer::Kind::Deflate);
  } else if (EqualASCIIFold(coding, "identity")) {
    return {};
  } else {
    return Fail("unsupported content encoding " + Quote(coding));
  }
  if (layers_.size() == kMaxLayers) {
    return Fail("more than " + std::to_string(kMaxLayers) +
                " content encodings");
  }
  // The coding applied last is the first to undo.
  layers_.insert(layers_.begin(), std::move(layer));
  return {};
}

bool Decoder::Empty() const { return layers_.empty(); }

Status Decoder::Feed(std::string_view piece, const Output& output) {
  if (stopped_ || failed_) return {};
  Status fed = feed(0, piece, output);
  if (!fed) failed_ = true;
  return fed;
}

Status Decoder::feed(std::size_t index, std::string_view piece,
                     const Output& output) {
  if (index == layers_.size()) {
    if (!output(piece)) stopped_ = true;
    return {};
  }
  Layer& layer = *layers_[index];
  if (!layer.started) {
    if (piece.empty()) return {};
    if (!layer.zlib) {
      const Result<Zlib>& loaded = loadZlib();
      if (!loaded) return std::unexpected(loaded.error());
      layer.zlib = &*loaded;
    }
    int windowBits = 15 + 16;  // plus 16: a gzip header and trailer
    if (layer.kind == Layer::Kind::Deflate) {
      if (layer.first.empty() && piece.size() < 2) {
        layer.first = piece;
        return {};
      }
      std::string head =
          layer.first + std::string(piece.substr(0, 2 - layer.first.size()));
      windowBits = zlibHeader(head[0], head[1]) ? 15 : -15;
    }
    int rc = layer.zlib->init(&layer.stream, windowBits, ZLIB_VERSION,
                              sizeof layer.stream);
    if (rc != Z_OK) return Fail(initProblem(*layer.zlib, rc));
    layer.started = true;
    layer.out.resize(kOutBytes);
    if (!layer.first.empty()) {
      std::string first = std::move(layer.first);
      layer.first.clear();
      Status fed = inflate(index, first, output);
      if (!fed || stopped_) return fed;
    }
  }
  while (!piece.empty()) {
    std::string_view step = piece.substr(0, kMaxStep);
    piece.remove_prefix(step.size());
    Status fed = inflate(index, step, output);
    if (!fed || stopped_) return fed;
  }
  return {};
}

Status Decoder::inflate(std::size_t index, std::string_view piece,
                        const Output& output) {
  Layer& layer = *layers_[index];
  z_stream& s = layer.stream;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  s.avail_in = static_cast<uInt>(piece.size());
  while (true) {
    if (layer.ended) {
      if (s.avail_in == 0) return {};
      // Several gzip members in a row make one body; a deflate stream is
      // one stream.
      if (layer.kind == Layer::Kind::Deflate) {
        return Fail("invalid deflate data: bytes after its end");
      }
      layer.zlib->reset(&s);
      layer.ended = false;
    }
    s.next_out = reinterpret_cast<Bytef*>(layer.out.data());
    s.avail_out = static_cast<uInt>(layer.out.size());
    int rc = layer.zlib->step(&s, Z_NO_FLUSH);
    if (rc == Z_MEM_ERROR) return Fail("out of memory");
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      std::string problem = "invalid " + std::string(layer.name()) + " data";
      if (s.msg != nullptr) problem += std::string(": ") + s.msg;
      return Fail(std::move(problem));
    }
    layer.ended = rc == Z_STREAM_END;
    std::size_t made = layer.out.size() - s.avail_out;
    if (made > 0) {
      // `out` is handed on whole before this layer writes to it again.
      Status fed =
          feed(index + 1, std::string_view(layer.out.data(), made), output);
      if (!fed || stopped_) return fed;
    }
    if (Clock::now() >= deadline_) {
      expired_ = true;
      return Fail("time limit reached");
    }
    // Done when the input is used up and zlib holds no more output.
    if (s.avail_in == 0 && s.avail_out > 0) return {};
    if (rc == Z_BUF_ERROR) return {};
  }
}

Status Decoder::Finish() const {
  if (stopped_) return {};
  for (const std::unique_ptr<Layer>& layer : layers_) {
    if ((layer->started && !layer->ended) || !layer->first.empty()) {
      return Fail(std::string(layer->name()) + " data cut short");
    }
  }
  return {};
}

}  // namespace platform::gzip
