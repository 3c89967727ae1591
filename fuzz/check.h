#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace fuzz {

// Stops the run with `what` and the quoted texts when a property does not
// hold; libFuzzer then saves the input that broke it.
template <typename... Texts>
void Check(bool holds, std::string_view what, const Texts&... texts) {
  if (holds) return;
  std::string report = "property failed: ";
  report += what;
  report += '\n';
  ((report += "  " + platform::Quote(std::string_view(texts)) + "\n"), ...);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::abort();
}

// Whether `s` holds a raw C0 control other than tab, DEL, or a C1 control
// in its UTF-8 form (C2 80 to C2 9F).
inline bool HasRawControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Whether `s` is valid UTF-8: walking it meets no invalid byte, which is
// the only thing that decodes as U+FFFD in one byte.
inline bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    platform::Rune r = platform::DecodeRune(s.substr(i));
    if (r.value == platform::kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

inline std::size_t CountLineFeeds(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace fuzz
