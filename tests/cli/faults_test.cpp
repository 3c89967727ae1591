// pelmark against servers that misbehave: each run ends with one clear line
// (or the documented result), status 1, well within the limit, and never
// shows the token or the password of the server URL.

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using testing_support::Ran;
using testing_support::TempDir;
using testing_support::WriteAll;
using testserver::Script;

constexpr const char* kToken = "tk_SECRET_TOKEN";
constexpr const char* kPassword = "pw-SECRET-PASS";
const std::vector<std::string> kCommands[] = {
    {"send", "--msg", "m", "--title", "t"},
    {"read", "--since", "all"},
};

class FaultTest : public ::testing::Test {
 protected:
  // Writes a configuration naming `server` with a password (unless
  // `password` is false) and a token.
  void configure(const std::string& hostPort,
                 const std::string& scheme = "http", bool password = true) {
    const std::string user =
        password ? std::string("agent:") + kPassword + "@" : "";
    WriteAll(config_, "{\"server\": \"" + scheme + "://" + user + hostPort +
                          "\", \"token\": \"" + kToken + "\"}");
  }

  Ran run(const std::vector<std::string>& args,
          const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(PELMARK_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::RunProcess(argv, env_, std::chrono::seconds(90));
  }

  // The run failed with one line and kept every secret.
  void expectOneLineFailure(const Ran& ran, const std::string& label) {
    EXPECT_EQ(ran.status, 1) << label << ": " << ran.err;
    EXPECT_EQ(ran.out, "") << label;
    EXPECT_TRUE(ran.err.starts_with("pelmark: ")) << label << ": " << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1)
        << label << ": " << ran.err;
    expectNoSecrets(ran, label);
  }

  void expectNoSecrets(const Ran& ran, const std::string& label) {
    for (const char* secret : {kToken, kPassword}) {
      EXPECT_EQ(ran.out.find(secret), std::string::npos)
          << label << ": " << ran.out;
      EXPECT_EQ(ran.err.find(secret), std::string::npos)
          << label << ": " << ran.err;
    }
  }

  TempDir dir_;
  std::string config_ = dir_ / "config.json";
  std::map<std::string, std::string> env_ =
      testing_support::PelmarkEnvironment(dir_.path(), config_);
};

TEST_F(FaultTest, MisbehavingServers) {
  const std::string bigHeader = std::string(300 * 1024, 'h');
  struct Case {
    const char* name;
    Script script;
    std::string cause;  // what the line ends with
  };
  const Case cases[] = {
      {"closes mid-head",
       {.kind = Script::Kind::Raw, .body = "HTTP/1.1 200 OK\r\nContent-Le"},
       "connection closed before the response head ended"},
      {"closes before any byte",
       {.kind = Script::Kind::Raw, .body = ""},
       "empty reply from server"},
      {"malformed status line",
       {.kind = Script::Kind::Raw, .body = "HTTP/1.1 abc nonsense\r\n\r\n"},
       "unsupported HTTP version in response"},
      {"HTTP version 1.2",
       {.kind = Script::Kind::Raw, .body = "HTTP/1.2 200 OK\r\n\r\n"},
       "unsupported HTTP version (1.2) in response"},
      {"four-digit status",
       {.kind = Script::Kind::Raw, .body = "HTTP/1.1 2000 OK\r\n\r\n"},
       "unsupported response code in HTTP response"},
      {"length that is no number",
       {.kind = Script::Kind::Raw,
        .body = "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nok"},
       "invalid Content-Length: value"},
      {"not HTTP at all",
       {.kind = Script::Kind::Raw, .body = "SSH-2.0-OpenSSH_9.2\r\n"},
       "received HTTP/0.9 when not allowed"},
      {"oversized header block",
       {.kind = Script::Kind::Raw,
        .body = "HTTP/1.1 200 OK\r\nX-Big: " + bigHeader + "\r\n\r\n"},
       "response head larger than 65536 bytes"},
      {"many header lines",
       {.kind = Script::Kind::Raw,
        .body = "HTTP/1.1 200 OK\r\n" +
                [] {
                  std::string lines;
                  for (int i = 0; i < 2000; ++i)
                    lines += "X-H" + std::to_string(i) +
                             ": 0123456789abcdef0123456789abcdef\r\n";
                  return lines;
                }() +
                "\r\n"},
       "response head larger than 65536 bytes"},
      {"refusal whose body is cut",
       {.kind = Script::Kind::Raw,
        .body = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: "
                "50\r\n\r\nboom"},
       "server answered 500 Internal Server Error: boom"},
  };
  testserver::Server server;
  configure("127.0.0.1:" + std::to_string(server.Port()));
  for (const Case& c : cases) {
    for (const auto& args : kCommands) {
      server.Push(c.script);
      Ran ran = run(args);
      const std::string label = std::string(c.name) + " / " + args[0];
      expectOneLineFailure(ran, label);
      EXPECT_TRUE(ran.err.ends_with(": " + c.cause + "\n"))
          << label << ": " << ran.err;
    }
  }
}

