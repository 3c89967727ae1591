#pragma once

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

// Whether the file descriptor is a terminal.
bool IsTerminal(int fd);

// A moment on the local clock.
struct LocalTime {
  std::int64_t year;
  int month, day, hour, minute, second;
};

// `unixSeconds` in the local time zone, as TZ or the system sets it; a time
// too far out for the C library is given in UTC.
LocalTime ToLocalTime(std::int64_t unixSeconds);

}  // namespace platform
