// Runs the built `pelmark run` against the test server: the command's own
// streams and status passed through, the notification of how it ended, and
// the signals that reach it.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using testing_support::TempDir;

// What a finished pelmark left, with its wait status as the system gives
// it, so that an exit and an end by a signal stay apart.
struct Finished {
  std::string out, err;
  int exitStatus = -1;  // -1 unless it exited
  int signal = 0;       // the signal that ended it, 0 if none
};

// Waits for `pid` and fills in how it ended.
void reap(pid_t pid, Finished& finished) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) finished.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) finished.signal = WTERMSIG(status);
}

// Reads `fd` until it holds `want` or 10 s pass; false if it never did.
bool readUntil(int fd, std::string& into, std::string_view want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (into.find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the child's pipes to their end, then waits for it; a child still
// running after 60 s is killed.
Finished finish(testing_support::Child child, std::string out = "") {
  Finished finished;
  finished.out = std::move(out);
  testing_support::Drain(child, finished.out, finished.err);
  reap(child.pid, finished);
  return finished;
}

std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// `text` with the time taken (between " after " and the next " on ")
// replaced by "T", since it differs from run to run.
std::string withoutTime(std::string text) {
  std::size_t start = text.find(" after ");
  if (start == std::string::npos) return text;
  start += 7;
  std::size_t end = text.find(" on ", start);
  if (end == std::string::npos) return text;
  return text.replace(start, end - start, "T");
}

class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure("{\"server\": \"" + server_.URL() + "\"}");
  }

  void configure(const std::string& content) {
    std::filesystem::create_directories(dir_ / "conf");
    testing_support::WriteAll(config_, content);
  }

  testing_support::Child start(const std::vector<std::string>& args,
                               const std::string& stdoutPath = "") {
    std::vector<std::string> argv = {PELMARK_BINARY, "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::Spawn(argv, env_, stdoutPath);
  }

  Finished run(const std::vector<std::string>& args) {
    testing_support::Child child = start(args);
    if (child.pid < 0) return {};
    return finish(child);
  }

  // The one request the server received, or an empty record (and a
  // failure) when there was not exactly one.
  testserver::Recorded notification() {
    std::vector<testserver::Recorded> got = server_.Requests();
    EXPECT_EQ(got.size(), 1u);
    return got.size() == 1 ? got[0] : testserver::Recorded{};
  }

  // The default text's first line, with "T" for the time taken.
  std::string status(int code) {
    return "exited with status " + std::to_string(code) + " after T on " +
           host_;
  }

  TempDir dir_;
  std::string config_ = dir_ / "conf/config.json";
  std::map<std::string, std::string> env_ = [this] {
    std::map<std::string, std::string> env =
        testing_support::PelmarkEnvironment(dir_ / "home", config_);
    env["PATH"] = "/usr/bin:/bin";
    return env;
  }();
  testserver::Server server_;
  const std::string host_ = hostName();
};

TEST_F(RunCommandTest, NotifiesHowTheCommandEndedAndEndsTheSameWay) {
  const std::string notExecutable = dir_ / "script.sh";
  testing_support::WriteAll(notExecutable, "#!/bin/sh\n");
  std::filesystem::permissions(
      notExecutable,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::vector<std::string> args;
    int exitStatus, signal;  // pelmark's
    std::string out, err, title, text, tags, priority;
  };
  const Case cases[] = {
      {{"true"},
       0,
       0,
       "",
       "",
       "true succeeded",
       status(0),
       "white_check_mark",
       "default"},
      // The command's own streams pass untouched; pelmark adds nothing.
      {{"--topic", "ci", "sh", "-c", "echo out; echo err >&2; exit 3"},
       3,
       0,
       "out\n",
       "err\n",
       "sh failed (exit 3)",
       status(3),
       "x",
       "high"},
      {{"sh", "-c", "kill -TERM $$"},
       -1,
       SIGTERM,
       "",
       "",
       "sh killed by SIGTERM",
       "killed by SIGTERM after T on " + host_,
       "x",
       "high"},
      {{"--title", "nightly", "--tags", "a,b", "--priority", "low", "--msg",
        "backup done", "/bin/sh", "-c", "exit 0"},
       0,
       0,
       "",
       "",
       "nightly",
       "backup done",
       "a,b",
       "low"},
      {{"no-such-command-here", "arg"},
       127,
       0,
       "",
       "pelmark: cannot run \"no-such-command-here\": command not found\n",
       "no-such-command-here could not start: command not found",
       "could not start: command not found (status 127) on " + host_,
       "x",
       "high"},
      // "--" lets the command word start with a dash.
      {{"--", "-dashed"},
       127,
       0,
       "",
       "pelmark: cannot run \"-dashed\": command not found\n",
       "-dashed could not start: command not found",
       "could not start: command not found (status 127) on " + host_,
       "x",
       "high"},
      // A word with a "/" is a path: no PATH lookup, the system's cause.
      {{dir_ / "missing/cmd"},
       127,
       0,
       "",
       "pelmark: cannot run \"" + dir_ / "missing/cmd" +
           "\": no such file or directory\n",
       "cmd could not start: no such file or directory",
       "could not start: no such file or directory (status 127) on " + host_,
       "x",
       "high"},
      {{notExecutable},
       126,
       0,
       "",
       "pelmark: cannot run \"" + notExecutable + "\": permission denied\n",
       "script.sh could not start: permission denied",
       "could not start: permission denied (status 126) on " + host_,
       "x",
       "high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const std::size_t before = server_.Requests().size();
    Finished got = run(c.args);
    EXPECT_EQ(got.exitStatus, c.exitStatus);
    EXPECT_EQ(got.signal, c.signal);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    std::vector<testserver::Recorded> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const testserver::Recorded& sent = requests.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.args[0] == "--topic" ? "/ci" : "/claude");
    EXPECT_EQ(sent.Header("Title"), c.title);
    EXPECT_EQ(withoutTime(sent.body), c.text);
    EXPECT_EQ(sent.Header("Tags"), c.tags);
    EXPECT_EQ(sent.Header("Priority"), c.priority);
  }
}

TEST_F(RunCommandTest, WhatCannotWorkStopsBeforeTheCommandStarts) {
  const std::string marker = dir_ / "ran";
  const std::vector<std::string> command = {"touch", marker};
  struct Case {
    std::string config;  // "" keeps the fixture's
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  };
  const Case cases[] = {
      {"{", {}, 1, "pelmark: " + config_ + ": "},
      {"{\"server\": \"" + server_.URL() + "\", \"default_topic\": \"\"}",
       {},
       1,
       "pelmark: no topic given (flag --topic or default_topic in the "
       "config)\n"},
      {"",
       {"--priority", "loud"},
       1,
       "pelmark: invalid priority \"loud\" (use min|low|default|high|urgent or "
       "1-5)\n"},
      {"",
       {"--click", "not a url"},
       1,
       "pelmark: invalid click URL \"not a url\" (use an absolute URI, such as "
       "https://host/path or mailto:name@host)\n"},
      {"",
       {"--title", "done\r\nX-Evil: 1"},
       1,
       "pelmark: --title cannot be sent: it holds a control character\n"},
      {"",
       {"--json"},
       2,
       "--json cannot be used with run (standard output belongs to the "
       "command)\n"},
      {"",
       {"--msg-file", "-"},
       2,
       "--msg-file cannot be used with run (standard input belongs to the "
       "command; give the text with --msg)\n"},
      {"",
       {"--actions", "view, Open, https://x"},
       2,
       "--actions cannot be used with run\n"},
      {"",
       {"--attach=https://x/y"},
       2,
       "--attach cannot be used with run (--file attaches a file the command "
       "wrote)\n"},
      {"",
       {"--delay", "30m"},
       2,
       "--delay cannot be used with run (the notification goes out when the "
       "command ends)\n"},
      {"", {"--markdown"}, 2, "flag provided but not defined: -markdown\n"},
      {"", {"--file", ""}, 2, "empty value for flag -file\n"},
      {"", {"--msg="}, 2, "empty value for flag -msg\n"},
      {"",
       {"--tail", "101"},
       2,
       "invalid value \"101\" for flag -tail: use 0 to 100\n"},
      {"",
       {"--tail=-1"},
       2,
       "invalid value \"-1\" for flag -tail: use 0 to 100\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + (c.args.empty() ? "" : c.args[0]));
    configure(c.config.empty() ? "{\"server\": \"" + server_.URL() + "\"}"
                               : c.config);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), command.begin(), command.end());
    Finished got = run(args);
    EXPECT_EQ(got.exitStatus, c.status);
    EXPECT_TRUE(got.err.starts_with(c.firstLine)) << got.err;
    // A failure is one line; a usage error is followed by the usage.
    if (c.status == 1) {
      EXPECT_EQ(got.err.find('\n'), got.err.size() - 1);
    } else {
      EXPECT_NE(got.err.find("\nUsage of run:\n"), std::string::npos);
    }
    EXPECT_EQ(got.out, "");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  EXPECT_TRUE(server_.Requests().empty());

  // No command word is a usage error found before the configuration is
  // read, and -h answers with the usage alone.
  std::filesystem::remove(config_);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--topic", "x", "--"}}) {
    Finished got = run(args);
    EXPECT_EQ(got.exitStatus, 2);
    EXPECT_TRUE(got.err.starts_with("no command to run\nUsage of run:\n"))
        << got.err;
  }
  Finished help = run({"-h", "touch", marker});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_TRUE(help.err.starts_with("Usage of run:\n  -click string\n"));
  EXPECT_TRUE(
      help.err.ends_with("  COMMAND [ARG...]\n    \tthe command to run, "
                         "the first word after the options (-- first\n"
                         "    \twhen it starts with -); its exit "
                         "status is pelmark's\n"))
      << help.err;
  EXPECT_FALSE(std::filesystem::exists(config_));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RunCommandTest, TailEndsTheTextWithTheLastLinesOfBothStreams) {
  struct Case {
    std::string tail, script, out, err, text;
  };
  const Case cases[] = {
      {"3", "seq 1 10", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "", "8\n9\n10"},
      {"5", "printf 'a\\nb\\n'", "a\nb\n", "", "a\nb"},
      // Both streams, in the order they came; a last line without a line
      // feed counts, and a carriage return before a line feed goes.
      {"4", "printf 'one\\r\\n'; printf 'two\\nthree' >&2", "one\r\n",
       "two\nthree", "one\ntwo\nthree"},
      // Passed through as they are, escaped in the text.
      {"1", "printf 'a\\033[31mb\\377\\t.\\n'", "a\x1b[31mb\xff\t.\n", "",
       "a\\x1b[31mb\\xff\t."},
      {"2", "exit 0", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::size_t before = server_.Requests().size();
    Finished got = run({"--tail", c.tail, "sh", "-c", c.script});
    EXPECT_EQ(got.exitStatus, 0);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    std::vector<testserver::Recorded> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(withoutTime(requests.back().body),
              status(0) + (c.text.empty() ? "" : "\n\n" + c.text));
  }
}

TEST_F(RunCommandTest, TextStaysWithinTheServerLimit) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  std::string manyE;
  for (int i = 0; i < 2500; ++i) manyE += e;
  std::string keptE;
  for (int i = 0; i < 2046; ++i) keptE += e;
  // 100 lines of 103 bytes, numbered: only the newest fit.
  const std::string lines =
      "i=0; while [ $i -lt 100 ]; do i=$((i+1)); printf '%03d%0100d\\n' $i 0; "
      "done";
  Finished got = run({"--tail", "100", "sh", "-c", lines});
  EXPECT_EQ(got.exitStatus, 0);
  std::string body = notification().body;
  EXPECT_LE(body.size(), 4096u);
  EXPECT_GT(body.size(), 4096u - 104u) << "room for one more line was left";
  const std::string head = withoutTime(body.substr(0, body.find("\n\n")));
  EXPECT_EQ(head, status(0));
  std::size_t marker = body.find("\n\n\xE2\x80\xA6\n");
  ASSERT_NE(marker, std::string::npos) << body;
  std::string_view kept = std::string_view(body).substr(marker + 6);
  // The lines kept are the newest, whole and in order.
  int next = 100 - static_cast<int>((kept.size() + 1) / 104) + 1;
  for (std::size_t at = 0; at < kept.size(); at += 104, ++next) {
    std::string number = std::to_string(next);
    number.insert(0, 3 - number.size(), '0');
    EXPECT_EQ(kept.substr(at, 3), number);
  }
  EXPECT_EQ(next, 101);

  // One long line: its end goes.
  const std::size_t before = server_.Requests().size();
  got = run({"--tail", "1", "sh", "-c", "head -c 5000 /dev/zero | tr '\\0' a"});
  EXPECT_EQ(got.exitStatus, 0);
  std::vector<testserver::Recorded> requests = server_.Requests();
  ASSERT_EQ(requests.size(), before + 1);
  body = requests.back().body;
  EXPECT_EQ(body.size(), 4096u);
  const std::string start = "\n\n\xE2\x80\xA6\n";
  marker = body.find(start);
  ASSERT_NE(marker, std::string::npos) << body;
  EXPECT_EQ(withoutTime(body.substr(0, marker)), status(0));
  std::string cut = body.substr(marker + start.size());
  EXPECT_EQ(cut, std::string(cut.size() - 3, 'a') + "\xE2\x80\xA6");

  // A long text of one's own: its end goes, never inside a character.
  struct Case {
    std::string msg, want;
  };
  const Case cases[] = {
      {std::string(5000, 'm'), std::string(4093, 'm') + "\xE2\x80\xA6"},
      {manyE, keptE + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg.substr(0, 1));
    got = run({"--msg", c.msg, "true"});
    EXPECT_EQ(got.exitStatus, 0);
    requests = server_.Requests();
    EXPECT_EQ(requests.back().body, c.want);
  }
}

