#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Texts that may be read past their end, and finding the first byte of a
// set in a text, 16 bytes at a time where the machine can. The loops are
// here, inline, because their callers run them on every byte they read.
namespace platform {

// How many bytes past the end of a PaddedView may be read.
inline constexpr std::size_t kPadding = 16;

class ByteSet;
template <const ByteSet& kSet>
class Delimited;

// A view of a text after which at least kPadding more bytes may be read,
// whatever they hold, so that a scan may read whole blocks that run past
// the end. It converts to std::string_view wherever one is wanted.
class PaddedView {
 public:
  // An empty text.
  constexpr PaddedView() = default;

  // `part` when at least kPadding bytes of `whole` follow it inside
  // `whole`; nothing when `part` does not lie that far inside.
  static std::optional<PaddedView> Within(std::string_view whole,
                                          std::string_view part) {
    const auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
    const auto at = reinterpret_cast<std::uintptr_t>(part.data());
    if (at < begin || at - begin > whole.size() ||
        whole.size() - (at - begin) < part.size() + kPadding) {
      return std::nullopt;
    }
    return PaddedView(part.data(), part.size());
  }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char operator[](std::size_t i) const { return data_[i]; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }

  // Cutting bytes off either end keeps the padding: what follows the text
  // can still be read.
  void remove_prefix(std::size_t n) {
    data_ += n;
    size_ -= n;
  }
  void remove_suffix(std::size_t n) { size_ -= n; }

 private:
  friend class PaddedString;
  template <const ByteSet& kSet>
  friend class Delimited;
  PaddedView(const char* data, std::size_t size) : data_(data), size_(size) {}

  static constexpr char kNothing[kPadding] = {};
  const char* data_ = kNothing;
  std::size_t size_ = 0;
};

// A text held with kPadding zero bytes after it, to be read as a
// PaddedView; the view lasts until the text changes.
class PaddedString {
 public:
  PaddedString() : bytes_(kPadding, '\0') {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  PaddedView View() const { return PaddedView(bytes_.data(), size_); }

  // Makes room for a text of `size` bytes without another allocation.
  void reserve(std::size_t size) { bytes_.reserve(size + kPadding); }

  void append(std::string_view text) {
    bytes_.resize(size_);
    bytes_.append(text);
    bytes_.append(kPadding, '\0');
    size_ += text.size();
  }

  void clear() {
    bytes_.assign(kPadding, '\0');
    size_ = 0;
  }

  // Empties the text and gives its memory back.
  void release() {
    std::string(kPadding, '\0').swap(bytes_);
    size_ = 0;
  }

 private:
  std::string bytes_;  // the text, then the padding
  std::size_t size_ = 0;
};

// A set of byte values, built at compile time. FindByte takes one as a
// template argument by reference, so a set lives in a constexpr variable.
class ByteSet {
 public:
  // The bytes of `bytes`.
  static constexpr ByteSet Of(std::string_view bytes) {
    ByteSet set;
    for (char c : bytes) set.add(static_cast<unsigned char>(c));
    return set;
  }

  // The bytes from `first` to `last`, both included.
  static constexpr ByteSet Range(unsigned char first, unsigned char last) {
    ByteSet set;
    for (unsigned c = first; c <= last; ++c) {
      set.add(static_cast<unsigned char>(c));
    }
    return set;
  }

  // The bytes `holds(unsigned char)` is true for.
  template <typename Predicate>
  static constexpr ByteSet Where(Predicate holds) {
    ByteSet set;
    for (unsigned c = 0; c < 256; ++c) {
      if (holds(static_cast<unsigned char>(c))) {
        set.add(static_cast<unsigned char>(c));
      }
    }
    return set;
  }

  constexpr ByteSet operator|(ByteSet other) const {
    ByteSet set;
    for (std::size_t i = 0; i < words.size(); ++i) {
      set.words[i] = words[i] | other.words[i];
    }
    return set;
  }

