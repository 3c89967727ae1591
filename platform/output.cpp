#include "platform/output.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace platform {

void Write(std::FILE* stream, std::string_view data) {
  std::fwrite(data.data(), 1, data.size(), stream);
  std::fflush(stream);
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(OutputError(fd, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// Whether `fd` is a character device, as a terminal is. A terminal that
// hung up no longer answers isatty(), so the kind of file is what tells.
bool isDevice(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

Error OutputError(int fd, int err) {
  Error error{ErrorText(err)};
  if (err == EPIPE) {
    error.code = Error::Code::ReaderGone;
  } else if (err == EIO && isDevice(fd)) {
    error.code = Error::Code::HungUp;
  }
  return error;
}

bool HasReader(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

Error::Code OutputGone(int fd) {
  if (!HasReader(fd)) return Error::Code::Other;
  pollfd p = {fd, 0, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP)) == 0) {
    return Error::Code::Other;
  }
  return isDevice(fd) ? Error::Code::HungUp : Error::Code::ReaderGone;
}

}  // namespace platform
