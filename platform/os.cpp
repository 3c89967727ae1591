#include "platform/os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/text.h"

namespace platform {
namespace {

// "<op> <path>: <cause>", with the cause in lower case as the system names it.
std::unexpected<Error> systemError(std::string_view op, std::string_view path,
                                   int err) {
  std::string cause = ErrorText(err);
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += cause;
  return Fail(std::move(message),
              err == ENOENT ? Error::Code::NotFound : Error::Code::Other);
}

// Closes a file descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The longest chain of symbolic links followed, as the kernel allows.
constexpr int kMaxLinks = 40;

// The file that writing `path` must replace: `path` itself, or the end of
// its chain of symbolic links, so that a link stays a link. A relative link
// target counts from the link's own directory. The end may not exist yet.
Result<std::string> linkTarget(const std::string& path) {
  std::string current = path;
  char buffer[4096];
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINVAL || errno == ENOENT)) return current;
    if (n < 0) return systemError("write", path, errno);
    if (static_cast<std::size_t>(n) == sizeof buffer) {
      return systemError("write", path, ENAMETOOLONG);
    }
    std::string_view link(buffer, static_cast<std::size_t>(n));
    if (link.starts_with('/')) {
      current = link;
    } else {
      std::size_t slash = current.rfind('/');
      current.resize(slash == std::string::npos ? 0 : slash + 1);
      current += link;
    }
  }
  return systemError("write", path, ELOOP);
}

// Gives the new file `fd` its permission bits (`mode` less the file-creation
// mask, as creating it by name would) and its bytes, and closes it on every
// way out. Returns 0, or the error number of the step that failed.
int fill(int fd, std::string_view data, unsigned mode) {
  Descriptor file{fd};
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, static_cast<mode_t>(mode) & ~mask) != 0) return errno;
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  file.fd = -1;
  return ::close(fd) != 0 ? errno : 0;
}

// One local minute whose conversion is kept for the times inside it.
struct LocalMinute {
  std::int64_t start = 1, end = 0;  // the Unix seconds it covers
  LocalTime first{};                // its first second
  const char* zone[2] = {nullptr, nullptr};
  long offset = 0;
};

}  // namespace

std::string ErrorText(int err) { return LowerInitial(std::strerror(err)); }

std::optional<std::string> Getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::string> ReadFile(const std::string& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return systemError("open", path, errno);
  std::string data;
  struct stat info {};
  if (::fstat(file.fd, &info) == 0 && info.st_size > 0) {
    data.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", path, errno);
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

Status MakeDirs(const std::string& path, unsigned mode) {
  std::string clean = CleanPath(path);
  struct stat info {};
  if (::stat(clean.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return systemError("mkdir", clean, ENOTDIR);
  }
  std::size_t slash = clean.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Status parent = MakeDirs(clean.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) {
    return systemError("mkdir", clean, errno);
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       unsigned mode) {
  Result<std::string> target = linkTarget(path);
  if (!target) return std::unexpected(target.error());
  // Errors name the path the caller knows, never the temporary file.
  std::string shown = path;
  if (*target != path) shown += " (link to " + *target + ")";
  std::string temp = *target + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return systemError("write", shown, errno);
  int err = fill(fd, data, mode);
  if (err == 0 && ::rename(temp.c_str(), target->c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return systemError("write", shown, err);
  }
  return {};
}

void Write(std::FILE* stream, std::string_view data) {
  std::fwrite(data.data(), 1, data.size(), stream);
  std::fflush(stream);
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrorText(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// Whether `fd` is a pipe or a socket, the kinds whose reader can go away.
bool hasReader(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

volatile sig_atomic_t caughtSignal = 0;
// Written by the handler, so that a wait in poll() ends even when the
// signal arrives just before it starts.
int wakeRead = -1, wakeWrite = -1;

void onStopSignal(int signal) {
  caughtSignal = signal;
  int saved = errno;
  char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

}  // namespace

bool OutputGone(int fd) {
  if (!hasReader(fd)) return false;
  pollfd p = {fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void CatchStopSignals() {
  int fds[2];
  if (wakeRead < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead = fds[0];
    wakeWrite = fds[1];
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int CaughtSignal() { return caughtSignal; }

void WaitForStop(int fd, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  const bool watched = hasReader(fd);
  while (caughtSignal == 0 && !OutputGone(fd)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{wakeRead, POLLIN, 0}, {watched ? fd : -1, 0, 0}};
    ::poll(fds, 2, static_cast<int>(left.count()));
  }
}

void EndBySignal(int signal) {
  std::fflush(stdout);
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

LocalTime ToLocalTime(std::int64_t unixSeconds) {
  static const bool zoneRead = (::tzset(), true);
  (void)zoneRead;
  // Messages come in time order, many within one minute: the C library
  // converts once per local minute and the seconds are counted on from
  // there. The minute is reused only while the zone is the same one and
  // only if the zone's offset does not change inside it.
  static LocalMinute minute;
  if (unixSeconds >= minute.start && unixSeconds < minute.end &&
      minute.zone[0] == ::tzname[0] && minute.zone[1] == ::tzname[1] &&
      minute.offset == ::timezone) {
    LocalTime t = minute.first;
    t.second += static_cast<int>(unixSeconds - minute.start);
    return t;
  }
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) != nullptr) {
    LocalTime local{tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour,          tm.tm_min,     0};
    std::tm last{};
    std::time_t lastSecond = t - tm.tm_sec + 59;
    if (tm.tm_sec < 60 && ::localtime_r(&lastSecond, &last) != nullptr &&
        last.tm_gmtoff == tm.tm_gmtoff && last.tm_min == tm.tm_min) {
      minute = LocalMinute{unixSeconds - tm.tm_sec,
                           unixSeconds - tm.tm_sec + 60,
                           local,
                           {::tzname[0], ::tzname[1]},
                           ::timezone};
    }
    local.second = tm.tm_sec;
    return local;
  }
  // Beyond what the C library converts (years past 2^31): the civil date in
  // UTC, counted from days since 1970-01-01.
  std::int64_t days = unixSeconds / 86400;
  std::int64_t secs = unixSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return LocalTime{year,
                   month,
                   day,
                   static_cast<int>(secs / 3600),
                   static_cast<int>(secs / 60 % 60),
                   static_cast<int>(secs % 60)};
}

}  // namespace platform
