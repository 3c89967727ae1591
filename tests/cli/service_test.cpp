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
      {{"--topics", "a,b", "--since", "all", "--limit", "3", "--priority", "3"},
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

TEST_F(ServiceTest, ARefusalOfOneTopicEndsTheFollowOfAll) {
  server_.Publish("a", "old", "", 0, {}, 1);
  Start({"read", "--follow", "--topics", "a,b", "--since", "all"});
  ASSERT_TRUE(WaitForStreams(2));
  ReadOutUntil("old\n");
  // The first stream to come back is refused for good; the other one stops.
  server_.Refuse(404, 1);
  server_.DropStreams();
  // It ends by itself.
  std::string err;
  testing_support::Drain(child_, out_, err, std::chrono::seconds(20));
  const int status = testing_support::Wait(child_.pid);
  child_ = {};
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out_, "1970-01-01 00:00:01 [a] old\n");
  EXPECT_TRUE(
      err.ends_with("pelmark: server answered 404 Not Found: "
                    "{\"code\":40400,\"http\":404,\"error\":\"try "
                    "again later\"}\n"))
      << err;
}

TEST_F(ServiceTest, StateTakesUpWhereTheLastRunEnded) {
  const std::string state = dir_ / "state.json";
  server_.Publish("a", "one", "", 0, {}, 1);
  const std::string two = server_.Publish("a", "two", "", 0, {}, 2);
  Ran first = run({"read", "--follow", "--topics", "a,b", "--since", "all",
                   "--state", state, "--count", "2"});
  EXPECT_EQ(first.out,
            "1970-01-01 00:00:01 [a] one\n1970-01-01 00:00:02 [a] two\n");
  EXPECT_EQ(first.status, 0) << first.err;
  const std::string kept = ReadAll(state);
  EXPECT_NE(kept.find("\"format\": \"pelmark follow state 1\""),
            std::string::npos)
      << kept;
  EXPECT_NE(kept.find("\"a\": \"" + two + " 2\""), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"server\": \"fnv1a64:"), std::string::npos) << kept;
  EXPECT_FALSE(std::filesystem::exists(state + ".tmp"));

  // While it was down: each comes once, the state winning over --since.
  server_.Publish("b", "three", "", 0, {}, 3);
  server_.Publish("a", "four", "", 0, {}, 4);
  Ran second = run({"read", "--follow", "--topics", "a,b", "--since", "all",
                    "--state", state, "--count", "2", "--timeout", "5s"});
  EXPECT_EQ(second.out,
            "1970-01-01 00:00:03 [b] three\n1970-01-01 00:00:04 [a] four\n");
  EXPECT_EQ(second.status, 0) << second.err;

  // A topic new to the file starts from --since; one with nothing new
  // prints nothing.
  Ran third = run({"read", "--follow", "--topics", "a,c", "--since", "none",
                   "--state", state, "--timeout", "300ms"});
  EXPECT_EQ(third.out, "");
  EXPECT_EQ(third.status, 0) << third.err;
  const std::string after = ReadAll(state);
  // c was empty: all it receives later is new. a keeps its message's time.
  EXPECT_NE(after.find("\"c\": \"all\""), std::string::npos) << after;
  EXPECT_NE(after.find(" 4\""), std::string::npos) << after;
  // c was empty at the start, and what it got meanwhile comes next time.
  server_.Publish("c", "five", "", 0, {}, 5);
  Ran fourth = run({"read", "--follow", "--topic", "c", "--since", "none",
                    "--state", state, "--count", "1", "--timeout", "5s"});
  EXPECT_EQ(fourth.out, "1970-01-01 00:00:05 five\n");
  EXPECT_EQ(fourth.status, 0) << fourth.err;
}

