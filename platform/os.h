#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

// The operating system: environment, files, terminals and local time.
// File errors read "<operation> <path>: <cause>", as in
// "open /x/config.json: permission denied".
namespace platform {

// The system's text for the error number `err`, starting in lower case
// ("no such file or directory").
std::string ErrorText(int err);

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> Getenv(const char* name);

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

// Writes all of `data` to `stream` in one call and flushes it. Errors are
// not reported: they stay on the stream for the caller to check with
// ferror (commands check standard output once, at the end); on standard
// error there is nowhere left to report them.
void Write(std::FILE* stream, std::string_view data);

// `size` bytes from the kernel's random source, fit for secrets. Fails
// with "random source: <cause>".
Result<std::string> RandomBytes(std::size_t size);

// Whether the file descriptor is a terminal.
bool IsTerminal(int fd);

// Writes all of `data` to the file descriptor `fd`, going on after
// interruptions and partial writes, so that a line is never left half
// written. Fails as OutputError tells.
Status WriteAll(int fd, std::string_view data);

// The error for a write to `fd` that failed with the error number `err`:
// the system's text for the cause ("no space left on device"), with the
// code ReaderGone for a closed pipe or socket (EPIPE) and HungUp for a
// terminal that hung up (EIO on a terminal).
Error OutputError(int fd, int err);

// Whether the reader at the other end of `fd` has gone, as the code a
// write would fail with (ReaderGone, HungUp), or Other while it is there:
// a pipe or socket whose reading end is closed, or a terminal that hung
// up. Never waits.
Error::Code OutputGone(int fd);

// From now on, SIGINT and SIGTERM are only noted (CaughtSignal), and a wait
// in WaitForStop ends at once when one arrives. Interrupted system calls
// are not restarted.
void CatchStopSignals();

// The last SIGINT or SIGTERM noted since CatchStopSignals, or 0.
int CaughtSignal();

// Waits for `wait`, or less when a stop signal arrives or the reader of
// `fd` goes away (as OutputGone tells).
void WaitForStop(int fd, std::chrono::milliseconds wait);

// Ends the process by `signal` with its default action, so that a parent
// sees it ended by that signal, as if it had never been caught.
[[noreturn]] void EndBySignal(int signal);

// A moment on the local clock.
struct LocalTime {
  std::int64_t year;
  int month, day, hour, minute, second;
};

// `unixSeconds` in the local time zone, as TZ or the system sets it; a time
// too far out for the C library is given in UTC.
LocalTime ToLocalTime(std::int64_t unixSeconds);

}  // namespace platform
