#pragma once

// What the tests of the commands that ask on the phone share: a fixture
// that runs pelmark against the test server, the waits for the question
// and for the stream that waits for its answer, and the reading of what
// the question's publish carried.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "notify/client.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace asking {

// Whether `server` holds at least `count` streams open, looked at every
// 10 ms for up to 10 s.
inline bool WaitForStreams(const testserver::Server& server, int count = 1) {
  for (int i = 0; i < 1000 && server.Streams() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server.Streams() >= count;
}

// What `topic` on `server` holds, oldest first, once it holds at least
// `count` messages (read with `token`, looked at every 5 ms for up to 5 s);
// nothing when it never does.
inline testing_support::Messages Held(const testserver::Server& server,
                                      const std::string& topic,
                                      std::size_t count = 1,
                                      const std::string& token = "") {
  notify::Client client = notify::New(server.URL(), token);
  for (int i = 0; i < 1000; ++i) {
    platform::Result<testing_support::Messages> got =
        testing_support::ReadMessages(client, topic, "all", 0);
    if (got && got->size() >= count) return *got;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// The ids of Held's messages.
inline std::vector<std::string> HeldIDs(const testserver::Server& server,
                                        const std::string& topic,
                                        std::size_t count = 1,
                                        const std::string& token = "") {
  std::vector<std::string> ids;
  for (const notify::Message& m : Held(server, topic, count, token)) {
    ids.push_back(m.ID);
  }
  return ids;
}

// The body of the newest JSON publish with buttons (a question) among the
// requests `server` recorded from the `from`th on; "" when there is none.
inline std::string QuestionBody(const testserver::Server& server,
                                std::size_t from = 0) {
  std::string body;
  const std::vector<testserver::Recorded> got = server.Requests();
  for (std::size_t i = from; i < got.size(); ++i) {
    if (got[i].target == "/" &&
        got[i].body.find("\"actions\"") != std::string::npos) {
      body = got[i].body;
    }
  }
  return body;
}

// The text of the first string member `name` of the JSON `body`, up to the
// next double quote (enough for the names, ids and tokens a question
// carries); "" when there is none.
inline std::string StringMember(const std::string& body,
                                const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  std::size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

// The words of a command: `word`, then `args`.
inline std::vector<std::string> Words(const std::string& word,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> words = {word};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// pelmark against a test server that its configuration names, with the
// default topic "t": runs that are waited for, and one at a time started
// in the background, killed when the test ends. With `token`, the server
// takes requests with that token only, and the configuration holds it.
class AskingTest : public ::testing::Test {
 protected:
  explicit AskingTest(const std::string& token = "") : server_(token) {
    Configure(server_.URL(), token);
  }
  ~AskingTest() override { testing_support::Kill(child_); }

  // Writes the configuration: `server`, `token`, the default topic "t" and
  // the members `extra` holds (each after a comma).
  void Configure(const std::string& server, const std::string& token = "",
                 const std::string& extra = "") {
    testing_support::WriteAll(
        config_, "{\"server\": \"" + server + "\", \"token\": \"" + token +
                     "\", \"default_topic\": \"t\"" + extra + "}");
  }

  // Runs pelmark with `args`, standard input from `stdinPath`, and collects
  // what it wrote; a run still going after 20 s is killed.
  testing_support::Ran RunPelmark(const std::vector<std::string>& args,
                                  const std::string& stdinPath = "/dev/null") {
    return testing_support::RunProcess(Words(PELMARK_BINARY, args), env_,
                                       std::chrono::seconds(20), "", stdinPath);
  }

  // Starts pelmark with `args` in the background, standard input from
  // `stdinPath`.
  void StartPelmark(const std::vector<std::string>& args,
                    const std::string& stdinPath = "/dev/null") {
    child_ = testing_support::Spawn(Words(PELMARK_BINARY, args), env_, "",
                                    stdinPath);
    ASSERT_GT(child_.pid, 0);
  }

  // Waits for the background run to end and collects what it wrote; one
  // still going after `limit` is killed.
  testing_support::Ran Finish(
      std::chrono::seconds limit = std::chrono::seconds(20)) {
    return testing_support::Finish(child_, limit);
  }

  // Whether the server holds a stream open, within 10 s.
  bool WaitForStream() { return WaitForStreams(server_); }

  testserver::Server server_;
  testing_support::TempDir dir_;
  std::string config_ = dir_.path() + "/config.json";
  std::map<std::string, std::string> env_ =
      testing_support::PelmarkEnvironment(dir_.path(), config_);
  testing_support::Child child_;
};

}  // namespace asking
