// `pelmark ask` printing on a terminal: a handle is text from elsewhere, and
// so are the choices it carries, which an answer prints.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "notify/client.h"
#include "notify/question.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using testing_support::Ran;

TEST(AskTerminalTest, AResumedAnswerDrivesNoTerminal) {
  testserver::Server server;
  testing_support::TempDir dir;
  const std::string config = dir / "config.json";
  testing_support::WriteAll(config, "{\"server\": \"" + server.URL() +
                                        "\", \"default_topic\": \"t\"}");
  const std::map<std::string, std::string> env =
      testing_support::PelmarkEnvironment(dir.path(), config);
  // A handle made elsewhere, whose choice holds a terminal's escapes; its
  // reply is on the reply topic already, so the wait ends at once.
  const std::string choice = "\x1b]0;owned\x07\x1b[2Jyes\xE2\x80\xAE";
  notify::AskHandle handle;
  handle.Server = notify::ServerFingerprint(server.URL());
  handle.Topic = "t";
  handle.ReplyTopic = "rt";
  handle.Marker = "askm";
  handle.Choices = {choice, "no"};
  handle.Made = 1;
  handle.Shown = "Deploy?";
  server.Publish("rt", choice, "", 0, {"askm"});
  const std::vector<std::string> argv = {PELMARK_BINARY, "ask", "--resume",
                                         notify::EncodeHandle(handle)};

  Ran piped = testing_support::RunProcess(argv, env, std::chrono::seconds(20));
  EXPECT_EQ(piped.out, choice + "\n");  // a pipe gets the bytes as they are
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);

  Ran shown = testing_support::RunInTerminal(argv, env);
  EXPECT_EQ(shown.out, "\\x1b]0;owned\\x07\\x1b[2Jyes\\u202e\n");
  EXPECT_EQ(shown.status, 0);
}

}  // namespace
