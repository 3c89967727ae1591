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
#include "notify/notify.h"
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
  pelmark read [--topic T] [--since 10m|2h|all] [--limit N]
               [--since MESSAGE-ID|none|latest] [--json]
  pelmark read --follow [--count N] [--timeout 90s|10m|1h30m]
               [--topic T] [--since ...] [--limit N] [--json]
  pelmark topics                    list known topics (from the config)
  pelmark version
  pelmark send|read -h              every option, with what it does

Config: ~/.config/pelmark/config.json (created on first run; override
path with PELMARK_CONFIG). Holds server URL, optional token, the
default topic and the known-topics table.
PELMARK_SERVER, PELMARK_TOKEN and PELMARK_TOPIC override it for one run.

Examples:
  pelmark send --topic ci-fel --title "Build failed" --msg "corvane arm64: FAIL" --priority high
  pelmark read --topic stovend-fel --since 2h     # what has alerted lately?
  pelmark read --follow --topic ci-fel --since none   # each new message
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

// Ends the process with status 1 if standard output could not be written,
// so that a full disk is not reported as success.
void finishOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    die("write standard output: " + platform::ErrorText(errno));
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
  parseFlags(flags, args);
  warnLeftover(flags, {.bare = "msg", .spaced = {"msg", "title"}});
  // An empty value is what an unset variable gives; taken as "none", it
  // would drop the file, link or address asked for without a word.
  const std::pair<const char*, const std::string*> mustHoldSomething[] = {
      {"msg-file", &msgFile},        {"click", &options.Click},
      {"actions", &options.Actions}, {"attach", &options.Attach},
      {"file", &options.File},       {"filename", &options.Filename},
      {"icon", &options.Icon},       {"delay", &options.Delay},
      {"email", &options.Email},
  };
  for (const auto& [name, value] : mustHoldSomething) {
    if (flags.Given(name) && value->empty()) {
      usageError(flags, "empty value for flag -" + std::string(name));
    }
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

// Follows `topic` until a stop: `count` messages printed (status 0), the
// `timeout` reached (124 with a count not reached, else 0), SIGINT or
// SIGTERM (ended by that signal once the current line is written), the
// reader of standard output gone (ended by SIGPIPE, as a filter is), or a
// failure that trying again cannot mend (status 1).
[[noreturn]] void follow(const notify::Client& client, const std::string& topic,
                         const std::string& since, std::int64_t limit,
                         std::int64_t count, std::chrono::milliseconds timeout,
                         bool json) {
  using Clock = std::chrono::steady_clock;
  platform::CatchStopSignals();
  const bool terminal = platform::IsTerminal(1);
  const Clock::time_point deadline =
      timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
  std::int64_t printed = 0;
  bool timedOut = false, outputGone = false;
  std::string line;

  notify::FollowHooks hooks;
  hooks.message = [&](const notify::Message& message, std::string_view raw) {
    line.clear();
    if (!appendOutputLine(line, message, raw, terminal, json)) return true;
    line += '\n';
    // Written whole at once, so a reader reacts to each line as it comes.
    if (!platform::WriteAll(1, line)) {
      outputGone = true;
      return false;
    }
    ++printed;
    return (count <= 0 || printed < count) && platform::CaughtSignal() == 0;
  };
  hooks.proceed = [&] {
    if (platform::CaughtSignal() != 0 || outputGone) return false;
    if (Clock::now() >= deadline) {
      timedOut = true;
      return false;
    }
    if (platform::OutputGone(1)) outputGone = true;
    return !outputGone;
  };
  hooks.retrying = [](const platform::Error& cause,
                      std::chrono::milliseconds wait) {
    platform::Write(stderr, "pelmark: connection lost: " + cause.message +
                                "; retrying in " + shownWait(wait) + "\n");
  };
  hooks.recovered = [] {
    platform::Write(stderr, "pelmark: connected again\n");
  };
  hooks.pause = [&](std::chrono::milliseconds wait) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    platform::WaitForStop(1, std::min(wait, left));
  };

  platform::Status followed = client.Follow(topic, since, limit, hooks);
  if (int signal = platform::CaughtSignal(); signal != 0) {
    platform::EndBySignal(signal);
  }
  if (outputGone) platform::EndBySignal(SIGPIPE);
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
             "only);\n-since also takes a message id (what came after it), "
             "none or latest");
  flags.Int(&count, "count", 0,
            "with -follow: stop after N messages in all (0: no count)");
  flags.Duration(&timeout, "timeout", std::chrono::milliseconds(0),
                 "with -follow: stop after this long: 90s, 10m, 1h30m\n"
                 "(0: no limit; exit status 124 if -count is not reached)");
  parseFlags(flags, args);
  warnLeftover(flags, {.bare = "topic", .spaced = {}});
  for (const char* name : {"count", "timeout"}) {
    if (!following && flags.Given(name)) {
      platform::Write(stderr, "flag -" + std::string(name) +
                                  " needs -follow\n" + flags.Usage());
      std::exit(2);
    }
  }

  notify::Config config = configOrDie(configPath);
  if (topic.empty()) topic = config.DefaultTopic;

  notify::Client client = clientFor(config);
  if (following) follow(client, topic, since, limit, count, timeout, json);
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
  platform::Status read =
      client.Read(topic, since, limit,
                  [&](const notify::Message& message, std::string_view text) {
                    if (limit > 0) {
                      received.Add(text);
                    } else {
                      print(message, text);
                    }
                  });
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
  } else if (command == "topics") {
    cmdTopics(configPath);
  } else {
    die("unknown command " + platform::Quote(command) +
        " \u2014 run 'pelmark help'");
  }
  finishOutput();
  return 0;
}
