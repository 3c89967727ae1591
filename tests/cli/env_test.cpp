// Runs the built pelmark with PELMARK_SERVER, PELMARK_TOKEN and
// PELMARK_TOPIC set, unset or empty, against two test servers: one named by
// the configuration file, one by the environment. Every run is checked for
// the tokens in its output, and the file for its bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using testing_support::Ran;
using testing_support::ReadAll;
using testing_support::TempDir;
using testing_support::WriteAll;

const std::string kFileToken = "tk_file_7Qw";
const std::string kEnvToken = "tk_env_9Zr";
const std::string kPassword = "hunter2";
const std::string kLegend = "(* = default topic)\n";

// Which of the two servers a run should reach.
enum class Target { File, Env };

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "conf");
    // "topics" given twice: null empties the built-in table, the object
    // then fills it, so the listing holds just these.
    file_ = "{\"server\": \"" + fileServer_.URL() + "\", \"token\": \"" +
            kFileToken +
            "\", \"default_topic\": \"file-topic\", \"topics\": null, "
            "\"topics\": {\"env-topic\": \"from env\", \"file-topic\": "
            "\"from file\", \"opt-topic\": \"from option\"}}\n";
    WriteAll(config_, file_);
  }

  // Runs pelmark with `args`, the fixture's environment and `vars` on top
  // (a value of nothing leaves the variable unset). No run may show a
  // token or the password, whatever it printed.
  Ran run(const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& vars = {}) {
    std::map<std::string, std::string> env = env_;
    for (const auto& [name, value] : vars) {
      if (value) env[name] = *value;
    }
    std::vector<std::string> argv = {PELMARK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran ran = testing_support::RunProcess(argv, env);
    for (const std::string& secret : {kFileToken, kEnvToken, kPassword}) {
      EXPECT_EQ(ran.out.find(secret), std::string::npos)
          << args[0] << " stdout shows " << secret << ": " << ran.out;
      EXPECT_EQ(ran.err.find(secret), std::string::npos)
          << args[0] << " stderr shows " << secret << ": " << ran.err;
    }
    return ran;
  }

  TempDir dir_;
  std::string config_ = dir_ / "conf/config.json";
  std::string file_;
  std::map<std::string, std::string> env_ =
      testing_support::PelmarkEnvironment(dir_ / "home", config_);
  testserver::Server fileServer_;
  testserver::Server envServer_;
};

