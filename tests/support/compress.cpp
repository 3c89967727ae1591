/*
 * Compresses a whole buffer in a single deflate call; the three format wrappers differ only in the
 * window bits they hand to Compress.
 */
#include "support/compress.h"

#include <zlib.h>

#include <cstdlib>

namespace testing_support {

std::string Compress(std::string_view data, int windowBits, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    std::abort();
  }
  // The bound depends on the settings given to deflateInit2, so it is asked for afterwards; with
  // that much room one Z_FINISH call can end the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  // The bound is a worst case, so the unused tail is cut off.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Gzip(std::string_view data) {
  return Compress(data, 15 + 16, Z_BEST_SPEED);
}

std::string Zlib(std::string_view data) {
  return Compress(data, 15, Z_BEST_SPEED);
}

std::string RawDeflate(std::string_view data) {
  return Compress(data, -15, Z_BEST_SPEED);
}

}  // namespace testing_support