TEST_F(ServiceTest, SinceNoneWithStateLosesNothingPublishedWhileDown) {
  const std::string state = dir_ / "state.json";
  server_.Publish("a", "old", "", 0, {}, 1);
  Ran first = run({"read", "--follow", "--topic", "a", "--since", "none",
                   "--state", state, "--timeout", "300ms"});
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.status, 0) << first.err;
  server_.Publish("a", "while down", "", 0, {}, 2);
  Ran second = run({"read", "--follow", "--topic", "a", "--since", "none",
                    "--state", state, "--count", "1", "--timeout", "5s"});
  EXPECT_EQ(second.out, "1970-01-01 00:00:02 while down\n");
  EXPECT_EQ(second.status, 0) << second.err;
}

TEST_F(ServiceTest, AStateThatCannotBeTrustedIsAnErrorNamingIt) {
  const std::string state = dir_ / "state.json";
  const std::string damaged =
      "pelmark: state file \"" + state + "\" is damaged: ";
  struct Case {
    std::string label, content, err;
  };
  const std::string fingerprint = [&] {
    run({"read", "--follow", "--topic", "a", "--since", "none", "--state",
         state, "--timeout", "200ms"});
    std::string text = ReadAll(state);
    std::size_t at = text.find("fnv1a64:");
    return text.substr(at, 24);
  }();
  const Case cases[] = {
      {"empty", "", damaged},
      {"not json", "{\"format\": ", damaged},
      {"another kind", "[1, 2]", damaged},
      {"another format",
       "{\"format\": \"x\", \"server\": \"" + fingerprint +
           "\", \"topics\": {}}",
       damaged + "it is not a pelmark follow state"},
      {"a bad position",
       "{\"format\": \"pelmark follow state 1\", \"server\": \"" + fingerprint +
           "\", \"topics\": {\"a\": \"x y\"}}",
       damaged + "the position of topic \"a\" cannot be read"},
      {"another server",
       "{\"format\": \"pelmark follow state 1\", \"server\": "
       "\"fnv1a64:0000000000000000\", \"topics\": {}}",
       "pelmark: state file \"" + state +
           "\" was written for another server; give another file for this "
           "one\n"},
  };
  for (const Case& c : cases) {
    WriteAll(state, c.content);
    Ran ran = run({"read", "--follow", "--topic", "a", "--since", "all",
                   "--state", state, "--timeout", "200ms"});
    EXPECT_TRUE(ran.err.starts_with(c.err)) << c.label << ": " << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << c.label;
    EXPECT_EQ(ran.out, "") << c.label;
    EXPECT_EQ(ran.status, 1) << c.label;
    // Never a fresh start in its place.
    EXPECT_EQ(ReadAll(state), c.content) << c.label;
  }
}

TEST_F(ServiceTest, StateHoldsNoUserInformationAndKnowsTheServerWithout) {
  const std::string state = dir_ / "state.json";
  const std::string withUser =
      "http://someone:s3cret-pass@" + server_.URL().substr(7) + "/";
  WriteAll(config_, "{\"server\": \"" + withUser + "\", \"token\": \"\"}");
  Ran first = run({"read", "--follow", "--topic", "a", "--since", "none",
                   "--state", state, "--timeout", "200ms"});
  const std::string kept = ReadAll(state);
  EXPECT_EQ(kept.find("s3cret"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("someone"), std::string::npos) << kept;
  // The same server without them, and without the slash, is the same.
  WriteAll(config_, "{\"server\": \"" + server_.URL() + "\", \"token\": \"\"}");
  Ran second = run({"read", "--follow", "--topic", "a", "--since", "none",
                    "--state", state, "--timeout", "200ms"});
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.status, 0);
}

