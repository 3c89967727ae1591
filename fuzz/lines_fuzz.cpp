// Splitting a poll answer into lines, with the stream cut into pieces at
// arbitrary points, as the network delivers it: lines too long end the
// stream, or with FeedSkipping are reported and passed over.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/lines.h"

namespace {

std::string_view chop(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t max = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  const std::size_t initial = input.ConsumeIntegralInRange<std::size_t>(0, max);
  const std::string stream = input.ConsumeRandomLengthString(4096);
  const std::vector<std::uint8_t> cuts =
      input.ConsumeRemainingBytes<std::uint8_t>();

  // The lines the stream holds, up to the first one that with its line feed
  // exceeds `max` bytes, which must end the stream with an error.
  std::vector<std::string> want;
  bool wantError = false;
  for (std::size_t start = 0; start < stream.size();) {
    std::size_t end = stream.find('\n', start);
    std::size_t length =
        (end == std::string::npos ? stream.size() : end) - start;
    if (length + 1 > max) {
      wantError = true;
      break;
    }
    want.emplace_back(chop(std::string_view(stream).substr(start, length)));
    if (end == std::string::npos) break;
    start = end + 1;
  }

  platform::LineSplitter splitter(initial, max);
  std::vector<std::string> got;
  auto keep = [&](std::string_view line) { got.emplace_back(line); };
  platform::Status fed;
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size() && fed; ++i) {
    std::size_t piece =
        cuts.empty() ? stream.size() : cuts[i % cuts.size()] % 16 + 1;
    fed = splitter.Feed(std::string_view(stream).substr(at, piece), keep);
    at += piece;
  }
  if (fed) splitter.Finish(keep);

  fuzz::Check(fed.has_value() != wantError, "error does not match",
              fed ? "no error" : fed.error().message, stream);
  if (!fed) {
    fuzz::Check(fed.error().message ==
                    "line longer than " + std::to_string(max) + " bytes",
                "wrong error", fed.error().message);
  }
  fuzz::Check(got == want, "lines differ", stream);

  // Skipping: every line comes out, each one too long as its size and
  // first bytes, and nothing fails.
  std::vector<std::string> wantSkipping;
  for (std::size_t start = 0; start < stream.size();) {
    std::size_t end = stream.find('\n', start);
    std::string_view line = std::string_view(stream).substr(
        start, (end == std::string::npos ? stream.size() : end) - start);
    if (line.size() + 1 > max) {
      wantSkipping.push_back(
          "\x01" + std::to_string(line.size()) + " " +
          std::string(line.substr(0, platform::LineSplitter::kLongLineHead)));
    } else {
      wantSkipping.emplace_back(chop(line));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  platform::LineSplitter skipping(initial, max);
  std::vector<std::string> gotSkipping;
  auto keepSkipped = [&](std::string_view line) {
    gotSkipping.emplace_back(line);
  };
  auto skipped = [&](std::uint64_t lineSize, std::string_view head) {
    gotSkipping.push_back("\x01" + std::to_string(lineSize) + " " +
                          std::string(head));
  };
  at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    std::size_t piece =
        cuts.empty() ? stream.size() : cuts[i % cuts.size()] % 16 + 1;
    skipping.FeedSkipping(std::string_view(stream).substr(at, piece),
                          keepSkipped, skipped);
    at += piece;
  }
  skipping.Finish(keepSkipped, skipped);
  fuzz::Check(gotSkipping == wantSkipping, "skipping lines differ", stream);
  return 0;
}
