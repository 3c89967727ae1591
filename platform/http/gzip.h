#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// Undoing the content codings of HTTP bodies. zlib is opened at run time, on
// the first body that needs it, as the HTTP library is.
namespace platform::gzip {

// Undoes, as a body arrives piece by piece, the codings named by its
// Content-Encoding (and Transfer-Encoding) headers: "gzip" and "x-gzip" (one
// member or several in a row), "deflate" (zlib-wrapped or raw, whichever the
// data is, as browsers accept) and "identity", in up to kMaxLayers layers.
class Decoder {
 public:
  using Clock = std::chrono::steady_clock;
  // The most codings undone in a row ("identity" does not count). Each layer
  // holds its own buffers and can multiply the body, so a server naming
  // thousands of them could make a few bytes take gigabytes; 5 is as many as
  // libcurl accepts.
  static constexpr std::size_t kMaxLayers = 5;
  // Receives decoded bytes; returns false to stop decoding, which is not an
  // error.
  using Output = std::function<bool(std::string_view)>;

  // Feed fails once `deadline` has passed: a small body can inflate to
  // gigabytes, so the time is looked at every time a layer has produced
  // its next 256 KiB.
  explicit Decoder(Clock::time_point deadline = Clock::time_point::max());
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Adds a coding applied after those added before, so undone before them;
  // names are compared ignoring case. Fails on a coding it cannot undo:
  // `unsupported content encoding "br"`, and on one layer too many: "more
  // than 5 content encodings".
  Status Add(std::string_view coding);

  // Whether there is nothing to undo (no codings, or only "identity").
  bool Empty() const;

  // Decodes `piece`, the next bytes of the body, handing what it yields to
  // `output`. Fails on data that is not of its coding ("invalid gzip data:
  // <zlib's reason>"), on bytes after the end of a deflate stream, when zlib
  // cannot be loaded or set up ("out of memory", or the cause), and once the
  // deadline has passed ("time limit reached", and Expired says so). After
  // `output` asked to stop, or after a failure, nothing more is decoded.
  Status Feed(std::string_view piece, const Output& output);

  // Fails when the body ended inside a layer's data: "gzip data cut short".
  // An empty body is complete, and so is one whose reading was stopped.
  Status Finish() const;

  // Whether the last failure was the deadline passing.
  bool Expired() const { return expired_; }

 private:
  struct Layer;
  Status feed(std::size_t layer, std::string_view piece, const Output& output);
  Status inflate(std::size_t layer, std::string_view piece,
                 const Output& output);

  Clock::time_point deadline_;
  std::vector<std::unique_ptr<Layer>> layers_;  // in the order undone
  bool stopped_ = false;
  bool failed_ = false;
  bool expired_ = false;
};

}  // namespace platform::gzip
