#include "platform/json/layout.h"

#include <cstring>
#include <optional>

#include "platform/json/scan.h"
#include "platform/scan.h"
#include "platform/text.h"

namespace platform::json {
namespace {

// The bytes that stop a string's plain run when the walk also tells whether
// the text is written as AppendCompact writes it: those it escapes too.
constexpr ByteSet kWrittenStop = kStringStop | ByteSet::Of("<>&");

// Whether `c` is a C0 or C1 control character or the line or paragraph
// separator: what keeps a text from being plain.
bool controlOrSeparator(char32_t c) {
  return c < 0x20 || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Walks one padded text; every step that meets something outside the
// layout returns false, and the NUL after the text stops every scan.
template <const ByteSet& kStop>
class Walk {
  // Whether the walk tells that the text stands as AppendCompact writes it.
  static constexpr bool kCheck = &kStop == &kWrittenStop;

 public:
  Walk(const Delimited<kStop>& text, std::string& decoded)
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
      if (decodedFrom == std::string::npos) decodedFrom = decoded_.size();
      decoded_.append(run, static_cast<std::size_t>(p_ - run));
      const std::size_t escaped = decoded_.size();
      if (!escape()) return false;
      // Most escapes stand for an ASCII character.
      const auto first = static_cast<unsigned char>(decoded_[escaped]);
      if (first < 0x80
              ? first < 0x20
              : controlOrSeparator(
                    DecodeRune(std::string_view(decoded_).substr(escaped))
                        .value)) {
        out.plain = false;
      }
      run = p_;
    }
    if (decodedFrom == std::string::npos) {
      out.text = {start, static_cast<std::size_t>(p_ - start)};
    } else {
      decoded_.append(run, static_cast<std::size_t>(p_ - run));
      out.text = std::string_view(decoded_).substr(decodedFrom);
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

  // The escape whose backslash is at p_, appended to decoded_.
  bool escape() {
    const std::optional<std::size_t> end =
        ReadEscape({begin_, static_cast<std::size_t>(end_ - begin_)},
                   static_cast<std::size_t>(p_ - begin_), &decoded_);
    if (!end) return false;
    p_ = begin_ + *end;
    return true;
  }

  // A plain integer, as ReadPlainInteger reads it.
  bool integer(std::int64_t& out) {
    const char* end = ReadPlainInteger(p_, end_, out);
    if (end == nullptr) return false;
    p_ = end;
    return true;
  }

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
  std::string& decoded_;
  bool written_ = true;
};

}  // namespace

Layout::Layout(std::span<const Member> members) {
  for (const Member& member : members) {
    Step& step = steps_.emplace_back(Step{.member = member});
    const std::string name = "\"" + std::string(member.key) + "\":";
    if (name.size() > sizeof step.name) continue;
    unsigned char bytes[sizeof step.name] = {};
    unsigned char mask[sizeof step.mask] = {};
    std::memcpy(bytes, name.data(), name.size());
    std::memset(mask, 0xFF, name.size());
    std::memcpy(step.name, bytes, sizeof bytes);
    std::memcpy(step.mask, mask, sizeof mask);
    step.whole = true;
  }
}

template <const ByteSet& kStop>
bool LayoutReader::walk(const Delimited<kStop>& text, const Layout& layout,
                        bool* written) {
  // No escape decodes to more bytes than it takes, so the decoded texts
  // fit in the size of the text.
  decoded_.clear();
  decoded_.reserve(text.Text().size());
  Walk<kStop> walk(text, decoded_);
  const bool read = walk.Object(std::span<const Layout::Step>(layout.steps_));
  if (written != nullptr) *written = read && walk.Written();
  return read;
}

template <const ByteSet& kStop>
bool LayoutReader::read(std::string_view text, const Layout& layout,
                        bool* written) {
  // The text and the NUL after it, which stops every scan, then padding.
  if (padded_.size() < text.size() + 1 + kPadding) {
    padded_.resize(text.size() + 1 + kPadding);
  }
  std::memcpy(padded_.data(), text.data(), text.size());
  padded_[text.size()] = '\0';
  const std::optional<PaddedView> whole =
      PaddedView::Within(padded_, {padded_.data(), text.size() + 1});
  return walk<kStop>(*Delimited<kStop>::Of(*whole), layout, written);
}

bool LayoutReader::Read(std::string_view text, const Layout& layout) {
  return read<kStringStop>(text, layout, nullptr);
}

bool LayoutReader::Read(std::string_view text, const Layout& layout,
                        bool& written) {
  return read<kWrittenStop>(text, layout, &written);
}

bool LayoutReader::Read(PaddedView text, const Layout& layout) {
  // A line end stops every scan as the NUL of a copy does.
  if (auto line = Delimited<kStringStop>::Before(text)) {
    return walk<kStringStop>(*line, layout, nullptr);
  }
  return read<kStringStop>(text, layout, nullptr);
}

bool LayoutReader::Read(PaddedView text, const Layout& layout, bool& written) {
  if (auto line = Delimited<kWrittenStop>::Before(text)) {
    return walk<kWrittenStop>(*line, layout, &written);
  }
  return read<kWrittenStop>(text, layout, &written);
}

}  // namespace platform::json
