// Runs the built pelmark as a process, with a temporary folder and an
// explicit environment, and checks its output, errors, status and files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "messages.h"
#include "notify/client.h"
#include "platform/http.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using testing_support::Mode;
using testing_support::Ran;
using testing_support::ReadAll;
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
    "  -tags string\n"
    "    \tonly messages carrying all of these tags, comma-separated\n"
    "  -timeout duration\n"
    "    \twith -follow: stop after this long: 90s, 10m, 1h30m\n"
    "    \t(0: no limit; exit status 124 if -count is not reached)\n"
    "  -title string\n"
    "    \tonly messages with exactly this title\n"
    "  -topic string\n"
    "    \ttopic (default: default_topic from config)\n";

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

TEST_F(PelmarkTest, NoCommandWordPrintsUsageAndExitsTwo) {
  Ran ran = run({});
  EXPECT_EQ(ran.out, kUsage);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 2);
}

TEST_F(PelmarkTest, HelpAndVersionWordsAnswerWithoutTouchingTheConfig) {
  for (const char* word : {"-h", "help", "--help"}) {
    Ran ran = run({word, "extra"});
    EXPECT_EQ(ran.out, kUsage) << word;
    EXPECT_EQ(ran.err, "") << word;
    EXPECT_EQ(ran.status, 0) << word;
  }
  std::string first;
  for (const char* word : {"-v", "version", "--version"}) {
    Ran ran = run({word});
    EXPECT_TRUE(ran.out.starts_with("pelmark ")) << word;
    EXPECT_TRUE(ran.out.ends_with("\n")) << word;
    EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1) << word;
    EXPECT_EQ(ran.err, "") << word;
    EXPECT_EQ(ran.status, 0) << word;
    if (first.empty()) first = ran.out;
    EXPECT_EQ(ran.out, first) << word;
  }
  EXPECT_FALSE(std::filesystem::exists(config_));
  // The binary names its version as the package does, without the Debian
  // revision, unless the build was given a version of its own.
  if (std::string_view(PELMARK_FIXED_VERSION).empty()) {
    const std::string file = testing_support::ReadAll(PACKAGE_VERSION_FILE);
    const std::string key = "set(PELMARK_DEBIAN_VERSION \"";
    std::size_t start = file.find(key);
    ASSERT_NE(start, std::string::npos) << file;
    start += key.size();
    EXPECT_EQ(
        first,
        "pelmark " + file.substr(start, file.find('"', start) - start) + "\n");
  } else {
    EXPECT_EQ(first, "pelmark " PELMARK_FIXED_VERSION "\n");
  }
}

// The usage grows with the commands and options, but keeps each line it
// had, in its order, and names every option the commands take.
TEST_F(PelmarkTest, UsageKeepsItsLinesAndNamesEveryOption) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t start = 0, end;
         (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  };
  const std::vector<std::string> usage = lines(kUsage);
  auto next = usage.begin();
  for (const std::string& line : lines(kFirstUsage)) {
    next = std::find(next, usage.end(), line);
    ASSERT_NE(next, usage.end()) << "missing or out of order: " << line;
    ++next;
  }
  for (const std::string command :
       {"send", "read", "ask", "run", "clear", "delete"}) {
    Ran help = run({command, "-h"});
    for (const std::string& line : lines(help.err)) {
      if (!line.starts_with("  -")) continue;
      const std::string name = line.substr(3, line.find_first_of(" \t", 3) - 3);
      bool named = false;
      for (char after : {' ', ']', '|'}) {
        named |= kUsage.find("--" + name + after) != std::string::npos;
      }
      EXPECT_TRUE(named) << command << " -" << name;
    }
  }
}

TEST_F(PelmarkTest, UnknownCommandWordsAreRefused) {
  struct Case {
    std::string word, err;
  };
  const Case cases[] = {
      {"", "pelmark: unknown command \"\" \xE2\x80\x94 run 'pelmark help'\n"},
      {"Send",
       "pelmark: unknown command \"Send\" \xE2\x80\x94 run 'pelmark help'\n"},
      {"-help",
       "pelmark: unknown command \"-help\" \xE2\x80\x94 run 'pelmark help'\n"},
      {"-version",
       "pelmark: unknown command \"-version\" \xE2\x80\x94 run 'pelmark "
       "help'\n"},
      {"a\"b\\c\n\x1b\xFF",
       "pelmark: unknown command \"a\\\"b\\\\c\\n\\x1b\\xff\" \xE2\x80\x94 run "
       "'pelmark help'\n"},
  };
  for (const Case& c : cases) {
    Ran ran = run({c.word});
    EXPECT_EQ(ran.err, c.err) << c.word;
    EXPECT_EQ(ran.out, "") << c.word;
    EXPECT_EQ(ran.status, 1) << c.word;
  }
  EXPECT_FALSE(std::filesystem::exists(config_));
}

TEST_F(PelmarkTest, TopicsFirstRunCreatesTheConfigAndListsDefaults) {
  Ran first = run({"topics", "extra", "--words"});
  EXPECT_EQ(first.out, kDefaultListing);
  EXPECT_EQ(first.err, "pelmark: created " + config_ + "\n" + kLegend);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(Mode(config_), 0600u);
  EXPECT_TRUE(ReadAll(config_).starts_with("{\n  \"server\": \"" +
                                           std::string(PELMARK_DEFAULT_SERVER) +
                                           "\",\n  \"token\": \"\",\n"));

  Ran second = run({"topics"});
  EXPECT_EQ(second.out, kDefaultListing);
  EXPECT_EQ(second.err, kLegend);
  EXPECT_EQ(second.status, 0);
}

TEST_F(PelmarkTest, TopicsListsTheConfiguredTable) {
  struct Case {
    const char* name;
    std::string file, out;
  };
  const Case cases[] = {
      {"null topics", R"({"topics":null})", ""},
      {"twenty-character name and default not in table",
       R"({"topics":null,"default_topic":"none",)"
       R"("topics":{"abcdefghijklmnopqrst":"long","b":"short"}})",
       "  abcdefghijklmnopqrst long\n"
       "  b                  short\n"},
      {"padding counts code points",
       "{\"topics\":null,\"default_topic\":\"h\xC3\xA4mtning\",\"topics\":"
       "{\"h\xC3\xA4mtning\":\"d\",\"\xF0\x9F\x94\x94\":\"bell\"}}",
       "* h\xC3\xA4mtning           d\n"
       "  \xF0\x9F\x94\x94                  bell\n"},
  };
  std::filesystem::create_directories(dir_ / "conf");
  for (const Case& c : cases) {
    WriteAll(config_, c.file);
    Ran ran = run({"topics"});
    EXPECT_EQ(ran.out, c.out) << c.name;
    EXPECT_EQ(ran.err, kLegend) << c.name;
    EXPECT_EQ(ran.status, 0) << c.name;
  }
}

TEST_F(PelmarkTest, ConfigFoundThroughHomeAndXdg) {
  env_.erase("PELMARK_CONFIG");
  Ran home = run({"topics"});
  const std::string homePath = dir_ / "home/.config/pelmark/config.json";
  EXPECT_EQ(home.err, "pelmark: created " + homePath + "\n" + kLegend);
  EXPECT_TRUE(std::filesystem::exists(homePath));

  env_["XDG_CONFIG_HOME"] = dir_ / "xdg//";
  Ran xdg = run({"topics"});
  EXPECT_EQ(xdg.err, "pelmark: created " + dir_ / "xdg/pelmark/config.json" +
                         "\n" + kLegend);
}

