#include "notify/publish.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "messages.h"
#include "notify/client.h"
#include "server/server.h"
#include "server_fixture.h"
#include "support.h"

namespace {

using testing_support::ServerTest;
using testserver::Recorded;
using testserver::Script;

TEST(ValidPriorityTest, AcceptsExactlyTheServerWords) {
  for (const char* word : {"", "1", "2", "3", "4", "5", "min", "low", "default",
                           "high", "max", "urgent"}) {
    EXPECT_TRUE(notify::ValidPriority(word)) << word;
  }
  for (const char* word : {"0", "6", "HIGH", "High", " high", "high ", "05",
                           "+1", "loud", "1.0"}) {
    EXPECT_FALSE(notify::ValidPriority(word)) << word;
  }
}

using SendTest = ServerTest;

TEST_F(SendTest, PublishesExactlyTheRequest) {
  ASSERT_TRUE(client_.Send("alerts", "Build failed", "corvane arm64: FAIL",
                           "high", {"warning", "ci"}));
  std::vector<Recorded> got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  const Recorded& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/alerts");
  EXPECT_EQ(r.body, "corvane arm64: FAIL");
  EXPECT_EQ(r.Header("Content-Length"), "19");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(r.Header("Title"), "Build failed");
  EXPECT_EQ(r.Header("Priority"), "high");
  EXPECT_EQ(r.Header("Tags"), "warning,ci");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tk_1");
}

TEST_F(SendTest, HeadersOnlyWhenSet) {
  struct Case {
    const char* name;
    std::string token, title, priority;
    std::vector<std::string> tags;
    std::vector<std::string> want;  // "Name: value" for the optional headers
  };
  const Case cases[] = {
      {"nothing optional", "", "", "", {}, {}},
      {"token", "tk", "", "", {}, {"Authorization: Bearer tk"}},
      {"priority as written", "", "", "5", {}, {"Priority: 5"}},
      {"max", "", "", "max", {}, {"Priority: max"}},
      {"urgent", "", "", "urgent", {}, {"Priority: urgent"}},
      {"empty tag kept", "", "", "", {"a", "", "b"}, {"Tags: a,,b"}},
      {"tag blanks kept inside", "", "", "", {"a", " b"}, {"Tags: a, b"}},
      {"lone comma", "", "", "", {"", ""}, {"Tags: ,"}},
      {"non-ASCII title",
       "",
       "H\xC3\xA4mtning \xE2\x9C\x85",
       "",
       {},
       {"Title: H\xC3\xA4mtning \xE2\x9C\x85"}},
  };
  for (const Case& c : cases) {
    testserver::Server server;
    notify::Client client = notify::New(server.URL(), c.token);
    ASSERT_TRUE(client.Send("t", c.title, "m", c.priority, c.tags)) << c.name;
    std::vector<Recorded> got = server.Requests();
    ASSERT_EQ(got.size(), 1u) << c.name;
    std::vector<std::string> optional;
    for (const char* name : {"Authorization", "Title", "Priority", "Tags"}) {
      if (got[0].HasHeader(name)) {
        optional.push_back(std::string(name) + ": " + got[0].Header(name));
      }
    }
    EXPECT_EQ(optional, c.want) << c.name;
  }
}

TEST_F(SendTest, TopicIsOnePathSegment) {
  struct Case {
    std::string topic, target;
  };
  const Case cases[] = {
      {"a b/c", "/a%20b%2Fc"}, {".", "/."},
      {"..", "/.."},           {"x?y#z;w", "/x%3Fy%23z%3Bw"},
      {"$&+:=@~", "/$&+:=@~"}, {"h\xC3\xA4", "/h%C3%A4"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client_.Send(c.topic, "", "m", "", {})) << c.topic;
  }
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back("POST " + c.target);
  EXPECT_EQ(lines(), want);
}

TEST_F(SendTest, RefusesBadArgumentsInOrderBeforeSending) {
  struct Case {
    std::string topic, message, priority, want;
  };
  const std::string noTopic =
      "no topic given (flag --topic or default_topic in the config)";
  const Case cases[] = {
      {"", "", "loud", noTopic},
      {"t", "", "loud", "empty message"},
      {"t", "m", "loud",
       "invalid priority \"loud\" (use min|low|default|high|urgent or 1-5)"},
      {"t", "m", "HIGH",
       "invalid priority \"HIGH\" (use min|low|default|high|urgent or 1-5)"},
      {"t", "m", "0",
       "invalid priority \"0\" (use min|low|default|high|urgent or 1-5)"},
      {"t", "m", "6\n",
       "invalid priority \"6\\n\" (use min|low|default|high|urgent or 1-5)"},
  };
  for (const Case& c : cases) {
    platform::Status sent =
        client_.Send(c.topic, "", c.message, c.priority, {});
    ASSERT_FALSE(sent) << c.want;
    EXPECT_EQ(sent.error().message, c.want);
  }
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(SendTest, RefusesControlCharactersInHeaders) {
  struct Case {
    std::string token, title;
    std::vector<std::string> tags;
    std::string header;
  };
  const Case cases[] = {
      {"", "a\nb", {}, "Title"},
      {"", "a\rb", {}, "Title"},
      {"", "a\x01", {}, "Title"},
      {"", "", {"ok", "x\x7f"}, "Tags"},
      {"tk\r\nX-Evil: 1", "", {}, "Authorization"},
  };
  for (const Case& c : cases) {
    notify::Client client = notify::New(server_.URL(), c.token);
    platform::Status sent = client.Send("t", c.title, "m", "", c.tags);
    ASSERT_FALSE(sent) << c.header;
    const std::string& message = sent.error().message;
    EXPECT_TRUE(message.starts_with("POST \"" + server_.URL() + "/t\": "))
        << message;
    EXPECT_NE(message.find("\"" + c.header + "\""), std::string::npos)
        << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
  EXPECT_EQ(lines(), std::vector<std::string>{});
  // A tab is allowed.
  EXPECT_TRUE(client_.Send("t", "a\tb", "m", "", {}));
}

TEST_F(SendTest, RefusalCarriesStatusAndTrimmedBody) {
  struct Case {
    Script script;
    std::string want;
  };
  const std::string big(5000, 'x');
  const Case cases[] = {
      {{.status = 429, .body = "  slow down\n"},
       "server answered 429 Too Many Requests: slow down"},
      {{.status = 403,
        .body = R"({"code":40301,"http":403,"error":"forbidden"})"
                "\n"},
       R"(server answered 403 Forbidden: {"code":40301,"http":403,"error":"forbidden"})"},
      {{.status = 500, .reason = "Kaputt", .body = "a\nb"},
       R"(server answered 500 Kaputt: a\nb)"},
      {{.status = 429, .reason = "-", .body = "x"},
       "server answered 429 Too Many Requests: x"},
      {{.status = 502, .body = big},
       "server answered 502 Bad Gateway: " + big.substr(0, 4096)},
      {{.status = 404, .body = "chunked", .chunked = true},
       "server answered 404 Not Found: chunked"},
      {{.status = 304}, "server answered 304 Not Modified: "},
  };
  for (const Case& c : cases) {
    server_.Push(c.script);
    platform::Status sent = client_.Send("t", "", "m", "", {});
    ASSERT_FALSE(sent) << c.want;
    EXPECT_EQ(sent.error().message, c.want);
  }
}

TEST_F(SendTest, RefusalShowsTheServersWordsEscaped) {
  // Whatever the server sends, the error is one line that cannot drive a
  // terminal; blanks of the reason phrase stay as sent, valid non-ASCII
  // text stays as it is.
  struct Case {
    std::string label;
    Script script;
    std::string want;
  };
  const std::string nginx413 =
      "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n"
      "<body>\r\n<center><h1>413 Request Entity Too Large</h1></center>\r\n"
      "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  const Case cases[] = {
      {"terminal sequences",
       {.status = 403,
        .body = "denied \x1b[31mRED\x1b[0m\x1b]0;pwned\x07 \rover\n"},
       R"(server answered 403 Forbidden: denied \x1b[31mRED\x1b[0m\x1b]0;pwned\x07 \rover)"},
      {"binary",
       {.status = 500,
        .body = std::string("\xff\xfe\x00\x01"
                            "binary",
                            10)},
       R"(server answered 500 Internal Server Error: \xff\xfe\x00\x01binary)"},
      {"page of lines",
       {.status = 413, .body = nginx413},
       R"(server answered 413 Payload Too Large: <html>\r\n<head><title>413 Request )"
       R"(Entity Too Large</title></head>\r\n<body>\r\n<center><h1>413 Request )"
       R"(Entity Too Large</h1></center>\r\n<hr><center>nginx</center>\r\n)"
       R"(</body>\r\n</html>)"},
      {"C1 controls and valid letters",
       {.status = 400,
        .body = "\xc3\xa5\xc2\x9b"
                "2J \xe2\x80\x94 ok"},
       "server answered 400 Bad Request: \xc3\xa5\\u009b2J \xe2\x80\x94 ok"},
      {"tab kept inside, blanks trimmed outside",
       {.status = 400, .body = " \t a\tb \n"},
       "server answered 400 Bad Request: a\tb"},
      {"reason with an escape sequence",
       {.status = 403, .reason = "Forbidden\x1b[31mRED", .body = "no"},
       R"(server answered 403 Forbidden\x1b[31mRED: no)"},
      {"reason with two spaces",
       {.status = 306, .reason = " Weird", .body = "x"},
       "server answered 306  Weird: x"},
      {"reason with a trailing space",
       {.status = 403, .reason = "Forbidden ", .body = "x"},
       "server answered 403 Forbidden : x"},
      {"reason with an invalid byte",
       {.status = 418, .reason = "Tea\xff", .body = "x"},
       R"(server answered 418 Tea\xff: x)"},
  };
  for (const Case& c : cases) {
    server_.Push(c.script);
    platform::Status sent = client_.Send("t", "", "m", "", {});
    ASSERT_FALSE(sent) << c.label;
    EXPECT_EQ(sent.error().message, c.want) << c.label;
  }
}

TEST_F(SendTest, SuccessWhateverTheBody) {
  server_.Answer(200, "not json at all");
  EXPECT_TRUE(client_.Send("t", "", "m", "", {}));
  server_.Answer(202, "");
  EXPECT_TRUE(client_.Send("t", "", "m", "", {}));
  server_.Push({.kind = Script::Kind::Answer,
                .status = 200,
                .body = std::string(100000, 'y')});
  EXPECT_TRUE(client_.Send("t", "", "m", "", {}));
}

TEST_F(SendTest, AnswerOfASuccessIsHandedBackUpToItsBound) {
  struct Case {
    const char* name;
    testserver::Script script;
    std::string want;
  };
  const std::string full(notify::kMaxAnswer, 'y');
  const Case cases[] = {
      {"a JSON line", {.body = "{\"id\":\"x\"}\n"}, "{\"id\":\"x\"}\n"},
      {"in chunks",
       {.body = "{\"id\":\"x\"}", .chunked = true},
       "{\"id\":\"x\"}"},
      {"empty", {.status = 202}, ""},
      {"exactly the bound", {.body = full}, full},
      {"beyond the bound", {.body = full + "\n"}, ""},
      {"cut by a stall",
       {.kind = testserver::Script::Kind::StallBody, .body = "{\"id\""},
       "{\"id\""},
  };
  client_.HTTP.timeout = std::chrono::milliseconds(500);
  for (const Case& c : cases) {
    server_.Push(c.script);
    std::string answer = "stale";
    platform::Status sent = client_.Send("t", "", "m", "", {}, {}, &answer);
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().message;
    EXPECT_EQ(answer.size(), c.want.size()) << c.name;
    EXPECT_TRUE(answer == c.want) << c.name;
  }

  // A refusal keeps its own bound and leaves the answer alone.
  server_.Answer(400, std::string(5000, 'z'));
  std::string answer = "stale";
  platform::Status refused = client_.Send("t", "", "m", "", {}, {}, &answer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "server answered 400 Bad Request: " + std::string(4096, 'z'));
  EXPECT_EQ(answer, "");

  // The test server's own answer is the stored message.
  ASSERT_TRUE(client_.Send("t", "", "m", "", {}, {}, &answer));
  EXPECT_TRUE(answer.starts_with("{\"id\":\"")) << answer;
  EXPECT_TRUE(
      answer.ends_with(",\"event\":\"message\",\"topic\":\"t\","
                       "\"message\":\"m\"}\n"))
      << answer;
}

TEST_F(SendTest, LimitBoundsTheExchange) {
  client_.HTTP.timeout = std::chrono::milliseconds(300);
  // No head in time: an error naming the request.
  server_.Push({.kind = Script::Kind::StallHead});
  platform::Status stalled = client_.Send("t", "", "m", "", {});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(
      stalled.error().message.starts_with("POST \"" + server_.URL() + "/t\": "))
      << stalled.error().message;
  // A 200 head and then a body that never ends: the server took it.
  server_.Push({.kind = Script::Kind::StallBody, .status = 200, .body = "{"});
  EXPECT_TRUE(client_.Send("t", "", "m", "", {}));
  // A refusal whose explanation stalls: the part that came is passed on.
  server_.Push(
      {.kind = Script::Kind::StallBody, .status = 503, .body = " busy "});
  platform::Status refused = client_.Send("t", "", "m", "", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "server answered 503 Service Unavailable: busy");
}

TEST(SendFailureTest, UnparsableUrlsAndUnreachableServers) {
  for (const char* server : {"http://a b", "http://127.0.0.1:1/%zz",
                             "gopher://127.0.0.1", "no-scheme"}) {
    notify::Client client = notify::New(server, "");
    platform::Status sent = client.Send("t", "", "m", "", {});
    ASSERT_FALSE(sent) << server;
    EXPECT_TRUE(sent.error().message.starts_with(
        "POST \"" + std::string(server) + "/t\": "))
        << sent.error().message;
  }
  // A port nobody listens on.
  testing_support::ClosedPort closed;
  const int port = closed.Port();
  notify::Client client =
      notify::New("http://127.0.0.1:" + std::to_string(port), "");
  platform::Status sent = client.Send("t", "", "m", "", {});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message.starts_with(
      "POST \"http://127.0.0.1:" + std::to_string(port) + "/t\": "))
      << sent.error().message;
}

TEST_F(SendTest, PasswordInServerUrlNeverShows) {
  const std::string secretURL =
      "http://user:s3cret@127.0.0.1:" + std::to_string(server_.Port());
  notify::Client client = notify::New(secretURL, "");
  client.HTTP.timeout = std::chrono::milliseconds(300);
  server_.Push({.kind = Script::Kind::StallHead});
  platform::Status sent = client.Send("t", "a\nb", "m", "", {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message.find("s3cret"), std::string::npos)
      << sent.error().message;
  sent = client.Send("t", "", "m", "", {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message.find("s3cret"), std::string::npos)
      << sent.error().message;
  EXPECT_NE(sent.error().message.find("user:xxxxx@"), std::string::npos)
      << sent.error().message;
}

// A request as the table below states it: method, target, every header
// after the three libcurl adds on its own, and the body.
struct Sent {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Sent& s) {
  out << s.method << " " << s.target << "\n";
  for (const auto& [name, value] : s.headers) {
    out << "  " << name << ": " << value << "\n";
  }
  return out << "  body of " << s.body.size() << " bytes";
}

Sent sentAs(const Recorded& r) {
  Sent s{r.method, r.target, {}, r.body};
  for (const auto& [name, value] : r.headers) {
    if (name != "Host" && name != "Accept" && name != "Accept-Encoding") {
      s.headers.emplace_back(name, value);
    }
  }
  return s;
}

// Send with options, against files in a fresh folder.
class SendOptionsTest : public ServerTest {
 protected:
  testing_support::TempDir dir_;
};

TEST_F(SendOptionsTest, EachOptionBecomesItsHeader) {
  const std::string logBytes("build log\n\x00\xff end\n", 17);
  testing_support::WriteAll(dir_ / "build.log", logBytes);
  testing_support::WriteAll(dir_ / "r\xC3\xA9sum\xC3\xA9.txt", "r");
  const std::string auth = "Bearer tk_1";
  struct Case {
    const char* name;
    std::string title, message;
    notify::SendOptions options;
    Sent want;
  };
  const Case cases[] = {
      {"nothing new: the plain request",
       "",
       "m",
       {},
       {"POST",
        "/ci",
        {{"Authorization", auth}, {"Content-Length", "1"}},
        "m"}},
      {"click",
       "",
       "failed",
       {.Click = "https://ci.example/job/7"},
       {"POST",
        "/ci",
        {{"Authorization", auth},
         {"Click", "https://ci.example/job/7"},
         {"Content-Length", "6"}},
        "failed"}},
      {"click to a mail address",
       "",
       "m",
       {.Click = "mailto:ops@example.com"},
       {"POST",
        "/ci",
        {{"Authorization", auth},
         {"Click", "mailto:ops@example.com"},
         {"Content-Length", "1"}},
        "m"}},
      {"click to a place",
       "",
       "m",
       {.Click = "geo:59.33,18.06"},
       {"POST",
        "/ci",
        {{"Authorization", auth},
         {"Click", "geo:59.33,18.06"},
         {"Content-Length", "1"}},
        "m"}},
      {"actions as written",
       "",
       "Deploy?",
       {.Actions = "http, Approve, https://ci/a, method=POST, body=yes; "
                   "view, Open job, https://ci/1"},
       {"POST",
        "/ci",
        {{"Authorization", auth},
         {"Actions",
          "http, Approve, https://ci/a, method=POST, body=yes; "
          "view, Open job, https://ci/1"},
         {"Content-Length", "7"}},
        "Deploy?"}},
      {"attachment URL with a text",
       "",
       "see log",
       {.Attach = "https://ci.example/7/log.txt"},
       {"POST",
        "/ci",
        {{"Authorization", auth},
         {"Attach", "https://ci.example/7/log.txt"},
         {"Content-Length", "7"}},
        "see log"}},
      {"attachment URL alone, renamed",
       "",
       "",
       {.Attach = "http://h/x", .Filename = "x.log"},
       {"POST",
        "/ci",
        {{"Authorization", auth},
         {"Attach", "http://h/x"},
         {"Filename", "x.log"},
         {"Content-Length", "0"}},
        ""}},
      {"icon, scheme in capitals",
       "",
       "m",
       {.Icon = "HTTPS://h/i.png"},
       {"POST",
        "/ci",
        {{"Authorization", auth},
         {"Icon", "HTTPS://h/i.png"},
         {"Content-Length", "1"}},
        "m"}},
      {"delay as written",
       "",
       "m",
       {.Delay = "tomorrow, 10am"},
       {"POST",
        "/ci",
        {{"Authorization", auth},
         {"Delay", "tomorrow, 10am"},
         {"Content-Length", "1"}},
        "m"}},
      {"markdown",
       "",
       "**m**",
       {.Markdown = true},
       {"POST",
        "/ci",
        {{"Authorization", auth}, {"Markdown", "yes"}, {"Content-Length", "5"}},
        "**m**"}},
      {"email",
       "",
       "m",
       {.Email = "ops@example.com"},
       {"POST",
        "/ci",
        {{"Authorization", auth},
         {"Email", "ops@example.com"},
         {"Content-Length", "1"}},
        "m"}},
      {"file: a PUT of its bytes, the text in Message",
       "",
       "line 1\nline \\ 2\n",
       {.File = dir_ / "build.log"},
       {"PUT",
        "/ci",
        {{"Authorization", auth},
         {"Message", "line 1\\nline \\ 2\\n"},
         {"Filename", "build.log"},
         {"Content-Length", "17"}},
        logBytes}},
      {"file without a text",
       "",
       "",
       {.File = dir_ / "build.log", .Filename = "ci-7.log"},
       {"PUT",
        "/ci",
        {{"Authorization", auth},
         {"Filename", "ci-7.log"},
         {"Content-Length", "17"}},
        logBytes}},
      {"non-ASCII values as their UTF-8 bytes",
       "",
       "h\xC3\xA4mtat",
       {.Click = "https://h/\xC3\xA4",
        .File = dir_ / "r\xC3\xA9sum\xC3\xA9.txt"},
       {"PUT",
        "/ci",
        {{"Authorization", auth},
         {"Message", "h\xC3\xA4mtat"},
         {"Click", "https://h/\xC3\xA4"},
         {"Filename", "r\xC3\xA9sum\xC3\xA9.txt"},
         {"Content-Length", "1"}},
        "r"}},
      {"everything at once",
       "Build failed",
       "arm64: FAIL",
       {.Click = "https://ci/7",
        .Actions = "view, Log, https://ci/7/log",
        .File = dir_ / "build.log",
        .Filename = "arm64.log",
        .Icon = "https://ci/icon.png",
        .Delay = "30m",
        .Markdown = true,
        .Email = "a@b.c"},
       {"PUT",
        "/ci",
        {{"Authorization", auth},
         {"Title", "Build failed"},
         {"Priority", "high"},
         {"Tags", "warning"},
         {"Message", "arm64: FAIL"},
         {"Click", "https://ci/7"},
         {"Actions", "view, Log, https://ci/7/log"},
         {"Filename", "arm64.log"},
         {"Icon", "https://ci/icon.png"},
         {"Delay", "30m"},
         {"Email", "a@b.c"},
         {"Markdown", "yes"},
         {"Content-Length", "17"}},
        logBytes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool all = c.title == "Build failed";
    std::size_t before = server_.Requests().size();
    platform::Status sent = client_.Send(
        "ci", c.title, c.message, all ? "high" : "",
        all ? std::vector<std::string>{"warning"} : std::vector<std::string>{},
        c.options);
    ASSERT_TRUE(sent) << sent.error().message;
    std::vector<Recorded> got = server_.Requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(sentAs(got.back()), c.want);
  }
}

TEST_F(SendOptionsTest, RefusesBadValuesInOrderBeforeConnecting) {
  testing_support::WriteAll(dir_ / "f", "x");
  testing_support::WriteAll(dir_ / "f\r\n", "x");
  std::filesystem::create_directory(dir_ / "d");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  const std::string noTopic =
      "no topic given (flag --topic or default_topic in the config)";
  const std::string badClick =
      " (use an absolute URI, such as https://host/path or mailto:name@host)";
  const std::string badWeb = " (use an absolute http:// or https:// URL)";
  const std::string nextToFile = "message next to a file: ";
  struct Case {
    std::string topic, message, priority;
    notify::SendOptions options;
    std::string want;
  };
  const Case cases[] = {
      // The checks on topic, text and priority come first.
      {"", "", "loud", {.Attach = "ftp://x", .File = dir_ / "f"}, noTopic},
      {"t", "", "", {.Click = "nope"}, "empty message"},
      {"t",
       "",
       "loud",
       {.File = dir_ / "missing"},
       "invalid priority \"loud\" (use min|low|default|high|urgent or 1-5)"},
      {"t",
       "m",
       "",
       {.Attach = "https://h/x", .File = dir_ / "f"},
       "a file and an attachment URL cannot be sent together"},
      {"t",
       "m",
       "",
       {.Filename = "x.log"},
       "a file name needs a file or an attachment URL"},
      {"t",
       "m",
       "",
       {.Click = "ci.example/job/7"},
       "invalid click URL \"ci.example/job/7\"" + badClick},
      {"t",
       "m",
       "",
       {.Click = "/job/7"},
       "invalid click URL \"/job/7\"" + badClick},
      {"t",
       "m",
       "",
       {.Click = "://h"},
       "invalid click URL \"://h\"" + badClick},
      {"t",
       "m",
       "",
       {.Click = "7ci:x"},
       "invalid click URL \"7ci:x\"" + badClick},
      {"t",
       "m",
       "",
       {.Click = "mailto:"},
       "invalid click URL \"mailto:\"" + badClick},
      {"t",
       "m",
       "",
       {.Attach = "ftp://h/x.log"},
       "invalid attach URL \"ftp://h/x.log\"" + badWeb},
      {"t",
       "m",
       "",
       {.Attach = "x.log"},
       "invalid attach URL \"x.log\"" + badWeb},
      {"t",
       "m",
       "",
       {.Attach = "https://"},
       "invalid attach URL \"https://\"" + badWeb},
      {"t",
       "m",
       "",
       {.Attach = "http:/h/x"},
       "invalid attach URL \"http:/h/x\"" + badWeb},
      {"t",
       "m",
       "",
       {.Icon = "mailto:a@b"},
       "invalid icon URL \"mailto:a@b\"" + badWeb},
      {"t",
       "m",
       "",
       {.Icon = "https:///i.png"},
       "invalid icon URL \"https:///i.png\"" + badWeb},
      // Next to a file the text must come back from the header as written.
      {"t",
       "a\\nb",
       "",
       {.File = dir_ / "f"},
       nextToFile + "holds a backslash followed by n, which the server "
                    "would turn into a line feed"},
      {"t",
       "a\r\nb",
       "",
       {.File = dir_ / "f"},
       nextToFile + "holds a control character other than a line feed or tab"},
      {"t",
       "\x1b[31m",
       "",
       {.File = dir_ / "f"},
       nextToFile + "holds a control character other than a line feed or tab"},
      {"t",
       std::string(4097, 'x'),
       "",
       {.File = dir_ / "f"},
       nextToFile + "longer than 4096 bytes"},
      // Then the file itself.
      {"t",
       "m",
       "",
       {.File = dir_ / "missing"},
       "open " + dir_ / "missing" + ": no such file or directory"},
      {"t",
       "m",
       "",
       {.File = dir_ / "d"},
       "open " + dir_ / "d" + ": not a regular file"},
      {"t",
       "m",
       "",
       {.File = dir_ / "pipe"},
       "open " + dir_ / "pipe" + ": not a regular file"},
      {"t",
       "m",
       "",
       {.File = dir_ / "f/x"},
       "open " + dir_ / "f/x" + ": not a directory"},
      // A control character in any value, named by the option it came
      // from rather than by its header.
      {"t",
       "m",
       "",
       {.Click = "https://h/\n"},
       "invalid value \"https://h/\\n\" for --click: control character"},
      {"t",
       "m",
       "",
       {.Actions = "view, a, https://h\r\nX: 1"},
       "invalid value \"view, a, https://h\\r\\nX: 1\" for --actions: "
       "control character"},
      {"t",
       "m",
       "",
       {.Attach = "https://h/\x7f"},
       "invalid value \"https://h/\\x7f\" for --attach: control character"},
      {"t",
       "m",
       "",
       {.Attach = "https://h/x", .Filename = "a\nb"},
       "invalid value \"a\\nb\" for --filename: control character"},
      {"t",
       "m",
       "",
       {.Icon = "https://h/\x01"},
       "invalid value \"https://h/\\x01\" for --icon: control character"},
      {"t",
       "m",
       "",
       {.Delay = "1h\n"},
       "invalid value \"1h\\n\" for --delay: control character"},
      {"t",
       "m",
       "",
       {.Email = "a@b\r"},
       "invalid value \"a@b\\r\" for --email: control character"},
      {"t",
       "m",
       "",
       {.File = dir_ / "f", .Filename = "x\ty\x1b"},
       "invalid value \"x\\ty\\x1b\" for --filename: control character"},
      // The name of the file, sent when no other is given.
      {"t",
       "m",
       "",
       {.File = dir_ / "f\r\n"},
       "the file name \"f\\r\\n\" (from --file) holds a control character "
       "and cannot be sent; give another with --filename"},
  };
  for (const Case& c : cases) {
    platform::Status sent =
        client_.Send(c.topic, "", c.message, c.priority, {}, c.options);
    ASSERT_FALSE(sent) << c.want;
    EXPECT_EQ(sent.error().message, c.want);
  }
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(SendOptionsTest, FileOfSomeMegabytesArrivesByteForByte) {
  std::string data(5 * 1024 * 1024 + 3, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  testing_support::WriteAll(dir_ / "core.bin", data);
  ASSERT_TRUE(client_.Send("t", "", "", "", {}, {.File = dir_ / "core.bin"}));
  std::vector<Recorded> got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(got[0].Header("Filename"), "core.bin");
  ASSERT_EQ(got[0].body.size(), data.size());
  EXPECT_TRUE(got[0].body == data) << "the bytes differ";
}

TEST_F(SendOptionsTest, TextNextToAFileComesBackAsWritten) {
  testing_support::WriteAll(dir_ / "f", "x");
  const std::string longest = std::string(4095, 'y') + "\n";
  const std::string texts[] = {"line 1\nline 2\n\nend", "a \\ b\tc", longest};
  for (const std::string& text : texts) {
    ASSERT_TRUE(client_.Send("t", "", text, "", {}, {.File = dir_ / "f"}))
        << text;
  }
  ASSERT_TRUE(client_.Send("t", "", "", "", {}, {.File = dir_ / "f"}));
  platform::Result<testing_support::Messages> read =
      testing_support::ReadMessages(client_, "t", "all", 0);
  ASSERT_TRUE(read) << read.error().message;
  std::vector<std::string> messages;
  for (const notify::Message& m : *read) messages.push_back(m.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{texts[0], texts[1], longest,
                                                "You received a file: f"}));
}

}  // namespace