TEST_F(ServiceTest, TwoFollowsCannotShareAState) {
  const std::string state = dir_ / "state.json";
  Start({"read", "--follow", "--topic", "a", "--since", "none", "--state",
         state});
  ASSERT_TRUE(WaitForStreams(1));
  Ran second = run({"read", "--follow", "--topic", "b", "--since", "none",
                    "--state", state, "--timeout", "200ms"});
  EXPECT_EQ(second.err, "pelmark: state file \"" + state +
                            "\" is in use by another pelmark (it holds \"" +
                            state + ".lock\")\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(Stop(SIGTERM), 143);
  // Once it has ended, the file is free.
  Ran third = run({"read", "--follow", "--topic", "b", "--since", "none",
                   "--state", state, "--timeout", "200ms"});
  EXPECT_EQ(third.status, 0) << third.err;
}

// A program for --exec, as a shell script in the test's folder.
std::string script(const TempDir& dir, const std::string& name,
                   const std::string& body) {
  const std::string path = dir / name;
  WriteAll(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST_F(ServiceTest, ExecHandsEachMessageToTheProgramAsDataOnly) {
  const std::string seen = dir_ / "seen";
  const std::string handler = script(
      dir_, "handler",
      "{\n"
      "  printf '%s|%s|%s|%s|%s|%s|%s\\n' \"$PELMARK_MSG_ID\" "
      "\"$PELMARK_MSG_TIME\" \"$PELMARK_MSG_TOPIC\" \"$PELMARK_MSG_TITLE\" "
      "\"$PELMARK_MSG_PRIORITY\" \"$PELMARK_MSG_TAGS\" "
      "\"${PELMARK_MSG_CLICK-unset}\"\n"
      "  printf '%s\\n' \"$PELMARK_MSG_MESSAGE\"\n"
      "  printf 'args:'; printf ' [%s]' \"$@\"; printf '\\n'\n"
      "  env | grep -c -e '^PELMARK_TOKEN' -e PASSWORD -e '^PELMARK_USER' "
      "-e REPLY_TOKEN -e STALE\n"
      "  cat\n"
      "} >> \"$1\"\n"
      "echo \"out $PELMARK_MSG_TOPIC\"\n"
      "echo \"err $PELMARK_MSG_TOPIC\" >&2\n");
  for (const char* name :
       {"PELMARK_TOKEN_FILE", "PELMARK_PASSWORD", "PELMARK_PASSWORD_FILE",
        "PELMARK_USER", "PELMARK_REPLY_TOKEN", "PELMARK_REPLY_TOKEN_FILE",
        "PELMARK_MSG_STALE"}) {
    env_[name] = "s3cret";
  }
  env_["PELMARK_TOKEN"] = "tk_s3cret";
  const std::string text = "-n $(touch x); `id` | rm -rf ~ 'q\" *\nsecond line";
  const std::string id = server_.Publish("a", text, "T;&", 4, {"x", "y z"}, 7);
  Ran ran =
      run({"read", "--follow", "--topics", "a,b", "--since", "all", "--count",
           "1", "--exec", "/bin/sh", handler, seen, "-v", "$HOME", "a b"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The program's own streams pass through; pelmark prints nothing.
  EXPECT_EQ(ran.out, "out a\n");
  EXPECT_EQ(ran.err, "err a\n");
  const std::string json =
      run({"read", "--topic", "a", "--since", "all", "--json"}).out;
  EXPECT_EQ(ReadAll(seen), id + "|7|a|T;&|4|x,y z|\n" + text + "\nargs: [" +
                               seen + "] [-v] [$HOME] [a b]\n0\n" + json);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
}

TEST_F(ServiceTest, AFailingProgramIsReportedAndTheFollowGoesOn) {
  const std::string one = server_.Publish("a", "one", "", 0, {}, 1);
  const std::string two = server_.Publish("a", "two", "", 0, {}, 2);
  const std::string shown = "for message \"" + one + "\"";
  struct Case {
    std::string label;
    std::vector<std::string> program;
    std::string err;  // for the first message
  };
  const std::string missing = dir_ / "missing";
  const Case cases[] = {
      {"status",
       {"/bin/sh", "-c", "[ \"$PELMARK_MSG_MESSAGE\" = two ] || exit 3"},
       "pelmark: \"/bin/sh\" exited with status 3 " + shown + "\n"},
      {"signal",
       {"/bin/sh", "-c", "[ \"$PELMARK_MSG_MESSAGE\" = two ] || kill -9 $$"},
       "pelmark: \"/bin/sh\" was ended by SIGKILL " + shown + "\n"},
      {"not found",
       {missing},
       "pelmark: cannot run \"" + missing + "\" " + shown +
           ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"read",    "--follow", "--topic",
                                     "a",       "--since",  "all",
                                     "--count", "2",        "--exec"};
    args.insert(args.end(), c.program.begin(), c.program.end());
    Ran ran = run(args);
    // Both were handled, the first failing.
    std::string err = c.err;
    if (c.label == "not found") {
      err += "pelmark: cannot run \"" + missing + "\" for message \"" + two +
             "\": no such file or directory\n";
    }
    EXPECT_EQ(ran.err, err) << c.label;
    EXPECT_EQ(ran.out, "") << c.label;
    EXPECT_EQ(ran.status, 0) << c.label;
  }
}

TEST_F(ServiceTest, ExecFailureStopEndsWithTheProgramsStatusAndKeepsItsPlace) {
  const std::string state = dir_ / "state.json";
  const std::string one = server_.Publish("a", "one", "", 0, {}, 1);
  server_.Publish("a", "two", "", 0, {}, 2);
  const std::string flag = dir_ / "fail";
  WriteAll(flag, "");
  // Fails while the flag file is there.
  const std::vector<std::string> args = {
      "read",
      "--follow",
      "--topic",
      "a",
      "--since",
      "all",
      "--state",
      state,
      "--count",
      "1",
      "--exec-failure",
      "stop",
      "--exec",
      "/bin/sh",
      "-c",
      "echo \"$PELMARK_MSG_MESSAGE\"; [ ! -e \"$0\" ] || exit 5",
      flag};
  Ran failed = run(args);
  EXPECT_EQ(failed.out, "one\n");
  EXPECT_EQ(failed.err,
            "pelmark: \"/bin/sh\" exited with status 5 for "
            "message \"" +
                one + "\"\n");
  EXPECT_EQ(failed.status, 5);
  // The message that failed comes again.
  std::filesystem::remove(flag);
  Ran again = run(args);
  EXPECT_EQ(again.out, "one\n");
  EXPECT_EQ(again.status, 0) << again.err;
  Ran next = run(args);
  EXPECT_EQ(next.out, "two\n");
}

TEST_F(ServiceTest, AProgramThatHangsOrNeverReadsDoesNotHoldTheFollow) {
  // Far more than a pipe holds, and more than a variable may.
  std::string big = "a";
  // The cut falls inside a character, which goes whole.
  for (int i = 0; i < 100000; ++i) big += "é";
  server_.Publish("a", big, "", 0, {}, 1);
  server_.Publish("a", "hang", "", 0, {}, 2);
  server_.Publish("a", "last", "", 0, {}, 3);
  const std::string sizes = dir_ / "sizes";
  Ran ran =
      run({"read", "--follow", "--topic", "a", "--since", "all", "--count", "3",
           "--exec-timeout", "500ms", "--exec", "/bin/sh", "-c",
           "case \"$PELMARK_MSG_MESSAGE\" in\n"
           "  hang) exec sleep 30;;\n"
           "  last) echo last;;\n"
           "  *) printf '%s' \"$PELMARK_MSG_MESSAGE\" | wc -c >> \"$0\";"
           " printf '%s' \"$PELMARK_MSG_MESSAGE\" | tail -c 8 >> \"$0\";;\n"
           "esac",
           sizes});
  EXPECT_EQ(ran.out, "last\n");
  EXPECT_NE(ran.err.find("pelmark: \"/bin/sh\" ran longer than 500ms for "
                         "message \""),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("and was ended by SIGTERM\n"), std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ReadAll(sizes), "65535\n\xE2\x80\xA6[cut]");
}

TEST_F(ServiceTest, SigtermWhileAProgramRunsReachesItAndLeavesTheMessage) {
  const std::string state = dir_ / "state.json";
  server_.Publish("a", "one", "", 0, {}, 1);
  const std::vector<std::string> args = {
      "read",    "--follow", "--topic", "a",
      "--since", "all",      "--state", state,
      "--exec",  "/bin/sh",  "-c",      "echo started; exec sleep 30"};
  Start(args);
  ReadOutUntil("started\n");
  std::string err;
  // The program ends by the signal, and pelmark after it, saying nothing.
  EXPECT_EQ(Stop(SIGTERM, &err), 143);
  EXPECT_EQ(out_, "started\n");
  EXPECT_EQ(err, "");
  // Its handling was cut short: it comes again.
  out_.clear();
  Start(args);
  ReadOutUntil("started\n");
  EXPECT_EQ(out_, "started\n");
  EXPECT_EQ(Stop(SIGTERM), 143);
}

TEST_F(ServiceTest, ExecOptionsThatCannotWorkAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
  };
  const Case cases[] = {
      {{"--exec", "true"}, "flag -exec needs -follow"},
      {{"--follow", "--exec"}, "flag -exec needs a program to run"},
      {{"--follow", "--exec-timeout", "1s"}, "flag -exec-timeout needs -exec"},
      {{"--follow", "--exec-failure", "stop"},
       "flag -exec-failure needs -exec"},
      {{"--follow", "--exec-failure", "halt", "--exec", "true"},
       "invalid value \"halt\" for flag -exec-failure: use report or stop"},
      {{"--state", "s"}, "flag -state needs -follow"},
      {{"--follow", "--state", ""}, "empty value for flag -state"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"read", "--topic", "a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran ran = run(args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), c.first) << label;
    EXPECT_EQ(ran.status, 2) << label;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// Two topics followed with a program for each message and a state, killed
// with SIGKILL twice while messages are published, and started again: each
// message is handled, and only one whose handling a kill cut short may be
// handled twice.
TEST_F(ServiceTest, KilledAndStartedAgainEveryMessageIsHandledAndNoneLost) {
  const std::string state = dir_ / "state.json";
  const std::string log = dir_ / "handled";
  WriteAll(log, "");
  const std::vector<std::string> args = {
      "read",     "--follow",
      "--topics", "a,b",
      "--since",  "all",
      "--state",  state,
      "--exec",   "/bin/sh",
      "-c",       "sleep 0.02; echo \"$PELMARK_MSG_MESSAGE\" >> \"$0\"",
      log};
  auto handled = [&] {
    const std::string text = ReadAll(log);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  auto waitFor = [&](int lines) {
    for (int i = 0; i < 1000 && handled() < lines; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return handled() >= lines;
  };
  constexpr int kMessages = 40;
  Start(args);
  std::thread publisher([&] {
    for (int i = 0; i < kMessages; ++i) {
      server_.Publish(i % 3 == 0 ? "b" : "a", "m" + std::to_string(i), "", 0,
                      {}, 1000 + i);
      std::this_thread::sleep_for(milliseconds(15));
    }
  });
  int kills = 0;
  for (int at : {8, 20}) {
    ASSERT_TRUE(waitFor(at));
    EXPECT_EQ(Stop(SIGKILL), 128 + SIGKILL);
    ++kills;
    Start(args);
  }
  publisher.join();
  const bool all = [&] {
    for (int i = 0; i < 1000; ++i) {
      std::string text = ReadAll(log);
      bool missing = false;
      for (int m = 0; m < kMessages && !missing; ++m) {
        missing =
            text.find("m" + std::to_string(m) + "\n") == std::string::npos;
      }
      if (!missing) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }();
  EXPECT_EQ(Stop(SIGTERM), 143);
  EXPECT_TRUE(all) << ReadAll(log);
  std::map<std::string, int> times;
  const std::string text = ReadAll(log);
  for (std::size_t start = 0, end;
       (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    ++times[text.substr(start, end - start)];
  }
  int repeated = 0;
  for (const auto& [message, count] : times) {
    EXPECT_LE(count, 2) << message;
    if (count > 1) ++repeated;
  }
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kMessages)) << text;
  EXPECT_LE(repeated, kills) << text;
}

}  // namespace