TEST_F(PelmarkTest, ConfigFaultsEndWithOneLineAndLeaveTheFile) {
  std::filesystem::create_directories(dir_ / "conf");
  const std::string faulty = "{\"server\": 1}";
  WriteAll(config_, faulty);
  for (const char* command : {"topics", "send", "read"}) {
    Ran ran = run({command});
    EXPECT_EQ(ran.err, "pelmark: " + config_ +
                           ": value of \"server\" is a number, not a string\n")
        << command;
    EXPECT_EQ(ran.out, "") << command;
    EXPECT_EQ(ran.status, 1) << command;
  }
  EXPECT_EQ(ReadAll(config_), faulty);

  // A regular file where a folder should be fails the read itself.
  WriteAll(dir_ / "file", "x");
  env_["PELMARK_CONFIG"] = dir_ / "file/pelmark/config.json";
  Ran blocked = run({"topics"});
  EXPECT_EQ(blocked.err, "pelmark: open " + dir_ / "file/pelmark/config.json" +
                             ": not a directory\n");
  EXPECT_EQ(blocked.out, "");
  EXPECT_EQ(blocked.status, 1);
}

TEST_F(PelmarkTest, OptionErrorsAndHelpComeBeforeTheConfig) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{"send", "-h"}, kSendUsage, 0},
      {{"send", "-h=x"}, kSendUsage, 0},
      {{"read", "--help"}, kReadUsage, 0},
      {{"read", "-help=yes"}, kReadUsage, 0},
      {{"send", "--bogus"},
       "flag provided but not defined: -bogus\n" + kSendUsage,
       2},
      {{"read", "---limit", "3"},
       "bad flag syntax: ---limit\n" + kReadUsage,
       2},
      {{"read", "--limit=ten"},
       "invalid value \"ten\" for flag -limit: parse error\n" + kReadUsage,
       2},
      {{"read", "--limit="},
       "invalid value \"\" for flag -limit: parse error\n" + kReadUsage,
       2},
      {{"send", "--msg"}, "flag needs an argument: -msg\n" + kSendUsage, 2},
      {{"read", "--count", "1"}, "flag -count needs -follow\n" + kReadUsage, 2},
      {{"read", "--timeout=0"},
       "flag -timeout needs -follow\n" + kReadUsage,
       2},
      {{"read", "--follow=false", "--count", "0"},
       "flag -count needs -follow\n" + kReadUsage,
       2},
      {{"read", "--follow", "--timeout", "90"},
       "invalid value \"90\" for flag -timeout: parse error\n" + kReadUsage,
       2},
      {{"read", "--follow", "--timeout", "1h30"},
       "invalid value \"1h30\" for flag -timeout: parse error\n" + kReadUsage,
       2},
  };
  for (const Case& c : cases) {
    Ran ran = run(c.args);
    EXPECT_EQ(ran.err, c.err) << c.args[1];
    EXPECT_EQ(ran.out, "") << c.args[1];
    EXPECT_EQ(ran.status, c.status) << c.args[1];
  }
  EXPECT_FALSE(std::filesystem::exists(config_));
}

TEST_F(PelmarkTest, SendOptionsThatCannotGoTogetherComeBeforeTheConfig) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"send", "--file", "a.log", "--attach", "https://h/a.log"},
       "--file and --attach cannot be used together\n"},
      {{"send", "--attach=https://h/a", "--msg", "m", "-file=a"},
       "--file and --attach cannot be used together\n"},
      {{"send", "--msg", "m", "--filename", "a.log"},
       "--filename needs --attach or --file\n"},
      {{"send", "--markdown=maybe"},
       "invalid boolean value \"maybe\" for -markdown: parse error\n"},
      // An empty value, as an unset variable gives, would drop what was
      // asked for.
      {{"send", "--msg", "m", "--file", ""}, "empty value for flag -file\n"},
      {{"send", "--msg", "m", "--attach="}, "empty value for flag -attach\n"},
      {{"send", "--msg-file="}, "empty value for flag -msg-file\n"},
      {{"send", "--msg", "m", "--click", "", "--icon="},
       "empty value for flag -click\n"},
      {{"send", "--file=a.log", "--filename", ""},
       "empty value for flag -filename\n"},
      {{"send", "--msg", "m", "-actions="}, "empty value for flag -actions\n"},
      {{"send", "--msg", "m", "-icon="}, "empty value for flag -icon\n"},
      {{"send", "--msg", "m", "-delay="}, "empty value for flag -delay\n"},
      {{"send", "--msg", "m", "-email", ""}, "empty value for flag -email\n"},
  };
  for (const Case& c : cases) {
    Ran ran = run(c.args);
    EXPECT_EQ(ran.err, c.err + kSendUsage) << c.args[1];
    EXPECT_EQ(ran.out, "") << c.args[1];
    EXPECT_EQ(ran.status, 2) << c.args[1];
  }
  EXPECT_FALSE(std::filesystem::exists(config_));
}

TEST_F(PelmarkTest, OutputThatCannotBeWrittenIsAFailure) {
  // A full disk must not pass for success.
  for (const char* word : {"topics", "version", "help"}) {
    Ran ran = testing_support::RunProcess(
        {PELMARK_BINARY, word}, env_, std::chrono::seconds(60), "/dev/full");
    EXPECT_TRUE(ran.err.ends_with(
        "pelmark: write standard output: no space left on device\n"))
        << word << ": " << ran.err;
    EXPECT_EQ(ran.status, 1) << word;
  }
}

TEST_F(PelmarkTest, ConcurrentFirstRunsAllSucceedWithOneExactFile) {
  constexpr int kRuns = 32;
  std::vector<Ran> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] { results[i] = run({"topics"}); });
  }
  for (std::thread& t : threads) t.join();
  for (const Ran& ran : results) {
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, kDefaultListing);
    EXPECT_TRUE(ran.err.ends_with(kLegend)) << ran.err;
  }
  Ran again = run({"topics"});
  EXPECT_EQ(again.err, kLegend);
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "conf")) {
    EXPECT_EQ(entry.path().filename(), "config.json");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace

namespace {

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

TEST_F(ServerCommandTest, SendPublishesAndConfirms) {
  Ran ran =
      run({"send", "--topic", "ci-fel", "--title", "Build failed", "--msg",
           "corvane arm64: FAIL", "--priority", "high", "--tags=a, b"});
  EXPECT_EQ(ran.out, "sent to " + server_.URL() + "/ci-fel\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
  std::vector<testserver::Recorded> got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/ci-fel");
  EXPECT_EQ(got[0].body, "corvane arm64: FAIL");
  EXPECT_EQ(got[0].Header("Title"), "Build failed");
  EXPECT_EQ(got[0].Header("Priority"), "high");
  EXPECT_EQ(got[0].Header("Tags"), "a, b");
  EXPECT_FALSE(got[0].HasHeader("Authorization"));
}

TEST_F(ServerCommandTest, SendDefaultsAndConfirmationKeepsTheConfiguredUrl) {
  // The configured URL ends in "/": the request has one slash, the
  // confirmation shows the URL as configured.
  configure(server_.URL() + "/", "tk");
  Ran ran = run({"send", "--msg", "disk full", "extra", "--title", "ignored"});
  EXPECT_EQ(ran.out, "sent to " + server_.URL() + "//claude\n");
  EXPECT_EQ(ran.status, 0);
  std::vector<testserver::Recorded> got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/claude");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tk");
  EXPECT_FALSE(got[0].HasHeader("Title"));
}

TEST_F(ServerCommandTest, SendFailuresAreOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string extraConfig, err;
  };
  const Case cases[] = {
      {{"send"}, "", "pelmark: empty message\n"},
      {{"send", "--msg", "x", "--priority", "loud"},
       "",
       "pelmark: invalid priority \"loud\" (use min|low|default|high|urgent or "
       "1-5)\n"},
      {{"send", "--msg", "x"},
       R"(, "default_topic": "")",
       "pelmark: no topic given (flag --topic or default_topic in the "
       "config)\n"},
  };
  for (const Case& c : cases) {
    configure(server_.URL(), "", c.extraConfig);
    Ran ran = run(c.args);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.status, 1);
  }
  EXPECT_TRUE(server_.Requests().empty());

  configure(server_.URL(), "");
  server_.Answer(429, "  slow down\n");
  Ran refused = run({"send", "--msg", "x"});
  EXPECT_EQ(refused.err,
            "pelmark: server answered 429 Too Many Requests: slow down\n");
  EXPECT_EQ(refused.status, 1);
}