TEST_F(EnvTest, EachVariableOverridesTheFileForSendReadAndTopics) {
  const std::string envURL = envServer_.URL();
  const std::string port = std::to_string(envServer_.Port());
  struct Case {
    const char* name;
    std::optional<std::string> server, token, topic;  // nothing: unset
    std::vector<std::string> topicOption;             // --topic, when given
    Target target;
    std::string wantToken, wantTopic;
    std::string shownServer;  // in the "sent to" line; "" for target's URL
  };
  const Case cases[] = {
      {.name = "all unset",
       .target = Target::File,
       .wantToken = kFileToken,
       .wantTopic = "file-topic"},
      {.name = "all empty",
       .server = "",
       .token = "",
       .topic = "",
       .target = Target::File,
       .wantToken = kFileToken,
       .wantTopic = "file-topic"},
      {.name = "server only",
       .server = envURL,
       .token = "",
       .target = Target::Env,
       .wantToken = kFileToken,
       .wantTopic = "file-topic"},
      {.name = "token only",
       .token = kEnvToken,
       .topic = "",
       .target = Target::File,
       .wantToken = kEnvToken,
       .wantTopic = "file-topic"},
      {.name = "topic only",
       .server = "",
       .topic = "env-topic",
       .target = Target::File,
       .wantToken = kFileToken,
       .wantTopic = "env-topic"},
      {.name = "all three",
       .server = envURL,
       .token = kEnvToken,
       .topic = "env-topic",
       .target = Target::Env,
       .wantToken = kEnvToken,
       .wantTopic = "env-topic"},
      {.name = "the topic option beats the variable",
       .server = envURL,
       .token = kEnvToken,
       .topic = "env-topic",
       .topicOption = {"--topic", "opt-topic"},
       .target = Target::Env,
       .wantToken = kEnvToken,
       .wantTopic = "opt-topic"},
      {.name = "password in the server shown as xxxxx",
       .server = "http://agent:" + kPassword + "@127.0.0.1:" + port + "/",
       .token = kEnvToken,
       .target = Target::Env,
       .wantToken = kEnvToken,
       .wantTopic = "file-topic",
       .shownServer = "http://agent:xxxxx@127.0.0.1:" + port + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::optional<std::string>> vars = {
        {"PELMARK_SERVER", c.server},
        {"PELMARK_TOKEN", c.token},
        {"PELMARK_TOPIC", c.topic},
    };
    testserver::Server& reached =
        c.target == Target::Env ? envServer_ : fileServer_;
    testserver::Server& untouched =
        c.target == Target::Env ? fileServer_ : envServer_;
    const std::size_t before = reached.Requests().size();
    const std::size_t untouchedBefore = untouched.Requests().size();

    const std::string msg = std::string("disk full: ") + c.name;
    std::vector<std::string> sendArgs = {"send", "--msg", msg};
    sendArgs.insert(sendArgs.end(), c.topicOption.begin(), c.topicOption.end());
    Ran sent = run(sendArgs, vars);
    const std::string shown =
        c.shownServer.empty() ? reached.URL() : c.shownServer;
    EXPECT_EQ(sent.out, "sent to " + shown + "/" + c.wantTopic + "\n");
    EXPECT_EQ(sent.err, "");
    EXPECT_EQ(sent.status, 0);

    std::vector<std::string> readArgs = {"read", "--since", "10m", "--limit",
                                         "1"};
    readArgs.insert(readArgs.end(), c.topicOption.begin(), c.topicOption.end());
    Ran read = run(readArgs, vars);
    EXPECT_EQ(read.out.substr(std::min<std::size_t>(read.out.size(), 19)),
              " " + msg + "\n")
        << read.out;
    EXPECT_EQ(read.err, "");
    EXPECT_EQ(read.status, 0);

    std::vector<testserver::Recorded> got = reached.Requests();
    EXPECT_EQ(untouched.Requests().size(), untouchedBefore);
    EXPECT_EQ(got.size(), before + 2);
    if (got.size() != before + 2) continue;
    EXPECT_EQ(got[before].method, "POST");
    EXPECT_EQ(got[before].target, "/" + c.wantTopic);
    EXPECT_EQ(got[before].Header("Authorization"), "Bearer " + c.wantToken);
    EXPECT_EQ(got[before + 1].target,
              "/" + c.wantTopic + "/json?poll=1&since=10m");
    EXPECT_EQ(got[before + 1].Header("Authorization"), "Bearer " + c.wantToken);

    // topics takes no options: it stars the effective default topic, which
    // a --topic given to send or read does not change.
    const std::string star =
        c.topicOption.empty() ? c.wantTopic : c.topic.value_or("file-topic");
    auto row = [&](const std::string& name, const std::string& text) {
      return (name == star ? "* " : "  ") + name +
             std::string(19 - name.size(), ' ') + text + "\n";
    };
    Ran topics = run({"topics"}, vars);
    EXPECT_EQ(topics.out, row("env-topic", "from env") +
                              row("file-topic", "from file") +
                              row("opt-topic", "from option"));
    EXPECT_EQ(topics.err, kLegend);
    EXPECT_EQ(topics.status, 0);

    EXPECT_EQ(ReadAll(config_), file_);
  }
}

TEST_F(EnvTest, FirstRunWithOverridesCreatesThePlainDefaults) {
  std::string defaults;
  {
    // The file a run without overrides creates.
    TempDir plain;
    std::map<std::string, std::string> env = env_;
    env["PELMARK_CONFIG"] = plain / "config.json";
    Ran ran = testing_support::RunProcess({PELMARK_BINARY, "topics"}, env);
    ASSERT_EQ(ran.status, 0) << ran.err;
    defaults = ReadAll(plain / "config.json");
  }
  ASSERT_TRUE(defaults.starts_with("{\n  \"server\": \"" +
                                   std::string(PELMARK_DEFAULT_SERVER) +
                                   "\",\n  \"token\": \"\",\n"
                                   "  \"default_topic\": \"claude\",\n"))
      << defaults;

  const std::map<std::string, std::optional<std::string>> vars = {
      {"PELMARK_SERVER", envServer_.URL()},
      {"PELMARK_TOKEN", kEnvToken},
      {"PELMARK_TOPIC", "env-topic"},
  };
  const std::vector<std::string> commands[] = {
      {"send", "--msg", "hello"}, {"read"}, {"topics"}};
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    const std::string path = dir_ / ("first-" + args[0] + "/config.json");
    env_["PELMARK_CONFIG"] = path;
    Ran ran = run(args, vars);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "pelmark: created " + path + "\n" +
                           (args[0] == "topics" ? kLegend : ""));
    EXPECT_EQ(ReadAll(path), defaults);
  }
  // send and read went to the server and topic from the environment.
  std::vector<testserver::Recorded> got = envServer_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/env-topic");
  EXPECT_EQ(got[1].target, "/env-topic/json?poll=1&since=12h");
  for (const testserver::Recorded& request : got) {
    EXPECT_EQ(request.Header("Authorization"), "Bearer " + kEnvToken);
  }
  EXPECT_TRUE(fileServer_.Requests().empty());
}

