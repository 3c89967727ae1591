// pelmark: publish notifications to an ntfy server, read back what a topic
// received lately, and list the topics the configuration knows.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/config.h"
#include "notify/filter.h"
#include "notify/follow.h"
#include "notify/notify.h"
#include "notify/sequence.h"
#include "platform/flags.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/lines.h"
#include "platform/os.h"
#include "platform/text.h"
#include "version.h"

namespace {

constexpr std::string_view usage =
    R"(pelmark - ntfy client for agents (send and read notifications)

Usage:
  pelmark send --msg "text" [--topic T] [--title X]
               [--priority min|low|default|high|urgent] [--tags a,b]
  pelmark read [--topic T] [--since 10m|2h|all] [--limit N]
  pelmark clear [--topic T] SEQUENCE_ID   dismiss a notification (ntfy 2.16+)
  pelmark delete [--topic T] SEQUENCE_ID  delete a notification (ntfy 2.16+)
  pelmark topics                    list known topics (from the config)
  pelmark version

Config: ~/.config/pelmark/config.json (created on first run; override
path with PELMARK_CONFIG). Holds server URL, optional token, the
default topic and the known-topics table.

Examples:
  pelmark send --topic ci-fel --title "Build failed" --msg "corvane arm64: FAIL" --priority high
  pelmark read --topic stovend-fel --since 2h     # what has alerted lately?
)";

constexpr std::string_view version = PELMARK_VERSION;

constexpr std::string_view kTopicDescription =
    "topic (default: default_topic from config)";

// Reports a failure on standard error and ends the process with status 1.
[[noreturn]] void die(std::string_view message) {
  std::fflush(stdout);
  std::string line = "pelmark: ";
  line += message;
  line += '\n';
  platform::Write(stderr, line);
  std::exit(1);
}

// Called when an allocation fails anywhere: the process ends with one line
// and status 1 instead of an abort, and what standard output still buffers
// is dropped, so that a failed run prints nothing there. Nothing here
// allocates.
void outOfMemory() {
  static constexpr std::string_view kLine = "pelmark: out of memory\n";
  std::fwrite(kLine.data(), 1, kLine.size(), stderr);
  std::_Exit(1);
}

// Ends the process for a write to standard output that failed: by SIGPIPE
// when its reader has gone, as a filter does; by SIGHUP when its terminal
// hung up, as a terminal program does; otherwise with one error line and
// status 1, so that a full disk is not reported as success.
[[noreturn]] void outputFailed(const platform::Error& error) {
  using Code = platform::Error::Code;
  if (error.code == Code::ReaderGone) platform::EndBySignal(SIGPIPE);
  if (error.code == Code::HungUp) platform::EndBySignal(SIGHUP);
  die("write standard output: " + error.message);
}

// Ends the process as outputFailed does if standard output could not be
// written.
void finishOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    outputFailed(platform::OutputError(1, errno));
  }
}

// Reads the command's options; a help request or a bad option ends the
// process here, with the command's usage on standard error.
void parseFlags(platform::FlagSet& flags,
                const std::vector<std::string>& args) {
  platform::Status parsed = flags.Parse(args);
  if (parsed) return;
  if (parsed.error().code == platform::Error::Code::Help) {
    platform::Write(stderr, flags.Usage());
    std::exit(0);
  }
  platform::Write(stderr, parsed.error().message + "\n" + flags.Usage());
  std::exit(2);
}

// Ends the process as a bad option does: `message`, then the command's
// usage, on standard error, status 2.
[[noreturn]] void usageError(const platform::FlagSet& flags,
                             std::string_view message) {
  platform::Write(stderr, std::string(message) + "\n" + flags.Usage());
  std::exit(2);
}

// The most a message file may hold. ntfy keeps a message of up to 4096
// bytes by default and turns a longer body into an attachment or refuses
// it; 1 MiB leaves room for servers set to take more, matches the longest
// line `read` accepts, and is little to hold in memory.
constexpr std::size_t kMaxMessageFile = 1024 * 1024;

// The text of the message file `path` ("-": standard input) without its
// trailing line ends, "\n" or "\r\n", as a shell's command substitution
// drops trailing line feeds; a failure ends the process.
std::string readMessageFile(const std::string& path) {
  platform::Result<std::string> text =
      path == "-" ? platform::ReadStandardInputUpTo(kMaxMessageFile)
                  : platform::ReadFileUpTo(path, kMaxMessageFile);
  // The path is the caller's, but shown escaped so that the error stays
  // one line.
  if (!text)
    die("--msg-file: " + platform::EscapeControls(text.error().message));
  std::string& msg = *text;
  while (msg.ends_with('\n')) {
    msg.pop_back();
    if (msg.ends_with('\r')) msg.pop_back();
  }
  return std::move(msg);
}

