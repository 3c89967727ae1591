// Splitting a poll answer into lines, with the stream cut into pieces at
// arbitrary points, as the network delivers it.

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
  return 0;
}
