// Waiting behind a proxy that holds the stream back, and ask's first
// request meeting a busy server: the built pelmark against the test server
// (which can hold streams as such a proxy does) and behind a real nginx
// that buffers what it compresses (skipped where nginx is not installed).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "asking.h"
#include "messages.h"
#include "nginx.h"
#include "notify/client.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using std::chrono::milliseconds;
using testing_support::Ran;

const std::string kHeld =
    "pelmark: a proxy seems to hold the server's stream back; polling "
    "between streams (for nginx, set \"proxy_buffering off;\" where it "
    "passes to the server)\n";

class HeldStreamTest : public asking::AskingTest {
 protected:
  void Start(const std::vector<std::string>& args) { StartPelmark(args); }

  Ran Finish() { return AskingTest::Finish(std::chrono::seconds(25)); }

  // The id of the newest message on "t" once there is one, or "".
  std::string Newest() {
    testing_support::Messages held = asking::Held(server_, "t");
    return held.empty() ? "" : held.back().ID;
  }
};

TEST_F(HeldStreamTest, WhatAHeldStreamWouldBringIsPolled) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    bool ask;  // tap the question's button; else publish a message on "t"
    std::string out;
  };
  const Case cases[] = {
      {"ask", {"ask", "--msg", "Deploy?", "--timeout", "20s"}, true, "no\n"},
      {"read --follow",
       {"read", "--follow", "--since", "none", "--count", "1", "--timeout",
        "20s"},
       false,
       "1970-01-01 00:00:07 answer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Restart();
    server_.HoldStreams(true);
    Start(c.args);
    ASSERT_TRUE(WaitForStream());
    if (c.ask) {
      const std::string id = Newest();
      ASSERT_FALSE(id.empty());
      ASSERT_TRUE(server_.Tap(id, 1));
    } else {
      server_.Publish("t", "answer", "", 0, {}, 7);
    }
    Ran ran = Finish();
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, kHeld);
    EXPECT_EQ(ran.status, 0);
  }
}

TEST_F(HeldStreamTest, AskTriesItsFirstRequestAgainWithinItsTimeout) {
  server_.Refuse(503, 1);
  Start({"ask", "--msg", "Deploy?", "--timeout", "20s"});
  // The refusal is pelmark's before the test polls.
  for (int i = 0; i < 1000 && server_.Requests().empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const std::string id = Newest();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitForStream());
  ASSERT_TRUE(server_.Tap(id, 0));
  Ran ran = Finish();
  EXPECT_EQ(ran.out, "yes\n");
  EXPECT_TRUE(
      ran.err.starts_with("pelmark: cannot connect: server answered "
                          "503 Service Unavailable"))
      << ran.err;
  EXPECT_EQ(ran.status, 0);

  // A server that stays busy past the timeout: nothing went out.
  server_.Restart();
  server_.Refuse(503, 1000);
  Start({"ask", "--msg", "Deploy?", "--timeout", "300ms"});
  ran = Finish();
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("pelmark: could not reach the server: server "
                         "answered 503 Service Unavailable"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.status, 1);
}

// nginx in two hops, both with proxy_buffering on: the front one asks the
// back one for gzip, and the back one compresses the stream, so that it
// holds the stream's head and lines until its buffer fills, as buffering
// proxies in front of TLS do.
TEST_F(HeldStreamTest, AskIsAnsweredThroughABufferingNginx) {
  if (!nginx_testing::Installed()) {
    GTEST_SKIP() << nginx_testing::kNginx << " is not installed";
  }
  const int front = nginx_testing::FreePort(), back = nginx_testing::FreePort();
  ASSERT_GT(front, 0);
  ASSERT_GT(back, 0);
  nginx_testing::Nginx nginx(
      dir_.path(),
      "  server {\n    listen 127.0.0.1:" + std::to_string(front) +
          ";\n    location / {\n      proxy_pass http://127.0.0.1:" +
          std::to_string(back) +
          ";\n      proxy_http_version 1.1;\n      proxy_buffering on;\n"
          "      proxy_set_header Accept-Encoding gzip;\n    }\n  }\n"
          "  server {\n    listen 127.0.0.1:" +
          std::to_string(back) +
          ";\n    gzip on;\n    gzip_types *;\n    gzip_proxied any;\n"
          "    gzip_min_length 1;\n    location / {\n      proxy_pass " +
          server_.URL() +
          ";\n      proxy_http_version 1.1;\n      proxy_buffering on;\n"
          "    }\n  }\n");
  ASSERT_TRUE(nginx.Ready({front, back})) << nginx.ErrorLog();
  Configure("http://127.0.0.1:" + std::to_string(front));
  // pelmark reaches the server through the proxies; the phone directly.
  Start({"ask", "--msg", "Deploy?", "--timeout", "20s", "--reply-url",
         server_.URL()});
  const std::string id = Newest();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitForStream());
  ASSERT_TRUE(server_.Tap(id, 1));
  Ran ran = Finish();
  EXPECT_EQ(ran.out, "no\n");
  EXPECT_EQ(ran.err, kHeld);
  EXPECT_EQ(ran.status, 0);
}

}  // namespace