// How a JSON line for standard output escapes what it holds: on a
// terminal, the characters that would drive it are escaped as well.
platform::json::Escaping jsonEscaping() {
  return platform::IsTerminal(1) ? platform::json::Escaping::Terminal
                                 : platform::json::Escaping::Standard;
}

// The configuration for this run: the file (a faulty one ends the process),
// then the PELMARK_SERVER, PELMARK_TOKEN and PELMARK_TOPIC overrides, which
// never reach the file.
notify::Config configOrDie(const std::string& configPath) {
  platform::Result<notify::Config> config =
      notify::LoadConfigAndEnvironment(configPath);
  if (!config) die(config.error().message);
  return std::move(*config);
}

void cmdSend(const std::string& configPath,
             const std::vector<std::string>& args) {
  std::string topic, title, msg, priority, tags, msgFile;
  bool json = false;
  notify::SendOptions options;
  platform::FlagSet flags("send");
  flags.String(&topic, "topic", "", std::string(kTopicDescription));
  flags.String(&title, "title", "", "notification title");
  flags.String(&msg, "msg", "", "message text (required)");
  flags.String(&msgFile, "msg-file", "",
               "read the message text from this file, - for standard input "
               "(trailing line ends removed; at most 1 MiB)");
  flags.String(&priority, "priority", "", "min|low|default|high|urgent or 1-5");
  flags.String(&tags, "tags", "", "comma-separated tags/emoji shortcodes");
  flags.String(&options.Click, "click", "",
               "URL opened when the notification is tapped");
  flags.String(&options.Actions, "actions", "",
               "action buttons, e.g. \"view, Open, https://...; http, Approve, "
               "https://..., method=POST\"");
  flags.String(&options.Attach, "attach", "",
               "URL of a file to attach (http or https)");
  flags.String(&options.File, "file", "",
               "upload a local file as the attachment (--msg optional)");
  flags.String(&options.Filename, "filename", "",
               "file name shown for --attach or --file");
  flags.String(&options.Icon, "icon", "", "URL of an icon (http or https)");
  flags.String(&options.Delay, "delay", "",
               "deliver later: 30m, 9am, \"tomorrow, 10am\" or a Unix time");
  flags.Bool(&options.Markdown, "markdown", false,
             "format the message as Markdown");
  flags.String(&options.Email, "email", "",
               "also send the notification to this e-mail address");
  flags.Bool(&json, "json", false,
             "print the server's answer, the stored message with its id, as "
             "one JSON line");
  flags.String(&options.SequenceID, "sequence-id", "",
               "update the notification of this sequence (ntfy 2.16+): up to "
               "64 letters, digits, - and _, or a message id");
  flags.Bool(&options.NoCache, "no-cache", false,
             "do not keep the message on the server for later reads");
  flags.Bool(&options.NoFirebase, "no-firebase", false,
             "do not forward the message to Firebase (Android push)");
  parseFlags(flags, args);
  // An empty id (an unset variable) would publish a new notification
  // instead of updating one.
  if (flags.Given("sequence-id") && options.SequenceID.empty()) {
    usageError(flags,
               "flag -sequence-id is empty: give the sequence to update");
  }
  if (flags.Given("msg") && flags.Given("msg-file")) {
    usageError(flags, "--msg and --msg-file cannot be used together");
  }
  if (!options.File.empty() && !options.Attach.empty()) {
    usageError(flags, "--file and --attach cannot be used together");
  }
  if (!options.Filename.empty() && options.File.empty() &&
      options.Attach.empty()) {
    usageError(flags, "--filename needs --attach or --file");
  }
  // Read before the configuration, so that a file that cannot be read
  // fails first.
  if (flags.Given("msg-file")) msg = readMessageFile(msgFile);

  notify::Config config = configOrDie(configPath);
  if (topic.empty()) topic = config.DefaultTopic;
  std::vector<std::string> tagList;
  if (!tags.empty()) tagList = platform::Split(tags, ',');

  notify::Client client = notify::New(config.Server, config.Token);
  std::string answer;
  platform::Status sent = client.Send(topic, title, msg, priority, tagList,
                                      options, json ? &answer : nullptr);
  if (!sent) die(sent.error().message);
  // The server URL as configured, but never with its password in clear.
  const std::string where =
      platform::http::RedactServer(config.Server) + "/" + topic;
  std::string out = "sent to " + where + "\n";
  if (json) {
    // The message went out: an answer without one is told, not a failure.
    std::string_view body = platform::TrimSpace(answer);
    notify::Message message;
    platform::json::Decoder decoder;
    out.clear();
    if (notify::ParseMessage(body, decoder, message) &&
        platform::json::AppendCompact(out, body, jsonEscaping())) {
      out += '\n';
    } else {
      out.clear();
      platform::Write(stderr, "pelmark: sent to " +
                                  platform::EscapeControls(where) +
                                  ", but the server's answer held no message "
                                  "(so no id)\n");
    }
  }
  platform::Write(stdout, out);
  // The message is on the server whatever happens now: a failed
  // confirmation must not read as a failed send, or a retry posts it twice.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    die("sent to " + platform::EscapeControls(where) +
        ", but writing standard output failed: " + platform::ErrorText(errno));
  }
}

