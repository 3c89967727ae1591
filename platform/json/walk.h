#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/layout.h"
#include "platform/json/scan.h"
#include "platform/scan.h"
#include "platform/text.h"

// The walk over a padded object that LayoutReader takes, for the readers
// of a layout given at run time and of one fixed at build time.
namespace platform::json::detail {

// The bytes that stop a string's plain run when the walk also tells whether
// the text is written as AppendCompact writes it: those it escapes too.
inline constexpr ByteSet kWrittenStop = kStringStop | ByteSet::Of("<>&");

// Whether `c` is a C0 or C1 control character or the line or paragraph
// separator: what keeps a text from being plain.
inline bool controlOrSeparator(char32_t c) {
  return c < 0x20 || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Walks one padded text; every step that meets something outside the
// layout returns false, and the NUL after the text stops every scan.
template <const ByteSet& kStop>
class Walk {
  // Whether the walk tells that the text stands as AppendCompact writes it.
  // (The sets are compared by their bytes: the addresses of two inline
  // variables are no constant under the address sanitizer.)
  static constexpr bool kCheck = kStop == kWrittenStop;

 public:
  // `decoded` has room for the text's size and kPadding bytes more.
  Walk(const Delimited<kStop>& text, char* decoded)
      : text_(text),
        p_(text.Text().data()),
        begin_(p_),
        // The text ends before its delimiting NUL.
        end_(p_ + text.Text().size() - 1),
        decoded_(decoded) {}

  // Whether the text read so far stands as AppendCompact, under
  // Escaping::Standard, writes it; told only by a walk that checks.
  bool Written() const { return written_; }

  // Inlined with the steps it takes, as one loop for the whole object.
  template <typename Step>
  [[gnu::always_inline]] bool Object(std::span<const Step> steps) {
    if (*p_ != '{') return false;
    // The byte before each member: "{" for the first one there is, "," for
    // the others.
    char before = '{';
    for (const Step& step : steps) {
      if (*p_ != before || !named(step)) {
        if (!step.member.optional) return false;
        setEmpty(step.member.slot);
        continue;
      }
      if (!value(step.member.slot)) return false;
      before = ',';
    }
    if (*p_ != '}') return false;
    ++p_;
    return p_ == end_;
  }

  // The same walk for a layout fixed at build time: each member's name is
  // compared as constant words and its value read without a dispatch, in
  // one unrolled pass.
  template <typename View, typename... Members>
  [[gnu::always_inline]] bool Fixed(View& view) {
    if (*p_ != '{') return false;
    char before = '{';
    if (!(fixedMember<Members>(view, before) && ...)) return false;
    if (*p_ != '}') return false;
    ++p_;
    return p_ == end_;
  }

 private:
  // Whether `"key":` stands just after p_, stepping past it when it does.
  // Reading 16 bytes from there is safe: p_ is inside the text, and the
  // padding follows it.
  template <typename Step>
  bool named(const Step& step) {
    const char* q = p_ + 1;
    if (step.whole) {
      std::uint64_t word[2];
      std::memcpy(word, q, sizeof word);
      if (((word[0] ^ step.name[0]) & step.mask[0]) != 0 ||
          ((word[1] ^ step.name[1]) & step.mask[1]) != 0) {
        return false;
      }
      p_ = q + step.member.key.size() + 3;
      return true;
    }
    const std::string_view key = step.member.key;
    if (static_cast<std::size_t>(end_ - q) < key.size() + 3 || *q != '"' ||
        std::memcmp(q + 1, key.data(), key.size()) != 0 ||
        q[key.size() + 1] != '"' || q[key.size() + 2] != ':') {
      return false;
    }
    p_ = q + key.size() + 3;
    return true;
  }

  // `"key":` of a fixed member as the little-endian words of its bytes.
  template <typename Member>
  static consteval std::uint64_t nameWord(std::size_t word, bool mask) {
    constexpr std::string_view key = Member::Key();
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t at = word * 8 + i;
      const std::size_t size = key.size() + 3;
      if (at >= size) break;
      const char c = at == 0 || at == size - 2 ? '"'
                     : at == size - 1          ? ':'
                                               : key[at - 1];
      out |= std::uint64_t{mask ? 0xFFu : static_cast<unsigned char>(c)}
             << (8 * i);
    }
    return out;
  }

  template <typename Member, typename View>
  [[gnu::always_inline]] bool fixedMember(View& view, char& before) {
    constexpr std::size_t kSize = Member::Key().size() + 3;
    static_assert(kSize <= 16, "a fixed member's name fits in two words");
    const char* q = p_ + 1;
    std::uint64_t word[2];
    std::memcpy(word, q, sizeof word);
    bool named = *p_ == before;
    constexpr std::uint64_t kName0 = nameWord<Member>(0, false);
    constexpr std::uint64_t kMask0 = nameWord<Member>(0, true);
    constexpr std::uint64_t kName1 = nameWord<Member>(1, false);
    constexpr std::uint64_t kMask1 = nameWord<Member>(1, true);
    if constexpr (kSize <= 8) {
      named = named && ((word[0] ^ kName0) & kMask0) == 0;
    } else {
      named = named && word[0] == kName0 && ((word[1] ^ kName1) & kMask1) == 0;
    }
    using Slot = decltype(Member::kSlot);
    if (!named) {
      if constexpr (!Member::kOptional) {
        return false;
      } else {
        if constexpr (!std::is_same_v<Slot, const std::nullptr_t>) {
          if constexpr (std::is_same_v<Slot,
                                       std::vector<TextView> View::*const>) {
            (view.*Member::kSlot).clear();
          } else {
            view.*Member::kSlot = {};
          }
        }
        return true;
      }
    }
    p_ = q + kSize;
    before = ',';
    if constexpr (std::is_same_v<Slot, TextView View::*const>) {
      return string(view.*Member::kSlot);
    } else if constexpr (std::is_same_v<Slot, std::int64_t View::*const>) {
      return integer(view.*Member::kSlot);
    } else if constexpr (std::is_same_v<Slot,
                                        std::vector<TextView> View::*const>) {
      return list(view.*Member::kSlot);
    } else {
      static_assert(std::is_same_v<Slot, const std::nullptr_t>);
      TextView ignoredText;
      std::int64_t ignoredNumber = 0;
      return *p_ == '"' ? string(ignoredText) : integer(ignoredNumber);
    }
  }

  static void setEmpty(const Slot& slot) {
    if (auto* text = std::get_if<TextView*>(&slot)) {
      **text = {};
    } else if (auto* number = std::get_if<std::int64_t*>(&slot)) {
      **number = 0;
    } else if (auto* items = std::get_if<std::vector<TextView>*>(&slot)) {
      (*items)->clear();
    }
  }

  [[gnu::always_inline]] bool value(const Slot& slot) {
    if (auto* text = std::get_if<TextView*>(&slot)) return string(**text);
    if (auto* number = std::get_if<std::int64_t*>(&slot)) {
      return integer(**number);
    }
    if (auto* items = std::get_if<std::vector<TextView>*>(&slot)) {
      return list(**items);
    }
    TextView ignoredText;
    std::int64_t ignoredNumber = 0;
    return *p_ == '"' ? string(ignoredText) : integer(ignoredNumber);
  }

  // The string whose opening quote is at p_. Most members are strings:
  // inlined, it saves a call's cost on each.
  [[gnu::always_inline]] bool string(TextView& out) {
    if (*p_ != '"') return false;
    const char* start = ++p_;
    // Where the decoded text begins in decoded_, once an escape was met.
    std::size_t decodedFrom = std::string::npos;
    const char* run = start;
    out.plain = true;
    for (;;) {
      p_ = FindByte<kStop>(text_, p_);
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if constexpr (kCheck) {
        if (c == '<' || c == '>' || c == '&') {
          written_ = false;
          ++p_;
          continue;
        }
      }
      if (c >= 0x80) {
        // A two-byte character, most of what non-ASCII text holds, is
        // taken here; its C1 controls are U+0080 to U+009F. The byte after
        // it can be read: the text is delimited.
        if (c >= 0xC2 && c <= 0xDF &&
            (static_cast<unsigned char>(p_[1]) & 0xC0) == 0x80) {
          if (c == 0xC2 && static_cast<unsigned char>(p_[1]) <= 0x9F) {
            out.plain = false;
          }
          p_ += 2;
          continue;
        }
        // Three and four bytes, as DecodeRune takes them: after E0 only
        // A0-BF (shorter forms are overlong), after ED only 80-9F (the rest
        // are surrogates), after F0 only 90-BF, after F4 only 80-8F. Of
        // these only U+2028 and U+2029 (E2 80 A8 and A9) are not plain.
        const auto b1 = static_cast<unsigned char>(p_[1]);
        const auto b2 = static_cast<unsigned char>(p_[2]);
        if (c >= 0xE0 && c <= 0xEF && (b2 & 0xC0) == 0x80 &&
            b1 >= (c == 0xE0 ? 0xA0 : 0x80) &&
            b1 <= (c == 0xED ? 0x9F : 0xBF)) {
          if (c == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9)) {
            out.plain = false;
            if constexpr (kCheck) written_ = false;
          }
          p_ += 3;
          continue;
        }
        if (c >= 0xF0 && c <= 0xF4 && (b2 & 0xC0) == 0x80 &&
            (static_cast<unsigned char>(p_[3]) & 0xC0) == 0x80 &&
            b1 >= (c == 0xF0 ? 0x90 : 0x80) &&
            b1 <= (c == 0xF4 ? 0x8F : 0xBF)) {
          p_ += 4;
          continue;
        }
        Rune rune = DecodeRune({p_, static_cast<std::size_t>(end_ - p_)});
        if (rune.value == kRuneError && rune.size == 1) return false;
        if (controlOrSeparator(rune.value)) out.plain = false;
        if (kCheck && (rune.value == 0x2028 || rune.value == 0x2029)) {
          written_ = false;
        }
        p_ += rune.size;
        continue;
      }
      if (c != '\\') return false;
      if (kCheck && !writtenEscape()) written_ = false;
      if (decodedFrom == std::string::npos) decodedFrom = used_;
      copy(run, p_);
      if (!escape(out)) return false;
      run = p_;
    }
    if (decodedFrom == std::string::npos) {
      out.text = {start, static_cast<std::size_t>(p_ - start)};
    } else {
      copy(run, p_);
      out.text = {decoded_ + decodedFrom, used_ - decodedFrom};
    }
    ++p_;
    return true;
  }