  constexpr bool Has(unsigned char c) const {
    return (words[c >> 6] >> (c & 63)) & 1;
  }

  // Whether both sets hold the same bytes.
  constexpr bool operator==(const ByteSet&) const = default;

 private:
  constexpr void add(unsigned char c) {
    words[c >> 6] |= std::uint64_t{1} << (c & 63);
  }

  std::array<std::uint64_t, 4> words = {};
};

namespace scan {

// A run of bytes in the order of signed chars, from `first` to `last`:
// SSE2 compares bytes as signed, so a run in that order is found with one
// or two compares, and the controls with the bytes from 0x80 up (-128 to
// 31) make one run.
struct SignedRun {
  int first, last;
};

// The runs that make up a set, in signed order.
struct SignedRuns {
  std::array<SignedRun, 128> runs = {};
  std::size_t count = 0;
};

constexpr SignedRuns signedRuns(ByteSet set) {
  SignedRuns out;
  for (int v = -128; v <= 127; ++v) {
    if (!set.Has(static_cast<unsigned char>(v))) continue;
    if (out.count > 0 && out.runs[out.count - 1].last == v - 1) {
      out.runs[out.count - 1].last = v;
    } else {
      out.runs[out.count++] = {v, v};
    }
  }
  return out;
}

// Each SIMD block tests every run of the set; past this many runs a byte
// table read one byte at a time may well be faster, and a set should be
// measured before raising it.
inline constexpr std::size_t kMaxRuns = 8;

// The runs of kSet, worked out once.
template <const ByteSet& kSet>
inline constexpr SignedRuns kRunsOf = signedRuns(kSet);

#if defined(__SSE2__)
// The bytes of `v` in run `kRun` of kSet, as a mask of whole bytes.
template <const ByteSet& kSet, std::size_t kRun>
[[gnu::always_inline]] inline __m128i runMask(__m128i v) {
  constexpr SignedRun run = kRunsOf<kSet>.runs[kRun];
  auto byte = [](int b) { return _mm_set1_epi8(static_cast<char>(b)); };
  if constexpr (run.first == -128 && run.last == 127) {
    return _mm_cmpeq_epi8(v, v);
  } else if constexpr (run.first == run.last) {
    return _mm_cmpeq_epi8(v, byte(run.first));
  } else if constexpr (run.first == -128) {
    return _mm_cmplt_epi8(v, byte(run.last + 1));
  } else if constexpr (run.last == 127) {
    return _mm_cmpgt_epi8(v, byte(run.first - 1));
  } else {
    return _mm_and_si128(_mm_cmpgt_epi8(v, byte(run.first - 1)),
                         _mm_cmplt_epi8(v, byte(run.last + 1)));
  }
}

// A bit for each of the 16 bytes at `p` that is in kSet.
template <const ByteSet& kSet>
[[gnu::always_inline]] inline unsigned blockMask(const char* p) {
  static_assert(kRunsOf<kSet>.count <= kMaxRuns,
                "a byte set of this many runs is slow to find by SSE2");
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return [&]<std::size_t... I>(std::index_sequence<I...>)
      __attribute__((always_inline)) {
    __m128i hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, runMask<kSet, I>(v))), ...);
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
  }
  (std::make_index_sequence<kRunsOf<kSet>.count>{});
}
#endif

}  // namespace scan

