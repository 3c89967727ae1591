#include "platform/os.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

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

// Creates a new file beside `target`, named "<target>.tmp-" and six random
// letters or digits, with permission bits `mode`: the system takes the
// file-creation mask off them, as for any file created by name, so the mask
// is never read or changed (a process-wide setting that other threads may
// rely on). Returns the descriptor, or -1 with errno set.
int createTemporary(const std::string& target, unsigned mode,
                    std::string& name) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != sizeof random) return -1;
    name = target + ".tmp-";
    for (unsigned char byte : random) name += kLetters[byte % kLetters.size()];
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes all of `data` to the new file `fd` and makes it durable before it
// is renamed into place: without the sync, a crash soon after the rename can
// leave the name pointing at an empty file. Closes `fd` on every way out.
// Returns 0, or the error number of the step that failed.
int fill(int fd, std::string_view data) {
  Descriptor file{fd};
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return errno;
  file.fd = -1;
  return ::close(fd) != 0 ? errno : 0;
}

// Reads `fd` to its end, or fails once more than `limit` bytes came;
// `name` is the file's name in errors.
Result<std::string> readUpTo(int fd, std::string_view name, std::size_t limit,
                             std::string_view why = "") {
  std::string data;
  char buffer[65536];
  for (;;) {
    // One byte beyond the limit tells a file of exactly `limit` bytes from
    // a longer one.
    std::size_t want = std::min(sizeof buffer, limit + 1 - data.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", name, errno);
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > limit) {
      return Fail("read " + std::string(name) + ": more than " +
                  std::to_string(limit) + " bytes" + std::string(why));
    }
  }
}

// Makes a rename in the folder of `file` durable. Returns 0, or the error
// number of the step that failed; a file system that cannot sync a folder
// (EINVAL) has nothing more to do.
int syncFolder(const std::string& file) {
  std::size_t slash = file.rfind('/');
  std::string folder = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : file.substr(0, slash);
  Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return errno;
  if (::fsync(dir.fd) != 0 && errno != EINVAL) return errno;
  return 0;
}

// One local minute whose conversion is kept for the times inside it. It is
// kept only when the zone's offset is the same at its first and at its last
// second, so that every second in it is its first one plus a count.
struct LocalMinute {
  std::int64_t start = 1, end = 0;  // the Unix seconds it covers
  LocalTime first{};                // its first second
  const char* zone[2] = {nullptr, nullptr};
  long offset = 0;
};

// `t` from the minute kept, when `t` lies in it and the zone is still the
// one it was converted in.
std::optional<LocalTime> fromMinute(const LocalMinute& minute, std::int64_t t) {
  if (t < minute.start || t >= minute.end || minute.zone[0] != ::tzname[0] ||
      minute.zone[1] != ::tzname[1] || minute.offset != ::timezone) {
    return std::nullopt;
  }
  LocalTime local = minute.first;
  local.second += static_cast<int>(t - minute.start);
  return local;
}

// Whether the C library puts the Unix second `t` in the local minute of
// `tm` with the same offset.
bool sameMinute(std::time_t t, const std::tm& tm) {
  std::tm other{};
  return ::localtime_r(&t, &other) != nullptr &&
         other.tm_gmtoff == tm.tm_gmtoff && other.tm_min == tm.tm_min &&
         other.tm_hour == tm.tm_hour && other.tm_mday == tm.tm_mday;
}

// `t` converted by the C library, which fails past the years it can hold.
// Its minute is kept in `minute` when the offset holds across all of it: an
// offset may change inside a minute (Monrovia's went from -0:44:30 to 0 at
// 00:44:30 UTC), and then the seconds on either side of the change belong
// to different local minutes.
std::optional<LocalTime> fromLibrary(std::int64_t t, LocalMinute& minute) {
  std::time_t raw = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::localtime_r(&raw, &tm) == nullptr) return std::nullopt;
  LocalTime local{tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour,          tm.tm_min,     0};
  const std::int64_t start = t - tm.tm_sec;
  if (tm.tm_sec < 60 && sameMinute(static_cast<std::time_t>(start), tm) &&
      sameMinute(static_cast<std::time_t>(start + 59), tm)) {
    minute = LocalMinute{
        start, start + 60, local, {::tzname[0], ::tzname[1]}, ::timezone};
  }
  local.second = tm.tm_sec;
  return local;
}

