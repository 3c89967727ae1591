// pelmark behind a real nginx, as many servers are run: a reverse proxy
// that buffers answers and compresses JSON lines. Skipped where nginx is
// not installed (scripts/deps test installs it).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "messages.h"
#include "notify/client.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using std::chrono::milliseconds;

constexpr const char* kNginx = "/usr/sbin/nginx";

// A loopback port that was free a moment ago. nginx cannot be asked to
// pick one itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// nginx in front of the test server, with gzip on for JSON lines and
// proxy buffering on, run in the foreground from a folder of its own.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kNginx)) {
      GTEST_SKIP() << kNginx << " is not installed";
    }
    port_ = freePort();
    ASSERT_GT(port_, 0);
    const std::string dir = dir_.path();
    const std::string conf = dir + "/nginx.conf";
    testing_support::WriteAll(
        conf, std::string(::geteuid() == 0 ? "user root;\n" : "") +
                  "worker_processes 1;\n"
                  "error_log " +
                  dir +
                  "/error.log;\n"
                  "pid " +
                  dir +
                  "/nginx.pid;\n"
                  "events { worker_connections 64; }\n"
                  "http {\n"
                  "  access_log off;\n"
                  "  client_body_temp_path " +
                  dir +
                  "/body;\n"
                  "  proxy_temp_path " +
                  dir +
                  "/proxy;\n"
                  "  fastcgi_temp_path " +
                  dir +
                  "/fastcgi;\n"
                  "  uwsgi_temp_path " +
                  dir +
                  "/uwsgi;\n"
                  "  scgi_temp_path " +
                  dir +
                  "/scgi;\n"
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
                  "  }\n"
                  "}\n");
    nginx_ = testing_support::Spawn(
        {kNginx, "-p", dir, "-c", conf, "-g", "daemon off;"},
        testing_support::InheritedEnvironment());
    ASSERT_GT(nginx_.pid, 0);
    // Ready once it answers.
    for (int i = 0; i < 500 && !answers(); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(answers()) << testing_support::ReadAll(dir + "/error.log");
    testing_support::WriteAll(
        config_, "{\"server\": \"http://127.0.0.1:" + std::to_string(port_) +
                     "\", \"default_topic\": \"t\"}");
  }

  void TearDown() override {
    if (nginx_.pid > 0) {
      ::kill(nginx_.pid, SIGTERM);
      testing_support::Wait(nginx_.pid);
    }
    for (int fd : {nginx_.out, nginx_.err}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool answers() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address),
                        sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  testing_support::TempDir dir_;
  std::string config_ = dir_.path() + "/config.json";
  testserver::Server server_;
  int port_ = 0;
  testing_support::Child nginx_;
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
