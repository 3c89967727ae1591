#include "platform/json_layout.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json_scan.h"
#include "platform/text.h"

namespace platform::json {
namespace {

// The number of bytes from `p` to the first quote, backslash, control
// character (the NUL after the text included) or byte of a non-ASCII
// character; the text's padding makes reading past the stop safe.
std::size_t plainRun(const char* p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (std::size_t i = 0;; i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote),
                                             _mm_cmpeq_epi8(bytes, backslash)),
                                _mm_cmplt_epi8(bytes, space));
    if (int mask = _mm_movemask_epi8(stop); mask != 0) {
      return i + static_cast<std::size_t>(
                     std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
#else
  for (std::size_t i = 0;; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
#endif
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the 8 bytes at `p` are all digits, and if so their value.
bool eightDigits(const char* p, std::uint64_t& value) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native != std::endian::little) {
    word = std::byteswap(word);
  }
  // Each byte is 0x30 to 0x39 when its high half is 3 and adding 6 to it
  // keeps it so.
  if (((word & 0xF0F0F0F0F0F0F0F0) |
       (((word + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) !=
      0x3333333333333333) {
    return false;
  }
  // Pairs of digits, then fours, then the eight, each step one multiply.
  word = (word & 0x0F0F0F0F0F0F0F0F) * 2561 >> 8;
  word = (word & 0x00FF00FF00FF00FF) * 6553601 >> 16;
  value = (word & 0x0000FFFF0000FFFF) * 42949672960001 >> 32;
  value &= 0xFFFFFFFF;
  return true;
}

// Walks one padded text; every step that meets something outside the
// layout returns false, and the NUL after the text stops every scan.
class Walk {
 public:
  Walk(const char* text, std::size_t size, std::string& decoded)
      : p_(text), begin_(text), end_(text + size), decoded_(decoded) {}

  template <typename Step>
  bool Object(std::span<const Step> steps) {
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

  bool value(const Slot& slot) {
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
      p_ += plainRun(p_);
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c >= 0x80) {
        out.plain = false;
        Rune rune = DecodeRune({p_, static_cast<std::size_t>(end_ - p_)});
        if (rune.value == kRuneError && rune.size == 1) return false;
        p_ += rune.size;
        continue;
      }
      if (c != '\\') return false;
      if (decodedFrom == std::string::npos) decodedFrom = decoded_.size();
      decoded_.append(run, p_);
      if (!escape()) return false;
      // An escape of an ASCII character from the space up keeps the text
      // plain.
      auto last = static_cast<unsigned char>(decoded_.back());
      if (last < 0x20 || last >= 0x80) out.plain = false;
      run = p_;
    }
    if (decodedFrom == std::string::npos) {
      out.text = {start, static_cast<std::size_t>(p_ - start)};
    } else {
      decoded_.append(run, p_);
      out.text = std::string_view(decoded_).substr(decodedFrom);
    }
    ++p_;
    return true;
  }

  // The escape whose backslash is at p_, appended to decoded_.
  bool escape() {
    char simple;
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
        simple = p_[1];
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
        const std::string_view text(begin_,
                                    static_cast<std::size_t>(end_ - begin_));
        std::optional<UnicodeEscape> escape =
            ReadUnicodeEscape(text, static_cast<std::size_t>(p_ - begin_));
        if (!escape || (escape->value >= 0xD800 && escape->value <= 0xDFFF)) {
          return false;
        }
        AppendRune(decoded_, escape->value);
        p_ = begin_ + escape->end;
        return true;
      }
      default:
        return false;
    }
    decoded_.push_back(simple);
    p_ += 2;
    return true;
  }

  // A plain integer, as Decoder's quick reading takes it: an optional
  // minus, then 0 alone or up to 18 digits without a leading zero.
  bool integer(std::int64_t& out) {
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) ++q;
    const char* digits = q;
    std::uint64_t value = 0;
    // Times take ten digits: eight of them are read as one word.
    if (std::uint64_t word; eightDigits(q, word)) {
      value = word;
      q += 8;
    }
    while (isDigit(*q)) {
      value = value * 10 + static_cast<unsigned>(*q - '0');
      ++q;
    }
    const auto count = static_cast<std::size_t>(q - digits);
    if (count == 0 || count > 18 ||
        (*digits == '0' && (count > 1 || negative))) {
      return false;
    }
    if (*q == '.' || *q == 'e' || *q == 'E') return false;
    out = negative ? -static_cast<std::int64_t>(value)
                   : static_cast<std::int64_t>(value);
    p_ = q;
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

  const char* p_;
  const char* begin_;
  const char* end_;
  std::string& decoded_;
};

// The readable bytes past the NUL after a padded text.
constexpr std::size_t kPadding = 16;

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

bool LayoutReader::Read(std::string_view text, const Layout& layout) {
  if (padded_.size() < text.size() + 1 + kPadding) {
    padded_.resize(text.size() + 1 + kPadding);
  }
  std::memcpy(padded_.data(), text.data(), text.size());
  padded_[text.size()] = '\0';
  // No escape decodes to more bytes than it takes, so the decoded texts
  // fit in the size of the text.
  decoded_.clear();
  decoded_.reserve(text.size());
  Walk walk(padded_.data(), text.size(), decoded_);
  return walk.Object(std::span<const Layout::Step>(layout.steps_));
}

}  // namespace platform::json