// The offset of the first byte at or after `from` in `text` that is in
// kSet, or text.size() when there is none; `from` must be at most
// text.size(). This form reads one byte at a time: machines without SSE2
// use it, and tests hold the others to it.
template <const ByteSet& kSet>
std::size_t FindBytePlain(std::string_view text, std::size_t from) {
  static constexpr std::array<bool, 256> kTable = [] {
    std::array<bool, 256> table{};
    for (unsigned c = 0; c < 256; ++c) {
      table[c] = kSet.Has(static_cast<unsigned char>(c));
    }
    return table;
  }();
  std::size_t i = from;
  while (i < text.size() && !kTable[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// FindBytePlain's answer, reading no byte outside `text`: 16 bytes at a
// time while they last, then the rest one at a time.
template <const ByteSet& kSet>
[[gnu::always_inline]] inline std::size_t FindByte(std::string_view text,
                                                   std::size_t from) {
#if defined(__SSE2__)
  std::size_t i = from;
  for (; i + 16 <= text.size(); i += 16) {
    if (unsigned mask = scan::blockMask<kSet>(text.data() + i); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
  return FindBytePlain<kSet>(text, i);
#else
  return FindBytePlain<kSet>(text, from);
#endif
}

// FindBytePlain's answer, 16 bytes at a time to the end, the last block
// reading into the padding.
template <const ByteSet& kSet>
[[gnu::always_inline]] inline std::size_t FindByte(PaddedView text,
                                                   std::size_t from) {
#if defined(__SSE2__)
  const char* const end = text.data() + text.size();
  // `from` is at most the size, so the first block lies within the padding
  // even when no byte of the text is left.
  for (const char* p = text.data() + from;; p += 16) {
    if (unsigned mask = scan::blockMask<kSet>(p); mask != 0) {
      const char* at = p + std::countr_zero(mask);
      return static_cast<std::size_t>((at < end ? at : end) - text.data());
    }
    if (p + 16 >= end) return text.size();
  }
#else
  return FindBytePlain<kSet>(text, from);
#endif
}

// How many of the 16 bytes at `p` are ASCII digits before the first that
// is not one: 16 when all are. All 16 must be readable.
[[gnu::always_inline]] inline std::size_t LeadingDigits16(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i digit =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                    _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  return static_cast<std::size_t>(std::countr_zero(
      ~static_cast<unsigned>(_mm_movemask_epi8(digit)) | 0x10000u));
#else
  std::size_t n = 0;
  while (n < 16 && p[n] >= '0' && p[n] <= '9') ++n;
  return n;
#endif
}

// A padded text whose last byte is in kSet, as a parser's text that ends
// in a NUL is: a scan for kSet stops there at the latest, so it needs no
// bound of its own.
template <const ByteSet& kSet>
class Delimited {
 public:
  // `text` when its last byte is in kSet; nothing otherwise.
  static std::optional<Delimited> Of(PaddedView text) {
    if (text.empty() ||
        !kSet.Has(static_cast<unsigned char>(text[text.size() - 1]))) {
      return std::nullopt;
    }
    return Delimited(text);
  }

  // `text` and the byte after it, when that byte is a line end in kSet, as
  // with a line handed out where it lies: read there, with no copy. The
  // padding after `text` holds that byte and the 15 after it that a block
  // scan from it reads.
  static std::optional<Delimited> Before(PaddedView text) {
    static_assert(kPadding >= 16);
    const char next = text.data()[text.size()];
    if ((next != '\n' && next != '\r') ||
        !kSet.Has(static_cast<unsigned char>(next))) {
      return std::nullopt;
    }
    return Delimited(PaddedView(text.data(), text.size() + 1));
  }

  // The whole text, its last byte included.
  PaddedView Text() const { return text_; }

 private:
  explicit Delimited(PaddedView text) : text_(text) {}
  PaddedView text_;
};

// The first byte at or after `from` that is in kSet; `from` must point
// into `text`. Reads 16 bytes at a time, at most to the padding after the
// last byte.
template <const ByteSet& kSet>
[[gnu::always_inline]] inline const char* FindByte(const Delimited<kSet>& text,
                                                   const char* from) {
#if defined(__SSE2__)
  (void)text;
  for (const char* p = from;; p += 16) {
    if (unsigned mask = scan::blockMask<kSet>(p); mask != 0) {
      return p + std::countr_zero(mask);
    }
  }
#else
  const PaddedView all = text.Text();
  const auto at = static_cast<std::size_t>(from - all.data());
  return all.data() + FindBytePlain<kSet>(all, at);
#endif
}

}  // namespace platform
