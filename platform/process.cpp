#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

namespace platform {

std::optional<std::string> Getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// The signals that would end this process before the command: passed on
// when another process sends them to this one alone.
constexpr std::array<int, 4> kStopSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The command being run, for the signal handler; 0 while there is none.
volatile sig_atomic_t runningChild = 0;
// The last stop signal received while it runs, for Ended::caught.
volatile sig_atomic_t caughtSignal = 0;
// Written by the SIGCHLD handler, so that a wait in poll() ends even when
// the command ends just before it starts.
int wakeWrite = -1;

void passOn(int signal, siginfo_t* info, void*) {
  caughtSignal = signal;
  // A signal the kernel sends (a terminal's Ctrl-C or hang-up) went to the
  // whole process group, the command included: only one that another
  // process sent (si_code SI_USER, SI_QUEUE, SI_TKILL, all 0 or less) is
  // for this process alone.
  if (info == nullptr || info->si_code > 0) return;
  const pid_t child = runningChild;
  if (child <= 0) return;
  int saved = errno;
  ::kill(child, signal);
  errno = saved;
}

void onChild(int) {
  int saved = errno;
  char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

// A file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// A pipe whose ends close on exec and are never 0, 1 or 2, so that moving
// them onto the standard streams in the command cannot overwrite each
// other even when this process was started with one of those closed.
// False, with errno set, when it cannot be made.
bool makePipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read = Fd(fds[0]);
  pipe.write = Fd(fds[1]);
  for (Fd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    *end = Fd(moved);
  }
  return true;
}

// The dispositions and the signal mask the run changes, restored when it
// goes; the command, between fork and exec, restores them too.
class Dispositions {
 public:
  explicit Dispositions(int wake) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : kStopSignals) sigaddset(&blocked, signal);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGPIPE);
    // Blocked until the command's pid is known, so that a signal that
    // comes meanwhile is passed on rather than lost.
    ::sigprocmask(SIG_BLOCK, &blocked, &mask_);
    wakeWrite = wake;

    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      ::sigaction(kStopSignals[i], nullptr, &saved_[i]);
      // One ignored from the start stays ignored.
      if (saved_[i].sa_handler == SIG_IGN) continue;
      action.sa_sigaction = passOn;
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      ::sigaction(kStopSignals[i], &action, nullptr);
    }
    action.sa_handler = onChild;
    action.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    ::sigaction(SIGCHLD, &action, &saved_[kStopSignals.size()]);
    action.sa_handler = SIG_IGN;
    action.sa_flags = 0;
    ::sigaction(SIGPIPE, &action, &saved_[kStopSignals.size() + 1]);
  }
  Dispositions(const Dispositions&) = delete;
  Dispositions& operator=(const Dispositions&) = delete;
  ~Dispositions() { Restore(); }

  // Puts everything back. Only calls that are safe between fork and exec.
  void Restore() const {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      ::sigaction(kStopSignals[i], &saved_[i], nullptr);
    }
    ::sigaction(SIGCHLD, &saved_[kStopSignals.size()], nullptr);
    ::sigaction(SIGPIPE, &saved_[kStopSignals.size() + 1], nullptr);
    ::sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }

  // Lets the handlers run, with the mask this process had before.
  void Unblock() const { ::sigprocmask(SIG_SETMASK, &mask_, nullptr); }

 private:
  sigset_t mask_;
  std::array<struct sigaction, kStopSignals.size() + 2> saved_;
};

