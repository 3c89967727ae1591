// `pelmark run --tail` with a command that leaves a program running in the
// background: the program's output keeps going where it went after the
// command has ended, and pelmark still ends as the command did.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using testing_support::TempDir;

class RunBackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::WriteAll(config_,
                              "{\"server\": \"" + server_.URL() + "\"}");
  }

  testserver::Server server_;
  TempDir dir_;
  std::string config_ = dir_ / "config.json";
  std::map<std::string, std::string> env_ = [this] {
    std::map<std::string, std::string> env =
        testing_support::PelmarkEnvironment(dir_ / "home", config_);
    env["PATH"] = "/usr/bin:/bin";
    return env;
  }();
};

TEST_F(RunBackgroundTest, AProgramLeftRunningKeepsWritingWhereItWrote) {
  // The loop writes a tick every 50 ms on both streams, the first one well
  // after the command has ended: pelmark closing the pipes then would end
  // it by SIGPIPE at its next write.
  testing_support::Child child = testing_support::Spawn(
      {PELMARK_BINARY, "run", "--tail", "2", "sh", "-c",
       "(sleep 0.3; i=1; while [ $i -le 6 ]; do echo tick $i; "
       "echo err $i >&2; i=$((i+1)); sleep 0.05; done) & echo started"},
      env_);
  ASSERT_GT(child.pid, 0);
  std::string out, err;
  testing_support::Drain(child, out, err, std::chrono::seconds(20));
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string wantOut = "started\n", wantErr;
  for (int i = 1; i <= 6; ++i) {
    wantOut += "tick " + std::to_string(i) + "\n";
    wantErr += "err " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(out, wantOut);
  EXPECT_EQ(err, wantErr);
  // The notification tells what came before the command ended.
  std::vector<testserver::Recorded> got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].body.find("\n\nstarted"), std::string::npos) << got[0].body;
}

// A stop signal while the notification goes to a server that does not
// answer: one line says it was not sent, and pelmark ends with the
// command's status, which the signal was not about.
TEST_F(RunBackgroundTest, AStopSignalWhileSendingKeepsTheCommandsStatus) {
  struct Case {
    const char* name;
    std::string script;
    int signal;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"SIGINT after a success", "exit 0", SIGINT, 0,
       "pelmark: notification not sent: interrupted by SIGINT\n"},
      {"SIGTERM after a failure", "exit 3", SIGTERM, 3,
       "pelmark: notification not sent: interrupted by SIGTERM\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Restart();
    const std::size_t before = server_.Requests().size();
    server_.Push({.kind = testserver::Script::Kind::StallHead});
    testing_support::Child child = testing_support::Spawn(
        {PELMARK_BINARY, "run", "sh", "-c", c.script}, env_);
    ASSERT_GT(child.pid, 0);
    for (int i = 0; i < 500 && server_.Requests().size() == before; ++i) {
      ::usleep(10000);
    }
    ASSERT_EQ(server_.Requests().size(), before + 1);
    ::kill(child.pid, c.signal);
    std::string out, err;
    testing_support::Drain(child, out, err, std::chrono::seconds(20));
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "");
  }
}

}  // namespace