// `t` as the civil date and time in UTC, counted from days since
// 1970-01-01, for any 64-bit time.
LocalTime civilUTC(std::int64_t t) {
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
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

// Whether `fd` lies on a file system whose files are made as they are
// read (proc, sysfs and the like): their size says nothing of what a read
// gives, 0 for /proc/cpuinfo, 4096 for most of /sys.
bool onPseudoFileSystem(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  // f_type's type differs between C libraries and architectures.
  static constexpr unsigned long kPseudo[] = {
      PROC_SUPER_MAGIC,
      SYSFS_MAGIC,
      DEBUGFS_MAGIC,
      TRACEFS_MAGIC,
      CGROUP_SUPER_MAGIC,
      CGROUP2_SUPER_MAGIC,
      SECURITYFS_MAGIC,
      SELINUX_MAGIC,
      SMACK_MAGIC,
      BPF_FS_MAGIC,
      PSTOREFS_MAGIC,
      EFIVARFS_MAGIC,
      BINFMTFS_MAGIC,
      NSFS_MAGIC,
      0x62656570 /* configfs */,
      0x65735543 /* fusectl */,
  };
  const auto type = static_cast<unsigned long>(info.f_type);
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) !=
         std::end(kPseudo);
}

Result<InputFile> InputFile::Open(const std::string& path,
                                  std::size_t maxHeld) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return systemError("open", path, errno);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return systemError("open", path, errno);
  if (!S_ISREG(info.st_mode))
    return Fail("open " + path + ": not a regular file");
  int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return systemError("open", path, errno);
  }
  if (info.st_size == 0 || onPseudoFileSystem(file.fd)) {
    Result<std::string> held =
        readUpTo(file.fd, path, maxHeld,
                 ", the most held in memory of a file that does not report "
                 "its size");
    if (!held) return std::unexpected(held.error());
    InputFile opened(-1, held->size(), path);
    opened.held_ = std::move(*held);
    opened.isHeld_ = true;
    return opened;
  }
  InputFile opened(file.fd, static_cast<std::uint64_t>(info.st_size), path);
  file.fd = -1;
  return opened;
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      path_(std::move(other.path_)),
      held_(std::move(other.held_)),
      isHeld_(other.isHeld_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
    held_ = std::move(other.held_);
    isHeld_ = other.isHeld_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> InputFile::ReadAt(std::uint64_t offset, char* buffer,
                                      std::size_t size) const {
  if (isHeld_) {
    if (offset >= held_.size()) return 0;
    std::string_view rest = std::string_view(held_).substr(offset, size);
    std::memcpy(buffer, rest.data(), rest.size());
    return rest.size();
  }
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", path_, errno);
    return static_cast<std::size_t>(n);
  }
}

Result<std::string> ReadFileUpTo(const std::string& path, std::size_t limit) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return systemError("open", path, errno);
  return readUpTo(file.fd, path, limit);
}

Result<std::string> ReadStandardInputUpTo(std::size_t limit) {
  return readUpTo(STDIN_FILENO, "standard input", limit);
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
  // The steps of a durable replacement: write the new file, sync it,
  // rename it over the old one, sync the folder that holds the name.
  std::string temp;
  int fd = createTemporary(*target, mode, temp);
  if (fd < 0) return systemError("write", shown, errno);
  int err = fill(fd, data);
  if (err == 0 && ::rename(temp.c_str(), target->c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return systemError("write", shown, err);
  }
  err = syncFolder(*target);
  if (err != 0) return systemError("write", shown, err);
  return {};
}

void Write(std::FILE* stream, std::string_view data) {
  std::fwrite(data.data(), 1, data.size(), stream);
  std::fflush(stream);
}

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

// Whether `fd` is a pipe, a socket or a device such as a terminal, the
// kinds whose reader can go away.
bool hasReader(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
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

namespace {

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

Error::Code OutputGone(int fd) {
  if (!hasReader(fd)) return Error::Code::Other;
  pollfd p = {fd, 0, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP)) == 0) {
    return Error::Code::Other;
  }
  return isDevice(fd) ? Error::Code::HungUp : Error::Code::ReaderGone;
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
  while (caughtSignal == 0 && OutputGone(fd) == Error::Code::Other) {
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
  // there. Beyond what the C library converts (years past 2^31), the time
  // is given in UTC.
  static LocalMinute minute;
  if (std::optional<LocalTime> kept = fromMinute(minute, unixSeconds)) {
    return *kept;
  }
  if (std::optional<LocalTime> local = fromLibrary(unixSeconds, minute)) {
    return *local;
  }
  return civilUTC(unixSeconds);
}

}  // namespace platform