// Appends the output line for `message` to `out`, without a line feed:
// with `json`, `raw`, the line the server sent for it (white space at both
// ends removed), written again compactly; otherwise the message line.
// Anyone who can publish to the topic writes these texts, so on a terminal
// the characters that could drive it are shown escaped; pipes and files
// get them as they are. Returns false, appending nothing, when `raw` cannot
// be written again, so that the message is skipped like a line that is not
// one.
bool appendOutputLine(std::string& out, const notify::Message& message,
                      std::string_view raw, bool terminal, bool json) {
  std::size_t start = out.size();
  if (json) {
    auto escaping = terminal ? platform::json::Escaping::Terminal
                             : platform::json::Escaping::Standard;
    if (platform::json::AppendCompact(out, raw, escaping)) return true;
    out.resize(start);
    return false;
  }
  notify::FormatTo(out, message);
  if (terminal) {
    std::string escaped =
        platform::EscapeControls(std::string_view(out).substr(start));
    out.resize(start);
    out += escaped;
  }
  return true;
}

// A wait as the retry line shows it: rounded to whole seconds, and at
// least one second when there is a wait at all.
std::string shownWait(std::chrono::milliseconds wait) {
  std::int64_t seconds = (wait.count() + 500) / 1000;
  if (seconds == 0 && wait.count() > 0) seconds = 1;
  return platform::FormatDuration(std::chrono::seconds(seconds));
}

// Follows `topic` until a stop: `count` messages printed (status 0), the
// `timeout` reached (124 with a count not reached, else 0), SIGINT or
// SIGTERM (ended by that signal once the current line is written), the
// reader of standard output gone (ended as outputFailed says), a server
// never reached, or a failure that trying again cannot mend (status 1).
[[noreturn]] void follow(const notify::Client& client, const std::string& topic,
                         const std::string& since, std::int64_t limit,
                         std::int64_t count, std::chrono::milliseconds timeout,
                         bool json, const std::string& filter) {
  using Clock = std::chrono::steady_clock;
  platform::CatchStopSignals();
  const bool terminal = platform::IsTerminal(1);
  const Clock::time_point now = Clock::now();
  // A time limit too long to count is none.
  const Clock::time_point deadline =
      timeout.count() > 0 &&
              timeout < std::chrono::duration_cast<std::chrono::milliseconds>(
                            Clock::time_point::max() - now)
          ? now + timeout
          : Clock::time_point::max();
  std::int64_t printed = 0;
  bool timedOut = false;
  std::optional<platform::Error> outputError;
  std::string line;

  notify::FollowHooks hooks;
  hooks.message = [&](const notify::Message& message, std::string_view raw) {
    line.clear();
    if (!appendOutputLine(line, message, raw, terminal, json)) return true;
    line += '\n';
    // Written whole at once, so a reader reacts to each line as it comes.
    if (platform::Status written = platform::WriteAll(1, line); !written) {
      outputError = written.error();
      return false;
    }
    ++printed;
    return (count <= 0 || printed < count) && platform::CaughtSignal() == 0;
  };
  hooks.proceed = [&] {
    if (platform::CaughtSignal() != 0 || outputError) return false;
    if (Clock::now() >= deadline) {
      timedOut = true;
      return false;
    }
    if (platform::Error::Code gone = platform::OutputGone(1);
        gone != platform::Error::Code::Other) {
      outputError = platform::Error{"", gone};
    }
    return !outputError;
  };
  hooks.retrying = [](const platform::Error& cause,
                      std::chrono::milliseconds wait, bool connected) {
    platform::Write(
        stderr, std::string(connected ? "pelmark: connection lost: "
                                      : "pelmark: cannot connect: ") +
                    cause.message + "; retrying in " + shownWait(wait) + "\n");
  };
  hooks.recovered = [](bool first) {
    platform::Write(
        stderr, first ? "pelmark: connected\n" : "pelmark: connected again\n");
  };
  hooks.skipped = [](std::uint64_t size, std::string_view id) {
    std::string note = "pelmark: skipped a line of " + std::to_string(size) +
                       " bytes from the server (more than 1 MiB)";
    if (!id.empty()) note += ", message id " + platform::Quote(id);
    platform::Write(stderr, note + "\n");
  };
  hooks.pause = [&](std::chrono::milliseconds wait) {
    // Rounded up, so that the wait does not end just short of the limit.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    platform::WaitForStop(1, std::min(wait, left));
  };

  platform::Status followed =
      notify::Follow(client, topic, since, limit, hooks, {}, filter);
  if (int signal = platform::CaughtSignal(); signal != 0) {
    platform::EndBySignal(signal);
  }
  if (outputError) outputFailed(*outputError);
  if (!followed) die(followed.error().message);
  if (timedOut && count > 0 && printed < count) {
    std::string shown = platform::EscapeControls(topic);
    std::string within = platform::FormatDuration(timeout);
    platform::Write(
        stderr,
        printed == 0
            ? "pelmark: no message on " + shown + " within " + within + "\n"
            : "pelmark: only " + std::to_string(printed) + " of " +
                  std::to_string(count) + " messages on " + shown + " within " +
                  within + "\n");
    std::exit(124);
  }
  std::exit(0);
}

