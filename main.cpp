// pelmark: publish notifications to an ntfy server, read back what a topic
// received lately, and list the topics the configuration knows.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd_run.h"
#include "notify/ask.h"
#include "notify/client.h"
#include "notify/config.h"
#include "notify/filter.h"
#include "notify/follow.h"
#include "notify/line.h"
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
               [--msg-file PATH|-] [--file PATH | --attach URL]
               [--filename NAME] [--click URL] [--actions A] [--icon URL]
               [--delay WHEN] [--markdown] [--email ADDRESS] [--json]
               [--sequence-id S] [--no-cache] [--no-firebase]
  pelmark read [--topic T] [--since 10m|2h|all] [--limit N]
               [--since MESSAGE-ID|none|latest] [--json]
               [--priority P,...] [--tags a,b] [--title X] [--message M]
  pelmark read --follow [--count N] [--timeout 90s|10m|1h30m]
               [--topic T] [--since ...] [--limit N] [--json]
  pelmark ask --msg "question" [--choices yes,no] [--timeout 10m]
              [--topic T] [--title X] [--priority P] [--tags a,b]
              [--msg-file PATH|-] [--click URL] [--icon URL] [--markdown]
              [--reply-topic R] [--reply-url URL] [--json]
  pelmark run [--topic T] [--title X] [--tail N] [--show-command]
              [--msg M] [--priority P] [--tags a,b] [--click URL]
              [--icon URL] [--file PATH] [--] COMMAND [ARG...]
  pelmark clear [--topic T] SEQUENCE_ID   dismiss a notification (ntfy 2.16+)
  pelmark delete [--topic T] SEQUENCE_ID  delete a notification (ntfy 2.16+)
  pelmark topics                    list known topics (from the config)
  pelmark version
  pelmark send|read|ask|run -h      every option, with what it does

Config: ~/.config/pelmark/config.json (created on first run; override
path with PELMARK_CONFIG). Holds server URL, optional token, the
default topic and the known-topics table.
PELMARK_SERVER, PELMARK_TOKEN and PELMARK_TOPIC override it for one run.

Examples:
  pelmark send --topic ci-fel --title "Build failed" --msg "corvane arm64: FAIL" --priority high
  pelmark read --topic stovend-fel --since 2h     # what has alerted lately?
  pelmark read --follow --topic ci-fel --since none   # each new message
  pelmark ask --msg "Deploy corvane?" --timeout 10m   # prints yes or no
  pelmark run --topic ci-fel --tail 20 make -j8   # told when the build ends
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

// `word` as a command line could give it back: as it is when it is plain,
// in double quotes with escapes otherwise.
std::string shownWord(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) {
    plain = plain &&
            ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
             (c >= '0' && c <= '9') ||
             std::string_view("-_./:@%+=,").find(c) != std::string_view::npos);
  }
  return plain ? std::string(word) : platform::Quote(word);
}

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
void warnLeftover(const platform::FlagSet& flags, const LeftoverHints& hints) {
  const std::vector<std::string>& rest = flags.Args();
  if (rest.empty()) return;
  const std::string& word = rest.front();
  // The option read last stands right before the word, unless a "--" does.
  const std::optional<platform::FlagSet::ReadOption> last =
      flags.StoppedAtDashes() ? std::nullopt : flags.LastOption();
  using Form = platform::FlagSet::ValueForm;
  std::string why = flags.StoppedAtDashes() ? "nothing after -- is used"
                    : word == "-" ? "options come first, and a lone - ends them"
                                  : "options come first";
  if (last && last->boolean && last->form == Form::Alone &&
      platform::ParseBool(word)) {
    why += " (a boolean option takes its value as --" + last->name + "=" +
           word + ")";
  } else if (last && last->form == Form::Next && !word.empty() &&
             std::find(hints.spaced.begin(), hints.spaced.end(), last->name) !=
                 hints.spaced.end()) {
    why += " (a value with spaces goes in quotes: --" + last->name + " " +
           platform::Quote(last->value + " " + word) + ")";
  } else if (!hints.bare.empty() && !word.empty() && word[0] != '-' &&
             !flags.Given(hints.bare)) {
    why += " (did you mean --" + std::string(hints.bare) + " " +
           shownWord(word) + "?)";
  }
  platform::Write(stderr, "pelmark: warning: ignoring " +
                              platform::Quote(word) +
                              " and what follows: " + why + "\n");
}

// Ends the process as a bad option does: `message`, then the command's
// usage, on standard error, status 2.
[[noreturn]] void usageError(const platform::FlagSet& flags,
                             std::string_view message) {
  platform::Write(stderr, std::string(message) + "\n" + flags.Usage());
  std::exit(2);
}