TEST_F(FaultTest, BodyCutAfterASuccessfulHead) {
  // A publish counts once the head said 200, however the body ends; a read
  // whose stream breaks reports it and prints nothing.
  testserver::Server server;
  const std::string cutBody =
      "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n"
      R"({"event":"message","time":0,"message":"partial"})"
      "\n";
  const std::string cutChunk =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "33\r\n"
      R"({"event":"message","time":0,"message":"partial"})"
      "\n\r\n";
  struct Case {
    std::string raw, cause;  // cause: what the read's line ends with
  };
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {cutBody,
       ": reading the body: transfer closed with 451 bytes remaining to "
       "read\n"},
      {chunked + "zz\r\n",
       ": reading the body: illegal or missing hexadecimal sequence in "
       "chunked-encoding\n"},
      {chunked + "2\r\n{}XX\r\n0\r\n\r\n",
       ": reading the body: malformed encoding found in chunked-encoding\n"},
      {chunked + "12345678901234567\r\n",
       ": reading the body: too long hexadecimal number in "
       "chunked-encoding\n"},
      {cutChunk,
       ": reading the body: transfer closed with outstanding read data "
       "remaining\n"},
  };
  configure("127.0.0.1:" + std::to_string(server.Port()));
  for (const auto& [raw, cause] : cases) {
    server.Push({.kind = Script::Kind::Raw, .body = raw});
    Ran sent = run({"send", "--msg", "m"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "sent to http://agent:xxxxx@127.0.0.1:" +
                            std::to_string(server.Port()) + "/claude\n");
    expectNoSecrets(sent, "send");

    server.Push({.kind = Script::Kind::Raw, .body = raw});
    Ran read = run({"read", "--since", "all"});
    expectOneLineFailure(read, "read");
    EXPECT_TRUE(read.err.ends_with(cause)) << read.err;
  }
}

TEST_F(FaultTest, ServersWordsAreShownEscaped) {
  // What a refusing server says reaches standard error as one line in which
  // nothing can drive a terminal, on a pipe as on a terminal.
  struct Case {
    const char* name;
    Script script;
    std::string err;  // after "pelmark: server answered "
  };
  const Case cases[] = {
      {"colours, title and carriage return",
       {.status = 403,
        .body = "denied \x1b[31mRED\x1b[0m\x1b]0;pwned\x07 \rover\n"},
       R"(403 Forbidden: denied \x1b[31mRED\x1b[0m\x1b]0;pwned\x07 \rover)"},
      {"reason phrase with colours",
       {.status = 403, .reason = "Forbidden\x1b[31mRED", .body = "no"},
       R"(403 Forbidden\x1b[31mRED: no)"},
      {"binary body",
       {.status = 500,
        .body = std::string("\xff\xfe\x00\x01"
                            "binary",
                            10)},
       R"(500 Internal Server Error: \xff\xfe\x00\x01binary)"},
      {"page of lines",
       {.status = 413,
        .body = "<html>\r\n<body>\r\n<h1>413</h1>\r\n</body>\r\n</html>\r\n"},
       R"(413 Payload Too Large: <html>\r\n<body>\r\n<h1>413</h1>\r\n</body>\r\n</html>)"},
      {"reason phrase as sent",
       {.status = 306, .reason = " Weird ", .body = "\xc3\xa5"},
       "306  Weird : \xc3\xa5"},
  };
  testserver::Server server;
  configure("127.0.0.1:" + std::to_string(server.Port()));
  for (const Case& c : cases) {
    for (const auto& args : kCommands) {
      server.Push(c.script);
      Ran ran = run(args);
      EXPECT_EQ(ran.err, "pelmark: server answered " + c.err + "\n")
          << c.name << " / " << args[0];
      EXPECT_EQ(ran.status, 1) << c.name << " / " << args[0];
      EXPECT_EQ(ran.out, "") << c.name << " / " << args[0];
    }
  }
}

