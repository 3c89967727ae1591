// Reading a chunked body as the network delivers it, cut into pieces at
// arbitrary points: whatever the bytes, the cuts change nothing; and a
// body written in chunks (sizes, extensions, trailers and line ends chosen
// by the input) reads back whole, ignoring what follows its end.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/http_framing.h"

namespace {

struct Read {
  std::string body, problem;
  bool done = false;
};

// Feeds `wire` to a chunked framing in pieces whose sizes come from `cuts`
// (the whole at once when there are none), until it ends or breaks.
Read readChunks(std::string_view wire, const std::vector<std::uint8_t>& cuts) {
  platform::http::BodyFraming framing;
  framing.Start(200, true, std::nullopt);
  Read out;
  auto keep = [&out](std::string_view piece) {
    out.body.append(piece);
    return true;
  };
  for (std::size_t i = 0, at = 0; at < wire.size(); ++i) {
    std::size_t piece =
        cuts.empty() ? wire.size() : cuts[i % cuts.size()] % 16 + 1;
    framing.Feed(wire.substr(at, piece), keep, out.problem);
    at += piece;
    if (!out.problem.empty() || framing.Done()) break;
  }
  out.done = framing.Done();
  return out;
}

std::string hex(std::size_t n, bool upper) {
  char text[32];
  std::snprintf(text, sizeof text, upper ? "%zX" : "%zx", n);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string raw = input.ConsumeRandomLengthString(2048);
  const std::string payload = input.ConsumeRandomLengthString(2048);
  const std::vector<std::uint8_t> shape =
      input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegral<std::uint8_t>());
  const std::vector<std::uint8_t> cuts =
      input.ConsumeRemainingBytes<std::uint8_t>();

  // Any bytes: cut anywhere, they read as they do whole.
  const Read whole = readChunks(raw, {});
  const Read cut = readChunks(raw, cuts);
  fuzz::Check(whole.body == cut.body && whole.problem == cut.problem &&
                  whole.done == cut.done,
              "cuts change what a chunked body reads as", raw, whole.body,
              cut.body, whole.problem, cut.problem);
  fuzz::Check(whole.body.size() <= raw.size(),
              "a chunked body reads longer than its bytes", raw, whole.body);

  // The payload in chunks of sizes from `shape`, then junk past the end.
  std::string wire;
  std::size_t k = 0;
  auto next = [&]() -> std::uint8_t {
    return shape.empty() ? 0 : shape[k++ % shape.size()];
  };
  for (std::size_t at = 0; at < payload.size();) {
    const std::uint8_t s = next();
    const std::size_t n =
        std::min<std::size_t>(payload.size() - at, s % 64 + 1);
    const std::string end = (s & 0x40) != 0 ? "\n" : "\r\n";
    wire += hex(n, (s & 0x80) != 0);
    if ((s & 0x20) != 0) wire += ";name=\"value\"";
    wire += end;
    wire.append(payload, at, n);
    wire += end;
    at += n;
  }
  const std::uint8_t last = next();
  wire += std::string((last & 3), '0') + "0\r\n";
  if ((last & 4) != 0) wire += "Trailer-Field: x\r\n";
  wire += "\r\n";
  wire += "HTTP/1.1 200 OK\r\n";
  const Read written = readChunks(wire, cuts);
  fuzz::Check(
      written.problem.empty() && written.done && written.body == payload,
      "a body written in chunks does not read back", wire, written.body,
      written.problem);
  return 0;
}
