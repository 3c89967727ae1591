// Runs the built pelmark against a temporary folder (and a test server)
// for send: what it publishes, how it confirms, and what it refuses.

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

TEST_F(ServerCommandTest, SendWithoutConfigCreatesItFirst) {
  std::filesystem::remove(config_);
  Ran ran = run({"send"});
  EXPECT_EQ(ran.err,
            "pelmark: created " + config_ + "\npelmark: empty message\n");
  EXPECT_EQ(ran.status, 1);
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
