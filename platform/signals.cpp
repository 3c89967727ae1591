#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/output.h"

namespace platform {
namespace {

// The last stop signal noted, or 0. Any thread may take the signal (the
// resolver thread of the HTTP library, for one), so it is an atomic that
// the handler can set without a lock.
std::atomic<int> caughtSignal = 0;
static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler may only set a lock-free atomic");
// Written by the handler, so that a wait in poll() ends even when the
// signal arrives just before it starts.
int wakeRead = -1, wakeWrite = -1;

void onStopSignal(int signal) {
  caughtSignal.store(signal);
  int saved = errno;
  char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

}  // namespace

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

int CaughtSignal() { return caughtSignal.load(); }

void WaitForStop(int fd, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  const bool watched = HasReader(fd);
  while (caughtSignal.load() == 0 && OutputGone(fd) == Error::Code::Other) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{wakeRead, POLLIN, 0}, {watched ? fd : -1, 0, 0}};
    ::poll(fds, 2, static_cast<int>(left.count()));
  }
}

void EndBySignal(int signal) {
  std::fflush(stdout);
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void LeaveSignalsToOtherThreads() {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGPIPE}) {
    sigaddset(&blocked, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

}  // namespace platform