TEST_F(ServerCommandTest, SendCarriesWhatANotificationCanHold) {
  WriteAll(dir_ / "build.log", "log\n");
  Ran ran = run({"send", "--topic", "ci", "--msg", "arm64: FAIL\nsee log",
                 "--file", dir_ / "build.log", "--click", "https://ci/7",
                 "--actions", "view, Job, https://ci/7", "--icon",
                 "https://ci/i.png", "--delay", "tomorrow, 10am", "--markdown",
                 "--email", "ops@example.com", "--filename=arm64.log"});
  EXPECT_EQ(ran.out, "sent to " + server_.URL() + "/ci\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
  std::vector<testserver::Recorded> got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].target, "/ci");
  EXPECT_EQ(got[0].body, "log\n");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "127.0.0.1:" + std::to_string(server_.Port())},
      {"User-Agent", userAgent()},
      {"Accept", "*/*"},
      {"Accept-Encoding", "gzip"},
      {"Message", "arm64: FAIL\\nsee log"},
      {"Click", "https://ci/7"},
      {"Actions", "view, Job, https://ci/7"},
      {"Filename", "arm64.log"},
      {"Icon", "https://ci/i.png"},
      {"Delay", "tomorrow, 10am"},
      {"Email", "ops@example.com"},
      {"Markdown", "yes"},
      {"Content-Length", "4"},
  };
  EXPECT_EQ(got[0].headers, want);

  // --markdown=false sends no header; --attach needs no text.
  Ran plain = run({"send", "--attach", "https://ci/7/log", "--markdown=false"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  got = server_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].Header("Attach"), "https://ci/7/log");
  EXPECT_FALSE(got[1].HasHeader("Markdown"));
  EXPECT_EQ(got[1].body, "");
}

// /proc reports size 0 and /sys 4096 whatever a file holds: the upload
// has the bytes a read gives, not the size reported.
TEST_F(ServerCommandTest, SendUploadsFilesThatDoNotReportTheirSize) {
  std::vector<std::string> paths = {"/proc/version"};
  for (const char* sys : {"/sys/devices/system/cpu/online",
                          "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    if (std::filesystem::is_regular_file(sys)) paths.push_back(sys);
  }
  for (const std::string& path : paths) {
    Ran ran = run({"send", "--topic", "t", "--file", path});
    EXPECT_EQ(ran.out, "sent to " + server_.URL() + "/t\n") << path;
    EXPECT_EQ(ran.err, "") << path;
    EXPECT_EQ(ran.status, 0) << path;
    ASSERT_FALSE(server_.Requests().empty());
    const testserver::Recorded sent = server_.Requests().back();
    EXPECT_EQ(sent.body, ReadAll(path)) << path;
    EXPECT_FALSE(sent.body.empty()) << path;
    EXPECT_EQ(sent.Header("Content-Length"), std::to_string(sent.body.size()))
        << path;
  }
}

TEST_F(ServerCommandTest, SendRefusesBadValuesWithoutARequest) {
  std::filesystem::create_directory(dir_ / "logs");
  WriteAll(dir_ / "build\n1.log", "log\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"send", "--msg", "m", "--click", "ci/7"},
       "pelmark: invalid click URL \"ci/7\" (use an absolute URI, such as "
       "https://host/path or mailto:name@host)\n"},
      {{"send", "--attach", "ftp://h/x"},
       "pelmark: invalid attach URL \"ftp://h/x\" (use an absolute http:// "
       "or https:// URL)\n"},
      {{"send", "--file", dir_ / "logs"},
       "pelmark: open " + dir_ / "logs" + ": not a regular file\n"},
      {{"send", "--file", dir_ / "none.log"},
       "pelmark: open " + dir_ / "none.log" + ": no such file or directory\n"},
      // A control character is refused naming the option, not its header.
      {{"send", "--msg", "m", "--delay", "1h\r"},
       "pelmark: invalid value \"1h\\r\" for --delay: control character\n"},
      {{"send", "--msg", "m", "--click", "https://ci/7\n"},
       "pelmark: invalid value \"https://ci/7\\n\" for --click: control "
       "character\n"},
      {{"send", "--msg", "m", "--actions", "view, a\x1b, https://ci"},
       "pelmark: invalid value \"view, a\\x1b, https://ci\" for --actions: "
       "control character\n"},
      {{"send", "--attach", "https://ci/7", "--filename", "a\nb"},
       "pelmark: invalid value \"a\\nb\" for --filename: control "
       "character\n"},
      {{"send", "--msg", "m", "--email", "a@b\x7f"},
       "pelmark: invalid value \"a@b\\x7f\" for --email: control "
       "character\n"},
      {{"send", "--file", dir_ / "build\n1.log"},
       "pelmark: the file name \"build\\n1.log\" (from --file) holds a "
       "control character and cannot be sent; give another with "
       "--filename\n"},
      // Without a file or an attachment URL the text is still required.
      {{"send", "--click", "https://ci/7"}, "pelmark: empty message\n"},
  };
  for (const Case& c : cases) {
    Ran ran = run(c.args);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.status, 1);
  }
  EXPECT_TRUE(server_.Requests().empty());
  // The name the error suggests goes instead.
  Ran renamed =
      run({"send", "--file", dir_ / "build\n1.log", "--filename", "build.log"});
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].Header("Filename"), "build.log");
}

