// Quote, which shows outside text (option values, keys, server URLs) inside
// error messages, and EscapeControls, which shows a server's words in error
// lines and message lines on a terminal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/text.h"

namespace {

bool printableASCII(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string quoted = platform::Quote(input);
  std::string in(input);

  fuzz::Check(
      quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
      "not in quotes", quoted, in);
  fuzz::Check(fuzz::ValidUTF8(quoted), "not valid UTF-8", quoted, in);
  fuzz::Check(!fuzz::HasRawControl(quoted), "raw control character", quoted,
              in);
  // Inside the quotes, a quote only ever appears escaped.
  std::string_view inner =
      std::string_view(quoted).substr(1, quoted.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') {
      fuzz::Check(i + 1 < inner.size(), "lone backslash at the end", quoted,
                  in);
      ++i;
      continue;
    }
    fuzz::Check(inner[i] != '"', "unescaped quote", quoted, in);
  }

  if (printableASCII(input)) {
    std::string want = "\"";
    for (char c : input) {
      if (c == '"' || c == '\\') want += '\\';
      want += c;
    }
    want += '"';
    fuzz::Check(quoted == want, "printable ASCII changed", quoted, in);
  }

  std::string shown = platform::EscapeControls(input);
  fuzz::Check(fuzz::ValidUTF8(shown), "escaped text not valid UTF-8", shown,
              in);
  fuzz::Check(!fuzz::HasRawControl(shown), "control left after escaping", shown,
              in);
  // Text that needs no escape comes through as it is.
  if (fuzz::ValidUTF8(input) && !fuzz::HasRawControl(input)) {
    fuzz::Check(shown == input, "clean text changed", shown, in);
  }
  return 0;
}
