#include "platform/lines.h"

namespace platform {

LineSplitter::LineSplitter(std::size_t initial, std::size_t max) : max_(max) {
  pending_.reserve(initial);
}

Status LineSplitter::tooLong() const {
  return Fail("line longer than " + std::to_string(max_) + " bytes");
}

std::string_view LineSplitter::chop(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace platform
