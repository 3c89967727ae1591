#pragma once

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Byte-string helpers. Texts are UTF-8 byte strings that may hold invalid
// sequences; every function here accepts any bytes.
namespace platform {

// One decoded code point and the number of bytes it took. An invalid or
// truncated sequence (overlong forms and surrogates included) decodes as
// U+FFFD with size 1, so that walking a text always advances.
struct Rune {
  char32_t value;
  std::size_t size;
};
constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at the start of `s`; `s` must not be empty.
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r` to `out`.
void AppendRune(std::string& out, char32_t r);

// Number of code points in `s`, each invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

// Whether `r` is printable: Unicode categories L, M, N, P, S, or the ASCII
// space.
bool IsPrint(char32_t r);

// `s` in double quotes with backslash escapes: \" and \\; \a \b \f \n \r \t
// \v; \xNN (lower-case hex) for other bytes below 0x20, for 0x7F and for each
// byte that is not valid UTF-8; printable characters as themselves; other
// characters as \uNNNN, or \UNNNNNNNN above U+FFFF.
std::string Quote(std::string_view s);

// `s` without leading and trailing Unicode White_Space characters.
std::string_view TrimUnicodeSpace(std::string_view s);

// TrimUnicodeSpace, inline for the common text that starts and ends with a
// visible ASCII character, as a JSON line does: it has nothing to trim,
// and every line of a poll is trimmed.
inline std::string_view TrimSpace(std::string_view s) {
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  return TrimUnicodeSpace(s);
}

// `s` without leading and trailing spaces and tabs.
std::string_view TrimBlanks(std::string_view s);

// `s` padded with spaces on the right to `width` code points; a longer text
// is returned whole.
std::string PadRight(std::string_view s, std::size_t width);

// `s` split at every `sep`; pieces are kept as they are, empty ones included
// (",": two empty pieces). An empty `s` gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);

// Whether `a` and `b` are equal under Unicode simple case folding, compared
// code point by code point ("SERVER", "ſerver" and "server" are all equal).
bool EqualFold(std::string_view a, std::string_view b);

// `s` escaped as one URL path segment: ASCII letters and digits and
// - _ . ~ $ & + : = @ are kept, every other byte is written as %XX
// (upper-case hex).
std::string EscapePathSegment(std::string_view s);

// `s` escaped as a URL query component: ASCII letters and digits and
// - _ . ~ are kept, a space becomes "+", every other byte is %XX.
std::string EscapeQuery(std::string_view s);

// The shortest path equivalent to `path` by lexical processing alone:
// repeated separators collapse, "." elements go, ".." removes the element
// before it (dropped right after the root, kept at the start of a relative
// path), and a trailing separator goes. An empty path becomes ".".
std::string CleanPath(std::string_view path);

// `s` made safe to show on a terminal or in a one-line message, for text
// that comes from elsewhere (a server, another publisher): control
// characters (C0 other than tab, DEL, and C1), the bidirectional controls
// (U+202A to U+202E, U+2066 to U+2069) and invalid UTF-8 bytes are replaced
// by visible escapes, \n, \r and \xNN for C0 and DEL, \u00NN for C1,
// \u202e and the like for bidirectional controls, and \xNN for each invalid
// byte, as Quote writes them. Tab and other valid characters, non-ASCII ones
// included, are kept.
std::string EscapeControls(std::string_view s);

// `s` shown so that a person can tell exactly what it holds, for text that
// comes from elsewhere and tells what will be done, such as a command
// about to run: every character Quote escapes is escaped as Quote writes
// it (backslash escapes for C0 controls, DEL and each invalid byte, \\uNNNN
// for every other character that is not printable: C1 and bidirectional
// controls, zero-width and other format characters, the line and
// paragraph separators, spaces other than the ASCII one), but the double
// quote is kept and nothing is put around the text. A backslash is doubled,
// so that "\\n" always stands for a line feed and never for the two
// characters; with `json`, `s` is JSON text, whose backslashes already
// start escapes and are kept.
std::string EscapeExact(std::string_view s, bool json = false);

// EscapeExact(s, json) when that is at most `most` bytes. Otherwise its
// start and its end, whole characters each, of about three quarters and a
// quarter of `most`, with "[\u2026 N bytes left out \u2026]" between them,
// N counting the bytes of `s` not shown; so a long text is cut where
// everyone sees it, and what it ends with still shows.
std::string ExcerptExact(std::string_view s, std::size_t most,
                         bool json = false);

// `s` with its first letter lowered when its first word (up to the first
// space) is an ordinary capitalised word ("Could not" becomes "could not");
// a word with another capital letter or a digit after its first letter is
// a name and stays ("SSL", "OpenSSL/3.0.19", "CONNECT").
std::string LowerInitial(std::string_view s);

// Whether `s` holds a byte below 0x20 other than tab, or 0x7F.
bool HasControl(std::string_view s);

// `bytes` in base64 (RFC 4648, with padding), as HTTP's Basic credentials
// are written.
std::string Base64(std::string_view bytes);

// `c` with an ASCII capital letter made small; every other byte as it is.
constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are equal with ASCII letters compared without case
// (header names, URL schemes); other bytes must be the same.
bool EqualASCIIFold(std::string_view a, std::string_view b);

// The largest offset at or before `at` where a UTF-8 character of `s` may
// start (not a continuation byte), so that a text cut there keeps its
// characters whole; 0 at the least. `at` must be below s.size().
std::size_t CharacterStart(std::string_view s, std::size_t at);

// Whether `c` is an ASCII decimal digit.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether every byte of `s` is ASCII (below 0x80).
constexpr bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The run of digits at the start of a text, read as one number.
struct DigitRun {
  std::size_t digits = 0;   // how many digits the run has; 0 for none
  std::uint64_t value = 0;  // their value, when it does not overflow
  bool overflow = false;    // the value is above UINT64_MAX
};

// Reads the digits at the start of `text` in `base` (2 to 36; digits past 9
// are letters, in either case) up to the first byte that is not one, or
// the end of `text`. Inline: parsers run it on every number they read.
[[gnu::always_inline]] constexpr DigitRun ParseDigits(std::string_view text,
                                                      unsigned base = 10) {
  // Up to this many digits no value can overflow: base^safe <= UINT64_MAX.
  std::size_t safe = 19;
  if (base != 10) {
    safe = 0;
    for (std::uint64_t power = 1; power <= UINT64_MAX / base; power *= base) {
      ++safe;
    }
  }
  auto digit = [base](char c) __attribute__((always_inline))->unsigned {
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
    if (d < 10 || base <= 10) return d;
    const char lower = LowerASCII(c);
    return lower >= 'a' && lower <= 'z'
               ? static_cast<unsigned>(lower - 'a') + 10
               : base;
  };
  DigitRun run;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Times take ten digits: the first eight are read as one word when they
  // are all digits, each step below one multiply.
  if
    !consteval {
      if (base == 10 && n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data(), sizeof word);
        if constexpr (std::endian::native == std::endian::big) {
          word = std::byteswap(word);
        }
        // A byte is a digit when its high half is 3 and adding 6 keeps it so.
        if (((word & 0xF0F0F0F0F0F0F0F0) |
             (((word + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
            0x3333333333333333) {
          word = (word & 0x0F0F0F0F0F0F0F0F) * 2561 >> 8;
          word = (word & 0x00FF00FF00FF00FF) * 6553601 >> 16;
          run.value =
              ((word & 0x0000FFFF0000FFFF) * 42949672960001 >> 32) & 0xFFFFFFFF;
          i = 8;
        }
      }
    }
  auto next = [&]() __attribute__((always_inline)) {
    const unsigned d = digit(text[i]);
    if (d >= base) return false;
    run.value = run.value * base + d;
    return true;
  };
  if (n >= safe) {
    // With room for `safe` digits the loop needs no bound of its own, and
    // unrolled, its only test is the digit's.
#pragma GCC unroll 64
    for (; i < safe; ++i) {
      if (!next()) break;
    }
  } else {
    for (; i < n; ++i) {
      if (!next()) break;
    }
  }
  if (i == safe) {
    for (; i < n; ++i) {
      const unsigned d = digit(text[i]);
      if (d >= base) break;
      run.overflow = run.overflow ||
                     __builtin_mul_overflow(run.value, base, &run.value) ||
                     __builtin_add_overflow(run.value, d, &run.value);
    }
  }
  run.digits = i;
  return run;
}

// Whether `c` is a hexadecimal digit, in either case.
constexpr bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// A length of time written as one or more numbers, each with its unit
// ("90s", "10m", "1h30m", "1.5h", "250ms"; units ms, s, m and h), or "0"
// alone. Fractions below a millisecond are dropped. Nothing when `s` is not
// such a duration, holds a sign, or exceeds about 292 million years.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s);

// `d` written as ParseDuration reads it, largest units first and zero
// parts left out: "1h30m", "1m40s", "4s", "1.25s", "750ms", "0s".
std::string FormatDuration(std::chrono::milliseconds d);

// Appends the low `digits` hexadecimal digits of `value`, in lower case.
void AppendHex(std::string& out, char32_t value, int digits);

}  // namespace platform
