// Runs the built pelmark against a temporary folder (and a test server)
// for read --follow: live lines, counts, time limits, retries and signals.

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