// Reads what `fd` holds now into `sink`. Returns false once the pipe has
// ended (or failed), true while more may come.
bool pump(int fd, Stream stream, const OutputSink& sink) {
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink(stream, std::string_view(buffer, static_cast<std::size_t>(n)));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// After the command has ended, what it left in its pipes: read until the
// pipe is empty, or at most `kLeftOver` bytes, since a program it started in
// the background may still be writing.
constexpr std::size_t kLeftOver = std::size_t{1} << 20;

void drain(Fd& fd, Stream stream, const OutputSink& sink) {
  std::size_t taken = 0;
  while (fd.get() >= 0 && taken < kLeftOver) {
    char buffer[65536];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
    sink(stream, std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  fd.Close();
}

}  // namespace

// Writes what `fd` takes now of `input` from `sent` on, never waiting.
// False once the pipe is done with: all written, or its reader gone.
bool feed(int fd, std::string_view input, std::size_t& sent) {
  while (sent < input.size()) {
    ssize_t n = ::write(fd, input.data() + sent, input.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    sent += static_cast<std::size_t>(n);
  }
  return false;
}

Ended RunCommand(const std::vector<std::string>& argv,
                 const OutputSink* capture, const RunSetup* setup) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  const bool ownEnvironment = setup != nullptr && setup->environment;
  if (ownEnvironment) {
    for (const std::string& entry : *setup->environment) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
  }
  const std::string_view input = setup != nullptr && setup->input
                                     ? std::string_view(*setup->input)
                                     : std::string_view();

  Pipe wake, execError, out, err, in;
  if (!makePipe(wake) || !makePipe(execError)) {
    return Ended{Ended::Kind::NotStarted, errno, {}};
  }
  if (setup != nullptr && setup->input) {
    if (!makePipe(in)) return Ended{Ended::Kind::NotStarted, errno, {}};
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  }
  if (capture != nullptr) {
    if (!makePipe(out) || !makePipe(err)) {
      return Ended{Ended::Kind::NotStarted, errno, {}};
    }
    for (int fd : {out.read.get(), err.read.get()}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  ::fcntl(wake.read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(wake.write.get(), F_SETFL, O_NONBLOCK);

  caughtSignal = 0;
  Dispositions dispositions(wake.write.get());
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return Ended{Ended::Kind::NotStarted, errno, {}};
  if (pid == 0) {
    dispositions.Restore();
    if (capture != nullptr) {
      ::dup2(out.write.get(), 1);
      ::dup2(err.write.get(), 2);
    }
    if (in.read.get() >= 0) ::dup2(in.read.get(), 0);
    if (ownEnvironment) {
      ::execvpe(args[0], args.data(), envp.data());
    } else {
      ::execvp(args[0], args.data());
    }
    int cause = errno;
    [[maybe_unused]] ssize_t n =
        ::write(execError.write.get(), &cause, sizeof cause);
    ::_exit(127);
  }
  runningChild = pid;
  dispositions.Unblock();
  execError.write.Close();
  out.write.Close();
  err.write.Close();
  in.read.Close();

  // The pipe closes on exec, or brings the reason exec failed.
  int cause = 0;
  ssize_t got;
  do {
    got = ::read(execError.read.get(), &cause, sizeof cause);
  } while (got < 0 && errno == EINTR);
  const bool started = got != static_cast<ssize_t>(sizeof cause);

  bool timedOut = false;
  if (started) {
    std::size_t sent = 0;
    if (in.write.get() >= 0 && !feed(in.write.get(), input, sent)) {
      in.write.Close();
    }
    pollfd fds[4] = {{wake.read.get(), POLLIN, 0},
                     {out.read.get(), POLLIN, 0},
                     {err.read.get(), POLLIN, 0},
                     {in.write.get(), POLLOUT, 0}};
    Fd* pipes[3] = {nullptr, &out.read, &err.read};
    const Stream streams[3] = {Stream::Output, Stream::Output, Stream::Error};
    // When the command is told to end: at the time limit, then once more
    // for good.
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> next;
    if (setup != nullptr && setup->timeout.count() > 0) {
      next = start + setup->timeout;
    }
    for (;;) {
      siginfo_t info{};
      int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info,
                            WEXITED | WNOHANG | WNOWAIT);
      if (waited == 0 && info.si_pid == pid) break;
      if (waited != 0 && errno != EINTR) break;
      int wait = -1;
      if (next) {
        const auto now = Clock::now();
        if (now >= *next) {
          ::kill(pid, timedOut ? SIGKILL : SIGTERM);
          if (timedOut) {
            next.reset();
          } else {
            timedOut = true;
            next = now + setup->killAfter;
          }
          continue;
        }
        wait = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
      }
      if (::poll(fds, 4, wait) < 0) continue;
      if (fds[3].fd >= 0 && fds[3].revents != 0) {
        if ((fds[3].revents & POLLOUT) == 0 || !feed(fds[3].fd, input, sent)) {
          in.write.Close();
          fds[3].fd = -1;
        }
      }
      if (fds[0].revents != 0) {
        char bytes[64];
        while (::read(fds[0].fd, bytes, sizeof bytes) > 0) {
        }
      }
      for (int i = 1; i < 3; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        if (!pump(fds[i].fd, streams[i], *capture)) {
          pipes[i]->Close();
          fds[i].fd = -1;
        }
      }
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (capture != nullptr) {
    drain(out.read, Stream::Output, *capture);
    drain(err.read, Stream::Error, *capture);
  }
  in.write.Close();
  runningChild = 0;
  const int caught = caughtSignal;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!started) {
    return Ended{Ended::Kind::NotStarted, cause, elapsed, false, caught};
  }
  if (WIFSIGNALED(status)) {
    return Ended{Ended::Kind::Signaled, WTERMSIG(status), elapsed, timedOut,
                 caught};
  }
  return Ended{Ended::Kind::Exited, WEXITSTATUS(status), elapsed, timedOut,
               caught};
}

std::string SignalName(int signal) {
  if (const char* abbrev = ::sigabbrev_np(signal)) {
    return std::string("SIG") + abbrev;
  }
  return "signal " + std::to_string(signal);
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace platform
