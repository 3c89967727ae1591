#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

// Files: whole and bounded reads, a file read at any offset, folders made,
// and a file replaced in one step. Errors read "<operation> <path>:
// <cause>", as in "open /x/config.json: permission denied".
namespace platform {

// The whole content of the file at `path`. Fails with code NotFound when the
// path does not exist.
Result<std::string> ReadFile(const std::string& path);

// A regular file open for reading at any offset, for bodies streamed from
// disk rather than held in memory. It is closed when destroyed.
//
// A file whose size says nothing of its content is the exception: one on
// a file system that makes its files as they are read (proc, sysfs,
// debugfs, cgroup and the like, told by statfs), or one that reports size
// 0. Such a file is read to its end when opened and served from memory,
// with its true length.
class InputFile {
 public:
  // The most Open holds in memory of a file that does not report its size,
  // unless told otherwise.
  static constexpr std::size_t kMaxHeld = std::size_t{16} << 20;

  // Opens `path`. Fails with "open <path>: <cause>" (code NotFound when it
  // does not exist), and with the cause "not a regular file" for a
  // directory, a device or a named pipe, which is never waited on. A file
  // read into memory fails with "read <path>: <cause>", and with "read
  // <path>: more than <maxHeld> bytes, the most held in memory of a file
  // that does not report its size" when it is longer.
  static Result<InputFile> Open(const std::string& path,
                                std::size_t maxHeld = kMaxHeld);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The size in bytes when it was opened; for a file read into memory, the
  // bytes read.
  std::uint64_t Size() const { return size_; }

  // Reads up to `size` bytes at `offset` into `buffer`; returns how many,
  // 0 only at the end of the file. Fails with "read <path>: <cause>".
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buffer,
                             std::size_t size) const;

 private:
  InputFile(int fd, std::uint64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}

  int fd_ = -1;  // -1 for a file read into memory
  std::uint64_t size_ = 0;
  std::string path_;
  std::string held_;  // the content of a file read into memory
  bool isHeld_ = false;
};

// At most `limit` bytes of the file at `path`, read to its end. Fails like
// ReadFile, and with "read <path>: more than <limit> bytes" as soon as the
// file turns out longer, having read only one byte beyond the limit, so
// that an endless file (/dev/zero) ends the read at once.
Result<std::string> ReadFileUpTo(const std::string& path, std::size_t limit);

// At most `limit` bytes of standard input, read to its end; fails like
// ReadFileUpTo, naming it "standard input".
Result<std::string> ReadStandardInputUpTo(std::size_t limit);

// Waits up to `wait` for the file descriptor `fd` (a pipe, say) to have
// bytes and reads what it has, at most `size`, into `buffer`: the count, 0
// at the end of input, or nothing when none came in time or a signal cut
// the wait short. Fails with "read <name>: <cause>".
Result<std::optional<std::size_t>> ReadAvailable(int fd, char* buffer,
                                                 std::size_t size,
                                                 std::chrono::milliseconds wait,
                                                 std::string_view name);

// Whether the folder `path` holds an entry whose name `matches`; false
// when it cannot be read. Stops at the first match.
bool HasEntry(const std::string& path, bool (*matches)(std::string_view));

// Creates the directory `path` and every missing parent with permission bits
// `mode` (less the file-creation mask). An existing directory is no error.
Status MakeDirs(const std::string& path, unsigned mode);

// Replaces the file at `path` with `data` in one step: the bytes go to a
// temporary file in the same directory, created with bits `mode` (less the
// file-creation mask) and synced to disk, which is then renamed over `path`,
// and the directory is synced. A reader never sees a partly written file,
// and a crash leaves either the old file or the new one whole. Where `path` is
// a symbolic link, even a dangling one, the file at the end of its chain is
// written and the link stays; a missing directory there is an error, not
// created. Errors read "write <path>: <cause>", with " (link to <target>)"
// after a link's path.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       unsigned mode);

// An exclusive lock (flock) on a file of its own, held until destroyed:
// for a file that is replaced by renames, whose own lock would go with the
// old file. The lock file is made with bits 0600 when missing and stays.
class FileLock {
 public:
  // Takes the lock on `path`, without waiting. Fails with "lock <path>:
  // <cause>", and with code Busy when another process holds it.
  static Result<FileLock> Take(const std::string& path);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
