// Runs the built `pelmark read` as a service runs it: several topics at
// once, a program for each message, and a bookmark kept in a file across
// restarts.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using std::chrono::milliseconds;
using testing_support::Ran;
using testing_support::ReadAll;
using testing_support::TempDir;
using testing_support::WriteAll;

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    std::filesystem::create_directories(dir_ / "conf");
    WriteAll(config_,
             "{\"server\": \"" + server_.URL() + "\", \"token\": \"\"}");
  }

  ~ServiceTest() override {
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGKILL);
      testing_support::Wait(child_.pid);
    }
    for (int fd : {child_.out, child_.err}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Ran run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PELMARK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::RunProcess(argv, env_);
  }

  // Starts pelmark in the background; its output is read with ReadOut.
  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PELMARK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = testing_support::Spawn(argv, env_);
    ASSERT_GT(child_.pid, 0);
  }

  // Reads standard output until it holds `want` (or 10 s pass).
  std::string ReadOutUntil(std::string_view want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out_.find(want) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p = {child_.out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(child_.out, buffer, sizeof buffer);
      if (n <= 0) break;
      out_.append(buffer, static_cast<std::size_t>(n));
    }
    return out_;
  }

  // Waits until `n` subscriptions are open (or 10 s pass).
  bool WaitForStreams(int n) {
    for (int i = 0; i < 1000 && server_.Streams() < n; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return server_.Streams() >= n;
  }

  // Ends the background pelmark by `signal`; its status, and what is left
  // on both streams in `out_` and `err`.
  int Stop(int signal, std::string* err = nullptr) {
    ::kill(child_.pid, signal);
    std::string rest;
    testing_support::Drain(child_, out_, rest);
    if (err != nullptr) *err = rest;
    int status = testing_support::Wait(child_.pid);
    child_ = {};
    return status;
  }

  testserver::Server server_;
  TempDir dir_;
  std::string config_ = dir_ / "conf/config.json";
  std::map<std::string, std::string> env_ =
      testing_support::PelmarkEnvironment(dir_ / "home", config_);
  testing_support::Child child_;
  std::string out_;
};

TEST_F(ServiceTest, SeveralTopicsAreReadAsOneMarkedList) {
  server_.Publish("a", "one", "", 0, {}, 1);
  server_.Publish("b", "two", "T", 5, {}, 2);
  server_.Publish("a", "three", "", 0, {"x"}, 3);
  server_.Publish("b", "same second", "", 0, {}, 3);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--topics", "a,b", "--since", "all"},
       "1970-01-01 00:00:01 [a] one\n"
       "1970-01-01 00:00:02 [b] [high] (T) two\n"
       "1970-01-01 00:00:03 [a] three  #x\n"
       "1970-01-01 00:00:03 [b] same second\n"},
      // The listed order breaks a tie within a second.
      {{"--topics", "b,a", "--since", "all", "--limit", "2"},
       "1970-01-01 00:00:03 [b] same second\n"
       "1970-01-01 00:00:03 [a] three  #x\n"},
      // The limit is of them all, the filter for each.
      {{"--topics", "a,b", "--since", "all", "--limit", "3", "--priority",
        "3"},
       "1970-01-01 00:00:01 [a] one\n"
       "1970-01-01 00:00:03 [a] three  #x\n"
       "1970-01-01 00:00:03 [b] same second\n"},
      // One topic, however named, reads as it always did.
      {{"--topics", "a", "--since", "all", "--limit", "1"},
       "1970-01-01 00:00:03 three  #x\n"},
      {{"--topics", "a,c", "--since", "1", "--message", "nothing"},
       "no messages on a, c since 1\n"},
      {{"--topics", "a,c", "--since", "all", "--follow", "--count", "2"},
       "1970-01-01 00:00:01 [a] one\n"
       "1970-01-01 00:00:03 [a] three  #x\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"read"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran ran = run(args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.out, c.out) << label;
    EXPECT_EQ(ran.err, "") << label;
    EXPECT_EQ(ran.status, 0) << label;
  }
  // JSON lines carry their topic already: the same objects as one topic's.
  Ran both = run({"read", "--topics", "a,b", "--since", "all", "--json"});
  Ran a = run({"read", "--topic", "a", "--since", "all", "--json"});
  EXPECT_EQ(both.status, 0);
  EXPECT_NE(both.out.find(a.out.substr(0, a.out.find('\n') + 1)),
            std::string::npos)
      << both.out;
  EXPECT_EQ(std::count(both.out.begin(), both.out.end(), '\n'), 4);
  EXPECT_EQ(both.out.find("[a]"), std::string::npos);
}

TEST_F(ServiceTest, TopicListsThatCannotBeReadAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first;  // the first line of standard error
  };
  const Case cases[] = {
      {{"--topic", "a", "--topics", "a,b"},
       "flags -topic and -topics cannot be used together"},
      {{"--topics", "a,,b"}, "flag -topics: a topic name is empty"},
      {{"--topics", ""}, "flag -topics: a topic name is empty"},
      {{"--topics", "a,b,a"}, "flag -topics: \"a\" is named twice"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"read"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran ran = run(args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), c.first) << label;
    EXPECT_EQ(ran.out, "") << label;
    EXPECT_EQ(ran.status, 2) << label;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ServiceTest, TwoTopicsFollowedAcrossAReconnectLoseAndRepeatNothing) {
  server_.Publish("a", "old a", "", 0, {}, 1);
  server_.Publish("b", "old b", "", 0, {}, 2);
  Start({"read", "--follow", "--topics", "a,b", "--since", "all"});
  ASSERT_TRUE(WaitForStreams(2));
  server_.Publish("b", "live b", "", 0, {}, 3);
  ReadOutUntil("live b\n");
  server_.Publish("a", "live a", "", 0, {}, 4);
  ReadOutUntil("live a\n");
  // Both streams drop; what comes while they are down comes once they are
  // back, and what came before does not come again.
  server_.DropStreams();
  server_.Publish("a", "while away", "", 0, {}, 5);
  ASSERT_TRUE(WaitForStreams(2));
  server_.Publish("b", "after", "", 0, {}, 6);
  ReadOutUntil("after\n");
  ReadOutUntil("while away\n");
  EXPECT_EQ(Stop(SIGTERM), 143);
  const std::string before =
      "1970-01-01 00:00:01 [a] old a\n"
      "1970-01-01 00:00:02 [b] old b\n"
      "1970-01-01 00:00:03 [b] live b\n"
      "1970-01-01 00:00:04 [a] live a\n";
  // The two topics come back each in its own time: either may go first.
  const std::string away = "1970-01-01 00:00:05 [a] while away\n";
  const std::string after = "1970-01-01 00:00:06 [b] after\n";
  EXPECT_TRUE(out_ == before + away + after || out_ == before + after + away)
      << out_;
}

}  // namespace