TEST_F(RunCommandTest, ClosedOutputReaderNeitherStopsTheCommandNorTheNotice) {
  testing_support::Child child =
      start({"--tail", "2", "sh", "-c", "seq 1 200000; echo done >&2"});
  ASSERT_GT(child.pid, 0);
  // Far more than a pipe holds goes to a reader that is gone.
  ::close(child.out);
  child.out = -1;
  Finished got = finish(child);
  EXPECT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.err, "done\n");
  EXPECT_EQ(withoutTime(notification().body), status(0) + "\n\n200000\ndone");

  // Both readers gone, and the notification refused: the line that says so
  // has nowhere to go, and the status is still the command's.
  server_.Answer(500, "down");
  child = start({"--tail", "1", "sh", "-c", "seq 1 200000; exit 3"});
  ASSERT_GT(child.pid, 0);
  ::close(child.out);
  ::close(child.err);
  child.out = child.err = -1;
  got = finish(child);
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.exitStatus, 3);
}

TEST_F(RunCommandTest, RefusedNotificationKeepsTheCommandsStatus) {
  struct Case {
    int answer;
    std::string body, script;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {403, "{\"error\":\"forbidden\"}", "exit 4", 4,
       "pelmark: notification not sent: server answered 403 Forbidden: "
       "{\"error\":\"forbidden\"}\n"},
      // The server's explanation stays on the one line.
      {500, "broken\n\x1b[2Jagain", "exit 0", 0,
       "pelmark: notification not sent: server answered 500 Internal Server "
       "Error: broken\\n\\x1b[2Jagain\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    server_.Answer(c.answer, c.body);
    Finished got = run({"sh", "-c", c.script});
    EXPECT_EQ(got.exitStatus, c.status);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST_F(RunCommandTest, StopSignalsSentToPelmarkAloneArePassedOnOnce) {
  for (const char* name : {"INT", "TERM", "HUP"}) {
    SCOPED_TRACE(name);
    const int number = std::string_view(name) == "INT"    ? SIGINT
                       : std::string_view(name) == "TERM" ? SIGTERM
                                                          : SIGHUP;
    // The command counts what it receives, waits for the first, then a
    // while for a second, and exits with the count.
    const std::string script = std::string("n=0; trap 'n=$((n+1))' ") + name +
                               "; echo ready; while [ $n = 0 ]; do sleep "
                               "0.01; done; sleep 0.3; exit $n";
    testing_support::Child child = start({"sh", "-c", script});
    ASSERT_GT(child.pid, 0);
    std::string out;
    ASSERT_TRUE(readUntil(child.out, out, "ready\n"));
    ::kill(child.pid, number);
    Finished got = finish(child, out);
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.exitStatus, 1);
    EXPECT_EQ(got.out, "ready\n");
  }
  EXPECT_EQ(server_.Requests().size(), 3u);
}

TEST_F(RunCommandTest, CtrlCOnATerminalReachesTheCommandAndPelmarkEndsLikeIt) {
  // A terminal sends SIGINT to its whole foreground process group: the
  // command gets it from there, pelmark outlives it to notify, then ends
  // by the same signal.
  testing_support::CommandLine command(
      {PELMARK_BINARY, "run", "sh", "-c", "echo ready; exec sleep 30"}, env_);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(command.args[0], command.args.data(), command.envp.data());
    ::_exit(127);
  }
  std::string out;
  ASSERT_TRUE(readUntil(master, out, "ready"));
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  char buffer[4096];
  while (::read(master, buffer, sizeof buffer) > 0) {
  }
  ::close(master);
  Finished got;
  reap(pid, got);
  EXPECT_EQ(got.signal, SIGINT);
  testserver::Recorded sent = notification();
  EXPECT_EQ(sent.Header("Title"), "sh killed by SIGINT");
  EXPECT_EQ(withoutTime(sent.body), "killed by SIGINT after T on " + host_);
}

TEST_F(RunCommandTest, ShowCommandWritesTheArgumentsQuotedAndEscaped) {
  const std::vector<std::string> args = {
      "true",
      "a\x1b"
      "b\n",
      "it's",
      "two words",
      "-n",
      "\xC3\xA9",
      "b\\\x7f",
  };
  Finished got = run(args);
  EXPECT_EQ(got.exitStatus, 0);
  std::vector<std::string> shown = {"--show-command"};
  shown.insert(shown.end(), args.begin(), args.end());
  got = run(shown);
  EXPECT_EQ(got.exitStatus, 0);
  std::vector<testserver::Recorded> sent = server_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  // Without the option the arguments, which may hold a secret, stay out.
  EXPECT_EQ(withoutTime(sent[0].body), status(0));
  EXPECT_EQ(withoutTime(sent[1].body), status(0) + R"(
$ true $'a\x1bb\n' 'it'\''s' 'two words' -n 'é' $'b\\\x7f')");
}

TEST_F(RunCommandTest, FileIsAttachedOnceTheCommandHasWrittenIt) {
  const std::string log = dir_ / "build.log";
  Finished got = run({"--file", log, "--tail", "1", "sh", "-c",
                      "echo built > \"$0\"; printf '%s\\n' 'C:\\new'", log});
  EXPECT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.out, "C:\\new\n");
  got = run({"--file", dir_ / "none.log", "sh", "-c", "exit 5"});
  EXPECT_EQ(got.exitStatus, 5);
  const std::string notAttached =
      "not attached: open " + dir_ / "none.log" + ": no such file or directory";
  EXPECT_EQ(got.err, "pelmark: " + notAttached + "\n");

  std::vector<testserver::Recorded> sent = server_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].body, "built\n");
  EXPECT_EQ(sent[0].Header("Filename"), "build.log");
  // The text travels in a header, where a backslash and an n would read
  // as a line feed.
  EXPECT_EQ(withoutTime(sent[0].Header("Message")),
            status(0) + "\\n\\nC:\\x5cnew");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(withoutTime(sent[1].body), status(5) + "\n" + notAttached);
}