TEST_F(FaultTest, ReadToAFullDisk) {
  testserver::Server server;
  configure("127.0.0.1:" + std::to_string(server.Port()));
  // No message (one short line), one, and more than one 64 KiB flush.
  int published = 0;
  for (int total : {0, 1, 2000}) {
    for (; published < total; ++published) {
      server.Publish("claude", "disk " + std::to_string(published));
    }
    std::vector<std::string> argv = {PELMARK_BINARY, "read", "--since", "all"};
    Ran ran = testing_support::RunProcess(argv, env_, std::chrono::seconds(60),
                                          "/dev/full");
    EXPECT_EQ(ran.err,
              "pelmark: write standard output: no space left on device\n")
        << total << " messages";
    EXPECT_EQ(ran.status, 1) << total << " messages";
  }
}

TEST_F(FaultTest, LongOutputArrivesWhole) {
  // Several times the 64 KiB the output is written in, each line checked.
  testserver::Server server;
  configure("127.0.0.1:" + std::to_string(server.Port()));
  std::string want;
  for (int i = 0; i < 5000; ++i) {
    const long long time = 1000000000 + i;
    const std::string text =
        "message " + std::to_string(i) + " " + std::string(i % 97, 'x');
    server.Publish("claude", text, "", 0, {}, time);
    const std::time_t raw = static_cast<std::time_t>(time);
    std::tm utc{};
    ::gmtime_r(&raw, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    want += std::string(stamp) + " " + text + "\n";
  }
  ASSERT_GT(want.size(), 4u * 65536);
  Ran ran = run({"read", "--since", "all"});
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out.size(), want.size());
  EXPECT_TRUE(ran.out == want) << "output differs from the published messages";
}

// A small answer that inflates to a terabyte of messages: the run ends with
// one line, early, in memory and in time, and prints nothing.
TEST_F(FaultTest, GzipBombs) {
  testserver::Server server;
  configure("127.0.0.1:" + std::to_string(server.Port()));
  const std::string line =
      R"({"id":"a","time":1,"event":"message","topic":"t","message":"boom"})"
      "\n";
  const std::string url =
      "http://agent:xxxxx@127.0.0.1:" + std::to_string(server.Port()) +
      "/alerts/json?poll=1&since=all";
  const std::vector<std::string> read = {"read", "--topic", "alerts", "--since",
                                         "all"};
  // Memory the process may map: enough to start and to read a while, far
  // less than the cap on what a poll keeps.
  const std::vector<std::string> smallMemory = {
      "/bin/sh", "-c", "ulimit -v 75000 && exec \"$0\" \"$@\""};
  struct Case {
    std::string label;
    std::vector<std::string> prefix;
    std::string want;  // the whole error line
  };
  const Case cases[] = {
      {"the cap on what a poll keeps",
       {},
       "pelmark: GET \"" + url +
           "\": the answer holds more than 256 MiB of messages; ask for "
           "fewer with --since or --limit\n"},
      {"memory running out first", smallMemory, "pelmark: out of memory\n"},
  };
  for (const Case& c : cases) {
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer reserves terabytes of address space at start, which
    // no address-space limit allows.
    if (!c.prefix.empty()) continue;
#endif
    server.Push({.kind = Script::Kind::GzipBomb,
                 .headers = {{"Content-Encoding", "gzip"}},
                 .body = line,
                 .size = std::uint64_t{1} << 40});
    Ran ran = run(read, c.prefix);
    expectOneLineFailure(ran, c.label);
    EXPECT_EQ(ran.err, c.want) << c.label;
  }
}

TEST_F(FaultTest, ConnectionRefused) {
  testing_support::ClosedPort closed;
  const int port = closed.Port();
  configure("127.0.0.1:" + std::to_string(port));
  for (const auto& args : kCommands) {
    Ran ran = run(args);
    expectOneLineFailure(ran, args[0]);
    // libcurl counts the milliseconds it tried.
    EXPECT_NE(ran.err.find("\": failed to connect to 127.0.0.1 port " +
                           std::to_string(port) + " after "),
              std::string::npos)
        << ran.err;
    EXPECT_TRUE(ran.err.ends_with(" ms: couldn't connect to server\n"))
        << ran.err;
  }
}