// Words after the options are still not used, but never in silence: one
// warning line comes first, naming the word and what was probably meant,
// and the output and the status stay what they were.
TEST_F(ServerCommandTest, StrayWordsAreNamedBeforeAnythingElse) {
  // What is sent goes elsewhere, so that reading the default topic finds
  // nothing.
  const std::string sent = "sent to " + server_.URL() + "/s\n";
  const std::string warning = "pelmark: warning: ignoring ";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {{"read", "alerts", "--since", "all"},
       "no messages on claude since 12h\n",
       warning + "\"alerts\" and what follows: options come first (did you "
                 "mean --topic alerts?)\n",
       0},
      {{"send", "--markdown", "false", "--msg", "x"},
       "",
       warning + "\"false\" and what follows: options come first (a boolean "
                 "option takes its value as --markdown=false)\n"
                 "pelmark: empty message\n",
       1},
      {{"send", "--topic", "s", "--msg", "hello", "world"},
       sent,
       warning + "\"world\" and what follows: options come first (a value "
                 "with spaces goes in quotes: --msg \"hello world\")\n",
       0},
      {{"send", "disk full"},
       "",
       warning + "\"disk full\" and what follows: options come first (did "
                 "you mean --msg \"disk full\"?)\n"
                 "pelmark: empty message\n",
       1},
      {{"read", "--topic", "quiet", "later", "--since", "all"},
       "no messages on quiet since 12h\n",
       warning + "\"later\" and what follows: options come first\n",
       0},
      {{"read", "--json", "-", "x"},
       "",
       warning + "\"-\" and what follows: options come first, and a lone - "
                 "ends them\n",
       0},
      {{"send", "-topic=s", "--msg", "x", "--", "--title", "t"},
       sent,
       warning + "\"--title\" and what follows: nothing after -- is used\n",
       0},
      {{"read", "--since", "1h", "--", "alerts"},
       "no messages on claude since 1h\n",
       warning + "\"alerts\" and what follows: nothing after -- is used (did "
                 "you mean --topic alerts?)\n",
       0},
      {{"send", "--topic=s", "--msg", "x", "", "y"},
       sent,
       warning + "\"\" and what follows: options come first\n",
       0},
      {{"read", "a\x1b[2Jb"},
       "no messages on claude since 12h\n",
       warning + "\"a\\x1b[2Jb\" and what follows: options come first (did "
                 "you mean --topic \"a\\x1b[2Jb\"?)\n",
       0},
      // A "--" that only ends the options leaves nothing to warn about.
      {{"read", "--since", "all", "--"},
       "no messages on claude since all\n",
       "",
       0},
  };
  for (const Case& c : cases) {
    const std::string label = testing::PrintToString(c.args);
    Ran ran = run(c.args);
    EXPECT_EQ(ran.out, c.out) << label;
    EXPECT_EQ(ran.err, c.err) << label;
    EXPECT_EQ(ran.status, c.status) << label;
  }
  // The warning comes before the notice of a configuration file created.
  std::filesystem::remove(config_);
  Ran first = run({"read", "--topic", "t", "extra"});
  EXPECT_TRUE(first.err.starts_with(warning +
                                    "\"extra\" and what follows: "
                                    "options come first\n"
                                    "pelmark: created " +
                                    config_ + "\n"))
      << first.err;
}

// Some servers and proxies refuse a request that names no program.
TEST_F(ServerCommandTest, EveryRequestNamesTheProgram) {
  server_.Publish("t", "one", "", 0, {}, 1);
  WriteAll(dir_ / "build.log", "log\n");
  const std::vector<std::string> runs[] = {
      {"send", "--topic", "t", "--msg", "two"},
      {"send", "--topic", "t", "--msg", "three", "--file", dir_ / "build.log"},
      {"read", "--topic", "t", "--since", "all"},
      {"read", "--topic", "t", "--since", "all", "--limit", "1"},
      {"read", "--follow", "--topic", "t", "--since", "none", "--timeout",
       "300ms"},
  };
  for (const std::vector<std::string>& args : runs) {
    Ran ran = run(args);
    EXPECT_EQ(ran.status, 0) << testing::PrintToString(args) << ran.err;
  }
  const std::string want = userAgent();
  std::vector<testserver::Recorded> got = server_.Requests();
  ASSERT_GE(got.size(), 6u);
  for (const testserver::Recorded& request : got) {
    EXPECT_EQ(request.Header("User-Agent"), want)
        << request.method << " " << request.target;
  }
}

TEST_F(ServerCommandTest, SendWithoutConfigCreatesItFirst) {
  std::filesystem::remove(config_);
  Ran ran = run({"send"});
  EXPECT_EQ(ran.err,
            "pelmark: created " + config_ + "\npelmark: empty message\n");
  EXPECT_EQ(ran.status, 1);
}

