#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace fuzz {

// Choices drawn from the fuzzer's bytes, then, once they run out, from a
// pseudo-random sequence that starts at `seed`, so that every input gives
// one outcome.
class Choices {
 public:
  Choices(std::string_view bytes, std::size_t seed)
      : bytes_(bytes), state_(static_cast<std::uint32_t>(seed)) {}

  // A number below `n` (n > 0).
  std::size_t Below(std::size_t n) {
    std::uint32_t x;
    if (at_ < bytes_.size()) {
      x = static_cast<unsigned char>(bytes_[at_++]);
    } else {
      state_ = state_ * 1103515245u + 12345u;
      x = state_ >> 16;
    }
    return x % n;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  std::uint32_t state_;
};

// Appends nothing or one JSON white space character.
inline void appendSpace(Choices& choices, std::string& out) {
  static constexpr char kSpace[] = {' ', '\t', '\n', '\r'};
  std::size_t pick = choices.Below(8);
  if (pick < 4) out += kSpace[pick];
}

// Appends the inside of a JSON string: plain ASCII, the short escapes, \u
// escapes of any code unit (lone surrogates included, which the grammar
// allows), and characters of two to four bytes written as they are.
inline void AppendStringBody(Choices& choices, std::string& out) {
  static constexpr std::string_view kEscapes[] = {"\\\"", "\\\\", "\\/", "\\b",
                                                  "\\f",  "\\n",  "\\r", "\\t"};
  static constexpr std::string_view kRaw[] = {
      "\xC3\xA5",     "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xE2\x80\xA8", "\xEF\xBF\xBD", "\xC2\x85",
      "\x7F"};
  static constexpr char kHex[] = "0123456789abcdefABCDEF";
  std::size_t length = choices.Below(10);
  for (std::size_t i = 0; i < length; ++i) {
    switch (choices.Below(6)) {
      case 0:
        out += kEscapes[choices.Below(std::size(kEscapes))];
        break;
      case 1:
        out += kRaw[choices.Below(std::size(kRaw))];
        break;
      case 2:
        // Mostly surrogates, the code units simdjson refuses alone.
        if (choices.Below(4) == 0) {
          out += "\\u00";
          out += kHex[choices.Below(16)];
        } else {
          out += choices.Below(2) ? "\\ud" : "\\uD";
          out += kHex[8 + choices.Below(8)];
        }
        out += kHex[choices.Below(22)];
        out += kHex[choices.Below(22)];
        break;
      default: {
        auto c = static_cast<char>(0x20 + choices.Below(0x5F));
        if (c == '"' || c == '\\') c = 'x';
        out += c;
      }
    }
  }
}

// Appends a number of the JSON grammar, of any size: integers of up to 40
// digits, fractions, exponents of up to four digits.
inline void AppendNumber(Choices& choices, std::string& out) {
  auto digits = [&](std::size_t most) {
    std::size_t n = 1 + choices.Below(most);
    for (std::size_t i = 0; i < n; ++i) {
      out += static_cast<char>('0' + choices.Below(10));
    }
  };
  if (choices.Below(2)) out += '-';
  if (choices.Below(4) == 0) {
    out += '0';
  } else {
    out += static_cast<char>('1' + choices.Below(9));
    if (choices.Below(2)) digits(40);
  }
  if (choices.Below(3) == 0) {
    out += '.';
    digits(20);
  }
  if (choices.Below(3) == 0) {
    out += choices.Below(2) ? 'e' : 'E';
    std::size_t sign = choices.Below(3);
    if (sign < 2) out += sign ? '+' : '-';
    digits(4);
  }
}

// Appends one valid JSON value (RFC 8259) chosen by `choices`, nesting at
// most `depth` levels, or once in a while far deeper than simdjson's
// default limit of 1024.
inline void AppendValue(Choices& choices, std::string& out, int depth) {
  appendSpace(choices, out);
  std::size_t kind = choices.Below(depth > 0 ? 9 : 5);
  switch (kind) {
    case 0:
    case 1:
      AppendNumber(choices, out);
      break;
    case 2:
      out += '"';
      AppendStringBody(choices, out);
      out += '"';
      break;
    case 3: {
      static constexpr std::string_view kWords[] = {"true", "false", "null"};
      out += kWords[choices.Below(3)];
      break;
    }
    case 4:
      out += choices.Below(2) ? "[]" : "{}";
      break;
    case 5:
    case 6: {
      std::size_t n = 1 + choices.Below(4);
      out += '[';
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        AppendValue(choices, out, depth - 1);
      }
      out += ']';
      break;
    }
    case 7: {
      std::size_t n = 1 + choices.Below(4);
      out += '{';
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        appendSpace(choices, out);
        out += '"';
        AppendStringBody(choices, out);
        out += '"';
        appendSpace(choices, out);
        out += ':';
        AppendValue(choices, out, depth - 1);
      }
      out += '}';
      break;
    }
    default: {
      std::size_t levels = choices.Below(8) == 0
                               ? 1000 + choices.Below(200) * 10
                               : 1 + choices.Below(20);
      for (std::size_t i = 0; i < levels; ++i)
        out += choices.Below(2) ? "[" : "[[],";
      AppendValue(choices, out, 0);
      for (std::size_t i = 0; i < levels; ++i) out += ']';
    }
  }
  appendSpace(choices, out);
}

// A member whose key starts with "_": no field of a record folds to it.
inline std::string UnusedMember(Choices& choices) {
  std::string member = "\"_";
  AppendStringBody(choices, member);
  member += "\":";
  AppendValue(choices, member, 4);
  return member;
}

// `json`, whose first byte other than white space is "{", with `member`
// added as the first member of that object (or as the last, before the last
// "}" of the text), with a comma only where the object has another member
// beside it. Valid JSON stays valid, and invalid JSON stays invalid when the
// member is added first.
inline std::string WithMember(std::string_view json, std::string_view member,
                              bool first) {
  constexpr std::string_view kSpace = " \t\n\r";
  std::string out;
  if (first) {
    std::size_t brace = json.find('{');
    std::size_t next = json.find_first_not_of(kSpace, brace + 1);
    bool empty = next != std::string_view::npos && json[next] == '}';
    out.append(json.substr(0, brace + 1));
    out.append(member);
    if (!empty) out += ',';
    out.append(json.substr(brace + 1));
  } else {
    std::size_t brace = json.rfind('}');
    if (brace == std::string_view::npos) brace = json.size();
    std::size_t before = brace == 0 ? std::string_view::npos
                                    : json.find_last_not_of(kSpace, brace - 1);
    bool empty = before != std::string_view::npos && json[before] == '{';
    out.append(json.substr(0, brace));
    if (!empty) out += ',';
    out.append(member);
    out.append(json.substr(brace));
  }
  return out;
}

// The first byte of `s` that is not JSON white space, or 0.
inline char FirstNonSpace(std::string_view s) {
  std::size_t at = s.find_first_not_of(" \t\n\r");
  return at == std::string_view::npos ? 0 : s[at];
}

// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
inline std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    platform::Rune r = platform::DecodeRune(s.substr(i));
    if (r.value == platform::kRuneError && r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace fuzz
