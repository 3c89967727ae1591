// What trying again cannot mend ends a follow at once, with the error a
// plain read gives: a certificate that does not verify, and a poll answer
// whose body does not decode in its coding. Each run has a short time
// limit, so that a follow that kept trying would end with "could not reach
// the server" or a line per retry instead.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using testing_support::Ran;
using testing_support::TempDir;
using testing_support::WriteAll;

class FollowFinalTest : public ::testing::Test {
 protected:
  void configure(const std::string& server) {
    WriteAll(config_, "{\"server\": \"" + server + "\"}");
  }

  Ran follow(std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {
        PELMARK_BINARY, "read", "--follow", "--topic", "t", "--timeout", "3s"};
    argv.insert(argv.end(), more.begin(), more.end());
    return testing_support::RunProcess(argv, env_);
  }

  static void expectOneLine(const Ran& ran) {
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
    EXPECT_EQ(ran.err.find("could not reach"), std::string::npos) << ran.err;
  }

  TempDir dir_;
  std::string config_ = dir_ / "config.json";
  std::map<std::string, std::string> env_ =
      testing_support::PelmarkEnvironment(dir_ / "home", config_);
};

TEST_F(FollowFinalTest, ACertificateThatDoesNotVerifyEndsTheFollow) {
  // A server certificate from a CA of the test's own, which nothing trusts.
  const std::string d = dir_.path();
  Ran made = testing_support::RunProcess(
      {"/bin/sh", "-c",
       "set -e; cd '" + d +
           "'\n"
           "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
           "/CN=pelmark-follow-ca -keyout ca.key -out ca.pem 2>/dev/null\n"
           "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "
           "server.key -out server.csr 2>/dev/null\n"
           "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext\n"
           "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
           "-CAcreateserial -days 2 -extfile san.ext -out server.pem "
           "2>/dev/null\n"},
      {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string said = d + "/server.out";
  testing_support::Child server = testing_support::Spawn(
      {"/usr/bin/openssl", "s_server", "-www", "-accept", "127.0.0.1:0",
       "-cert", d + "/server.pem", "-key", d + "/server.key"},
      {{"PATH", "/usr/bin:/bin"}}, said);
  ASSERT_GT(server.pid, 0);
  int port = 0;
  const std::string accept = "ACCEPT 127.0.0.1:";
  for (int i = 0; i < 200 && port == 0; ++i) {
    const std::string out = testing_support::ReadAll(said);
    const std::size_t at = out.find(accept);
    const std::size_t end = at == std::string::npos
                                ? std::string::npos
                                : out.find('\n', at + accept.size());
    if (end != std::string::npos) {
      std::from_chars(out.data() + at + accept.size(), out.data() + end, port);
    } else {
      ::usleep(50000);
    }
  }
  ASSERT_GT(port, 0) << "openssl s_server did not start";

  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  configure(url);
  Ran read = testing_support::RunProcess(
      {PELMARK_BINARY, "read", "--topic", "t", "--since", "all"}, env_);
  for (const char* since : {"all", "none"}) {
    SCOPED_TRACE(since);
    Ran followed = follow({"--since", since});
    expectOneLine(followed);
    EXPECT_TRUE(followed.err.starts_with("pelmark: GET \"" + url + "/t/json?"))
        << followed.err;
    EXPECT_TRUE(
        followed.err.ends_with(": SSL certificate problem: unable to get "
                               "local issuer certificate\n"))
        << followed.err;
  }
  // The same cause a plain read names.
  EXPECT_TRUE(read.err.ends_with(
      ": SSL certificate problem: unable to get local issuer certificate\n"))
      << read.err;

  ::kill(server.pid, SIGTERM);
  testing_support::Wait(server.pid);
  if (server.err >= 0) ::close(server.err);
}

TEST_F(FollowFinalTest, APollAnswerThatDoesNotDecodeEndsTheFollow) {
  testserver::Server server;
  configure(server.URL());
  struct Case {
    const char* name;
    std::string body;
  };
  const std::string whole = testserver::Gzip(
      "{\"id\":\"a1\",\"time\":1,\"event\":\"message\",\"topic\":\"t\","
      "\"message\":\"m\"}\n");
  const Case cases[] = {
      {"bytes that are no gzip", "\x1f\x8b\x08\x00garbage-not-deflate"},
      {"a gzip stream cut short", whole.substr(0, whole.size() - 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Restart();
    const std::size_t before = server.Requests().size();
    // Every poll gets the same broken answer: a follow that tried again
    // would meet it again.
    for (int i = 0; i < 20; ++i) {
      server.Push({.headers = {{"Content-Type", "application/x-ndjson"},
                               {"Content-Encoding", "gzip"}},
                   .body = c.body});
    }
    Ran ran = follow({"--since", "all"});
    expectOneLine(ran);
    EXPECT_TRUE(ran.err.starts_with("pelmark: GET \"" + server.URL() +
                                    "/t/json?poll=1&since=all\": "))
        << ran.err;
    EXPECT_EQ(server.Requests().size(), before + 1);
  }
}

}  // namespace
