#pragma once

#include <string>
#include <string_view>

// Compressing test data with zlib, linked in (unlike the decoder under test,
// which opens zlib at run time). Each function makes its output in one go
// and aborts when zlib fails, which only a lack of memory can cause.
namespace testing_support {

// `data` compressed whole at zlib's `level` (0 to 9), with `windowBits` as
// zlib reads them: 15 + 16 for gzip, 15 for zlib, -15 for raw deflate.
std::string Compress(std::string_view data, int windowBits, int level);

// `data` as one gzip member (RFC 1952).
std::string Gzip(std::string_view data);
// `data` as a zlib stream (RFC 1950), the "deflate" content coding.
std::string Zlib(std::string_view data);
// `data` as raw deflate data (RFC 1951), which some servers send as
// "deflate".
std::string RawDeflate(std::string_view data);

}  // namespace testing_support