TEST_F(ServerCommandTest, PasswordInServerUrlIsShownAsXxxxx) {
  const std::string secret =
      "http://agent:hunter2@127.0.0.1:" + std::to_string(server_.Port());
  configure(secret, "tok-secret");
  Ran sent = run({"send", "--msg", "x"});
  EXPECT_EQ(sent.out, "sent to http://agent:xxxxx@127.0.0.1:" +
                          std::to_string(server_.Port()) + "/claude\n");
  server_.Answer(401, "nope");
  Ran refused = run({"send", "--msg", "x", "--title", "bad\ntitle"});
  for (const Ran& ran : {sent, refused}) {
    EXPECT_EQ(ran.out.find("hunter2"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.err.find("hunter2"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("tok-secret"), std::string::npos) << ran.err;
  }
  EXPECT_EQ(refused.status, 1);
}

TEST_F(ServerCommandTest, RoundTripSendThenRead) {
  ASSERT_EQ(
      run({"send", "--topic", "rt", "--title", "Build failed", "--msg",
           "arm64: FAIL\nsee log", "--priority", "5", "--tags", "warning,ci"})
          .status,
      0);
  ASSERT_EQ(
      run({"send", "--topic", "rt", "--msg", "all good", "--priority", "low"})
          .status,
      0);
  Ran ran = run({"read", "--topic", "rt", "--since", "all"});
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
  // Times are the server's clock; compare what follows them.
  std::vector<std::string> got;
  for (std::size_t start = 0, end;
       (end = ran.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    got.push_back(ran.out.substr(start + 19, end - start - 19));
  }
  EXPECT_EQ(got, (std::vector<std::string>{" [high] (Build failed) arm64: FAIL "
                                           "\xE2\x8F\x8E see log  #warning #ci",
                                           " [low] all good"}));
}

TEST_F(ServerCommandTest, ReadPrintsLinesOrSaysNothingCame) {
  server_.Publish("claude", "old", "", 0, {}, 1000);
  server_.Publish("claude", "newer", "T", 2, {"x"}, 2000);
  server_.Publish("claude", "newest", "", 4, {}, 3000);
  Ran all = run({"read", "--since", "all"});
  EXPECT_EQ(all.out,
            "1970-01-01 00:16:40 old\n"
            "1970-01-01 00:33:20 [low] (T) newer  #x\n"
            "1970-01-01 00:50:00 [high] newest\n");
  EXPECT_EQ(all.status, 0);

  Ran limited = run({"read", "--since=all", "--limit", "010"});
  EXPECT_EQ(limited.out, all.out);
  Ran two = run({"read", "--since=all", "-limit=0x2"});
  EXPECT_EQ(two.out,
            "1970-01-01 00:33:20 [low] (T) newer  #x\n"
            "1970-01-01 00:50:00 [high] newest\n");

  env_["TZ"] = "EET-2";
  Ran east = run({"read", "--since", "all", "--limit", "1"});
  EXPECT_EQ(east.out, "1970-01-01 02:50:00 [high] newest\n");

  Ran quiet = run({"read", "--topic", "quiet", "--since", "10m"});
  EXPECT_EQ(quiet.out, "no messages on quiet since 10m\n");
  EXPECT_EQ(quiet.status, 0);
  Ran emptySince = run({"read", "--topic", "quiet", "--since="});
  EXPECT_EQ(emptySince.out, "no messages on quiet since \n");

  std::vector<testserver::Recorded> got = server_.Requests();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/claude/json?poll=1&since=all");
  EXPECT_EQ(got[got.size() - 2].target, "/quiet/json?poll=1&since=10m");
  EXPECT_EQ(got.back().target, "/quiet/json?poll=1&since=all");
  Ran byDefault = run({"read"});
  EXPECT_EQ(server_.Requests().back().target, "/claude/json?poll=1&since=12h");
}

TEST_F(ServerCommandTest, ReadFailuresAreOneLine) {
  server_.Answer(401, R"({"code":40101,"http":401,"error":"unauthorized"})"
                      "\n");
  Ran ran = run({"read"});
  EXPECT_EQ(ran.err,
            "pelmark: server answered 401 Unauthorized: "
            R"({"code":40101,"http":401,"error":"unauthorized"})"
            "\n");
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.status, 1);

  configure(server_.URL(), "", R"(, "default_topic": "")");
  Ran noTopic = run({"read", "--topic="});
  EXPECT_EQ(noTopic.err,
            "pelmark: no topic given (flag --topic or default_topic in the "
            "config)\n");
  EXPECT_EQ(noTopic.status, 1);
}

TEST_F(ServerCommandTest, ControlCharactersReachPipesButNotTerminals) {
  const std::string line =
      R"({"event":"message","time":0,"title":"\u001b[31mred\n","message":)"
      R"("a\rb\u0007\tc\u009b\u007f\nd \u00e5","tags":["\u001b]0;x"]})"
      "\n";
  server_.Answer(200, line);
  Ran piped = run({"read", "--since", "all"});
  // Line breaks are marked in pipes too; other controls pass as they are.
  EXPECT_EQ(piped.out,
            "1970-01-01 00:00:00 (\x1b[31mred \xE2\x8F\x8E ) a \xE2\x8F\x8E "
            "b\x07\tc\xC2\x9B\x7F \xE2\x8F\x8E "
            "d \xC3\xA5  #\x1b]0;x\n");

  server_.Answer(200, line);
  std::vector<std::string> argv = {PELMARK_BINARY, "read", "--since", "all"};
  Ran shown = testing_support::RunInTerminal(argv, env_);
  EXPECT_EQ(shown.out,
            "1970-01-01 00:00:00 (\\x1b[31mred \xE2\x8F\x8E ) a \xE2\x8F\x8E "
            "b\\x07\tc\\u009b\\x7f \xE2\x8F\x8E d \xC3\xA5  #\\x1b]0;x\n");
  EXPECT_EQ(shown.status, 0);
}

// The topic may come from the configuration or the environment, written
// by someone else: on a terminal it cannot drive it; pipes get its bytes.
TEST_F(ServerCommandTest, TopicIsEscapedOnATerminalOnly) {
  const std::string topic = "a\x1b[2J\rb\xE2\x80\xAE";
  const std::string shown = "a\\x1b[2J\\rb\\u202e";
  struct Case {
    std::vector<std::string> args;
    std::string piped, terminal;
  };
  const Case cases[] = {
      {{"read", "--topic", topic, "--since", "10m"},
       "no messages on " + topic + " since 10m\n",
       "no messages on " + shown + " since 10m\n"},
      {{"send", "--topic", topic, "--msg", "x"},
       "sent to " + server_.URL() + "/" + topic + "\n",
       "sent to " + server_.URL() + "/" + shown + "\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {PELMARK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran piped = run(c.args);
    EXPECT_EQ(piped.out, c.piped) << c.args[0];
    EXPECT_EQ(piped.status, 0) << c.args[0] << piped.err;
    Ran shownRun = testing_support::RunInTerminal(argv, env_);
    EXPECT_EQ(shownRun.out, c.terminal) << c.args[0];
    EXPECT_EQ(shownRun.status, 0) << c.args[0];
  }
}

TEST_F(ServerCommandTest, LongReadsPrintEveryLineOrTheNewest) {
  // Enough output to fill several of the blocks that hold it, with lines
  // from a few bytes to beyond the first block's size, and line feeds in
  // titles and tags, shown as the marker, that must not be taken for line
  // ends.
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    std::string text(i == 1500 ? 200000 : 1 + i % 400,
                     static_cast<char>('a' + i % 26));
    std::string title = i % 7 == 0 ? "t\n" + std::to_string(i) : "";
    std::vector<std::string> tags;
    if (i % 5 == 0) tags = {"x\ny"};
    // Time 0 would mean now; second i + 1 keeps the order.
    server_.Publish("long", text, title, 0, tags, i + 1);
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d", (i + 1) / 60, (i + 1) % 60);
    const std::string marked =
        title.empty() ? "" : "t \xE2\x8F\x8E " + std::to_string(i);
    want.push_back("1970-01-01 00:" + std::string(clock) +
                   (title.empty() ? "" : " (" + marked + ")") + " " + text +
                   (tags.empty() ? "" : "  #x \xE2\x8F\x8E y") + "\n");
  }
  auto joined = [&](std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < want.size(); ++i) out += want[i];
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, joined(0)},
      {{"--limit", "1"}, joined(2999)},
      {{"--limit", "1501"}, joined(1499)},
      {{"--limit", "2999"}, joined(1)},
      {{"--limit", "3000"}, joined(0)},
  };
  for (bool compressed : {false, true}) {
    server_.CompressPolls(compressed);
    for (const Case& c : cases) {
      std::vector<std::string> args = {"read", "--topic", "long", "--since",
                                       "all"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Ran ran = run(args);
      std::string label = (compressed ? "gzip " : "plain ") +
                          (c.args.empty() ? std::string("all") : c.args[1]);
      EXPECT_EQ(ran.status, 0) << label;
      EXPECT_EQ(ran.err, "") << label;
      // Compared by size and equality, so that a failure does not print
      // megabytes.
      EXPECT_EQ(ran.out.size(), c.want.size()) << label;
      EXPECT_TRUE(ran.out == c.want) << label;
    }
  }
}

TEST_F(ServerCommandTest, StreamBrokenAfterManyLinesPrintsNothing) {
  std::string lines;
  for (int i = 0; i < 2000; ++i) {
    lines += R"({"event":"message","time":0,"message":")" +
             std::string(100, 'x') + "\"}\n";
  }
  server_.Push({.kind = testserver::Script::Kind::Raw,
                .body = "HTTP/1.1 200 OK\r\nContent-Length: " +
                        std::to_string(lines.size() + 1) + "\r\n\r\n" + lines});
  Ran ran = run({"read", "--since", "all"});
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.starts_with("pelmark: GET \"" + server_.URL() +
                                  "/claude/json?poll=1&since=all\": "))
      << ran.err;
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
}

TEST_F(ServerCommandTest, ReadJsonWritesEveryMemberOfEachMessage) {
  // What the line format drops reaches the caller: unknown and nested
  // members, repeated and capitalised names, numbers as written. Lines that
  // are not messages stay out, as they do for the line format.
  const std::string answer =
      R"({"id":"open1","time":1,"event":"open","topic":"claude"})"
      "\n"
      R"( { "id" : "a1", "time" : 1000, "expires": 1.7e9, "event": "message",)"
      R"( "topic": "claude", "message": "disk \"full\"\n<b>",)"
      R"( "click": "https://x/?a=1&b=2", "actions": [ {"action": "view",)"
      R"( "url": "https://x", "clear": true} ], "attachment": {"name": "a.log",)"
      R"( "size": 12345678901234567890}, "ID": "upper", "id": "again",)"
      R"( "new_member": null } )"
      "\r\n"
      "\n"
      R"({"id":"b2","time":2000,"event":"message","message":"bad )"
      "\xFF\xC3 byte \\uD800 alone\",\"priority\":\"high\"}\n"
      R"({"id":"c3","time":3000,"event":"message","message":"x","tags":[]})"
      "\n"
      R"({"id":"k1","time":3001,"event":"keepalive"})"
      "\n";
  const std::string want[] = {
      R"({"id":"a1","time":1000,"expires":1.7e9,"event":"message",)"
      R"("topic":"claude","message":"disk \"full\"\n\u003cb\u003e",)"
      R"("click":"https://x/?a=1\u0026b=2","actions":[{"action":"view",)"
      R"("url":"https://x","clear":true}],"attachment":{"name":"a.log",)"
      R"("size":12345678901234567890},"ID":"upper","id":"again",)"
      R"("new_member":null})"
      "\n",
      R"({"id":"c3","time":3000,"event":"message","message":"x","tags":[]})"
      "\n",
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--json"}, want[0] + want[1]},
      {{"-json=true", "--limit", "1"}, want[1]},
      {{"--json=1", "--limit", "2"}, want[0] + want[1]},
      // The last occurrence wins: the line format.
      {{"--json", "--json=false", "--limit", "1"}, "1970-01-01 00:50:00 x\n"},
  };
  for (const Case& c : cases) {
    server_.Answer(200, answer);
    std::vector<std::string> args = {"read", "--since", "all"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran ran = run(args);
    EXPECT_EQ(ran.out, c.out) << c.args[0];
    EXPECT_EQ(ran.err, "") << c.args[0];
    EXPECT_EQ(ran.status, 0) << c.args[0];
  }

  // The second line held a quoted priority, so it is no message; with a
  // number it is one, its bad bytes and lone surrogate as U+FFFD.
  server_.Answer(200,
                 R"({"id":"b2","time":2000,"event":"message","message":"bad )"
                 "\xFF\xC3 byte \\uD800 alone\",\"priority\":4}\n");
  Ran invalid = run({"read", "--since", "all", "--json"});
  EXPECT_EQ(invalid.out,
            R"({"id":"b2","time":2000,"event":"message","message":"bad )"
            R"(\ufffd\ufffd byte )"
            "\xEF\xBF\xBD"
            R"( alone","priority":4})"
            "\n");
  EXPECT_EQ(invalid.status, 0);
}

