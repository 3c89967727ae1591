#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The process's environment, and running another program to its end: started
// without a shell, waited for, told of the stop signals sent to this process
// alone, and optionally with its output passed through this process.
namespace platform {

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> Getenv(const char* name);

// How a command run by RunCommand ended.
struct Ended {
  enum class Kind {
    Exited,      // it ended by itself: `code` is its exit status
    Signaled,    // a signal ended it: `code` is the signal number
    NotStarted,  // it could not be executed: `code` is the errno value
  };
  Kind kind = Kind::Exited;
  int code = 0;
  // From just before it was started until it had ended.
  std::chrono::milliseconds elapsed{0};
  // RunSetup::timeout passed and the command was told to end.
  bool timedOut = false;
  // The last stop signal this process received while the command ran
  // (passed on or not), or 0.
  int caught = 0;
};

// What RunCommand can also do for the command.
struct RunSetup {
  // Its whole environment, each entry "NAME=value"; when not given, this
  // process's.
  std::optional<std::vector<std::string>> environment;
  // When given, its standard input is a pipe that gets these bytes as the
  // command reads them, this process never waiting on it, and is closed
  // after them; what a command that ends or closes it first leaves is
  // dropped.
  std::optional<std::string> input;
  // When not 0, a command still running after this long is sent SIGTERM,
  // and SIGKILL `killAfter` later if it is still there.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds killAfter{5000};
};

// Which of the command's streams a piece of captured output came from.
enum class Stream { Output, Error };

// Receives the command's output, in the order this process reads it.
using OutputSink = std::function<void(Stream, std::string_view)>;

// Runs `argv` (its first word found on PATH as a shell finds it, a word
// with a "/" taken as a path) with this process's standard input, output
// and error, and waits for it to end. With `capture`, its standard output
// and error are two pipes whose bytes go to `capture` as they arrive; once
// the command has ended, only what is already in the pipes is read, so
// that a program it left running in the background cannot hold this one.
//
// While it runs, SIGINT, SIGTERM, SIGHUP and SIGQUIT do not end this
// process. One sent by another process (kill) is passed on to the command;
// one the kernel sends, as a terminal does to its whole foreground process
// group, the command already has, so it is not sent twice. A signal this
// process was started with ignored stays ignored, for the command too.
// SIGPIPE is ignored here while the command runs, so that a reader of this
// process's output that goes away cannot end it; the command gets the
// disposition this process was started with. On return, every disposition
// is as it was.
//
// A command that cannot be executed, or for which the pipes or the process
// cannot be made, is an Ended of kind NotStarted with the cause. `argv`
// must hold at least the command's word.
//
// With `setup`, the command also gets what RunSetup says.
Ended RunCommand(const std::vector<std::string>& argv,
                 const OutputSink* capture = nullptr,
                 const RunSetup* setup = nullptr);

// The name of `signal` as written in C ("SIGTERM"), or "signal <n>" for one
// without a name of its own.
std::string SignalName(int signal);

// This machine's host name; empty when the system does not tell it.
std::string HostName();

}  // namespace platform
