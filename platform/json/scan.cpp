#include "platform/json/scan.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "platform/scan.h"
#include "platform/text.h"

namespace platform::json {
namespace {

// Nesting deeper than this, in a member no field takes, is left to the
// full reading.
constexpr int kMaxDepth = 64;

// EqualFold(a, b), settled byte by byte while both texts are ASCII, which
// keys nearly always are; only a non-ASCII character needs full folding.
// This fast path and the first-byte check in FindField are kept because
// they were measured: a poll line with unknown and case-folded members
// (servers send members this client does not read) decoded 25-30% slower
// through EqualFold alone, an out-of-line call for every field.
bool sameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // ASCII texts of different lengths cannot fold to each other.
    return !(IsASCII(a) && IsASCII(b)) && EqualFold(a, b);
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if ((x | y) >= 0x80) return EqualFold(a, b);
    // Up to here both texts hold one character per byte, so this is a
    // difference of characters.
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// a == b for the short texts of member names: most that differ do so in
// size or in their first byte, settled without a call.
bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() ||
          (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// The value of the four hexadecimal digits at `s[at]`, or -1.
int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    if (!IsHexDigit(c)) return -1;
    value = value * 16 + (c <= '9' ? c - '0' : LowerASCII(c) - 'a' + 10);
  }
  return value;
}

// Walks one text from its start to the NUL after it. Every step that meets
// something outside the plain shape returns false at once; the NUL stops
// every scan, since no token holds it, so the walk never passes it.
class Scanner {
 public:
  // `text` is the text and the NUL after it.
  explicit Scanner(const Delimited<kStringStop>& text)
      : text_(text),
        p_(text.Text().data()),
        begin_(p_),
        end_(p_ + text.Text().size() - 1) {}

  bool Document(std::span<const Field> fields) {
    blanks();
    if (*p_ != '{' || !object(fields)) return false;
    blanks();
    return p_ == end_;
  }

 private:
  // The number of bytes from `p` to the first of kStringStop, or to the end
  // of the text. Strings are most of a line: this is the scan that is run
  // most.
  std::size_t plainRun(const char* p) const {
    return static_cast<std::size_t>(FindByte<kStringStop>(text_, p) - p);
  }

  void blanks() {
    // Compact text has none: one test settles it.
    if (static_cast<unsigned char>(*p_) > ' ') return;
    while (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t') ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // The object whose "{" is at p_, into `fields`.
  bool object(std::span<const Field> fields) {
    ++p_;
    blanks();
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    std::size_t next = 0;
    for (;;) {
      if (*p_ != '"') return false;
      const char* name = p_ + 1;
      std::size_t size = plainRun(name);
      if (name[size] != '"') return false;
      p_ = name + size + 1;
      blanks();
      if (*p_ != ':') return false;
      ++p_;
      blanks();
      // Members mostly come in the order of the fields: the one expected
      // next is tried in place, as FindField would try it first.
      const std::string_view key(name, size);
      const Field* field =
          next < fields.size() && sameBytes(fields[next].key, key)
              ? &fields[next++]
              : FindField(key, fields, next);
      if (!(field != nullptr ? member(field->target) : skip(0))) return false;
      blanks();
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      blanks();
    }
  }

  // A member's value at p_, stored as Decoder stores it.
  bool member(const Target& target) {
    const bool null = *p_ == 'n';
    if (auto* text = std::get_if<std::string*>(&target)) {
      return null ? literal("null") : *p_ == '"' && string(*text);
    }
    if (auto* number = std::get_if<std::int64_t*>(&target)) {
      return null ? literal("null") : integer(*number);
    }
    if (auto* items = std::get_if<std::vector<std::string>*>(&target)) {
      (*items)->clear();
      return null ? literal("null") : *p_ == '[' && list(**items);
    }
    if (std::holds_alternative<Ignored>(target)) return skip(0);
    return false;
  }

  // The string whose opening quote is at p_, decoded into `out`, or only
  // checked when `out` is null.
  [[gnu::always_inline]] bool string(std::string* out) {
    const char* run = ++p_;
    bool started = false;  // whether `out` holds the text before `run`
    for (;;) {
      p_ += plainRun(p_);
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out != nullptr && started) {
          out->append(run, p_);
        } else if (out != nullptr) {
          // Cheaper than assign, whose general path allows for overlap.
          const auto size = static_cast<std::size_t>(p_ - run);
          out->resize_and_overwrite(size, [&](char* data, std::size_t) {
            std::memcpy(data, run, size);
            return size;
          });
        }
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        Rune rune = DecodeRune({p_, static_cast<std::size_t>(end_ - p_)});
        if (rune.value == kRuneError && rune.size == 1) return false;
        p_ += rune.size;
        continue;
      }
      // A control character, the end of the text, or an escape.
      if (c != '\\') return false;
      if (out != nullptr && !started) out->clear();
      started = true;
      if (out != nullptr) out->append(run, p_);
      if (!escape(out)) return false;
      run = p_;
    }
  }

