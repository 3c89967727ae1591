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

// Whether `s` holds a raw C0 control other than tab, DEL, a C1 control in
// its UTF-8 form (C2 80 to C2 9F), or a bidirectional control (U+202A to
// U+202E, E2 80 AA to E2 80 AE; U+2066 to U+2069, E2 81 A6 to E2 81 A9).
inline bool HasRawControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    if (b == 0xE2 && i + 2 < s.size()) {
      auto second = static_cast<unsigned char>(s[i + 1]);
      auto third = static_cast<unsigned char>(s[i + 2]);
      if (second == 0x80 && third >= 0xAA && third <= 0xAE) return true;
      if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return true;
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

// The number of characters in `s` that common readers take as a line end:
// LF, CR, VT, FF, 0x1C to 0x1E, U+0085 (C2 85), U+2028 and U+2029 (E2 80 A8
// and A9).
inline std::size_t CountLineBreaks(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == '\n' || b == '\r' || b == '\v' || b == '\f' ||
        (b >= 0x1C && b <= 0x1E)) {
      ++n;
    } else if (b == 0xC2 && i + 1 < s.size() &&
               static_cast<unsigned char>(s[i + 1]) == 0x85) {
      ++n;
    } else if (b == 0xE2 && i + 2 < s.size() &&
               static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      ++n;
    }
  }
  return n;
}

}  // namespace fuzz