TEST_F(EnvTest, WhiteSpaceAroundValuesIsTrimmed) {
  // Blanks pasted around a secret are no part of it: spaces, tabs, line
  // ends, and Unicode White_Space such as U+00A0 and U+3000.
  struct Case {
    const char* name;
    std::string left, right;
  };
  const Case cases[] = {
      {"spaces", " ", " "},
      {"tabs and line ends", "\t\r\n", "\r\n"},
      {"unicode spaces", "\xC2\xA0", "\xE3\x80\x80\xE2\x80\xA8"},
      {"one side only", "", "  "},
  };
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::optional<std::string>> vars = {
        {"PELMARK_SERVER", c.left + envServer_.URL() + c.right},
        {"PELMARK_TOKEN", c.left + kEnvToken + c.right},
        {"PELMARK_TOPIC", c.left + "env-topic" + c.right},
    };
    Ran sent = run({"send", "--msg", "x"}, vars);
    EXPECT_EQ(sent.out, "sent to " + envServer_.URL() + "/env-topic\n");
    EXPECT_EQ(sent.err, "");
    EXPECT_EQ(sent.status, 0);
    Ran read = run({"read", "--since", "all"}, vars);
    EXPECT_TRUE(read.out.ends_with(" x\n")) << read.out;
    EXPECT_EQ(read.status, 0) << read.err;
    std::vector<testserver::Recorded> got = envServer_.Requests();
    ASSERT_EQ(got.size(), requests += 2);
    EXPECT_EQ(got[requests - 2].target, "/env-topic");
    EXPECT_EQ(got[requests - 1].target, "/env-topic/json?poll=1&since=all");
    for (std::size_t i = requests - 2; i < requests; ++i) {
      EXPECT_EQ(got[i].Header("Authorization"), "Bearer " + kEnvToken);
    }
  }
  EXPECT_TRUE(fileServer_.Requests().empty());
  EXPECT_EQ(ReadAll(config_), file_);
}

TEST_F(EnvTest, AllBlankValuesCountAsUnset) {
  for (const std::string blank : {" ", "\t\n", "\xC2\xA0 \xE3\x80\x80"}) {
    SCOPED_TRACE(testing::PrintToString(blank));
    const std::map<std::string, std::optional<std::string>> vars = {
        {"PELMARK_SERVER", blank},
        {"PELMARK_TOKEN", blank},
        {"PELMARK_TOPIC", blank},
    };
    Ran ran = run({"send", "--msg", "x"}, vars);
    EXPECT_EQ(ran.out, "sent to " + fileServer_.URL() + "/file-topic\n");
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.status, 0);
    std::vector<testserver::Recorded> got = fileServer_.Requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().target, "/file-topic");
    EXPECT_EQ(got.back().Header("Authorization"), "Bearer " + kFileToken);
  }
  EXPECT_TRUE(envServer_.Requests().empty());
}