  // The escape whose backslash is at p_, appended to `out` when not null.
  bool escape(std::string* out) {
    const auto at = static_cast<std::size_t>(p_ - begin_);
    const std::optional<std::size_t> end =
        ReadEscape({begin_, static_cast<std::size_t>(end_ - begin_)}, at, out);
    if (!end) return false;
    p_ = begin_ + *end;
    return true;
  }

  // A plain integer, as ReadPlainInteger reads it.
  bool integer(std::int64_t* out) {
    const char* end = ReadPlainInteger(p_, end_, *out);
    if (end == nullptr) return false;
    p_ = end;
    return true;
  }

  // The array of strings and nulls whose "[" is at p_, appended to `out`.
  bool list(std::vector<std::string>& out) {
    ++p_;
    blanks();
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      out.emplace_back();
      if (*p_ == 'n') {
        if (!literal("null")) return false;
      } else if (*p_ != '"' || !string(&out.back())) {
        return false;
      }
      blanks();
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      blanks();
    }
  }

  // Any JSON value at p_, checked and passed over.
  bool skip(int depth) {
    switch (*p_) {
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '{':
      case '[':
        return depth < kMaxDepth && skipContainer(depth + 1);
      default: {
        // Most numbers are plain integers; anything else is measured by
        // the full grammar.
        std::int64_t value;
        if (integer(&value)) return true;
        bool ok = false;
        std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
        p_ = begin_ +
             SkipNumber(text, static_cast<std::size_t>(p_ - begin_), ok);
        return ok;
      }
    }
  }

  // The object or array that opens at p_, checked and passed over.
  bool skipContainer(int depth) {
    const char close = *p_ == '{' ? '}' : ']';
    ++p_;
    blanks();
    if (*p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (close == '}') {
        if (*p_ != '"' || !string(nullptr)) return false;
        blanks();
        if (*p_ != ':') return false;
        ++p_;
        blanks();
      }
      if (!skip(depth)) return false;
      blanks();
      if (*p_ == close) {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      blanks();
    }
  }

  Delimited<kStringStop> text_;
  const char* p_;
  const char* begin_;
  const char* end_;
};

}  // namespace

bool QuickDecode(PaddedView text, std::span<const Field> fields) {
  if (text.empty() || text[text.size() - 1] != '\0') return false;
  static_assert(kStringStop.Has('\0'));
  return Scanner(*Delimited<kStringStop>::Of(text)).Document(fields);
}

const Field* FindField(std::string_view key, std::span<const Field> fields,
                       std::size_t& next) {
  // One pass: an equal key wins at once; of the fields whose keys fold to
  // it, the first declared is kept in case none is equal.
  const Field* folded = nullptr;
  std::size_t i = next;
  for (std::size_t n = 0; n < fields.size(); ++n, ++i) {
    if (i == fields.size()) i = 0;
    const Field& field = fields[i];
    if (sameBytes(field.key, key)) {
      next = i + 1;
      return &field;
    }
    if (folded != nullptr && folded < &field) continue;
    // Texts whose first characters are ASCII and differ beyond case cannot
    // fold to each other; that settles most unknown keys at once.
    if (!key.empty() && !field.key.empty()) {
      auto a = static_cast<unsigned char>(key[0]);
      auto b = static_cast<unsigned char>(field.key[0]);
      if (a < 0x80 && b < 0x80 &&
          LowerASCII(key[0]) != LowerASCII(field.key[0])) {
        continue;
      }
    }
    if (sameFolded(field.key, key)) folded = &field;
  }
  return folded;
}

std::optional<UnicodeEscape> ReadUnicodeEscape(std::string_view text,
                                               std::size_t i) {
  int unit = hex4(text, i + 2);
  if (unit < 0) return std::nullopt;
  UnicodeEscape escape{static_cast<char32_t>(unit), i + 6};
  if (unit >= 0xD800 && unit <= 0xDBFF && text.substr(escape.end, 2) == "\\u") {
    int second = hex4(text, escape.end + 2);
    if (second >= 0xDC00 && second <= 0xDFFF) {
      escape.value = 0x10000 + ((escape.value - 0xD800) << 10) +
                     (static_cast<char32_t>(second) - 0xDC00);
      escape.end += 6;
    }
  }
  return escape;
}

std::size_t SkipNumber(std::string_view text, std::size_t i, bool& ok) {
  const std::size_t n = text.size();
  auto at = [&](std::size_t k) { return k < n ? text[k] : '\0'; };
  ok = false;
  if (at(i) == '-') ++i;
  if (at(i) == '0') {
    ++i;
  } else if (IsDigit(at(i))) {
    while (IsDigit(at(i))) ++i;
  } else {
    return i;
  }
  if (at(i) == '.') {
    ++i;
    if (!IsDigit(at(i))) return i;
    while (IsDigit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (!IsDigit(at(i))) return i;
    while (IsDigit(at(i))) ++i;
  }
  ok = true;
  return i;
}

}  // namespace platform::json
