#include "platform/os.h"

#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace platform {

std::string ErrorText(int err) { return LowerInitial(std::strerror(err)); }

std::optional<std::string> Getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace platform