TEST_F(FaultTest, PasswordsThatBreakTheUrlNeverShow) {
  // Generated passwords hold any character; whether the URL then parses or
  // not, and whatever part of it the character seems to end, the errors
  // show the server text with the password hidden.
  testing_support::ClosedPort closed;
  const int port = closed.Port();
  const std::string hostPort = "127.0.0.1:" + std::to_string(port);
  configure(hostPort);
  const char* const passwords[] = {
      "Pw#rd",  "Pw?rd", "Pw/rd", "Pw@rd",  "Pw%rd",       "Pw%zz",
      "Pw:rd",  "Pw rd", "Pw\rd", "Pw\"rd", "P\xC3\xA5rd", "Pw/r?d#x@y",
      "Pw@@rd", "Pw",    "@Pw",   "Pw:",
  };
  for (const char* password : passwords) {
    env_["PELMARK_SERVER"] =
        "http://bob:" + std::string(password) + "@" + hostPort;
    const std::string shown = "\"http://bob:xxxxx@" + hostPort;
    struct Command {
      std::vector<std::string> args;
      std::string prefix;
    };
    const Command commands[] = {
        {{"send", "--msg", "m"}, "pelmark: POST " + shown + "/claude\": "},
        {{"read", "--since", "all"},
         "pelmark: GET " + shown + "/claude/json?poll=1&since=all\": "},
    };
    for (const Command& command : commands) {
      const std::string label = command.args[0] + " with " + password;
      Ran ran = run(command.args);
      expectOneLineFailure(ran, label);
      EXPECT_TRUE(ran.err.starts_with(command.prefix))
          << label << ": " << ran.err;
      // Every password above holds "Pw" or "P\xC3\xA5".
      EXPECT_EQ(ran.err.find("Pw"), std::string::npos) << label;
      EXPECT_EQ(ran.err.find("P\xC3\xA5"), std::string::npos) << label;
      EXPECT_EQ(ran.err.find("P\\xc3\\xa5"), std::string::npos) << label;
    }
  }
}

TEST_F(FaultTest, DeliveredMessageSaysSoWhenOutputFails) {
  // The message is on the server: the failure to confirm it must not read
  // as a failed send, which a retry would post twice.
  testserver::Server server;
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
  configure(hostPort);
  struct Case {
    std::string output, cause;
  };
  const Case cases[] = {
      {"/dev/full", "no space left on device"},
      {testing_support::kClosedOutput, "bad file descriptor"},
      // A reader that went away must not end it silently by SIGPIPE.
      {testing_support::kGoneReader, "broken pipe"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    Ran ran = testing_support::RunProcess(
        {PELMARK_BINARY, "send", "--topic", "ops", "--msg", "up"}, env_,
        std::chrono::seconds(60), c.output);
    EXPECT_EQ(ran.err,
              "pelmark: sent to http://agent:xxxxx@" + hostPort +
                  "/ops, but writing standard output failed: " + c.cause + "\n")
        << c.output;
    EXPECT_EQ(ran.status, 1) << c.output;
    std::vector<testserver::Recorded> requests = server.Requests();
    ASSERT_EQ(requests.size(), ++sent) << c.output;
    EXPECT_EQ(requests.back().target, "/ops") << c.output;
    EXPECT_EQ(requests.back().body, "up") << c.output;
  }
}

TEST_F(FaultTest, InternationalHostNamesGoOutInTheirAsciiForm) {
  // The test server stands in as an HTTP proxy, which gets the whole URL on
  // the request line: the name as it would be looked up, without changing
  // how names resolve on this machine. The locale is C, in which libcurl
  // itself would refuse the name.
  testserver::Server proxy;
  configure("127.0.0.1:1");
  env_["http_proxy"] = proxy.URL();
  env_["LC_ALL"] = "C";
  env_["PELMARK_SERVER"] =
      "http://b\xC3\xBC"
      "cher.test:21010/ntfy";
  proxy.Answer(200, "{}");
  proxy.Push({.headers = {{"Content-Type", "application/x-ndjson"}},
              .body = "{\"id\":\"a\",\"time\":1,\"event\":\"message\","
                      "\"message\":\"up\"}\n"});
  Ran sent = run({"send", "--topic", "ops", "--msg", "up"});
  EXPECT_EQ(sent.out,
            "sent to http://b\xC3\xBC"
            "cher.test:21010/ntfy/ops\n");
  EXPECT_EQ(sent.err, "");
  EXPECT_EQ(sent.status, 0);
  Ran read = run({"read", "--topic", "ops", "--since", "all"});
  EXPECT_EQ(read.out, "1970-01-01 00:00:01 up\n");
  EXPECT_EQ(read.err, "");
  EXPECT_EQ(read.status, 0);
  std::vector<testserver::Recorded> got = proxy.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "http://xn--bcher-kva.test:21010/ntfy/ops");
  EXPECT_EQ(got[1].target,
            "http://xn--bcher-kva.test:21010/ntfy/ops/json?poll=1&since=all");
  for (const testserver::Recorded& request : got) {
    EXPECT_EQ(request.Header("Host"), "xn--bcher-kva.test:21010");
  }

  // A name with no ASCII form fails before anything is sent, in the words
  // of other URL errors; the name is shown escaped.
  env_["PELMARK_SERVER"] =
      "http://a\xE2\x80\xAE"
      "b.test";
  const std::string want =
      "\"http://a\\u202eb.test/ops\": invalid URL: host name "
      "\"a\\u202eb.test\": string contains a disallowed character\n";
  Ran refused = run({"send", "--topic", "ops", "--msg", "up"});
  EXPECT_EQ(refused.err, "pelmark: POST " + want);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST_F(FaultTest, NameThatDoesNotResolve) {
  // In a network namespace of its own, with no interface up, the lookup
  // fails at once and no query leaves the machine.
  if (testing_support::RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {})
          .status != 0) {
    GTEST_SKIP() << "cannot make a network namespace here";
  }
  configure("pelmark-test.invalid");
  for (const auto& args : kCommands) {
    Ran ran = run(args, {"/usr/bin/unshare", "-n"});
    expectOneLineFailure(ran, args[0]);
    EXPECT_TRUE(
        ran.err.ends_with(": could not resolve host: pelmark-test.invalid\n"))
        << ran.err;
  }
}

