#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/error.h"

namespace platform {

Result<std::string> RandomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(bytes.data() + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("random source: " + ErrorText(errno));
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace platform
