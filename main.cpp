// pelmark: publish notifications to an ntfy server, read back what a topic
// received lately, and list the topics the configuration knows.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "notify/config.h"
#include "notify/notify.h"
#include "platform/flags.h"
#include "platform/http.h"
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

// The configuration for this run: the file (a faulty one ends the process),
// then the PELMARK_SERVER, PELMARK_TOKEN and PELMARK_TOPIC overrides, which
// never reach the file.
notify::Config loadConfig(const std::string& configPath) {
  platform::Result<notify::Config> config =
      notify::LoadConfigAndEnvironment(configPath);
  if (!config) die(config.error().message);
  return std::move(*config);
}

void cmdSend(const std::string& configPath,
             const std::vector<std::string>& args) {
  std::string topic, title, msg, priority, tags;
  platform::FlagSet flags("send");
  flags.String(&topic, "topic", "", std::string(kTopicDescription));
  flags.String(&title, "title", "", "notification title");
  flags.String(&msg, "msg", "", "message text (required)");
  flags.String(&priority, "priority", "", "min|low|default|high|urgent or 1-5");
  flags.String(&tags, "tags", "", "comma-separated tags/emoji shortcodes");
  parseFlags(flags, args);

  notify::Config config = loadConfig(configPath);
  if (topic.empty()) topic = config.DefaultTopic;
  std::vector<std::string> tagList;
  if (!tags.empty()) tagList = platform::Split(tags, ',');

  notify::Client client = notify::New(config.Server, config.Token);
  platform::Status sent = client.Send(topic, title, msg, priority, tagList);
  if (!sent) die(sent.error().message);
  // The server URL as configured, but never with its password in clear.
  const std::string sentTo =
      "sent to " + platform::http::RedactServer(config.Server) + "/" + topic;
  platform::Write(stdout, sentTo + "\n");
  // The message is on the server whatever happens now: a failed
  // confirmation must not read as a failed send, or a retry posts it twice.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    die(platform::EscapeControls(sentTo) +
        ", but writing standard output failed: " + platform::ErrorText(errno));
  }
}

void cmdRead(const std::string& configPath,
             const std::vector<std::string>& args) {
  std::string topic, since;
  std::int64_t limit = 0;
  platform::FlagSet flags("read");
  flags.String(&topic, "topic", "", std::string(kTopicDescription));
  flags.String(&since, "since", "12h",
               "how far back: 10m, 2h, unix timestamp or all");
  flags.Int(&limit, "limit", 0, "print at most N (newest) messages");
  parseFlags(flags, args);

  notify::Config config = loadConfig(configPath);
  if (topic.empty()) topic = config.DefaultTopic;

  notify::Client client = notify::New(config.Server, config.Token);
  // Anyone who can publish to the topic writes these texts; on a terminal,
  // control characters are shown escaped so that they cannot drive it.
  // Pipes and files get the bytes as they are. Each message becomes its
  // finished line as it arrives; only the lines are held, the newest
  // `limit` of them when there is a limit, until the stream has ended.
  const bool terminal = platform::IsTerminal(1);
  platform::LineStore lines(limit > 0 ? static_cast<std::uint64_t>(limit) : 0);
  std::string line;
  platform::Status read =
      client.Read(topic, since, [&](const notify::Message& message) {
        line.clear();
        notify::FormatTo(line, message);
        if (terminal) {
          lines.Add(platform::EscapeControls(line));
        } else {
          lines.Add(line);
        }
      });
  if (!read) die(read.error().message);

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

void cmdTopics(const std::string& configPath) {
  notify::Config config = loadConfig(configPath);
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
