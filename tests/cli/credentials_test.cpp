// Credentials a service holds: a token in a file, a user name and password
// from the environment or a file, and which wins when several are given.
// Every run is checked for the secrets in its output.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using testing_support::Ran;
using testing_support::TempDir;
using testing_support::WriteAll;

const std::string kFileToken = "tk_conf_4Hd";
const std::string kEnvToken = "tk_env_8Lm";
const std::string kFiledToken = "tk_filed_2Pq";
const std::string kPassword = "s3cret-pass";
const std::string kFiledPassword = "p4ss-in-file";

TEST(Base64Test, WritesTheVectorsOfRFC4648) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(platform::Base64(bytes), want) << want;
  }
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAll(config_, "{\"server\": \"" + server_.URL() + "\", \"token\": \"" +
                          kFileToken + "\", \"default_topic\": \"t\"}\n");
    WriteAll(tokenFile_, kFiledToken + "\n");
    WriteAll(passwordFile_, kFiledPassword + "\r\n");
  }

  // Runs `pelmark send --msg x` with `vars` added to the environment; no
  // output may show a secret, nor the Basic form of a password.
  Ran send(const std::map<std::string, std::string>& vars) {
    std::map<std::string, std::string> env = env_;
    for (const auto& [name, value] : vars) env[name] = value;
    Ran ran = testing_support::RunProcess(
        {PELMARK_BINARY, "send", "--msg", "x"}, env);
    for (const std::string& secret :
         {kFileToken, kEnvToken, kFiledToken, kPassword, kFiledPassword,
          platform::Base64("agent:" + kPassword),
          platform::Base64("agent:" + kFiledPassword)}) {
      EXPECT_EQ(ran.out.find(secret), std::string::npos) << ran.out;
      EXPECT_EQ(ran.err.find(secret), std::string::npos) << ran.err;
    }
    return ran;
  }

  TempDir dir_;
  std::string config_ = dir_ / "config.json";
  std::string tokenFile_ = dir_ / "token";
  std::string passwordFile_ = dir_ / "password";
  std::map<std::string, std::string> env_ =
      testing_support::PelmarkEnvironment(dir_ / "home", config_);
  testserver::Server server_;
};

TEST_F(CredentialsTest, EachSourceSendsItsCredentials) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string want;  // the Authorization header sent
  };
  const Case cases[] = {
      {"the file's token", {}, "Bearer " + kFileToken},
      {"the token variable beats the file",
       {{"PELMARK_TOKEN", kEnvToken}},
       "Bearer " + kEnvToken},
      {"a token file beats the file, its final line feed dropped",
       {{"PELMARK_TOKEN_FILE", tokenFile_}},
       "Bearer " + kFiledToken},
      {"a blank token variable leaves the token file",
       {{"PELMARK_TOKEN", " "}, {"PELMARK_TOKEN_FILE", tokenFile_}},
       "Bearer " + kFiledToken},
      {"a password replaces the file's token",
       {{"PELMARK_USER", "agent"}, {"PELMARK_PASSWORD", kPassword}},
       "Basic " + platform::Base64("agent:" + kPassword)},
      {"a password file, its final CR LF dropped",
       {{"PELMARK_USER", "agent"}, {"PELMARK_PASSWORD_FILE", passwordFile_}},
       "Basic " + platform::Base64("agent:" + kFiledPassword)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.Requests().size();
    Ran ran = send(c.vars);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    std::vector<testserver::Recorded> got = server_.Requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().Header("Authorization"), c.want);
  }
}

