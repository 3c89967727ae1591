#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notify/client.h"
#include "notify/config.h"
#include "notify/follow.h"
#include "notify/question.h"
#include "platform/error.h"
#include "platform/flags.h"
#include "platform/json/json.h"

// What the commands share: how a command ends, what main hands each of
// them, the reading of options, the client, the write policy for standard
// output and the wait for messages.

// How the process ends once a command is done: with `status`, or, when
// `signal` is not 0, by that signal. A command returns a Result<Exit>,
// whose failure main reports as "pelmark: <message>" on standard error,
// with status 1.
struct Exit {
  // A bare status converts, so that a command can return 0 or 124.
  Exit(int exitStatus = 0) : status(exitStatus) {}
  static Exit BySignal(int signal) {
    Exit exit;
    exit.signal = signal;
    return exit;
  }

  int status = 0;
  int signal = 0;
};

// What main hands every command besides its arguments.
struct Invocation {
  std::string configPath;  // from ConfigPath
  std::string userAgent;   // names the program and its version in requests
  // Standard output is a terminal: text from elsewhere written there has
  // the characters that would drive it escaped.
  bool terminal = false;
};

// The description of -topic wherever it means the topic to use.
inline constexpr std::string_view kTopicDescription =
    "topic (default: default_topic from config)";

// Where -topic, -title, -priority, -tags, -click and -icon, the options of
// every command that sends a notification, put their values.
struct NotificationFlags {
  std::string* topic;
  std::string* title;
  std::string* priority;
  std::string* tags;
  std::string* click;
  std::string* icon;
};

// What a command adds to the descriptions of -title, -priority and -tags,
// such as the default it fills in when the option is not given.
struct NotificationNotes {
  std::string_view title, priority, tags;
};

// Declares on `flags` the options of every command that sends a
// notification, with their one set of descriptions and `notes` after them.
void addNotificationFlags(platform::FlagSet& flags,
                          const NotificationFlags& into,
                          const NotificationNotes& notes = {});

// Writes `message`, a line feed and the command's usage (flags.Usage()) to
// standard error, and gives the status of wrong usage, 2.
Exit usageError(const platform::FlagSet& flags, std::string_view message);

// Reads the command's options. Nothing when they are read; otherwise the
// exit, with the command's usage written to standard error: status 0 for a
// help request, 2 after the message of a bad option.
std::optional<Exit> parseFlags(platform::FlagSet& flags,
                               const std::vector<std::string>& args);

// What a command's stray words were probably meant for: `bare` is the
// option a word standing on its own most likely belongs to (the topic of
// read), "" for none; `spaced` are the text options whose values are
// prose, where a stray word is more likely the rest of a value left
// unquoted.
struct LeftoverHints {
  std::string_view bare;
  std::initializer_list<std::string_view> spaced;
};

// Option parsing stops at the first word that is not an option, and the
// words from there on are not used. That keeps its status, but is never
// silent: one line on standard error names the first such word and what
// was probably meant, so that a script can see why its words did nothing.
// A lone "--" with nothing after it says nothing. Called right after
// parseFlags, before anything else is done, by each command whose words
// all go in options; a command that takes words of its own after them
// checks those by its own rules instead.
void warnLeftover(const platform::FlagSet& flags, const LeftoverHints& hints);

// The usage error (as usageError) for the first of `options` (a name and
// the value read for it) that was given with an empty value, which is what
// an unset variable gives: taken as "none", it would drop without a word
// what was asked for. The error is "empty value for flag -NAME", or, with
// `why`, "flag -NAME is empty: <why>". Nothing when none is empty.
std::optional<Exit> refuseEmpty(
    const platform::FlagSet& flags,
    std::initializer_list<std::pair<const char*, const std::string*>> options,
    std::string_view why = "");

// The text of the message file `path` ("-": standard input), at most 1 MiB,
// without its trailing line ends, "\n" or "\r\n", as a shell's command
// substitution drops trailing line feeds. Fails with "--msg-file: <cause>",
// the cause escaped to one line.
platform::Result<std::string> readMessageFile(const std::string& path);

// How a JSON line for standard output escapes what it holds: on a
// terminal, the characters that would drive it are escaped as well.
platform::json::Escaping jsonEscaping(const Invocation& invocation);

// The client for the configured server. Every request names the program
// and its version, as some servers and proxies refuse requests that name
// none.
notify::Client clientFor(const Invocation& invocation,
                         const notify::Config& config);

// Writes "pelmark: ", `line` and a line feed to standard error: a notice
// that is no failure.
void warn(std::string_view line);

// Closes the question `handle` on the phone after its `end`, within
// notify::kClosingLimit; a stop signal from now on ends the process at once
// instead. Nothing for a question the server gave no sequence id. A failure
// is one "pelmark: warning: " line and changes nothing else.
void closeQuestion(const notify::Client& client,
                   const notify::AskHandle& handle, notify::AskEnd end);

// What a command that reaches the server starts from: the configuration
// (its file, with the environment's overrides), the topic it was given or
// else the configured default, and a client for the server.
struct Opening {
  notify::Config config;
  std::string topic;
  notify::Client client;
};

// Loads the configuration and fills in the topic and the client; fails as
// LoadConfigAndEnvironment does.
platform::Result<Opening> openServer(const Invocation& invocation,
                                     std::string topic);

// How the process ends after a write to standard output that failed: by
// SIGPIPE when its reader has gone, as a filter does; by SIGHUP when its
// terminal hung up, as a terminal program does; otherwise with the failure
// "write standard output: <cause>", so that a full disk is not reported as
// success.
platform::Result<Exit> outputFailed(const platform::Error& error);

// Flushes standard output. Nothing when all it was given is written;
// otherwise how the process ends, as outputFailed tells.
std::optional<platform::Result<Exit>> finishOutput();

// What a wait for messages (a follow, an answer) shares: the stop signals,
// the time limit, the reader of standard output, and the lines on standard
// error that tell how the connection fares.
class Waiting {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the clock of `timeout` (0, or one too long to count: none) and
  // takes SIGINT and SIGTERM as requests to stop.
  explicit Waiting(std::chrono::milliseconds timeout);

  // Fills every hook but `message`.
  void Hook(notify::FollowHooks& hooks);

  // Writes `line` to standard output; false, keeping the error for
  // Stopped, when that fails. With Batch on, lines are held and written
  // together when nothing more is waiting (the next time the transfer asks
  // whether to go on, which it does each time it has handed on all it has
  // received) or when they come to kHeldBytes, so that a flood takes a
  // write for many lines and a quiet stream a write for each.
  bool Print(std::string_view line);

  // Holds printed lines as Print says, from now on.
  void Batch() { batch_ = true; }

  // Writes the lines held; false, keeping the error, when that fails.
  bool Flush();

  static constexpr std::size_t kHeldBytes = 64 * 1024;

  // How the process ends when the wait was stopped by a signal (by that
  // signal), by a failed write (as outputFailed tells) or by `waited`
  // failing; nothing when it ended otherwise.
  std::optional<platform::Result<Exit>> Stopped(
      const platform::Status& waited) const;

  bool timedOut = false;
  std::optional<platform::Error> outputError;

 private:
  Clock::time_point deadline_ = Clock::time_point::max();
  bool batch_ = false;
  std::string held_;  // lines printed, not yet written
};