TEST_F(FaultTest, SilentServerMeetsTheRealLimit) {
  // The one run that waits for the real 30-second limit: a server that
  // accepts and never answers.
  testserver::Server server;
  configure("127.0.0.1:" + std::to_string(server.Port()));
  server.Push({.kind = Script::Kind::StallHead});
  auto start = std::chrono::steady_clock::now();
  Ran ran = run({"send", "--msg", "m"});
  auto took = std::chrono::steady_clock::now() - start;
  expectOneLineFailure(ran, "stall");
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_NE(ran.err.find("timed out"), std::string::npos) << ran.err;
}

// A TLS server on loopback whose certificate comes from a CA made for the
// test; `openssl s_server -www` answers every GET with a status page.
class HttpsTest : public FaultTest {
 protected:
  void SetUp() override {
    const std::string d = dir_.path();
    const std::string script =
        "set -e; cd '" + d +
        "'\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
        "/CN=pelmark-test-ca "
        "-keyout ca.key -out ca.pem\n"
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "
        "server.key "
        "-out server.csr\n"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext\n"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
        "-CAcreateserial "
        "-days 2 -extfile san.ext -out server.pem\n";
    Ran made = testing_support::RunProcess({"/bin/sh", "-c", script},
                                           {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(made.status, 0) << made.err;
    // The server binds a port of its own choosing and names it on its
    // standard output ("ACCEPT 127.0.0.1:<port>") once it listens: a port
    // found free beforehand could be taken by a parallel test meanwhile.
    // Its standard error stays an open pipe until TearDown, so that what it
    // says about refused handshakes never meets a closed reader.
    const std::string out = d + "/server.out";
    testing_support::Child server = testing_support::Spawn(
        {"/usr/bin/openssl", "s_server", "-www", "-accept", "127.0.0.1:0",
         "-cert", d + "/server.pem", "-key", d + "/server.key"},
        {{"PATH", "/usr/bin:/bin"}}, out);
    ASSERT_GT(server.pid, 0);
    server_ = server.pid;
    serverErr_ = server.err;
    const std::string_view accept = "ACCEPT 127.0.0.1:";
    for (int i = 0; i < 200; ++i) {
      const std::string said = testing_support::ReadAll(out);
      std::size_t at = said.find(accept);
      std::size_t end = at == std::string::npos
                            ? std::string::npos
                            : said.find('\n', at + accept.size());
      if (end != std::string::npos) {
        const char* digits = said.data() + at + accept.size();
        std::from_chars(digits, said.data() + end, port_);
        ASSERT_GT(port_, 0) << said;
        return;
      }
      ::usleep(50000);
    }
    FAIL() << "openssl s_server did not start";
  }
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      testing_support::Wait(server_);
    }
    if (serverErr_ >= 0) ::close(serverErr_);
  }