// Ends the process as usageError does when one of `options` (a name and
// the value read for it) was given with an empty value, which is what an
// unset variable gives: taken as "none", it would drop without a word what
// was asked for. The error is "empty value for flag -NAME", or, with
// `why`, "flag -NAME is empty: <why>".
void refuseEmpty(
    const platform::FlagSet& flags,
    std::initializer_list<std::pair<const char*, const std::string*>> options,
    std::string_view why = "") {
  for (const auto& [name, value] : options) {
    if (!flags.Given(name) || !value->empty()) continue;
    usageError(flags, why.empty() ? "empty value for flag -" + std::string(name)
                                  : "flag -" + std::string(name) +
                                        " is empty: " + std::string(why));
  }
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

// The client for the configured server. Every request names the program
// and its version, as some servers and proxies refuse requests that name
// none.
notify::Client clientFor(const notify::Config& config) {
  notify::Client client = notify::New(config.Server, config.Token);
  client.HTTP.userAgent = platform::http::ProductToken("pelmark", version);
  return client;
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
  warnLeftover(flags, {.bare = "msg", .spaced = {"msg", "title"}});
  refuseEmpty(flags, {{"msg-file", &msgFile},
                      {"click", &options.Click},
                      {"actions", &options.Actions},
                      {"attach", &options.Attach},
                      {"file", &options.File},
                      {"filename", &options.Filename},
                      {"icon", &options.Icon},
                      {"delay", &options.Delay},
                      {"email", &options.Email}});
  // An empty id would publish a new notification instead of updating one.
  refuseEmpty(flags, {{"sequence-id", &options.SequenceID}},
              "give the sequence to update");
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

  notify::Client client = clientFor(config);
  std::string answer;
  platform::Status sent = client.Send(topic, title, msg, priority, tagList,
                                      options, json ? &answer : nullptr);
  if (!sent) die(sent.error().message);
  // The server URL as configured, but never with its password in clear.
  const std::string where =
      platform::http::RedactServer(config.Server) + "/" + topic;
  // The topic may come from the configuration or the environment: on a
  // terminal it is shown as any text from elsewhere is.
  std::string out =
      "sent to " +
      (platform::IsTerminal(1) ? platform::EscapeControls(where) : where) +
      "\n";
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

// What a wait for messages (a follow, an answer) shares: the stop signals,
// the time limit, the reader of standard output, and the lines on standard
// error that tell how the connection fares.
class Waiting {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the clock of `timeout` (0, or one too long to count: none) and
  // takes SIGINT and SIGTERM as requests to stop.
  explicit Waiting(std::chrono::milliseconds timeout) {
    platform::CatchStopSignals();
    const Clock::time_point now = Clock::now();
    if (timeout.count() > 0 &&
        timeout < std::chrono::duration_cast<std::chrono::milliseconds>(
                      Clock::time_point::max() - now)) {
      deadline_ = now + timeout;
    }
  }

  // Fills every hook but `message`.
  void Hook(notify::FollowHooks& hooks) {
    hooks.proceed = [this] {
      if (platform::CaughtSignal() != 0 || outputError) return false;
      if (Clock::now() >= deadline_) {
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
      platform::Write(stderr,
                      std::string(connected ? "pelmark: connection lost: "
                                            : "pelmark: cannot connect: ") +
                          cause.message + "; retrying in " + shownWait(wait) +
                          "\n");
    };
    hooks.recovered = [](bool first) {
      platform::Write(stderr, first ? "pelmark: connected\n"
                                    : "pelmark: connected again\n");
    };
    hooks.skipped = [](std::uint64_t size, std::string_view id) {
      std::string note = "pelmark: skipped a line of " + std::to_string(size) +
                         " bytes from the server (more than 1 MiB)";
      if (!id.empty()) note += ", message id " + platform::Quote(id);
      platform::Write(stderr, note + "\n");
    };
    hooks.pause = [this](std::chrono::milliseconds wait) {
      // Rounded up, so that the wait does not end just short of the limit.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                               Clock::now());
      platform::WaitForStop(1, std::min(wait, left));
    };
  }

  // Writes `line` to standard output at once; false, keeping the error for
  // Finish, when that fails.
  bool Print(std::string_view line) {
    platform::Status written = platform::WriteAll(1, line);
    if (!written) outputError = written.error();
    return written.has_value();
  }

  // Ends the process if the wait was stopped by a signal (by that signal),
  // by a failed write (as outputFailed says) or by `waited` failing (status
  // 1); returns otherwise.
  void Finish(const platform::Status& waited) const {
    if (int signal = platform::CaughtSignal(); signal != 0) {
      platform::EndBySignal(signal);
    }
    if (outputError) outputFailed(*outputError);
    if (!waited) die(waited.error().message);
  }

  bool timedOut = false;
  std::optional<platform::Error> outputError;

 private:
  Clock::time_point deadline_ = Clock::time_point::max();
};

// Follows `topic` until a stop: `count` messages printed (status 0), the
// `timeout` reached (124 with a count not reached, else 0), SIGINT or
// SIGTERM (ended by that signal once the current line is written), the
// reader of standard output gone (ended as outputFailed says), a server
// never reached, or a failure that trying again cannot mend (status 1).
[[noreturn]] void follow(const notify::Client& client, const std::string& topic,
                         const std::string& since, std::int64_t limit,
                         std::int64_t count, std::chrono::milliseconds timeout,
                         bool json, const std::string& filter) {
  Waiting waiting(timeout);
  const bool terminal = platform::IsTerminal(1);
  std::int64_t printed = 0;
  std::string line;

  notify::FollowHooks hooks;
  waiting.Hook(hooks);
  hooks.message = [&](const notify::Message& message, std::string_view raw) {
    line.clear();
    if (!appendOutputLine(line, message, raw, terminal, json)) return true;
    line += '\n';
    // Written whole at once, so a reader reacts to each line as it comes.
    if (!waiting.Print(line)) return false;
    ++printed;
    return (count <= 0 || printed < count) && platform::CaughtSignal() == 0;
  };
  waiting.Finish(
      notify::Follow(client, topic, since, limit, hooks, {}, filter));
  if (waiting.timedOut && count > 0 && printed < count) {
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
             "only);\n-since also takes a message id (what came after it), "
             "none or latest;\na reconnection goes on after the last message "
             "seen, never before the start");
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
  warnLeftover(flags, {.bare = "topic", .spaced = {}});
  // An empty filter would ask for every message, not for none.
  refuseEmpty(flags,
              {{"priority", &filter.Priority},
               {"tags", &filter.Tags},
               {"title", &filter.Title},
               {"message", &filter.Message}},
              "a filter needs a value to match");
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

  notify::Client client = clientFor(config);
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
    received.ForEachLine([&](std::string_view text) {
      if (notify::ParseMessage(text, decoder, message)) print(message, text);
      return true;
    });
  }

  // A reader of JSON lines takes no lines as no messages.
  if (lines.Lines() == 0 && json) {
    finishOutput();
    return;
  }
  if (lines.Lines() == 0) {
    platform::Write(stdout,
                    "no messages on " +
                        (terminal ? platform::EscapeControls(topic) : topic) +
                        " since " + since + "\n");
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

// `text` cut to about `most` bytes at a character's start, with "…" when
// cut, for a line that names a long text.
std::string shortened(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  return std::string(text.substr(0, platform::CharacterStart(text, most))) +
         "\u2026";
}

// Asks a person: publishes the question with a button per choice, then
// waits on the reply topic for the first message that is one of them and
// prints that choice (status 0), or ends at the timeout (124).
void cmdAsk(const std::string& configPath,
            const std::vector<std::string>& args) {
  notify::Question question;
  std::string msgFile, tags, choices, replyTopic, replyURL;
  std::chrono::milliseconds timeout{0};
  bool json = false;
  platform::FlagSet flags("ask");
  flags.String(&question.Topic, "topic", "", std::string(kTopicDescription));
  flags.String(&question.Title, "title", "", "notification title");
  flags.String(&question.Message, "msg", "", "the question (required)");
  flags.String(&msgFile, "msg-file", "",
               "read the question from this file, - for standard input "
               "(trailing line ends removed; at most 1 MiB)");
  flags.String(&question.Priority, "priority", "",
               "min|low|default|high|urgent or 1-5");
  flags.String(&tags, "tags", "", "comma-separated tags/emoji shortcodes");
  flags.String(&question.Click, "click", "",
               "URL opened when the notification is tapped");
  flags.String(&question.Icon, "icon", "", "URL of an icon (http or https)");
  flags.Bool(&question.Markdown, "markdown", false,
             "format the question as Markdown");
  flags.String(&choices, "choices", "yes,no",
               "the answers offered as buttons: 1 to 3, comma-separated");
  flags.Duration(&timeout, "timeout", std::chrono::milliseconds(0),
                 "give up after this long: 90s, 10m, 1h30m\n"
                 "(0: no limit; exit status 124 without an answer)");
  flags.String(&replyTopic, "reply-topic", "",
               "topic the buttons publish the answer to (default: a new, "
               "random one)");
  flags.String(&replyURL, "reply-url", "",
               "server URL the phone reaches, when not the configured one");
  flags.Bool(&json, "json", false,
             "print the question's id, the choice and the reply as one JSON "
             "object");
  parseFlags(flags, args);
  warnLeftover(flags, {.bare = "msg", .spaced = {"msg", "title"}});
  if (flags.Given("msg") && flags.Given("msg-file")) {
    usageError(flags, "--msg and --msg-file cannot be used together");
  }
  refuseEmpty(flags, {{"msg-file", &msgFile},
                      {"click", &question.Click},
                      {"icon", &question.Icon},
                      {"reply-url", &replyURL}});
  platform::Result<std::vector<std::string>> choiceList =
      notify::ParseChoices(choices);
  if (!choiceList) {
    usageError(flags, "invalid -choices " + platform::Quote(choices) + ": " +
                          choiceList.error().message);
  }
  question.Choices = std::move(*choiceList);
  if (flags.Given("reply-topic") && !notify::ValidTopicName(replyTopic)) {
    usageError(flags, "invalid -reply-topic " + platform::Quote(replyTopic) +
                          ": use 1 to 64 letters, digits, - and _");
  }
  if (!replyURL.empty() && !notify::IsWebURL(replyURL)) {
    usageError(flags, "invalid -reply-url " + platform::Quote(replyURL) +
                          ": use an absolute http:// or https:// URL");
  }
  if (flags.Given("msg-file")) question.Message = readMessageFile(msgFile);

  notify::Config config = configOrDie(configPath);
  if (question.Topic.empty()) question.Topic = config.DefaultTopic;
  if (!tags.empty()) question.Tags = platform::Split(tags, ',');
  if (replyTopic.empty()) {
    platform::Result<std::string> made = notify::NewReplyTopic();
    if (!made) die(made.error().message);
    replyTopic = std::move(*made);
  }
  // What the phone is given never holds a password, and never the token:
  // a tap publishes without them.
  std::string base =
      replyURL.empty() ? notify::WithoutUserInfo(config.Server) : replyURL;
  while (base.ends_with('/')) base.pop_back();
  question.ReplyURL = base + "/" + platform::EscapePathSegment(replyTopic);
  platform::Status valid = notify::CheckQuestion(question);
  if (!valid) die(valid.error().message);

  notify::Client client = clientFor(config);
  Waiting waiting(timeout);
  std::optional<std::size_t> chosen;
  std::string reply;
  notify::FollowHooks hooks;
  waiting.Hook(hooks);
  hooks.message = [&](const notify::Message& message, std::string_view line) {
    chosen = notify::MatchChoice(question.Choices, message.Message);
    if (chosen) {
      reply.assign(line);
      return false;
    }
    platform::Write(stderr,
                    "pelmark: ignoring a reply that is none of the "
                    "choices: " +
                        platform::Quote(shortened(message.Message, 60)) + "\n");
    return platform::CaughtSignal() == 0;
  };
  // Where the reply topic stands is known before any button exists, so
  // that a tap that comes at once counts and an older message never does.
  notify::Follower follower(client, replyTopic, "none", 0, hooks);
  platform::Status bookmarked = follower.TakeBookmark();
  if (!bookmarked) die(bookmarked.error().message);

  std::string answer;
  platform::Status sent =
      client.PublishJSON(notify::QuestionJSON(question), &answer);
  if (!sent) die(sent.error().message);
  notify::Message stored;
  platform::json::Decoder decoder;
  std::string id;
  if (notify::ParseMessage(platform::TrimSpace(answer), decoder, stored)) {
    id = stored.ID;
  }
  if (platform::IsTerminal(2)) {
    platform::Write(stderr,
                    "pelmark: asked " +
                        (id.empty() ? std::string("(no id)")
                                    : platform::EscapeControls(id)) +
                        " on " + platform::EscapeControls(question.Topic) +
                        "; waiting for an answer on " + replyTopic + "\n");
  }

  waiting.Finish(follower.Run());
  if (!chosen) {
    platform::Write(stderr,
                    "pelmark: no answer to " +
                        platform::Quote(shortened(question.Message, 60)) +
                        " within " + platform::FormatDuration(timeout) + "\n");
    std::exit(124);
  }
  std::string out;
  if (json) {
    const platform::json::Escaping escaping = jsonEscaping();
    out = "{\"question\":";
    if (id.empty()) {
      out += "null";
    } else {
      platform::json::AppendString(out, id, escaping);
    }
    out += ",\"choice\":";
    platform::json::AppendString(out, question.Choices[*chosen], escaping);
    out += ",\"reply\":";
    if (!platform::json::AppendCompact(out, reply, escaping)) out += "null";
    out += "}\n";
  } else {
    out = question.Choices[*chosen] + "\n";
  }
  if (!waiting.Print(out)) waiting.Finish({});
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
  notify::Client client = clientFor(config);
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
  } else if (command == "ask") {
    cmdAsk(configPath, args);
  } else if (command == "run") {
    cmdRun(configPath, args,
           platform::http::ProductToken("pelmark", std::string(version)));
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
