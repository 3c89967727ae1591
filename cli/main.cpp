// pelmark: publish notifications to an ntfy server (send), read back what a
// topic received lately or follow it as messages arrive (read), ask a person
// and print the choice tapped (ask), run a command and notify how it ended
// (run), clear and delete notifications (clear, delete), and list the
// topics the configuration knows (topics). Here: the table of command
// words, the usage and version texts, and the one place where the process
// ends once a command has run.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd_common.h"
#include "cli/commands.h"
#include "notify/config.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/output.h"
#include "platform/signals.h"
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
               [--topics a,b]
  pelmark read --follow [--count N] [--timeout 90s|10m|1h30m]
               [--topic T] [--since ...] [--limit N] [--json]
               [--topics a,b] [--state FILE] [--exec-timeout D]
               [--exec-failure report|stop] [--exec PROGRAM [ARG...]]
  pelmark ask --msg "question" [--choices yes,no] [--timeout 10m]
              [--topic T] [--title X] [--priority P] [--tags a,b]
              [--msg-file PATH|-] [--click URL] [--icon URL] [--markdown]
              [--reply-topic R] [--reply-url URL] [--json]
              [--on-end close|keep] [--detach]
  pelmark ask --resume HANDLE|@FILE [--wait D] [--withdraw] [--json]
  pelmark run [--topic T] [--title X] [--tail N] [--show-command]
              [--msg M] [--priority P] [--tags a,b] [--click URL]
              [--icon URL] [--file PATH] [--] COMMAND [ARG...]
  pelmark hook claude|codex [--topic T] [--timeout 9m45s]
               [--on-timeout ask|deny]   an agent's hook: approve from the phone
  pelmark clear [--topic T] SEQUENCE_ID   dismiss a notification (ntfy 2.16+)
  pelmark delete [--topic T] SEQUENCE_ID  delete a notification (ntfy 2.16+)
  pelmark topics                    list known topics (from the config)
  pelmark mcp [--topics a,b] [--read-only] [--wait D] [--max-wait D]
                                    serve the tools to an agent (MCP, stdio)
  pelmark version
  pelmark send|read|ask|run|hook|mcp -h   every option, with what it does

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

// Called when an allocation fails anywhere: the process ends with one line
// and status 1 instead of an abort, and what standard output still buffers
// is dropped, so that a failed run prints nothing there. Nothing here
// allocates.
void outOfMemory() {
  static constexpr std::string_view kLine = "pelmark: out of memory\n";
  std::fwrite(kLine.data(), 1, kLine.size(), stderr);
  std::_Exit(1);
}

// Ends the process as `ended` tells, the one place where it ends once a
// command has run. A success first writes out what standard output still
// buffers, and a failure of that ends the process as outputFailed tells. A
// failure is reported on standard error, after what standard output holds,
// as "pelmark: <message>", with status 1.
[[noreturn]] void end(platform::Result<Exit> ended) {
  if (ended && ended->signal == 0 && ended->status == 0) {
    if (std::optional<platform::Result<Exit>> failed = finishOutput())
      ended = *failed;
  }
  int status = 1;
  if (!ended) {
    std::fflush(stdout);
    platform::Write(stderr, "pelmark: " + ended.error().message + "\n");
  } else if (ended->signal != 0) {
    platform::EndBySignal(ended->signal);
  } else {
    status = ended->status;
  }
  std::exit(status);
}

// Reports a failure on standard error and ends the process with status 1.
[[noreturn]] void die(std::string_view message) {
  end(platform::Fail(std::string(message)));
}

// `pelmark help`: the usage on standard output.
platform::Result<Exit> cmdHelp(const Invocation&,
                               const std::vector<std::string>&) {
  platform::Write(stdout, usage);
  return 0;
}

// `pelmark version`: "pelmark <version>" on standard output.
platform::Result<Exit> cmdVersion(const Invocation&,
                                  const std::vector<std::string>&) {
  platform::Write(stdout, "pelmark " + std::string(version) + "\n");
  return 0;
}

// A command word and the command it runs; main looks the first argument up
// here.
struct Command {
  std::string_view word;
  platform::Result<Exit> (*run)(const Invocation& invocation,
                                const std::vector<std::string>& args);
};

constexpr Command kCommands[] = {
    {"-h", cmdHelp},    {"help", cmdHelp},       {"--help", cmdHelp},
    {"-v", cmdVersion}, {"version", cmdVersion}, {"--version", cmdVersion},
    {"send", cmdSend},  {"read", cmdRead},       {"ask", cmdAsk},
    {"run", cmdRun},    {"clear", cmdClear},     {"delete", cmdDelete},
    {"hook", cmdHook},  {"topics", cmdTopics},   {"mcp", cmdMcp},
};

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(outOfMemory);
  if (argc < 2) {
    platform::Write(stdout, usage);
    end(2);
  }
  const std::string_view word = argv[1];
  for (const Command& command : kCommands) {
    if (command.word != word) continue;
    const Invocation invocation = {
        .configPath = notify::ConfigPath(),
        .userAgent = platform::http::ProductToken("pelmark", version),
        .terminal = platform::IsTerminal(1),
    };
    end(command.run(invocation,
                    std::vector<std::string>(argv + 2, argv + argc)));
  }
  die("unknown command " + platform::Quote(word) +
      " \u2014 run 'pelmark help'");
}
