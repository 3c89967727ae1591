#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "platform/json.h"
#include "platform/scan.h"

// The quick reading of JSON objects, and the lexical pieces Decoder's two
// readings share. Only platform/json*.cpp use this header.
namespace platform::json {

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

}  // namespace platform::json
