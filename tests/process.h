#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testing_support {

// What a finished process left.
struct Ran {
  std::string out, err;
  int status = -1;  // the exit status, or 128 + signal
};

// An argument list and an environment in the form exec takes them.
struct CommandLine {
  CommandLine(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env)
      : argvText(argv) {
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    for (std::string& a : argvText) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  std::vector<std::string> argvText, envText;
  std::vector<char*> args, envp;
};

// The environment this test process runs with, to hand on unchanged.
inline std::map<std::string, std::string> InheritedEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return env;
}

// A started child process and the read ends of its output pipes.
struct Child {
  pid_t pid = -1;  // -1 when it could not be started
  int out = -1;    // its standard output, unless that went to a file
  int err = -1;    // its standard error
};

// A `stdoutPath` that starts the process with standard output closed, as
// the shell's ">&-" does.
inline const std::string kClosedOutput = "<closed>";

// A `stdoutPath` that starts the process with standard output on a pipe
// whose reading end is already closed, as when the reader of a shell
// pipeline has gone: a write there fails with EPIPE or raises SIGPIPE.
inline const std::string kGoneReader = "<gone reader>";

// Starts `argv` with exactly `env` as its environment and standard input
// from `stdinPath`. Standard output and error come back through pipes, or
// standard output goes to the file `stdoutPath` when one is named (closed
// for kClosedOutput, a pipe without a reader for kGoneReader). The caller reads
// the pipes, closes them and waits for the process.
inline Child Spawn(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env,
                   const std::string& stdoutPath = "",
                   const std::string& stdinPath = "/dev/null") {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return {};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
  if (stdoutPath.empty() || stdoutPath == kGoneReader) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else if (stdoutPath == kClosedOutput) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  if (stdoutPath == kGoneReader) {
    ::close(outPipe[0]);
    outPipe[0] = -1;
  }
  CommandLine command(argv, env);
  Child child;
  if (::posix_spawn(&child.pid, command.args[0], &actions, nullptr,
                    command.args.data(), command.envp.data()) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (child.pid < 0 || !stdoutPath.empty()) {
    if (outPipe[0] >= 0) ::close(outPipe[0]);
  } else {
    child.out = outPipe[0];
  }
  if (child.pid < 0) {
    ::close(errPipe[0]);
  } else {
    child.err = errPipe[0];
  }
  return child;
}

// Waits for `pid` and returns its exit status, or 128 + the signal that
// ended it.
inline int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the child's output pipes to their end into `out` and `err` (added
// to what they hold) and closes them, without waiting for the child; a
// child whose pipes are still open after `limit` is killed.
inline void Drain(Child& child, std::string& out, std::string& err,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(child.pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  child.out = child.err = -1;
}

// The next line from `fd` (without its line feed), keeping in `buffer`
// what came after it; nothing when none came within `limit` or the stream
// ended without one (then `fd` is closed and set to -1).
inline std::optional<std::string> ReadLine(int& fd, std::string& buffer,
                                           std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (std::size_t end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd < 0) return std::nullopt;
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      return std::nullopt;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads the child's output to its end, as Drain does, and waits for it:
// what it left. The child is forgotten afterwards.
inline Ran Finish(Child& child,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  Ran ran;
  Drain(child, ran.out, ran.err, limit);
  ran.status = Wait(child.pid);
  child = {};
  return ran;
}

// Kills a child that is still running, waits for it and closes its pipes;
// nothing for one that has been finished or never started.
inline void Kill(Child& child) {
  if (child.pid > 0) {
    ::kill(child.pid, SIGKILL);
    Wait(child.pid);
  }
  for (int fd : {child.out, child.err}) {
    if (fd >= 0) ::close(fd);
  }
  child = {};
}

// Runs `argv` with exactly `env` as its environment (nothing inherited),
// collects standard output and error, and waits for it; a process still
// running after `limit` is killed. Standard input is `stdinPath`. With
// `stdoutPath`, standard output goes to that file instead.
inline Ran RunProcess(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env,
                      std::chrono::seconds limit = std::chrono::seconds(60),
                      const std::string& stdoutPath = "",
                      const std::string& stdinPath = "/dev/null") {
  Ran ran;
  Child child = Spawn(argv, env, stdoutPath, stdinPath);
  if (child.pid < 0) return ran;
  Drain(child, ran.out, ran.err, limit);
  ran.status = Wait(child.pid);
  return ran;
}

// Runs `argv` like RunProcess, but with standard output and error on a
// terminal (a raw pseudo-terminal, so bytes pass unchanged); both arrive in
// `out`.
inline Ran RunInTerminal(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  CommandLine command(argv, env);

  termios raw{};
  ::cfmakeraw(&raw);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execve(command.args[0], command.args.data(), command.envp.data());
    ::_exit(127);
  }
  Ran ran;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed its side
    ran.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  ran.status = Wait(pid);
  return ran;
}

}  // namespace testing_support