  // Whether the escape whose backslash is at p_ is the one AppendString
  // writes for its character: the short ones but "\/", and \u with four
  // lower-case digits for the controls without one, "<", ">", "&" and the
  // line and paragraph separators. Every other character it writes as it
  // is.
  bool writtenEscape() const {
    switch (p_[1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (end_ - p_ < 6) return false;
    char32_t value = 0;
    for (char c : std::string_view(p_ + 2, 4)) {
      const bool lower = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      if (!lower) return false;
      value =
          value * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    const bool shortForm = value == '\b' || value == '\f' || value == '\n' ||
                           value == '\r' || value == '\t';
    return (value < 0x20 && !shortForm) || value == '<' || value == '>' ||
           value == '&' || value == 0x2028 || value == 0x2029;
  }

  // The bytes from `from` to `to` of the text, appended to decoded_ 16
  // at a time: the padding after the text and the room after decoded_'s
  // longest text take what the last step reads and writes past them.
  [[gnu::always_inline]] void copy(const char* from, const char* to) {
    char* out = decoded_ + used_;
    for (const char* q = from; q < to; q += 16, out += 16) {
      std::memcpy(out, q, 16);
    }
    used_ += static_cast<std::size_t>(to - from);
  }

  // The escape whose backslash is at p_, appended to decoded_, clearing
  // `out.plain` when it stands for a control character or a separator.
  // The short escapes, most of those met, are taken here; \u goes to
  // ReadEscape.
  [[gnu::always_inline]] bool escape(TextView& out) {
    // What each short escape stands for, by the byte after the backslash;
    // 0 for the rest.
    static constexpr std::array<char, 256> kShort = [] {
      std::array<char, 256> table{};
      table['"'] = '"';
      table['\\'] = '\\';
      table['/'] = '/';
      table['b'] = '\b';
      table['f'] = '\f';
      table['n'] = '\n';
      table['r'] = '\r';
      table['t'] = '\t';
      return table;
    }();
    const char simple = kShort[static_cast<unsigned char>(p_[1])];
    if (simple == 0) return unicodeEscape(out);
    if (static_cast<unsigned char>(simple) < 0x20) out.plain = false;
    decoded_[used_++] = simple;
    p_ += 2;
    return true;
  }

  bool unicodeEscape(TextView& out) {
    std::string rune;
    const std::optional<std::size_t> end =
        ReadEscape({begin_, static_cast<std::size_t>(end_ - begin_)},
                   static_cast<std::size_t>(p_ - begin_), &rune);
    if (!end) return false;
    p_ = begin_ + *end;
    // Most escapes stand for an ASCII character.
    const auto first = static_cast<unsigned char>(rune[0]);
    if (first < 0x80 ? first < 0x20
                     : controlOrSeparator(DecodeRune(rune).value)) {
      out.plain = false;
    }
    std::memcpy(decoded_ + used_, rune.data(), rune.size());
    used_ += rune.size();
    return true;
  }

  // A plain integer, as ReadPlainInteger reads it. One of fewer than 16
  // digits, as times and priorities are, is read here: its digits are
  // counted in one 16-byte step and their value taken as at most two words
  // of eight (the padding after the text makes both reads safe).
  [[gnu::always_inline]] bool integer(std::int64_t& out) {
    if constexpr (std::endian::native == std::endian::little) {
      const char* digits = p_ + (*p_ == '-' ? 1 : 0);
      const std::size_t count = LeadingDigits16(digits);
      if (count < 16) {
        const char* q = digits + count;
        if (count == 0 || (*digits == '0' && (count > 1 || digits != p_)) ||
            *q == '.' || *q == 'e' || *q == 'E') {
          return false;
        }
        std::uint64_t words[2];
        std::memcpy(words, digits, sizeof words);
        std::uint64_t value;
        if (count <= 8) {
          value = eightDigits(words[0] << (8 * (8 - count)));
        } else {
          value = eightDigits(words[0]) * kPowersOfTen[count - 8] +
                  eightDigits(words[1] << (8 * (16 - count)));
        }
        out = digits != p_ ? -static_cast<std::int64_t>(value)
                           : static_cast<std::int64_t>(value);
        p_ = q;
        return true;
      }
    }
    const char* end = ReadPlainInteger(p_, end_, out);
    if (end == nullptr) return false;
    p_ = end;
    return true;
  }

  // The value of eight ASCII digits in a little-endian word, the first in
  // its lowest byte; bytes of 0 before them (shifted in) count as zeros.
  [[gnu::always_inline]] static std::uint64_t eightDigits(std::uint64_t word) {
    word = (word & 0x0F0F0F0F0F0F0F0F) * 2561 >> 8;
    word = (word & 0x00FF00FF00FF00FF) * 6553601 >> 16;
    return ((word & 0x0000FFFF0000FFFF) * 42949672960001 >> 32) & 0xFFFFFFFF;
  }

  static constexpr std::uint64_t kPowersOfTen[8] = {
      1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

  // An array of strings whose "[" is at p_.
  bool list(std::vector<TextView>& out) {
    out.clear();
    if (*p_ != '[') return false;
    ++p_;
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!string(out.emplace_back())) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  const Delimited<kStop>& text_;
  const char* p_;
  const char* begin_;
  const char* end_;
  char* decoded_;
  std::size_t used_ = 0;
  bool written_ = true;
};

}  // namespace platform::json::detail

namespace platform::json {

template <const ByteSet& kStop, typename... Members, typename View>
[[gnu::always_inline]] inline bool LayoutReader::walkFixed(
    const Delimited<kStop>& text, View& view, bool* written) {
  // As in walk: the decoded texts fit in the text's size and the padding.
  if (decoded_.size() < text.Text().size() + kPadding) {
    decoded_.resize(text.Text().size() + kPadding);
  }
  detail::Walk<kStop> walk(text, decoded_.data());
  const bool read = walk.template Fixed<View, Members...>(view);
  if (written != nullptr) *written = read && walk.Written();
  return read;
}

template <const ByteSet& kStop, typename... Members, typename View>
[[gnu::always_inline]] inline bool LayoutReader::readFixed(PaddedView text,
                                                           View& view,
                                                           bool* written) {
  if (auto line = Delimited<kStop>::Before(text)) {
    return walkFixed<kStop, Members...>(*line, view, written);
  }
  if (padded_.size() < text.size() + 1 + kPadding) {
    padded_.resize(text.size() + 1 + kPadding);
  }
  std::memcpy(padded_.data(), text.data(), text.size());
  padded_[text.size()] = '\0';
  const std::optional<PaddedView> whole =
      PaddedView::Within(padded_, {padded_.data(), text.size() + 1});
  return walkFixed<kStop, Members...>(*Delimited<kStop>::Of(*whole), view,
                                      written);
}

template <typename... Members, typename View>
[[gnu::always_inline]] inline bool LayoutReader::ReadFixed(PaddedView text,
                                                           View& view,
                                                           bool* written) {
  return written == nullptr
             ? readFixed<kStringStop, Members...>(text, view, nullptr)
             : readFixed<detail::kWrittenStop, Members...>(text, view, written);
}

}  // namespace platform::json
