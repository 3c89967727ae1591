#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/scan.h"
#include "platform/text.h"

// The quick reading of JSON objects, and the lexical pieces Decoder's two
// readings share. Only platform/json*.cpp use this header.
namespace platform::json {

// The bytes that end a run of a string's plain text: a quote, a backslash,
// a control character (the NUL after a delimited text included) or a byte
// of a non-ASCII character.
inline constexpr ByteSet kStringStop = ByteSet::Of("\"\\") |
                                       ByteSet::Range(0x00, 0x1F) |
                                       ByteSet::Range(0x80, 0xFF);

// Decodes the JSON object in `text`, less the NUL byte that must end it,
// into `fields`
// exactly as Decoder does, when the text is of the plain shape servers
// write: a top-level object whose member names are ASCII without escapes,
// whose text and integer fields hold strings, plain integers of at most 18
// digits or null, whose list fields hold arrays of strings and nulls, and
// whose strings are valid UTF-8 without an escaped lone surrogate. Any other
// valid JSON may stand in members no field takes or an Ignored one names.
// Returns false for everything else, valid or not, which is then Decoder's full
// reading's to judge: fields may be partly set by then, but only in ways the
// full reading, repeating the same members in the same order, sets again.
bool QuickDecode(PaddedView text, std::span<const Field> fields);

// The field for the member name `key`: the one whose key is equal, else
// the one whose key is equal under simple case folding, else null. Members
// mostly come in the order the fields are declared, so the search starts
// at `next`, which is left just after the field found.
const Field* FindField(std::string_view key, std::span<const Field> fields,
                       std::size_t& next);

// A \u escape read from a JSON string: its code point (a surrogate that is
// not half of a pair stays as it is, for the reader to judge) and the
// offset just after it.
struct UnicodeEscape {
  char32_t value;
  std::size_t end;
};

// The \u escape whose backslash is at `text[i]`, joined with the \u escape
// right after it when the two make a surrogate pair; nothing when its four
// digits are not hexadecimal or the text ends first.
std::optional<UnicodeEscape> ReadUnicodeEscape(std::string_view text,
                                               std::size_t i);

// The offset at which the JSON number starting at `text[i]` ends, or the
// offset of the byte that breaks it; `ok` says which. A number is
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
std::size_t SkipNumber(std::string_view text, std::size_t i, bool& ok);

// The escape whose backslash is at `text[i]`, its character appended to
// `out` when `out` is not null: the offset just after it, or nothing for a
// malformed escape or one of a surrogate that is not half of a pair. Inline:
// both readings of strings run it on every escape.
[[gnu::always_inline]] inline std::optional<std::size_t> ReadEscape(
    std::string_view text, std::size_t i, std::string* out) {
  if (i + 1 >= text.size()) return std::nullopt;
  char simple;
  switch (text[i + 1]) {
    case '"':
    case '\\':
    case '/':
      simple = text[i + 1];
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u': {
      std::optional<UnicodeEscape> escape = ReadUnicodeEscape(text, i);
      if (!escape || (escape->value >= 0xD800 && escape->value <= 0xDFFF)) {
        return std::nullopt;
      }
      if (out != nullptr) AppendRune(*out, escape->value);
      return escape->end;
    }
    default:
      return std::nullopt;
  }
  if (out != nullptr) out->push_back(simple);
  return i + 2;
}

// The plain integer at `p`, in a text ending at `end` and followed by a
// byte that is not a digit: an optional minus, then 0 alone or up to 18
// digits without a leading zero (so that it fits whatever its digits), and
// no fraction or exponent. Returns the end of it with its value in `out`,
// or null for any other number, which is then the full reading's.
[[gnu::always_inline]] inline const char* ReadPlainInteger(const char* p,
                                                           const char* end,
                                                           std::int64_t& out) {
  const char* digits = p;
  const bool negative = *digits == '-';
  if (negative) ++digits;
  const DigitRun run =
      ParseDigits({digits, static_cast<std::size_t>(end - digits)});
  const std::size_t count = run.digits;
  const char* q = digits + count;
  if (count == 0 || count > 18 || (*digits == '0' && (count > 1 || negative))) {
    return nullptr;
  }
  if (*q == '.' || *q == 'e' || *q == 'E') return nullptr;
  out = negative ? -static_cast<std::int64_t>(run.value)
                 : static_cast<std::int64_t>(run.value);
  return q;
}

}  // namespace platform::json
