// pelmark behind a real nginx, as many servers are run: a reverse proxy
// that buffers answers and compresses JSON lines. Skipped where nginx is
// not installed (scripts/deps test installs it).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "messages.h"
#include "nginx.h"
#include "notify/client.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using std::chrono::milliseconds;

// nginx in front of the test server, with gzip on for JSON lines and
// proxy buffering on, run in the foreground from a folder of its own.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nginx_testing::Installed()) {
      GTEST_SKIP() << nginx_testing::kNginx << " is not installed";
    }
    port_ = nginx_testing::FreePort();
    ASSERT_GT(port_, 0);
    nginx_ = std::make_unique<nginx_testing::Nginx>(
        dir_.path(),
        "  gzip on;\n"
        "  gzip_types application/x-ndjson application/json;\n"
        "  gzip_min_length 1;\n"
        "  gzip_proxied any;\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
            std::to_string(port_) +
            ";\n"
            "    location / {\n"
            "      proxy_pass " +
            server_.URL() +
            ";\n"
            "      proxy_http_version 1.1;\n"
            "      proxy_buffering on;\n"
            "    }\n"
            "  }\n");
    ASSERT_TRUE(nginx_->Ready({port_})) << nginx_->ErrorLog();
    testing_support::WriteAll(
        config_, "{\"server\": \"http://127.0.0.1:" + std::to_string(port_) +
                     "\", \"default_topic\": \"t\"}");
  }

  testing_support::TempDir dir_;
  std::string config_ = dir_.path() + "/config.json";
  testserver::Server server_;
  int port_ = 0;
  std::unique_ptr<nginx_testing::Nginx> nginx_;
};

TEST_F(ProxyTest, AFollowGetsItsAnswerThroughACompressingProxy) {
  server_.Publish("t", "question");
  testing_support::Child follow = testing_support::Spawn(
      {PELMARK_BINARY, "read", "--follow", "--since", "none", "--count", "1",
       "--timeout", "20s"},
      testing_support::PelmarkEnvironment(dir_.path(), config_));
  ASSERT_GT(follow.pid, 0);
  for (int i = 0; i < 1000 && server_.Streams() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GT(server_.Streams(), 0);
  server_.Publish("t", "answer", "", 0, {}, 7);
  std::string out, err;
  char buffer[4096];
  for (ssize_t n; (n = ::read(follow.out, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  for (ssize_t n; (n = ::read(follow.err, buffer, sizeof buffer)) > 0;) {
    err.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(follow.out);
  ::close(follow.err);
  EXPECT_EQ(testing_support::Wait(follow.pid), 0) << err;
  EXPECT_EQ(out, "1970-01-01 00:00:07 answer\n");
  EXPECT_EQ(err, "");
}

TEST_F(ProxyTest, AskGetsItsAnswerThroughACompressingProxy) {
  // pelmark reaches the server through the proxy; the phone reaches it
  // directly, under the address --reply-url gives.
  testing_support::Child ask = testing_support::Spawn(
      {PELMARK_BINARY, "ask", "--msg", "Deploy?", "--timeout", "20s",
       "--reply-url", server_.URL()},
      testing_support::PelmarkEnvironment(dir_.path(), config_));
  ASSERT_GT(ask.pid, 0);
  for (int i = 0; i < 1000 && server_.Streams() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GT(server_.Streams(), 0);
  std::string question;
  for (const testserver::Recorded& r : server_.Requests()) {
    if (r.method == "POST" && r.target == "/") question = r.body;
  }
  ASSERT_NE(question.find("\"url\":\"" + server_.URL() + "/reply-"),
            std::string::npos)
      << question;
  notify::Client direct = notify::New(server_.URL(), "");
  platform::Result<testing_support::Messages> asked =
      testing_support::ReadMessages(direct, "t", "all", 1);
  ASSERT_TRUE(asked && asked->size() == 1);
  ASSERT_TRUE(server_.Tap(asked->front().ID, 1));
  testing_support::Ran ran;
  testing_support::Drain(ask, ran.out, ran.err, std::chrono::seconds(30));
  EXPECT_EQ(testing_support::Wait(ask.pid), 0) << ran.err;
  EXPECT_EQ(ran.out, "no\n");
  EXPECT_EQ(ran.err, "");
}

TEST_F(ProxyTest, APollThroughTheProxyMayComeCompressed) {
  server_.Publish("t", "one", "", 0, {}, 1);
  testing_support::Ran ran = testing_support::RunProcess(
      {PELMARK_BINARY, "read", "--since", "all"},
      testing_support::PelmarkEnvironment(dir_.path(), config_));
  EXPECT_EQ(ran.out, "1970-01-01 00:00:01 one\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
}

}  // namespace