TEST_F(EnvTest, UncreatableFileGivesWayToTheEnvironment) {
  // A link to a file in a folder that does not exist: the file is missing,
  // and not even root can create it, since the folder at the end of a link
  // is never made.
  const std::string path = dir_ / "config.json";
  const std::string target = dir_ / "gone/config.json";
  std::filesystem::create_symlink(target, path);
  env_["PELMARK_CONFIG"] = path;
  const std::string cause =
      "write " + path + " (link to " + target + "): no such file or directory";

  // Without a usable variable, the run fails as it always has.
  for (const std::string blank : {"", " "}) {
    Ran ran = run({"send", "--msg", "x"}, {{"PELMARK_SERVER", blank}});
    EXPECT_EQ(ran.err, "pelmark: " + cause + "\n");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.status, 1);
  }

  const std::string notice = "pelmark: cannot create " + path + ": " + cause +
                             "; using the defaults and the environment\n";
  struct Case {
    std::map<std::string, std::optional<std::string>> vars;
    std::vector<std::string> args;
    std::string out, err;
  };
  const Case cases[] = {
      {{{"PELMARK_SERVER", envServer_.URL()}},
       {"send", "--msg", "x"},
       "sent to " + envServer_.URL() + "/claude\n",
       notice},
      {{{"PELMARK_SERVER", envServer_.URL()}, {"PELMARK_TOPIC", "env-topic"}},
       {"send", "--msg", "x"},
       "sent to " + envServer_.URL() + "/env-topic\n",
       notice},
      {{{"PELMARK_SERVER", envServer_.URL()}, {"PELMARK_TOPIC", "env-topic"}},
       {"read", "--since", "all"},
       "",
       notice},
      {{{"PELMARK_TOPIC", "env-topic"}}, {"topics"}, "", notice + kLegend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.out);
    Ran ran = run(c.args, c.vars);
    if (c.args[0] == "read") {
      EXPECT_TRUE(ran.out.ends_with(" x\n")) << ran.out;
    } else if (c.args[0] == "topics") {
      // The built-in table, with no default mark: "env-topic" is not in it.
      EXPECT_TRUE(ran.out.starts_with("  Info ")) << ran.out;
      EXPECT_EQ(ran.out.find("* "), std::string::npos) << ran.out;
    } else {
      EXPECT_EQ(ran.out, c.out);
    }
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.status, 0);
  }
  std::vector<testserver::Recorded> got = envServer_.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, "/claude");
  EXPECT_FALSE(got[0].HasHeader("Authorization"));
  EXPECT_EQ(got[1].target, "/env-topic");
  EXPECT_EQ(got[2].target, "/env-topic/json?poll=1&since=all");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(EnvTest, FaultyFileFailsEvenWithAllThreeSet) {
  const std::map<std::string, std::optional<std::string>> allSet = {
      {"PELMARK_SERVER", envServer_.URL()},
      {"PELMARK_TOKEN", kEnvToken},
      {"PELMARK_TOPIC", "env-topic"},
  };
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"wrong kind", "{\"server\": 1}"},
      {"not json", "{\"server\": \"" + fileServer_.URL() + "\","},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    WriteAll(config_, c.file);
    for (const char* command : {"send", "read", "topics"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      std::vector<std::string> args = {command};
      if (args[0] == "send") args = {"send", "--msg", "x"};
      // The variables change nothing about how the file fails.
      Ran plain = run(args);
      Ran overridden = run(args, allSet);
      EXPECT_TRUE(plain.err.starts_with("pelmark: " + config_ + ": "))
          << plain.err;
      EXPECT_EQ(overridden.err, plain.err);
      EXPECT_EQ(overridden.out, "");
      EXPECT_EQ(overridden.status, 1);
      EXPECT_EQ(ReadAll(config_), c.file);
    }
  }
  EXPECT_TRUE(fileServer_.Requests().empty());
  EXPECT_TRUE(envServer_.Requests().empty());
}

