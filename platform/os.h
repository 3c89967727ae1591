#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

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

// Creates the directory `path` and every missing parent with permission bits
// `mode` (less the file-creation mask). An existing directory is no error.
Status MakeDirs(const std::string& path, unsigned mode);

// Replaces the file at `path` with `data` in one step: the bytes go to a
// temporary file in the same directory, given bits `mode` (less the
// file-creation mask), which is then renamed over `path`. A reader never
// sees a partly written file. Where `path` is a symbolic link, even a
// dangling one, the file at the end of its chain is written and the link
// stays; a missing directory there is an error, not created. Errors read
// "write <path>: <cause>", with " (link to <target>)" after a link's path.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       unsigned mode);

// Writes all of `data` to `stream` in one call and flushes it. Errors are
// not reported: they stay on the stream for the caller to check with
// ferror (commands check standard output once, at the end); on standard
// error there is nowhere left to report them.
void Write(std::FILE* stream, std::string_view data);

// Whether the file descriptor is a terminal.
bool IsTerminal(int fd);

// Writes all of `data` to the file descriptor `fd`, going on after
// interruptions and partial writes, so that a line is never left half
// written. Fails with the system's text for the cause ("broken pipe").
Status WriteAll(int fd, std::string_view data);

// Whether the reader at the other end of `fd` has gone: true only for a pipe
// or socket whose reading end is closed. Never waits.
bool OutputGone(int fd);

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