TEST_F(CredentialsTest, ConflictsAndUnreadableFilesStopBeforeSending) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string want;  // the error line
  };
  const std::string missing = dir_ / "no-such-file";
  WriteAll(dir_ / "empty", "\n");
  const Case cases[] = {
      {"a token and its file",
       {{"PELMARK_TOKEN", kEnvToken}, {"PELMARK_TOKEN_FILE", tokenFile_}},
       "PELMARK_TOKEN and PELMARK_TOKEN_FILE are both set: use one"},
      {"a password and its file",
       {{"PELMARK_USER", "agent"},
        {"PELMARK_PASSWORD", kPassword},
        {"PELMARK_PASSWORD_FILE", passwordFile_}},
       "PELMARK_PASSWORD and PELMARK_PASSWORD_FILE are both set: use one"},
      {"a token and a password",
       {{"PELMARK_TOKEN_FILE", tokenFile_},
        {"PELMARK_USER", "agent"},
        {"PELMARK_PASSWORD", kPassword}},
       "a token and a password are both set in the environment "
       "(PELMARK_TOKEN and PELMARK_PASSWORD): use one"},
      {"a user without a password",
       {{"PELMARK_USER", "agent"}},
       "PELMARK_USER is set without PELMARK_PASSWORD or PELMARK_PASSWORD_FILE"},
      {"a password without a user",
       {{"PELMARK_PASSWORD_FILE", passwordFile_}},
       "PELMARK_PASSWORD is set without PELMARK_USER"},
      {"a colon in the user name",
       {{"PELMARK_USER", "a:b"}, {"PELMARK_PASSWORD", kPassword}},
       "PELMARK_USER holds a colon, which a user name cannot"},
      {"a token file that is missing",
       {{"PELMARK_TOKEN_FILE", missing}},
       "PELMARK_TOKEN_FILE: open " + missing + ": no such file or directory"},
      {"a token file that is a directory",
       {{"PELMARK_TOKEN_FILE", dir_.path()}},
       "PELMARK_TOKEN_FILE: read " + dir_.path() + ": is a directory"},
      {"a password file holding a line feed alone",
       {{"PELMARK_USER", "agent"}, {"PELMARK_PASSWORD_FILE", dir_ / "empty"}},
       "PELMARK_PASSWORD_FILE: " + (dir_ / "empty") + " is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = send(c.vars);
    EXPECT_EQ(ran.err, "pelmark: " + c.want + "\n");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.status, 1);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CredentialsTest, RefusedCredentialsAreNeverShown) {
  testserver::Server guarded("tk_right");
  WriteAll(config_, "{\"server\": \"" + guarded.URL() +
                        "\", \"default_topic\": \"t\"}\n");
  for (const auto& vars : std::vector<std::map<std::string, std::string>>{
           {{"PELMARK_TOKEN_FILE", tokenFile_}},
           {{"PELMARK_USER", "agent"}, {"PELMARK_PASSWORD", kPassword}}}) {
    Ran ran = send(vars);
    EXPECT_TRUE(ran.err.starts_with("pelmark: server answered 40")) << ran.err;
    EXPECT_EQ(ran.status, 1);
  }
  EXPECT_EQ(guarded.Requests().size(), 2u);
}

TEST_F(CredentialsTest, ACredentialAloneLetsARunGoOnWithoutTheFile) {
  // A link into a folder that does not exist: the file cannot be created.
  const std::string path = dir_ / "link.json";
  const std::string target = dir_ / "gone/config.json";
  std::filesystem::create_symlink(target, path);
  env_["PELMARK_CONFIG"] = path;
  const std::string cause =
      "write " + path + " (link to " + target + "): no such file or directory";
  for (const auto& vars : std::vector<std::map<std::string, std::string>>{
           {{"PELMARK_TOKEN_FILE", tokenFile_}},
           {{"PELMARK_USER", "agent"},
            {"PELMARK_PASSWORD_FILE", passwordFile_}}}) {
    std::map<std::string, std::string> env = env_;
    env.insert(vars.begin(), vars.end());
    Ran ran = testing_support::RunProcess({PELMARK_BINARY, "topics"}, env);
    EXPECT_TRUE(
        ran.err.starts_with("pelmark: cannot create " + path + ": " + cause +
                            "; using the defaults and the environment\n"))
        << ran.err;
    EXPECT_EQ(ran.status, 0) << ran.err;
  }
}

}  // namespace
