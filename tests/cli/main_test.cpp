// Runs the built pelmark against a temporary folder (and a test server)
// for the dispatch on the command word, help and version, the option rules
// and the configuration file as every command meets it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cli/cli_fixture.h"
#include "messages.h"
#include "notify/client.h"
#include "platform/http/client.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using namespace cli_test;
using testing_support::Mode;
using testing_support::ReadAll;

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

}  // namespace