TEST_F(ServerCommandTest, ReadJsonEscapesForTerminalsOnly) {
  const std::string line =
      R"({"event":"message","time":0,"title":"\u001b[31mred\n","message":)"
      R"("a\rb\u0007\tc\u009b\u007f d )"
      "\xC2\x9B\x7F\xE2\x80\xAE\xE2\x81\xA6 \xC3\xA5"
      R"(","tags":["\u001b]0;x"],"x":{"\u202e":"\u2066"}})"
      "\n";
  server_.Answer(200, line);
  Ran piped = run({"read", "--since", "all", "--json"});
  EXPECT_EQ(piped.out,
            R"({"event":"message","time":0,"title":"\u001b[31mred\n",)"
            R"("message":"a\rb\u0007\tc)"
            "\xC2\x9B\x7F d \xC2\x9B\x7F\xE2\x80\xAE\xE2\x81\xA6 \xC3\xA5"
            R"(","tags":["\u001b]0;x"],"x":{)"
            "\"\xE2\x80\xAE\":\"\xE2\x81\xA6\"}}\n");
  EXPECT_EQ(piped.status, 0);

  server_.Answer(200, line);
  Ran shown = testing_support::RunInTerminal(
      {PELMARK_BINARY, "read", "--since", "all", "--json"}, env_);
  EXPECT_EQ(shown.out,
            R"({"event":"message","time":0,"title":"\u001b[31mred\n",)"
            R"("message":"a\rb\u0007\tc\u009b\u007f d \u009b\u007f\u202e)"
            R"(\u2066 )"
            "\xC3\xA5"
            R"(","tags":["\u001b]0;x"],"x":{"\u202e":"\u2066"}})"
            "\n");
  EXPECT_EQ(shown.status, 0);
}

TEST_F(ServerCommandTest, ReadJsonOfNothingPrintsNothing) {
  Ran quiet = run({"read", "--topic", "quiet", "--since", "10m", "--json"});
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.status, 0);

  server_.Answer(401, R"({"code":40101,"http":401,"error":"unauthorized"})");
  Ran refused = run({"read", "--json"});
  EXPECT_EQ(refused.err,
            "pelmark: server answered 401 Unauthorized: "
            R"({"code":40101,"http":401,"error":"unauthorized"})"
            "\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.status, 1);
}

TEST_F(ServerCommandTest, ReadJsonOfPublishedMessagesMatchesTheServer) {
  // Many messages through the same store as the line format, whole and
  // limited, plain and compressed. The test server writes its lines
  // compactly and these texts need no escaping, so each line comes out as
  // the server sent it.
  for (int i = 0; i < 2000; ++i) {
    server_.Publish("many", std::string(1 + i % 300, 'a' + i % 26),
                    i % 3 ? "" : "T", i % 5, {"t" + std::to_string(i % 4)},
                    i + 1);
  }
  std::vector<std::string> sent;
  ASSERT_TRUE(notify::New(server_.URL(), "")
                  .Read("many", "all", 0,
                        testing_support::MessagesTo(
                            [&](const notify::Message&, std::string_view line) {
                              sent.emplace_back(line);
                              sent.back() += '\n';
                            })));
  ASSERT_EQ(sent.size(), 2000u);
  auto joined = [&](std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < sent.size(); ++i) out += sent[i];
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, joined(0)},
      {{"--limit", "7"}, joined(1993)},
      {{"--limit", "1"}, joined(1999)},
  };
  for (bool compressed : {false, true}) {
    server_.CompressPolls(compressed);
    for (const Case& c : cases) {
      std::vector<std::string> args = {"read",    "--topic", "many",
                                       "--since", "all",     "--json"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Ran ran = run(args);
      std::string label = (compressed ? "gzip " : "plain ") +
                          (c.args.empty() ? std::string("all") : c.args[1]);
      EXPECT_EQ(ran.status, 0) << label;
      EXPECT_EQ(ran.err, "") << label;
      EXPECT_EQ(ran.out.size(), c.want.size()) << label;
      EXPECT_TRUE(ran.out == c.want) << label;
    }
  }
}

