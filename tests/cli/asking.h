#pragma once

// What the tests of the commands that ask on the phone share: waiting for
// the question and for the stream that waits for its answer, and reading
// what the question's publish carried.

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "notify/client.h"
#include "server/server.h"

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

}  // namespace asking