void cmdRead(const std::string& configPath,
             const std::vector<std::string>& args) {
  std::string topic, since;
  std::int64_t limit = 0, count = 0;
  bool json = false, following = false;
  std::chrono::milliseconds timeout{0};
  platform::FlagSet flags("read");
  flags.String(&topic, "topic", "", std::string(kTopicDescription));
  flags.String(&since, "since", "12h",
               "how far back: 10m, 2h, unix timestamp or all");
  flags.Int(&limit, "limit", 0, "print at most N (newest) messages");
  flags.Bool(&json, "json", false,
             "print each message as one JSON line with every member the "
             "server sent");
  flags.Bool(&following, "follow", false,
             "print new messages as they arrive (-limit bounds the backlog "
             "only)");
  flags.Int(&count, "count", 0,
            "with -follow: stop after N messages in all (0: no count)");
  flags.Duration(&timeout, "timeout", std::chrono::milliseconds(0),
                 "with -follow: stop after this long: 90s, 10m, 1h30m\n"
                 "(0: no limit; exit status 124 if -count is not reached)");
  notify::Filter filter;
  flags.String(&filter.Priority, "priority", "",
               "only messages of any of these priorities: "
               "min|low|default|high|urgent or 1-5, comma-separated");
  flags.String(&filter.Tags, "tags", "",
               "only messages carrying all of these tags, comma-separated");
  flags.String(&filter.Title, "title", "",
               "only messages with exactly this title");
  flags.String(&filter.Message, "message", "",
               "only messages with exactly this text");
  parseFlags(flags, args);
  // An empty filter would ask for every message, not for none.
  const std::pair<const char*, const std::string*> filters[] = {
      {"priority", &filter.Priority},
      {"tags", &filter.Tags},
      {"title", &filter.Title},
      {"message", &filter.Message}};
  for (const auto& [name, value] : filters) {
    if (flags.Given(name) && value->empty()) {
      usageError(flags, "flag -" + std::string(name) +
                            " is empty: a filter needs a value to match");
    }
  }
  if (platform::Status checked = notify::CheckFilter(filter); !checked) {
    die(checked.error().message);
  }
  const std::string filterQuery = notify::FilterQuery(filter);
  for (const char* name : {"count", "timeout"}) {
    if (!following && flags.Given(name)) {
      usageError(flags, "flag -" + std::string(name) + " needs -follow");
    }
  }
  // An empty id from a failed send must not turn a wait for an answer
  // into a read of everything the topic holds.
  if (following && flags.Given("since") && since.empty()) {
    usageError(flags,
               "flag -since is empty: with -follow give all, none, latest, "
               "a duration, a Unix time or a message id");
  }

  notify::Config config = configOrDie(configPath);
  if (topic.empty()) topic = config.DefaultTopic;

  notify::Client client = notify::New(config.Server, config.Token);
  if (following) {
    follow(client, topic, since, limit, count, timeout, json, filterQuery);
  }
  // Without a limit, each message becomes its finished line as it arrives;
  // only the lines are held until the stream has ended.
  const bool terminal = platform::IsTerminal(1);
  platform::LineStore lines;
  std::string line;
  auto print = [&](const notify::Message& message, std::string_view received) {
    line.clear();
    if (appendOutputLine(line, message, received, terminal, json)) {
      lines.Add(line);
    }
  };
  // With a limit, most messages of a long stream are never printed: only
  // the lines received are kept, the newest `limit` of them, and those are
  // decoded again and written once the stream has ended.
  platform::LineStore received(limit > 0 ? static_cast<std::uint64_t>(limit)
                                         : 0);
  platform::Status read = client.Read(
      topic, since, limit,
      [&](const notify::Message& message, std::string_view text) {
        if (limit > 0) {
          received.Add(text);
        } else {
          print(message, text);
        }
      },
      filterQuery);
  if (!read) die(read.error().message);
  if (limit > 0) {
    platform::json::Decoder decoder;
    notify::Message message;
    for (std::string_view piece : received.Pieces()) {
      // Each piece is whole lines, each ending in a line feed; a received
      // line holds none, since the stream was split at them.
      while (!piece.empty()) {
        std::size_t end = piece.find('\n');
        std::string_view text = piece.substr(0, end);
        piece.remove_prefix(end + 1);
        if (notify::ParseMessage(text, decoder, message)) print(message, text);
      }
    }
  }

  // A reader of JSON lines takes no lines as no messages.
  if (lines.Lines() == 0 && json) {
    finishOutput();
    return;
  }
  if (lines.Lines() == 0) {
    platform::Write(stdout,
                    "no messages on " + topic + " since " + since + "\n");
    finishOutput();
    return;
  }
  for (std::string_view piece : lines.Pieces()) {
    std::fwrite(piece.data(), 1, piece.size(), stdout);
  }
  finishOutput();
  // The process is done: freeing what it holds would only delay its end,
  // so it ends here and the system takes the memory back.
  std::exit(0);
}