TEST_F(ServerCommandTest, SendJsonPrintsTheStoredMessage) {
  Ran ran = run(
      {"send", "--topic", "ci", "--msg", "a <b>\n", "--title", "T", "--json"});
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
  // The id and times are the server's; what follows them is exact.
  ASSERT_TRUE(ran.out.starts_with(R"({"id":")")) << ran.out;
  std::string id = ran.out.substr(7, 12);
  EXPECT_TRUE(ran.out.ends_with(
      R"(,"event":"message","topic":"ci","title":"T","message":"a \u003cb\u003e\n"})"
      "\n"))
      << ran.out;
  // The id leads to what came after the message.
  ASSERT_EQ(run({"send", "--topic", "ci", "--msg", "later"}).status, 0);
  Ran after = run({"read", "--topic", "ci", "--since", id, "--json"});
  EXPECT_EQ(server_.Requests().back().target, "/ci/json?poll=1&since=" + id);
  EXPECT_TRUE(after.out.ends_with(R"(,"message":"later"})"
                                  "\n"))
      << after.out;
  EXPECT_EQ(std::count(after.out.begin(), after.out.end(), '\n'), 1);
  EXPECT_EQ(after.status, 0);

  // An answer from the server, written again compactly.
  server_.Answer(200,
                 " {\"id\": \"x1\", \"time\": 5, \"event\": \"message\","
                 " \"message\": \"m\", \"extra\": [1.0]}\n");
  Ran scripted = run({"send", "--msg", "m", "-json"});
  EXPECT_EQ(scripted.out,
            R"({"id":"x1","time":5,"event":"message","message":"m",)"
            R"("extra":[1.0]})"
            "\n");
  EXPECT_EQ(scripted.err, "");
  EXPECT_EQ(scripted.status, 0);
}

TEST_F(ServerCommandTest, SendJsonWithoutAMessageInTheAnswerStillSucceeds) {
  const std::string told = "pelmark: sent to " + server_.URL() +
                           "/claude, but the server's answer held no message "
                           "(so no id)\n";
  struct Case {
    const char* name;
    testserver::Script script;
  };
  const Case cases[] = {
      {"a proxy's page", {.body = "<html>ok</html>"}},
      {"empty", {.status = 204}},
      {"another event", {.body = R"({"id":"o","event":"open"})"}},
      {"two objects", {.body = R"({"event":"message"}{"event":"message"})"}},
      {"a list", {.body = R"([{"event":"message"}])"}},
      {"beyond the bound",
       {.body = R"({"event":"message","message":")" +
                std::string(1024 * 1024, 'x') + "\"}"}},
  };
  for (const Case& c : cases) {
    server_.Push(c.script);
    Ran ran = run({"send", "--msg", "m", "--json"});
    EXPECT_EQ(ran.out, "") << c.name;
    EXPECT_EQ(ran.err, told) << c.name;
    EXPECT_EQ(ran.status, 0) << c.name;
  }
  // A refusal is still a failure.
  server_.Answer(429, "slow down");
  Ran refused = run({"send", "--msg", "m", "--json"});
  EXPECT_EQ(refused.err,
            "pelmark: server answered 429 Too Many Requests: slow down\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.status, 1);
}

TEST_F(ServerCommandTest, SendMessageFromAFileOrStandardInput) {
  struct Case {
    std::string content, body;
  };
  const Case cases[] = {
      {"done\n", "done"},
      {"done\r\n\n\r\n", "done"},
      {"two\nlines\n\n", "two\nlines"},
      {"  spaced \t\n", "  spaced \t"},
      {"no end", "no end"},
      {"lone cr\r", "lone cr\r"},
      {"\n\rx\n", "\n\rx"},
      {std::string("nul\0and \xFF\n", 10), std::string("nul\0and \xFF", 9)},
  };
  for (const Case& c : cases) {
    WriteAll(dir_ / "msg", c.content);
    for (bool fromStdin : {false, true}) {
      Ran ran = testing_support::RunProcess(
          {PELMARK_BINARY, "send", "--msg-file",
           fromStdin ? "-" : dir_ / "msg"},
          env_, std::chrono::seconds(60), "", dir_ / "msg");
      EXPECT_EQ(ran.out, "sent to " + server_.URL() + "/claude\n");
      EXPECT_EQ(ran.status, 0) << ran.err;
      std::vector<testserver::Recorded> got = server_.Requests();
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().body, c.body) << (fromStdin ? "stdin " : "file ")
                                         << testing::PrintToString(c.content);
      EXPECT_EQ(got.back().Header("Content-Length"),
                std::to_string(c.body.size()));
    }
  }
  // Without --msg-file -, standard input is not read.
  Ran ignored =
      testing_support::RunProcess({PELMARK_BINARY, "send"}, env_,
                                  std::chrono::seconds(60), "", dir_ / "msg");
  EXPECT_EQ(ignored.err, "pelmark: empty message\n");
  EXPECT_EQ(ignored.status, 1);
  // At the cap exactly, the text goes out whole.
  WriteAll(dir_ / "msg", std::string(1024 * 1024, 'z'));
  Ran full = run({"send", "--msg-file", dir_ / "msg"});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(server_.Requests().back().body.size(), 1024u * 1024u);
}

TEST_F(ServerCommandTest, SendMessageFileFailuresSendNothing) {
  WriteAll(dir_ / "empty", "\n\r\n");
  WriteAll(dir_ / "big", std::string(1024 * 1024, 'z') + "\n");
  std::filesystem::create_directory(dir_ / "folder");
  WriteAll(dir_ / "plain", "x");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{"--msg-file", dir_ / "missing"},
       "pelmark: --msg-file: open " + dir_ / "missing" +
           ": no such file or directory\n",
       1},
      {{"--msg-file", dir_ / "plain/x"},
       "pelmark: --msg-file: open " + dir_ / "plain/x" + ": not a directory\n",
       1},
      {{"--msg-file", dir_ / "folder"},
       "pelmark: --msg-file: read " + dir_ / "folder" + ": is a directory\n",
       1},
      {{"--msg-file=/dev/zero"},
       "pelmark: --msg-file: read /dev/zero: more than 1048576 bytes\n",
       1},
      {{"--msg-file", dir_ / "big"},
       "pelmark: --msg-file: read " + dir_ / "big" +
           ": more than 1048576 bytes\n",
       1},
      {{"--msg-file", "bad\nname"},
       "pelmark: --msg-file: open bad\\nname: no such file or directory\n",
       1},
      {{"--msg-file", dir_ / "empty"}, "pelmark: empty message\n", 1},
      {{"--msg", "x", "--msg-file", dir_ / "plain"},
       "--msg and --msg-file cannot be used together\n" + kSendUsage,
       2},
      {{"--msg-file=" + dir_ / "missing", "-msg="},
       "--msg and --msg-file cannot be used together\n" + kSendUsage,
       2},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(config_);
    std::vector<std::string> args = {"send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran ran = run(args);
    EXPECT_EQ(ran.err, c.status == 1 && c.err == "pelmark: empty message\n"
                           ? "pelmark: created " + config_ + "\n" + c.err
                           : c.err)
        << c.args[0];
    EXPECT_EQ(ran.out, "") << c.args[0];
    EXPECT_EQ(ran.status, c.status) << c.args[0];
  }
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace

namespace {

using std::chrono::milliseconds;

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

TEST_F(ServerCommandTest, FollowCountAndTimeout) {
  server_.Publish("t", "one", "", 0, {}, 1);
  server_.Publish("t", "two", "", 0, {}, 2);
  server_.Publish("t", "three", "", 0, {}, 3);
  const std::string one = "1970-01-01 00:00:01 one\n";
  const std::string two = "1970-01-01 00:00:02 two\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      // The answer is already there: it counts.
      {{"--since", "all", "--count", "1"}, one, "", 0},
      // Never more than N lines: the oldest of the backlog.
      {{"--since", "all", "--count=2"}, one + two, "", 0},
      {{"--since", "all", "--limit", "2", "--count", "1"},
       "1970-01-01 00:00:02 two\n",
       "",
       0},
      {{"--since", "none", "--count", "1", "--timeout", "300ms"},
       "",
       "pelmark: no message on t within 300ms\n",
       124},
      {{"--since", "all", "--count", "4", "--timeout", "0.3s"},
       one + two + "1970-01-01 00:00:03 three\n",
       "pelmark: only 3 of 4 messages on t within 300ms\n",
       124},
      // Without a count, the end of the time is success.
      {{"--since", "none", "--timeout", "300ms"}, "", "", 0},
      {{"--since", "none", "--count", "0", "--timeout", "300ms"}, "", "", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"read", "--follow", "--topic", "t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran ran = run(args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.out, c.out) << label;
    EXPECT_EQ(ran.err, c.err) << label;
    EXPECT_EQ(ran.status, c.status) << label;
  }
}

TEST_F(ServerCommandTest, FollowWithJsonPrintsTheServersObjects) {
  server_.Publish("t", "one", "", 0, {}, 1);
  server_.Publish("t", "two\nlines", "", 0, {}, 2);
  Ran ran = run({"read", "--follow", "--topic", "t", "--since", "all",
                 "--count", "2", "--json"});
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
  // The same objects a plain read --json prints, one a line.
  Ran read = run({"read", "--topic", "t", "--since", "all", "--json"});
  EXPECT_EQ(ran.out, read.out);
  EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 2);
  EXPECT_NE(ran.out.find(R"("time":2,)"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find(R"("message":"two\nlines"})"), std::string::npos)
      << ran.out;
}

TEST_F(FollowCommandTest, LiveLinesComeAtOnceAndSignalsEndTheRun) {
  struct Case {
    int signal, status;
  };
  for (Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.signal);
    Start({"read", "--follow", "--topic", "t", "--since", "none"});
    ASSERT_TRUE(WaitForStream());
    server_.Publish("t", "live", "", 0, {}, 5);
    const std::string want = "1970-01-01 00:00:05 live\n";
    // The line is there while the process still runs.
    EXPECT_EQ(ReadOut(want.size()), want);
    ::kill(child_.pid, c.signal);
    std::string err;
    EXPECT_EQ(Finish(&err), c.status);
    EXPECT_EQ(err, "");
    ::close(child_.out);
    ::close(child_.err);
    child_ = {};
    for (int i = 0; i < 500 && server_.Streams() > 0; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
}

TEST_F(FollowCommandTest, ClosedOutputEndsAnIdleRunBySIGPIPE) {
  Start({"read", "--follow", "--topic", "t", "--since", "none"});
  ASSERT_TRUE(WaitForStream());
  ::close(child_.out);
  child_.out = -1;
  auto start = std::chrono::steady_clock::now();
  std::string err;
  EXPECT_EQ(Finish(&err), 128 + SIGPIPE);
  EXPECT_EQ(err, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ServerCommandTest, FollowRetriesWhatMayPassAndStopsAtRefusals) {
  server_.Publish("t", "m", "", 0, {}, 1);
  const std::string line = "1970-01-01 00:00:01 m\n";
  struct Case {
    int status;
    std::string out, err;
    int exit;
  };
  const Case cases[] = {
      // Nothing had worked yet: no connection was lost.
      {503, line,
       "pelmark: cannot connect: server answered 503 Service Unavailable: "
       "{\"code\":50300,\"http\":503,\"error\":\"try again later\"}; "
       "retrying in 1s\npelmark: connected\n",
       0},
      {404, "",
       "pelmark: server answered 404 Not Found: {\"code\":40400,\"http\":404,"
       "\"error\":\"try again later\"}\n",
       1},
  };
  for (const Case& c : cases) {
    server_.Refuse(c.status, 1);
    Ran ran = run(
        {"read", "--follow", "--topic", "t", "--since", "all", "--count", "1"});
    EXPECT_EQ(ran.out, c.out) << c.status;
    EXPECT_EQ(ran.err, c.err) << c.status;
    EXPECT_EQ(ran.status, c.exit) << c.status;
  }
}

TEST_F(ServerCommandTest, FailedWritesAreOneErrorLineInReadAndFollow) {
  server_.Publish("t", "m", "", 0, {}, 1);
  // read and follow take the same rule: only a reader that went away ends
  // the run by a signal; a full disk is an error like any other.
  for (bool following : {false, true}) {
    std::vector<std::string> args = {PELMARK_BINARY, "read", "--topic", "t",
                                     "--since",      "all"};
    if (following) {
      args.insert(args.end(), {"--follow", "--count", "1"});
    }
    Ran ran = testing_support::RunProcess(args, env_, std::chrono::seconds(20),
                                          "/dev/full");
    EXPECT_EQ(ran.err,
              "pelmark: write standard output: no space left on "
              "device\n")
        << following;
    EXPECT_EQ(ran.status, 1) << following;
  }
}

TEST_F(ServerCommandTest, EmptySinceWithFollowIsAUsageError) {
  // An id variable left empty by a failed send must not mean "all".
  Ran ran = run({"read", "--follow", "--topic", "t", "--since", ""});
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with(
      "flag -since is empty: with -follow give all, none, latest, a "
      "duration, a Unix time or a message id\nUsage of read:\n"))
      << ran.err;
  EXPECT_EQ(ran.status, 2);
  EXPECT_TRUE(server_.Requests().empty());
  // Without -follow the empty value keeps meaning all.
  server_.Publish("t", "m", "", 0, {}, 1);
  ran = run({"read", "--topic", "t", "--since="});
  EXPECT_EQ(ran.out, "1970-01-01 00:00:01 m\n");
  EXPECT_EQ(ran.status, 0);
}

TEST_F(ServerCommandTest, FollowNeverReachedIsAnErrorNotATimeout) {
  testing_support::ClosedPort closed;
  const int port = closed.Port();
  configure("http://127.0.0.1:" + std::to_string(port), "");
  Ran ran = run({"read", "--follow", "--topic", "t", "--count", "1",
                 "--timeout", "1500ms"});
  EXPECT_EQ(ran.out, "");
  const std::string url = "GET \"http://127.0.0.1:" + std::to_string(port) +
                          "/t/json?poll=1&since=";
  EXPECT_TRUE(ran.err.starts_with("pelmark: cannot connect: " + url))
      << ran.err;
  const std::size_t last = ran.err.rfind('\n', ran.err.size() - 2);
  ASSERT_NE(last, std::string::npos) << ran.err;
  EXPECT_TRUE(ran.err.substr(last + 1).starts_with(
      "pelmark: could not reach the server: " + url))
      << ran.err;
  EXPECT_EQ(ran.status, 1);
}

TEST_F(ServerCommandTest, FollowSkipsALineTooLongWithANote) {
  const std::string id =
      server_.Publish("t", std::string(1536 * 1024, 'x'), "", 0, {}, 1);
  server_.Publish("t", "after", "", 0, {}, 2);
  Ran ran = run(
      {"read", "--follow", "--topic", "t", "--since", "all", "--count", "1"});
  EXPECT_EQ(ran.out, "1970-01-01 00:00:02 after\n");
  EXPECT_TRUE(ran.err.starts_with("pelmark: skipped a line of 15"))
      << ran.err.substr(0, 200);
  EXPECT_TRUE(
      ran.err.ends_with(" bytes from the server (more than 1 MiB), "
                        "message id \"" +
                        id + "\"\n"))
      << ran.err;
  EXPECT_EQ(ran.status, 0);
  // A plain read keeps failing on it.
  Ran read = run({"read", "--topic", "t", "--since", "all"});
  EXPECT_EQ(read.status, 1);
}

TEST_F(FollowCommandTest, AHugeTimeoutIsNoLimit) {
  // Too long to count from now: it must not end at once.
  Start({"read", "--follow", "--topic", "t", "--since", "none", "--count", "1",
         "--timeout", "9000000000h"});
  ASSERT_TRUE(WaitForStream());
  std::this_thread::sleep_for(milliseconds(300));
  ::kill(child_.pid, SIGTERM);
  std::string err;
  EXPECT_EQ(Finish(&err), 128 + SIGTERM);
  EXPECT_EQ(err, "");
}

TEST_F(ServerCommandTest, AHungUpTerminalEndsAFollowBySIGHUP) {
  // As under `trap '' HUP`: the hang-up signal is ignored, so only the
  // terminal's state tells that nobody reads any more.
  std::vector<std::string> argv = {
      PELMARK_BINARY, "read", "--follow", "--topic", "t", "--since", "none"};
  testing_support::CommandLine command(argv, env_);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    ::execve(command.args[0], command.args.data(), command.envp.data());
    ::_exit(127);
  }
  for (int i = 0; i < 1000 && server_.Streams() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GT(server_.Streams(), 0);
  ::close(master);
  // Bounded: a follow that missed the hang-up would wait forever.
  int status = 0;
  for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (::waitpid(pid, nullptr, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    testing_support::Wait(pid);
    FAIL() << "still following after its terminal hung up";
  }
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

}  // namespace