TEST_F(EnvTest, ControlCharacterFailsAsFromTheFileAndSendsNothing) {
  // The same value written into the file (JSON-escaped) is the measure.
  struct Case {
    const char* name;
    const char* variable;
    const char* key;
    std::string value, escaped;
  };
  const Case cases[] = {
      {"line feed inside the token", "PELMARK_TOKEN", "token",
       "tk_env\n" + kEnvToken, "tk_env\\n" + kEnvToken},
      {"carriage return inside the token", "PELMARK_TOKEN", "token",
       "tk_env\r" + kEnvToken, "tk_env\\r" + kEnvToken},
      {"delete in the token", "PELMARK_TOKEN", "token", kEnvToken + "\x7f",
       kEnvToken + "\x7f"},
      {"line feed in the server", "PELMARK_SERVER", "server",
       envServer_.URL() + "/\nx", envServer_.URL() + "/\\nx"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"send", "read"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      std::vector<std::string> args = {command};
      if (args[0] == "send") args = {"send", "--msg", "x"};

      std::map<std::string, std::string> fields = {
          {"server", envServer_.URL()},
          {"token", kFileToken},
          {"default_topic", "file-topic"},
      };
      fields[c.key] = c.escaped;
      std::string file = "{";
      for (const auto& [key, value] : fields) {
        if (file.size() > 1) file += ", ";
        file += "\"" + key + "\": \"" + value + "\"";
      }
      WriteAll(config_, file + "}");
      Ran fromFile = run(args);
      EXPECT_EQ(fromFile.status, 1);
      EXPECT_TRUE(fromFile.err.starts_with("pelmark: ")) << fromFile.err;
      EXPECT_EQ(std::count(fromFile.err.begin(), fromFile.err.end(), '\n'), 1)
          << fromFile.err;

      WriteAll(config_, file_);
      std::map<std::string, std::optional<std::string>> vars = {
          {"PELMARK_SERVER", envServer_.URL()}};
      vars[c.variable] = c.value;
      Ran fromEnv = run(args, vars);
      EXPECT_EQ(fromEnv.err, fromFile.err);
      EXPECT_EQ(fromEnv.out, "");
      EXPECT_EQ(fromEnv.status, 1);
      EXPECT_EQ(ReadAll(config_), file_);
    }
  }
  EXPECT_TRUE(envServer_.Requests().empty());
  EXPECT_TRUE(fileServer_.Requests().empty());
}

TEST_F(EnvTest, TopicWithControlCharacterGoesEscapedAsFromTheFile) {
  // A topic is written into the request path escaped, never raw, so a line
  // feed in PELMARK_TOPIC is sent as %0A, as one in default_topic is.
  // (A line feed at either end of the variable is trimmed; one inside stays.)
  WriteAll(config_, "{\"server\": \"" + envServer_.URL() +
                        "\", \"default_topic\": \"ci\\nfel\"}");
  Ran fromFile = run({"send", "--msg", "x"});
  WriteAll(config_, file_);
  Ran fromEnv =
      run({"send", "--msg", "x"},
          {{"PELMARK_SERVER", envServer_.URL()}, {"PELMARK_TOPIC", "ci\nfel"}});
  EXPECT_EQ(fromFile.out, "sent to " + envServer_.URL() + "/ci\nfel\n");
  EXPECT_EQ(fromEnv.out, fromFile.out);
  EXPECT_EQ(fromEnv.err, "");
  EXPECT_EQ(fromEnv.status, 0);
  std::vector<testserver::Recorded> got = envServer_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/ci%0Afel");
  EXPECT_EQ(got[1].target, "/ci%0Afel");
  EXPECT_EQ(ReadAll(config_), file_);
}

TEST_F(EnvTest, RefusalsNeverShowTheToken) {
  // A server that refuses the token: its explanation is passed on, the
  // token is not (run() checks every output for it).
  testserver::Server guarded("tk_right");
  const std::map<std::string, std::optional<std::string>> vars = {
      {"PELMARK_SERVER", guarded.URL()},
      {"PELMARK_TOKEN", kEnvToken},
  };
  for (const char* command : {"send", "read"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command};
    if (args[0] == "send") args = {"send", "--msg", "x"};
    Ran ran = run(args, vars);
    EXPECT_TRUE(ran.err.starts_with("pelmark: server answered 403 Forbidden: "))
        << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.status, 1);
  }
  std::vector<testserver::Recorded> got = guarded.Requests();
  ASSERT_EQ(got.size(), 2u);
  for (const testserver::Recorded& request : got) {
    EXPECT_EQ(request.Header("Authorization"), "Bearer " + kEnvToken);
  }
  EXPECT_EQ(ReadAll(config_), file_);
}

}  // namespace
