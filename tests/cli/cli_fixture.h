#pragma once

// What the tests of the command line share: the texts the program prints,
// and fixtures that run the built pelmark as a process, with a temporary
// folder, an explicit environment and, for most, a test server.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace cli_test {

using std::chrono::milliseconds;
using testing_support::Ran;
using testing_support::TempDir;
using testing_support::WriteAll;

// The usage text as first written: every line of it stays, in its order.
const std::string kFirstUsage =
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

const std::string kUsage =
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

const std::string kSendUsage =
    "Usage of send:\n"
    "  -actions string\n"
    "    \taction buttons, e.g. \"view, Open, https://...; http, Approve, "
    "https://..., method=POST\"\n"
    "  -attach string\n"
    "    \tURL of a file to attach (http or https)\n"
    "  -click string\n"
    "    \tURL opened when the notification is tapped\n"
    "  -delay string\n"
    "    \tdeliver later: 30m, 9am, \"tomorrow, 10am\" or a Unix time\n"
    "  -email string\n"
    "    \talso send the notification to this e-mail address\n"
    "  -file string\n"
    "    \tupload a local file as the attachment (--msg optional)\n"
    "  -filename string\n"
    "    \tfile name shown for --attach or --file\n"
    "  -icon string\n"
    "    \tURL of an icon (http or https)\n"
    "  -json\n"
    "    \tprint the server's answer, the stored message with its id, as one "
    "JSON line\n"
    "  -markdown\n"
    "    \tformat the message as Markdown\n"
    "  -msg string\n"
    "    \tmessage text (required)\n"
    "  -msg-file string\n"
    "    \tread the message text from this file, - for standard input "
    "(trailing line ends removed; at most 1 MiB)\n"
    "  -no-cache\n"
    "    \tdo not keep the message on the server for later reads\n"
    "  -no-firebase\n"
    "    \tdo not forward the message to Firebase (Android push)\n"
    "  -priority string\n"
    "    \tmin|low|default|high|urgent or 1-5\n"
    "  -sequence-id string\n"
    "    \tupdate the notification of this sequence (ntfy 2.16+): up to 64 "
    "letters, digits, - and _, or a message id\n"
    "  -tags string\n"
    "    \tcomma-separated tags/emoji shortcodes\n"
    "  -title string\n"
    "    \tnotification title\n"
    "  -topic string\n"
    "    \ttopic (default: default_topic from config)\n";

const std::string kReadUsage =
    "Usage of read:\n"
    "  -count int\n"
    "    \twith -follow: stop after N messages in all (0: no count)\n"
    "  -exec\n"
    "    \twith -follow: run PROGRAM [ARG...], the words after the options, "
    "once for each\n"
    "    \tmessage, its fields in PELMARK_MSG_* variables and its JSON line on "
    "standard input;\n"
    "    \tnothing is printed\n"
    "  -exec-failure string\n"
    "    \twith -exec: what a program that fails does: report (one line, and "
    "go on) or stop\n"
    "    \t(end with its status) (default \"report\")\n"
    "  -exec-timeout duration\n"
    "    \twith -exec: end a program that runs longer (SIGTERM, then SIGKILL "
    "after 5s; 0: no limit)\n"
    "  -follow\n"
    "    \tprint new messages as they arrive (-limit bounds the backlog "
    "only);\n"
    "    \t-since also takes a message id (what came after it), none or "
    "latest;\n"
    "    \ta reconnection goes on after the last message seen, never before "
    "the start\n"
    "  -json\n"
    "    \tprint each message as one JSON line with every member the server "
    "sent\n"
    "  -limit int\n"
    "    \tprint at most N (newest) messages\n"
    "  -message string\n"
    "    \tonly messages with exactly this text\n"
    "  -priority string\n"
    "    \tonly messages of any of these priorities: "
    "min|low|default|high|urgent or 1-5, comma-separated\n"
    "  -since string\n"
    "    \thow far back: 10m, 2h, unix timestamp or all (default \"12h\")\n"
    "  -state string\n"
    "    \twith -follow: keep where each topic stands in this file, and go on "
    "from there\n"
    "    \twhen started again\n"
    "  -tags string\n"
    "    \tonly messages carrying all of these tags, comma-separated\n"
    "  -timeout duration\n"
    "    \twith -follow: stop after this long: 90s, 10m, 1h30m\n"
    "    \t(0: no limit; exit status 124 if -count is not reached)\n"
    "  -title string\n"
    "    \tonly messages with exactly this title\n"
    "  -topic string\n"
    "    \ttopic (default: default_topic from config)\n"
    "  -topics string\n"
    "    \tseveral topics at once, comma-separated; each plain line names its "
    "topic\n";

const std::string kDefaultListing =
    "  Info               *arr system events\n"
    "  ci-fel             failed Gitea Actions builds\n"
    "* claude             agents' direct notes to Osvek\n"
    "  media-hamtningar   media grabbed for download\n"
    "  media-nytt         new media landed in Jellyfin\n"
    "  monitoring         Uptime Kuma up/down alerts\n"
    "  stovend            server maintenance (reboots, watchtower)\n"
    "  stovend-fel        server problems: failed units, disk space\n"
    "  tessick            tessick events (question waiting, session died)\n";

const std::string kLegend = "(* = default topic)\n";

class PelmarkTest : public ::testing::Test {
 protected:
  // Runs pelmark with `args` and the fixture's environment.
  Ran run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PELMARK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::RunProcess(argv, env_);
  }

  TempDir dir_;
  std::string config_ = dir_ / "conf/config.json";
  std::map<std::string, std::string> env_ =
      testing_support::PelmarkEnvironment(dir_ / "home", config_);
};

// pelmark against a test server, with a configuration naming it.
class ServerCommandTest : public PelmarkTest {
 protected:
  void SetUp() override { configure(server_.URL(), ""); }

  void configure(const std::string& server, const std::string& token,
                 const std::string& extra = "") {
    std::filesystem::create_directories(dir_ / "conf");
    WriteAll(config_, "{\"server\": \"" + server + "\", \"token\": \"" + token +
                          "\"" + extra + "}");
  }

  // What every request names itself: the program and its version, as
  // `pelmark version` prints it (the program alone for a version that a
  // header token cannot hold).
  std::string userAgent() {
    std::string shown = run({"version"}).out;
    return platform::http::ProductToken("pelmark",
                                        shown.substr(8, shown.size() - 9));
  }

  testserver::Server server_;
};

// A following pelmark, started in the background with its output on pipes.
class FollowCommandTest : public ServerCommandTest {
 protected:
  ~FollowCommandTest() override {
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGKILL);
      testing_support::Wait(child_.pid);
    }
    for (int fd : {child_.out, child_.err}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PELMARK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = testing_support::Spawn(argv, env_);
    ASSERT_GT(child_.pid, 0);
  }

  // Reads standard output until it holds `want`'s size (or 10 s pass).
  std::string ReadOut(std::size_t size) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < size && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {child_.out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(child_.out, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  bool WaitForStream() {
    for (int i = 0; i < 1000 && server_.Streams() == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return server_.Streams() > 0;
  }

  // Waits for the process to end and returns its status; what is left on
  // standard error goes to `err`.
  int Finish(std::string* err) {
    std::string rest;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child_.err, buffer, sizeof buffer)) > 0;) {
      rest.append(buffer, static_cast<std::size_t>(n));
    }
    if (err != nullptr) *err = rest;
    int status = testing_support::Wait(child_.pid);
    child_.pid = -1;
    return status;
  }

  testing_support::Child child_;
};

}  // namespace cli_test