// Clears (`clearing`) or deletes the notification of the sequence named by
// the one word after the options; a missing or extra word is a usage error.
void cmdSequence(const std::string& configPath,
                 const std::vector<std::string>& args, bool clearing) {
  std::string topic;
  platform::FlagSet flags(clearing ? "clear" : "delete");
  flags.String(&topic, "topic", "", std::string(kTopicDescription));
  parseFlags(flags, args);
  const std::vector<std::string>& words = flags.Args();
  if (words.size() != 1) {
    usageError(flags, words.empty()
                          ? "missing the sequence id (pelmark " +
                                std::string(clearing ? "clear" : "delete") +
                                " [--topic T] SEQUENCE_ID)"
                          : "one sequence id only: " +
                                platform::Quote(words[1]) + " is one too many");
  }
  const std::string& id = words[0];

  notify::Config config = configOrDie(configPath);
  if (topic.empty()) topic = config.DefaultTopic;
  notify::Client client = notify::New(config.Server, config.Token);
  platform::Status done =
      clearing ? client.Clear(topic, id) : client.Delete(topic, id);
  if (!done) die(done.error().message);
  std::string where =
      platform::http::RedactServer(config.Server) + "/" + topic + "/" + id;
  if (platform::IsTerminal(1)) where = platform::EscapeControls(where);
  platform::Write(
      stdout, std::string(clearing ? "cleared " : "deleted ") + where + "\n");
  finishOutput();
}

void cmdTopics(const std::string& configPath) {
  notify::Config config = configOrDie(configPath);
  std::string out;
  // std::map keeps the names in byte order.
  for (const auto& [name, description] : config.Topics) {
    out += name == config.DefaultTopic ? "* " : "  ";
    out += platform::PadRight(name, 18);
    out += ' ';
    out += description;
    out += '\n';
  }
  platform::Write(stdout, out);
  platform::Write(stderr, "(* = default topic)\n");
  finishOutput();
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(outOfMemory);
  if (argc < 2) {
    platform::Write(stdout, usage);
    return 2;
  }
  const std::string configPath = notify::ConfigPath();
  const std::string_view command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);

  if (command == "-h" || command == "help" || command == "--help") {
    platform::Write(stdout, usage);
  } else if (command == "-v" || command == "version" ||
             command == "--version") {
    platform::Write(stdout, "pelmark " + std::string(version) + "\n");
  } else if (command == "send") {
    cmdSend(configPath, args);
  } else if (command == "read") {
    cmdRead(configPath, args);
  } else if (command == "clear" || command == "delete") {
    cmdSequence(configPath, args, command == "clear");
  } else if (command == "topics") {
    cmdTopics(configPath);
  } else {
    die("unknown command " + platform::Quote(command) +
        " \u2014 run 'pelmark help'");
  }
  finishOutput();
  return 0;
}