// Variables pelmark sets for the libraries it loads never reach the
// command, and the user's own reach it as they were.
TEST_F(RunCommandTest, CommandGetsTheUsersEnvironment) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> set;
    std::string out;
  };
  const Case cases[] = {
      {"neither set", {}, "unset unset\n"},
      {"set to 0", {{"GNUTLS_NO_IMPLICIT_INIT", "0"}}, "0 unset\n"},
      {"set to 1", {{"GNUTLS_NO_IMPLICIT_INIT", "1"}}, "1 unset\n"},
      {"older name set", {{"GNUTLS_NO_EXPLICIT_INIT", "0"}}, "unset 0\n"},
  };
  const std::map<std::string, std::string> base = env_;
  for (const Case& c : cases) {
    env_ = base;
    env_.insert(c.set.begin(), c.set.end());
    Finished ran = run({"sh", "-c",
                        "echo \"${GNUTLS_NO_IMPLICIT_INIT-unset} "
                        "${GNUTLS_NO_EXPLICIT_INIT-unset}\""});
    EXPECT_EQ(ran.exitStatus, 0) << c.label << ": " << ran.err;
    EXPECT_EQ(ran.out, c.out) << c.label;
  }
  env_ = base;
  EXPECT_EQ(server_.Requests().size(), std::size(cases));
}

}  // namespace
