#pragma once

#include <chrono>

// Stop signals (SIGINT, SIGTERM): noting them, waiting until one comes, and
// ending the process by one.
namespace platform {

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
// sees it ended by that signal, as if it had never been caught. A signal
// whose action is a core dump leaves none: the process passes the signal
// on, it did not fault.
[[noreturn]] void EndBySignal(int signal);

// From now on a write to a pipe or socket whose reader has gone fails with
// EPIPE instead of ending the process by SIGPIPE.
void IgnoreBrokenPipe();

// From now on this thread takes none of the signals that stop the process
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT), nor SIGCHLD or SIGPIPE: they go to a
// thread that does, such as the one that runs other programs (RunCommand).
void LeaveSignalsToOtherThreads();

}  // namespace platform