  // What a read of topic "t" ends with once TLS succeeds: `openssl
  // s_server -www` answers every GET with an HTML status page.
  std::string htmlPageError() const {
    return "pelmark: GET \"https://agent:xxxxx@127.0.0.1:" +
           std::to_string(port_) +
           "/t/json?poll=1&since=all\": the answer is an HTML page, not a "
           "list of messages; the server URL or the topic may be wrong\n";
  }

  int port_ = 0;
  pid_t server_ = -1;
  int serverErr_ = -1;
};

TEST_F(HttpsTest, PrivateCaIsRefusedUntilTrusted) {
  configure("127.0.0.1:" + std::to_string(port_), "https");
  Ran refused = run({"read", "--topic", "t", "--since", "all"});
  expectOneLineFailure(refused, "untrusted");
  EXPECT_NE(refused.err.find("certificate"), std::string::npos) << refused.err;

  // Trusted through SSL_CERT_FILE, the exchange gets as far as the
  // server's answer, its HTML status page, which is no list of messages.
  env_["SSL_CERT_FILE"] = dir_ / "ca.pem";
  Ran trusted = run({"read", "--topic", "t", "--since", "all"});
  EXPECT_EQ(trusted.err, htmlPageError());
  EXPECT_EQ(trusted.out, "");
  EXPECT_EQ(trusted.status, 1);
  expectNoSecrets(trusted, "trusted");
}

TEST_F(HttpsTest, PrivateCaTrustedThroughCertDir) {
  // A folder of certificates named by their subject hash, as OpenSSL looks
  // them up; the system's folder is still searched after it.
  Ran hashed = testing_support::RunProcess(
      {"/bin/sh", "-c",
       "set -e; mkdir '" + dir_ / "certs" + "'; cp '" + dir_ / "ca.pem" +
           "' '" + dir_ / "certs" + "/'$(openssl x509 -hash -noout -in '" +
           dir_ / "ca.pem" + "').0"},
      {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  configure("127.0.0.1:" + std::to_string(port_), "https");
  env_["SSL_CERT_DIR"] = dir_ / "certs";
  Ran trusted = run({"read", "--topic", "t", "--since", "all"});
  EXPECT_EQ(trusted.err, htmlPageError());
  EXPECT_EQ(trusted.out, "");
  EXPECT_EQ(trusted.status, 1);
}

TEST_F(HttpsTest, TlsFailuresKeepTheirNames) {
  // libcurl's messages start with names such as "SSL" and "CONNECT", which
  // keep their capitals.
  testserver::Server plain;
  struct Case {
    const char* name;
    std::string hostPort;
    std::map<std::string, std::string> env;
    std::string cause;  // what the line ends with, after the URL
  };
  const Case cases[] = {
      {"untrusted",
       "127.0.0.1:" + std::to_string(port_),
       {},
       ": SSL certificate problem: unable to get local issuer certificate\n"},
      {"other name",
       "localhost:" + std::to_string(port_),
       {{"SSL_CERT_FILE", dir_ / "ca.pem"}},
       ": SSL: no alternative certificate subject name matches target host "
       "name "
       "'localhost'\n"},
      {"proxy refuses the tunnel",
       "pelmark-test.invalid",
       {{"https_proxy", plain.URL()}},
       ": CONNECT tunnel failed, response 403\n"},
  };
  for (const Case& c : cases) {
    configure(c.hostPort, "https");
    std::map<std::string, std::string> saved = env_;
    env_.insert(c.env.begin(), c.env.end());
    if (c.env.contains("https_proxy")) plain.Answer(403, "no tunnels");
    Ran ran = run({"read", "--topic", "t", "--since", "all"});
    env_ = saved;
    expectOneLineFailure(ran, c.name);
    EXPECT_TRUE(ran.err.ends_with(c.cause)) << c.name << ": " << ran.err;
  }
  // TLS spoken to a server that speaks plain HTTP: OpenSSL names itself.
  configure("127.0.0.1:" + std::to_string(plain.Port()), "https");
  Ran ran = run({"read", "--topic", "t", "--since", "all"});
  expectOneLineFailure(ran, "plain server");
  EXPECT_NE(ran.err.find(": OpenSSL/"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("wrong version number"), std::string::npos) << ran.err;
}

}  // namespace
