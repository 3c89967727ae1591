#include "notify/exec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// The value of `name` in `env`, or "<unset>".
std::string valueOf(const std::vector<std::string>& env,
                    const std::string& name) {
  for (const std::string& entry : env) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return "<unset>";
}

TEST(MessageEnvironmentTest, GivesEveryFieldAndKeepsCredentialsBack) {
  notify::Message m;
  m.ID = "abc";
  m.Time = 1700000000;
  m.Topic = "alerts";
  m.Title = "T";
  m.Message = std::string("a\nb\0c", 5);
  m.Tags = {"x", "y z"};
  const char* inherited[] = {"PATH=/bin",
                             "PELMARK_TOKEN=tk_1",
                             "PELMARK_TOKEN_FILE=/run/t",
                             "PELMARK_PASSWORD=p",
                             "PELMARK_PASSWORD_FILE=/run/p",
                             "PELMARK_USER=u",
                             "PELMARK_REPLY_TOKEN=r",
                             "PELMARK_REPLY_TOKEN_FILE=/run/r",
                             "PELMARK_MSG_STALE=old",
                             "PELMARK_MSG_ID=forged",
                             "PELMARK_CONFIG=/c.json",
                             nullptr};
  const std::vector<std::string> env = notify::MessageEnvironment(
      m, R"({"id":"abc","click":"https://x.example/?a=1"})", inherited);
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"PATH", "/bin"},
      {"PELMARK_CONFIG", "/c.json"},
      {"PELMARK_MSG_ID", "abc"},
      {"PELMARK_MSG_TIME", "1700000000"},
      {"PELMARK_MSG_TOPIC", "alerts"},
      {"PELMARK_MSG_TITLE", "T"},
      {"PELMARK_MSG_MESSAGE",
       "a\nb\xEF\xBF\xBD"
       "c"},
      {"PELMARK_MSG_PRIORITY", "3"},
      {"PELMARK_MSG_TAGS", "x,y z"},
      {"PELMARK_MSG_CLICK", "https://x.example/?a=1"},
      {"PELMARK_MSG_STALE", "<unset>"},
  };
  for (const Case& c : cases) EXPECT_EQ(valueOf(env, c.name), c.want) << c.name;
  for (std::string_view name : notify::kCredentialVariables) {
    EXPECT_EQ(valueOf(env, std::string(name)), "<unset>") << name;
  }
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) {
                            return e.starts_with("PELMARK_MSG_ID=");
                          }),
            1);
}

TEST(MessageEnvironmentTest, TheServerGoesOnWithoutItsPassword) {
  struct Case {
    std::string label, server, want;
  };
  const Case cases[] = {
      {"no user information", "https://ntfy.example/base",
       "https://ntfy.example/base"},
      {"a user alone", "https://ana@ntfy.example", "https://ana@ntfy.example"},
      {"a password", "https://ana:s3cret@ntfy.example",
       "https://ana:xxxxx@ntfy.example"},
      // A password may hold any character; all of it up to the last @ goes.
      {"a password with / and @", "https://ana:s3/c@r#t@ntfy.example:8443",
       "https://ana:xxxxx@ntfy.example:8443"},
  };
  for (const Case& c : cases) {
    const std::string entry = "PELMARK_SERVER=" + c.server;
    const char* inherited[] = {entry.c_str(), nullptr};
    const std::vector<std::string> env =
        notify::MessageEnvironment(notify::Message{}, "{}", inherited);
    EXPECT_EQ(valueOf(env, "PELMARK_SERVER"), c.want) << c.label;
  }
}

TEST(MessageEnvironmentTest, ALongValueIsCutAtACharacterWithTheMarker) {
  struct Case {
    const char* label;
    std::string text;
    std::size_t size;  // of the value
  };
  const Case cases[] = {
      {"fits", std::string(notify::kMaxFieldValue, 'x'),
       notify::kMaxFieldValue},
      {"one over", std::string(notify::kMaxFieldValue + 1, 'x'),
       notify::kMaxFieldValue},
      // A two-byte character across the cut goes whole.
      {"inside a character",
       "a" +
           [] {
             std::string s;
             for (int i = 0; i < 40000; ++i) s += "\xC3\xA9";
             return s;
           }(),
       notify::kMaxFieldValue - 1},
  };
  for (const Case& c : cases) {
    notify::Message m;
    m.Message = c.text;
    const char* none[] = {nullptr};
    const std::string value = valueOf(notify::MessageEnvironment(m, "{}", none),
                                      "PELMARK_MSG_MESSAGE");
    EXPECT_EQ(value.size(), c.size) << c.label;
    const bool cut = c.text.size() > notify::kMaxFieldValue;
    EXPECT_EQ(value.ends_with(notify::kCutMarker), cut) << c.label;
    if (cut) {
      EXPECT_EQ(value.substr(0, value.size() - notify::kCutMarker.size()),
                c.text.substr(0, value.size() - notify::kCutMarker.size()))
          << c.label;
    }
  }
}

// Each way a program can end is one line naming the program and the
// message, and one status for a follow that stops on it.
TEST(ExecFailureTest, EachEndIsALineAndAStatus) {
  using Kind = platform::Ended::Kind;
  struct Case {
    const char* label;
    platform::Ended ended;
    std::string line;  // "" when it is no failure
    int status;
  };
  const Case cases[] = {
      {"success", {.kind = Kind::Exited, .code = 0}, "", 0},
      {"a status",
       {.kind = Kind::Exited, .code = 3},
       "pelmark: \"prog\" exited with status 3 for message \"m1\"\n",
       3},
      {"a signal",
       {.kind = Kind::Signaled, .code = 9},
       "pelmark: \"prog\" was ended by SIGKILL for message \"m1\"\n",
       137},
      {"the time limit",
       {.kind = Kind::Signaled, .code = 15, .timedOut = true},
       "pelmark: \"prog\" ran longer than 30s for message \"m1\" and was "
       "ended by SIGTERM\n",
       124},
      {"not found",
       {.kind = Kind::NotStarted, .code = ENOENT},
       "pelmark: cannot run \"prog\" for message \"m1\": no such file or "
       "directory\n",
       127},
      {"not runnable",
       {.kind = Kind::NotStarted, .code = EACCES},
       "pelmark: cannot run \"prog\" for message \"m1\": permission "
       "denied\n",
       126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::string> line =
        notify::ExecFailure("prog", c.ended, std::chrono::seconds(30), "m1");
    EXPECT_EQ(line.value_or(""), c.line);
    EXPECT_EQ(notify::ExecStatus(c.ended), c.status);
  }
}

}  // namespace
