#pragma once

#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Copying large pieces of memory in steps of a known size.
namespace platform {

// Copies `size` bytes from `from` to `to` (which do not overlap), 64 at a
// time where the machine can. glibc copies pieces this large with
// `rep movsb`, which valgrind counts as one instruction a byte; this copy
// takes the same time and keeps the instruction counts of a program that
// moves much data telling where its work goes.
inline void CopyBlocks(char* to, const char* from, std::size_t size) {
#if defined(__SSE2__)
  for (; size >= 64; size -= 64, from += 64, to += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
    const __m128i c =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
    const __m128i d =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 48), d);
  }
#endif
  if (size > 0) std::memcpy(to, from, size);
}

}  // namespace platform
