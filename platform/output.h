#pragma once

#include <cstdio>
#include <string_view>

#include "platform/error.h"

// Output: writes to streams and file descriptors, terminals, and telling
// when the reader of an output has gone.
namespace platform {

// Writes all of `data` to `stream` in one call and flushes it. Errors are
// not reported: they stay on the stream for the caller to check with
// ferror (commands check standard output once, at the end); on standard
// error there is nowhere left to report them.
void Write(std::FILE* stream, std::string_view data);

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

// Whether `fd` is a pipe, a socket or a device such as a terminal: the
// kinds of output whose reader can go away.
bool HasReader(int fd);

}  // namespace platform
