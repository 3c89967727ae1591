#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/error.h"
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

}  // namespace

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

bool HasEntry(const std::string& path, bool (*matches)(std::string_view)) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    found = matches(entry->d_name);
  }
  ::closedir(dir);
  return found;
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

Result<std::optional<std::size_t>> ReadAvailable(int fd, char* buffer,
                                                 std::size_t size,
                                                 std::chrono::milliseconds wait,
                                                 std::string_view name) {
  auto failed = [name] {
    return Fail("read " + std::string(name) + ": " + ErrorText(errno));
  };
  pollfd ready = {fd, POLLIN, 0};
  int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
  if (polled < 0 && errno != EINTR) return failed();
  if (polled <= 0) return std::nullopt;
  ssize_t n = ::read(fd, buffer, size);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return std::nullopt;
  if (n < 0) return failed();
  return static_cast<std::size_t>(n);
}

Result<FileLock> FileLock::Take(const std::string& path) {
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return systemError("lock", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Fail("lock " + path + ": held by another process",
                  Error::Code::Busy);
    }
    return systemError("lock", path, err);
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
