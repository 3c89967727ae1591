#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "messages.h"
#include "notify/client.h"
#include "notify/line.h"
#include "platform/json.h"
#include "server/server.h"
#include "support.h"

namespace {

TEST(NewTest, DropsEveryTrailingSlash) {
  struct Case {
    std::string server, want;
  };
  const Case cases[] = {
      {"https://h", "https://h"},
      {"https://h/", "https://h"},
      {"https://h/prefix//", "https://h/prefix"},
      {"", ""},
  };
  for (const Case& c : cases) {
    notify::Client client = notify::New(c.server, "tk");
    EXPECT_EQ(client.BaseURL, c.want) << c.server;
    EXPECT_EQ(client.Token, "tk");
    EXPECT_EQ(client.HTTP.timeout, std::chrono::seconds(30));
  }
}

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

// The record as one JSON object of every member of its field table.
std::string encoded(notify::Message m) {
  std::string text;
  platform::json::AppendObject(text, notify::MessageFields(m));
  return text;
}

TEST(ParseMessageTest, ReusedRecordKeepsNothingOfTheLineBefore) {
  // Each line is decoded into a record that the line before filled in
  // every field; what the new line lacks must read as zero.
  struct Case {
    std::string line;
    notify::Message want;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"event":"message"})", {.Event = "message"}, true},
      {R"({"event":"message","title":"t","tags":null})",
       {.Event = "message", .Title = "t"},
       true},
      {R"({"event":"keepalive","time":5})",
       {.Time = 5, .Event = "keepalive"},
       false},
  };
  platform::json::Decoder decoder;
  for (const Case& c : cases) {
    notify::Message record{"id",    9,      "message", "topic",
                           "title", "text", 5,         {"tag"}};
    EXPECT_EQ(notify::ParseMessage(c.line, decoder, record), c.accepted)
        << c.line;
    EXPECT_EQ(encoded(record), encoded(c.want)) << c.line;
  }
}

class FormatTest : public ::testing::Test {
 protected:
  void zone(const char* tz) { zone_.Set(tz); }
  testing_support::ZoneGuard zone_{"UTC"};
};

TEST_F(FormatTest, RendersOneLine) {
  struct Case {
    const char* name;
    notify::Message message;
    std::string want;
  };
  const Case cases[] = {
      {"every part",
       {.Time = 0,
        .Title = "Build failed",
        .Message = "arm64: FAIL",
        .Priority = 5,
        .Tags = {"warning", "ci"}},
       "1970-01-01 00:00:00 [high] (Build failed) arm64: FAIL  #warning #ci"},
      {"priority 3, no title",
       {.Time = 1741071909, .Message = "x", .Priority = 3},
       "2025-03-04 07:05:09 x"},
      {"priority 4 is high",
       {.Message = "x", .Priority = 4},
       "1970-01-01 00:00:00 [high] x"},
      {"priority 9 is high",
       {.Message = "x", .Priority = 9},
       "1970-01-01 00:00:00 [high] x"},
      {"priority 1 is low",
       {.Message = "x", .Priority = 1},
       "1970-01-01 00:00:00 [low] x"},
      {"priority 2 is low",
       {.Message = "x", .Priority = 2},
       "1970-01-01 00:00:00 [low] x"},
      {"priority 0 has no marker",
       {.Message = "x", .Priority = 0},
       "1970-01-01 00:00:00 x"},
      {"priority -1 has no marker",
       {.Message = "x", .Priority = -1},
       "1970-01-01 00:00:00 x"},
      {"line feeds in the text",
       {.Message = "a\nb\r\nc\n"},
       "1970-01-01 00:00:00 a \xE2\x8F\x8E b \xE2\x8F\x8E c \xE2\x8F\x8E "},
      {"empty text keeps its space",
       {.Title = "t"},
       "1970-01-01 00:00:00 (t) "},
      {"empty everything", {}, "1970-01-01 00:00:00 "},
      {"line feeds in title and tags are marked too",
       {.Title = "a\nb", .Message = "m", .Tags = {"x\r\ny", ""}},
       "1970-01-01 00:00:00 (a \xE2\x8F\x8E b) m  #x \xE2\x8F\x8E y #"},
      {"a forged second line stays in its title",
       {.Title = "deploy ok\n2023-11-14 22:13:21 [high] (ALERT) rotate",
        .Message = "m"},
       "1970-01-01 00:00:00 (deploy ok \xE2\x8F\x8E 2023-11-14 22:13:21 "
       "[high] (ALERT) rotate) m"},
      {"id, event and topic are not shown",
       {.ID = "abc", .Event = "message", .Topic = "t", .Message = "m"},
       "1970-01-01 00:00:00 m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notify::Format(c.message), c.want) << c.name;
  }
}

// Every character a reader may take as a line end becomes the marker, in
// the title, the text and each tag alike; all other bytes stay as they are.
TEST_F(FormatTest, EveryLineBreakBecomesTheMarker) {
  const std::string mark = " \xE2\x8F\x8E ";
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"LF", "a\nb", "a" + mark + "b"},
      {"CR LF is one break", "a\r\nb", "a" + mark + "b"},
      {"lone CR", "a\rb", "a" + mark + "b"},
      {"LF CR is two", "a\n\rb", "a" + mark + mark + "b"},
      {"CR CR LF is two", "a\r\r\nb", "a" + mark + mark + "b"},
      {"CR at the end", "a\r", "a" + mark},
      {"VT", "a\vb", "a" + mark + "b"},
      {"FF", "a\fb", "a" + mark + "b"},
      {"file separator 0x1C",
       "a\x1C"
       "b",
       "a" + mark + "b"},
      {"group separator 0x1D",
       "a\x1D"
       "b",
       "a" + mark + "b"},
      {"record separator 0x1E",
       "a\x1E"
       "b",
       "a" + mark + "b"},
      {"NEL U+0085",
       "a\xC2\x85"
       "b",
       "a" + mark + "b"},
      {"line separator U+2028",
       "a\xE2\x80\xA8"
       "b",
       "a" + mark + "b"},
      {"paragraph separator U+2029",
       "a\xE2\x80\xA9"
       "b",
       "a" + mark + "b"},
      {"only breaks", "\n\r\n", mark + mark},
      // Each byte grows fivefold: the most a line can grow.
      {"a thousand line feeds", std::string(1000, '\n'),
       [&] {
         std::string marks;
         for (int i = 0; i < 1000; ++i) marks += mark;
         return marks;
       }()},
      {"unit separator 0x1F stays",
       "a\x1F"
       "b",
       "a\x1F"
       "b"},
      {"tab and ESC stay", "a\t\x1B[2Jb", "a\t\x1B[2Jb"},
      {"other C1 stays",
       "a\xC2\x84"
       "b",
       "a\xC2\x84"
       "b"},
      {"other U+20xx stay",
       "a\xE2\x80\xA7\xE2\x80\xAA"
       "b",
       "a\xE2\x80\xA7\xE2\x80\xAA"
       "b"},
      {"cut sequences stay", "a\xC2", "a\xC2"},
      {"cut U+2028 stays", "a\xE2\x80", "a\xE2\x80"},
      {"invalid bytes stay", "\xFF\xC2\xE2", "\xFF\xC2\xE2"},
  };
  for (const Case& c : cases) {
    const notify::Message message{
        .Title = c.in, .Message = c.in, .Tags = {c.in, c.in}};
    EXPECT_EQ(notify::Format(message), "1970-01-01 00:00:00 (" + c.want + ") " +
                                           c.want + "  #" + c.want + " #" +
                                           c.want)
        << c.name;
  }
}

// Long texts are scanned 16 bytes at a time: a break, or a byte that only
// looks like one, is found wherever it stands in a block, and in a text's
// last bytes that fill no whole block.
TEST_F(FormatTest, FindsBreaksAtEveryOffsetOfALongText) {
  const std::string mark = " \xE2\x8F\x8E ";
  struct Case {
    const char* name;
    std::string in;
    bool isBreak;
  };
  const Case cases[] = {
      {"LF", "\n", true},
      {"CR LF", "\r\n", true},
      {"CR", "\r", true},
      {"VT", "\v", true},
      {"FF", "\f", true},
      {"0x1C", "\x1C", true},
      {"0x1E", "\x1E", true},
      {"NEL", "\xC2\x85", true},
      {"U+2028", "\xE2\x80\xA8", true},
      {"U+2029", "\xE2\x80\xA9", true},
      {"0x1F", "\x1F", false},
      {"tab", "\t", false},
      {"DEL", "\x7F", false},
      {"tilde", "~", false},
      {"U+0084", "\xC2\x84", false},
      {"U+00E9", "\xC3\xA9", false},
      {"U+20AC", "\xE2\x82\xAC", false},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      const notify::Message message{.Message = before + c.in + after};
      const std::string want =
          "1970-01-01 00:00:00 " + before + (c.isBreak ? mark : c.in) + after;
      EXPECT_EQ(notify::Format(message), want) << c.name << " at " << at;
    }
  }
}

TEST_F(FormatTest, FollowsTheLocalZone) {
  const notify::Message message{.Time = 0, .Message = "m"};
  zone("EET-2");
  EXPECT_EQ(notify::Format(message), "1970-01-01 02:00:00 m");
  zone("America/New_York");
  EXPECT_EQ(notify::Format(notify::Message{.Time = 1741071909, .Message = "m"}),
            "2025-03-04 02:05:09 m");
  zone("UTC");
  EXPECT_EQ(notify::Format(message), "1970-01-01 00:00:00 m");
}

}  // namespace

namespace {

using testserver::Recorded;
using testserver::Script;

// A client for a fresh test server, with the server URL written with a
// trailing "/" as configurations often have it.
class ServerTest : public ::testing::Test {
 protected:
  // The requests the server got, as "METHOD target".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const Recorded& r : server_.Requests()) {
      out.push_back(r.method + " " + r.target);
    }
    return out;
  }

  testserver::Server server_;
  notify::Client client_ = notify::New(server_.URL() + "/", "tk_1");
};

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

using ReadTest = ServerTest;

// One JSON line of a message event.
std::string messageLine(const std::string& id, const std::string& text) {
  return R"({"id":")" + id +
         R"(","time":1,"event":"message","topic":"t","message":")" + text +
         "\"}";
}

std::vector<std::string> ids(const testing_support::Messages& messages) {
  std::vector<std::string> out;
  for (const notify::Message& m : messages) out.push_back(m.ID);
  return out;
}

TEST_F(ReadTest, RequestUrl) {
  struct Case {
    std::string topic, since, target;
  };
  const Case cases[] = {
      {"t", "", "/t/json?poll=1&since=all"},
      {"t", "12h", "/t/json?poll=1&since=12h"},
      {"t", "1h 5m", "/t/json?poll=1&since=1h+5m"},
      {"x y", "10m", "/x%20y/json?poll=1&since=10m"},
      {"t", "a&b=c/~", "/t/json?poll=1&since=a%26b%3Dc%2F~"},
  };
  for (const Case& c : cases) {
    server_.Answer(200, "");
    ASSERT_TRUE(testing_support::ReadMessages(client_, c.topic, c.since, 0))
        << c.target;
  }
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back("GET " + c.target);
  EXPECT_EQ(lines(), want);
  for (const Recorded& r : server_.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tk_1");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ReadTest, KeepsOnlyMessageLines) {
  const std::string body =
      R"({"id":"o","time":1,"event":"open","topic":"t"})"
      "\n" +
      messageLine("m1", "first") + "\r\n" +
      "\n"
      "   \t \n"
      "not json\n"
      R"({"id":"k","time":2,"event":"keepalive","topic":"t"})"
      "\n"
      "[1,2]\n"
      "null\n" +
      messageLine("m2", "second") + "\n" + "  " + messageLine("m3", "padded") +
      " \xC2\xA0\n" +
      R"({"id":"e","time":1,"event":"Message","message":"x"})"
      "\n" +
      messageLine("m4", "no line feed at the end");
  server_.Answer(200, body);
  platform::Result<testing_support::Messages> got =
      testing_support::ReadMessages(client_, "t", "all", 0);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_EQ(got->back().Message, "no line feed at the end");
}

TEST_F(ReadTest, DecodesFieldsAndSkipsWrongKinds) {
  struct Case {
    std::string line;
    std::string want;  // the decoded message shown, or "skipped"
  };
  const Case cases[] = {
      {R"({"id":"a","time":1700000000,"expires":1,"event":"message","topic":"t",)"
       R"("title":"T","message":"m\nn","priority":4,"tags":["x","y"],"click":"u"})",
       "a|1700000000|message|t|T|m\nn|4|x,y"},
      {R"({"ID":"b","TIME":5,"Event":"message","MESSAGE":"folded"})",
       "b|5|message|||folded|0|"},
      {R"({"id":"c","event":"message","title":null,"tags":null,"priority":null})",
       "c|0|message||||0|"},
      {R"({"id":"d","event":"message","id":"d2"})", "d2|0|message||||0|"},
      {R"({"id":"e","event":"message","priority":"high"})", "skipped"},
      {R"({"id":"f","event":"message","priority":3.0})", "skipped"},
      {R"({"id":"g","event":"message","time":1e3})", "skipped"},
      {R"({"id":"h","event":"message","tags":"a,b"})", "skipped"},
      {R"({"id":"i","event":"message","tags":["a",1]})", "skipped"},
      {R"({"id":"j","event":"message","message":5})", "skipped"},
      {R"({"id":"k","event":"message","time":-5})", "k|-5|message||||0|"},
      {R"({"id":"l","event":"message","time":99999999999999999999})",
       "skipped"},
      {R"({"id":"m","event":"message",)", "skipped"},
      {R"({"id":"n","message":"no event"})", "skipped"},
  };
  for (const Case& c : cases) {
    server_.Answer(200, c.line + "\n");
    platform::Result<testing_support::Messages> got =
        testing_support::ReadMessages(client_, "t", "all", 0);
    ASSERT_TRUE(got) << c.line;
    std::string shown = "skipped";
    if (!got->empty()) {
      const notify::Message& m = got->front();
      shown = m.ID + "|" + std::to_string(m.Time) + "|" + m.Event + "|" +
              m.Topic + "|" + m.Title + "|" + m.Message + "|" +
              std::to_string(m.Priority) + "|";
      for (std::size_t i = 0; i < m.Tags.size(); ++i) {
        shown += (i ? "," : "") + m.Tags[i];
      }
    }
    EXPECT_EQ(shown, c.want) << c.line;
  }
}

TEST_F(ReadTest, ValidLinesSimdjsonRefusesAndStrayBytesAreKept) {
  // A number no machine type holds in a member nobody reads, a stray
  // Latin-1 byte and a lone surrogate escape: the messages all come back.
  server_.Answer(
      200,
      R"({"event":"message","time":1700000001,"message":"big","x":1e999})"
      "\n"
      "{\"id\":\"l\",\"time\":2,\"event\":\"message\",\"title\":\"caf\xE9\","
      "\"message\":\"\\ud83d!\"}\n");
  platform::Result<testing_support::Messages> got =
      testing_support::ReadMessages(client_, "t", "all", 0);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Time, 1700000001);
  EXPECT_EQ((*got)[0].Message, "big");
  EXPECT_EQ((*got)[1].ID, "l");
  EXPECT_EQ((*got)[1].Title, "caf\xEF\xBF\xBD");
  EXPECT_EQ((*got)[1].Message, "\xEF\xBF\xBD!");
}

TEST_F(ReadTest, LimitKeepsTheNewest) {
  std::string body;
  for (int i = 1; i <= 5; ++i)
    body += messageLine("m" + std::to_string(i), "x") + "\n";
  struct Case {
    std::int64_t limit;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"m1", "m2", "m3", "m4", "m5"};
  const Case cases[] = {
      {2, {"m4", "m5"}}, {1, {"m5"}}, {0, all}, {-1, all}, {5, all}, {6, all},
  };
  for (const Case& c : cases) {
    server_.Answer(200, body);
    platform::Result<testing_support::Messages> got =
        testing_support::ReadMessages(client_, "t", "all", c.limit);
    ASSERT_TRUE(got) << c.limit;
    EXPECT_EQ(ids(*got), c.want) << "limit " << c.limit;
  }
}

TEST_F(ReadTest, LinesUpToOneMebibyte) {
  // A message line of exactly 1 MiB with its line feed is read; one byte
  // more ends the read with an error and nothing is returned.
  const std::string head = messageLine("big", "");
  const std::size_t fill = 1024 * 1024 - 1 - head.size();
  const std::string fits = messageLine("big", std::string(fill, 'x'));
  ASSERT_EQ(fits.size() + 1, 1024u * 1024u);
  server_.Push({.status = 200,
                .body = messageLine("a", "x") + "\n" + fits + "\n",
                .chunked = false});
  platform::Result<testing_support::Messages> got =
      testing_support::ReadMessages(client_, "t", "all", 0);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"a", "big"}));

  const std::string tooLong = messageLine("big", std::string(fill + 1, 'x'));
  server_.Push(
      {.status = 200, .body = messageLine("a", "x") + "\n" + tooLong + "\n"});
  got = testing_support::ReadMessages(client_, "t", "all", 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "GET \"" + server_.URL() +
                                     "/t/json?poll=1&since=all\": line longer "
                                     "than 1048576 bytes");
}

TEST_F(ReadTest, RefusalsAndEmptyAnswers) {
  server_.Answer(200, "");
  platform::Result<testing_support::Messages> empty =
      testing_support::ReadMessages(client_, "t", "", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  server_.Answer(404, R"({"code":40401,"http":404,"error":"page not found"})"
                      "\n\n");
  platform::Result<testing_support::Messages> missing =
      testing_support::ReadMessages(client_, "t", "", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message,
      R"(server answered 404 Not Found: {"code":40401,"http":404,"error":"page not found"})");

  platform::Result<testing_support::Messages> noTopic =
      testing_support::ReadMessages(client_, "", "", 0);
  ASSERT_FALSE(noTopic);
  EXPECT_EQ(noTopic.error().message,
            "no topic given (flag --topic or default_topic in the config)");
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST(ReadAuthTest, TokenCheckedByTheServer) {
  testserver::Server server("right");
  server.Publish("t", "hello");
  platform::Result<testing_support::Messages> none =
      testing_support::ReadMessages(notify::New(server.URL(), ""), "t", "", 0);
  ASSERT_FALSE(none);
  EXPECT_TRUE(
      none.error().message.starts_with("server answered 401 Unauthorized: {"))
      << none.error().message;
  platform::Result<testing_support::Messages> wrong =
      testing_support::ReadMessages(notify::New(server.URL(), "wrong"), "t", "",
                                    0);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(
      wrong.error().message.starts_with("server answered 403 Forbidden: {"))
      << wrong.error().message;
  platform::Result<testing_support::Messages> right =
      testing_support::ReadMessages(notify::New(server.URL(), "right"), "t", "",
                                    0);
  ASSERT_TRUE(right);
  ASSERT_EQ(right->size(), 1u);
  EXPECT_EQ(right->front().Message, "hello");
}

TEST_F(ReadTest, BrokenStreamsDropWhatWasRead) {
  const std::string two =
      messageLine("a", "x") + "\n" + messageLine("b", "y") + "\n";
  client_.HTTP.timeout = std::chrono::milliseconds(300);
  server_.Push({.kind = Script::Kind::StallBody, .status = 200, .body = two});
  platform::Result<testing_support::Messages> stalled =
      testing_support::ReadMessages(client_, "t", "all", 0);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().message.starts_with(
      "GET \"" + server_.URL() + "/t/json?poll=1&since=all\": "))
      << stalled.error().message;

  // A chunked body whose connection closes before the last chunk.
  server_.Push(
      {.kind = Script::Kind::Raw,
       .body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + [&] {
         char size[16];
         std::snprintf(size, sizeof size, "%zx\r\n", two.size());
         return std::string(size) + two + "\r\n";
       }()});
  platform::Result<testing_support::Messages> cut =
      testing_support::ReadMessages(client_, "t", "all", 0);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message.starts_with("GET \"" + server_.URL()))
      << cut.error().message;
}

TEST_F(ReadTest, SlowDripStillEndsAtTheLimit) {
  // Bytes keep arriving but never complete a line: the limit covers the
  // whole exchange, not the time between bytes.
  client_.HTTP.timeout = std::chrono::milliseconds(700);
  server_.Push({.kind = Script::Kind::Drip, .status = 200, .body = "{\"id\":"});
  auto start = std::chrono::steady_clock::now();
  platform::Result<testing_support::Messages> got =
      testing_support::ReadMessages(client_, "t", "all", 0);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("GET \"" + server_.URL()))
      << got.error().message;
  // Generous: only a missing limit would take far longer.
  EXPECT_LT(took, std::chrono::seconds(10));

  server_.Push({.kind = Script::Kind::Drip, .status = 200, .body = "ok"});
  EXPECT_TRUE(client_.Send("t", "", "m", "", {}));
}

TEST_F(ReadTest, PublishedMessagesComeBack) {
  notify::Client plain = notify::New(server_.URL(), "");
  ASSERT_TRUE(
      plain.Send("round", "Title", "line one\nline two", "4", {"a", "b"}));
  ASSERT_TRUE(plain.Send("round", "", "second", "", {}));
  platform::Result<testing_support::Messages> got =
      testing_support::ReadMessages(plain, "round", "all", 0);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  const notify::Message& first = got->front();
  EXPECT_EQ(first.Event, "message");
  EXPECT_EQ(first.Topic, "round");
  EXPECT_EQ(first.Title, "Title");
  EXPECT_EQ(first.Message, "line one\nline two");
  EXPECT_EQ(first.Priority, 4);
  EXPECT_EQ(first.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first.ID.size(), 12u);
  EXPECT_EQ(got->back().Message, "second");
}

// A message shown as "id|time|event|topic|title|message|priority|tags".
std::string shown(const notify::Message& m) {
  std::string out = m.ID + "|" + std::to_string(m.Time) + "|" + m.Event + "|" +
                    m.Topic + "|" + m.Title + "|" + m.Message + "|" +
                    std::to_string(m.Priority) + "|";
  for (std::size_t i = 0; i < m.Tags.size(); ++i) {
    out += (i ? "," : "") + m.Tags[i];
  }
  return out;
}

TEST_F(ReadTest, HandsOutEachMessageFreshAsItsLineArrives) {
  // One record serves every line; nothing of a message may show in the
  // next one, whose members are missing or null.
  server_.Answer(
      200,
      R"({"id":"a","time":7,"event":"message","topic":"t","title":"T","message":"m",)"
      R"("priority":5,"tags":["x","y"]})"
      "\n"
      R"({"id":"o","time":8,"event":"open","topic":"t","title":"open"})"
      "\n"
      R"({"id":"b","event":"message","title":null,"tags":null})"
      "\n"
      R"({"id":"c","event":"message","priority":"high"})"
      "\n"
      R"({"event":"message","message":"last"})"
      "\n");
  std::vector<std::string> got;
  platform::Status read = client_.Read(
      "t", "all", 0, [&](const notify::Message& m, std::string_view) {
        got.push_back(shown(m));
      });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(got, (std::vector<std::string>{"a|7|message|t|T|m|5|x,y",
                                           "b|0|message||||0|",
                                           "|0|message|||last|0|"}));

  // A failure after some messages were handed out is still a failure.
  server_.Push({.kind = Script::Kind::Raw,
                .body = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                        messageLine("a", "x") + "\n"});
  got.clear();
  read = client_.Read(
      "t", "all", 0,
      [&](const notify::Message& m, std::string_view) { got.push_back(m.ID); });
  EXPECT_FALSE(read);
  EXPECT_EQ(got, std::vector<std::string>{"a"});
}

TEST_F(ReadTest, HandsOutTheLineOfEachMessage) {
  // Lines as received, trimmed: a caller writes them out again.
  server_.Answer(200,
                 " {\"event\":\"message\", \"x\":[1.50]}\t\r\n"
                 "{\"event\":\"open\"}\n"
                 "\xC2\xA0{\"event\":\"message\",\"message\":\"\xFF\"}");
  std::vector<std::string> got;
  platform::Status read = client_.Read(
      "t", "all", 0, [&](const notify::Message& m, std::string_view line) {
        got.push_back(m.Message + "|" + std::string(line));
      });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "|{\"event\":\"message\", \"x\":[1.50]}",
                "\xEF\xBF\xBD|{\"event\":\"message\",\"message\":\"\xFF\"}"}));
}

TEST_F(ReadTest, CompressedAnswersReadTheSame) {
  server_.Publish("z", "plain", "", 0, {}, 1000);
  server_.Publish("z", "line one\nline two \u00e5 \xF0\x9F\x94\xA5", "T\x01", 4,
                  {"a", "b"}, 1001);
  // Long enough to arrive in many pieces and to hold a line split between
  // two of them.
  for (int i = 0; i < 300; ++i) {
    server_.Publish("z", std::string(1000 + i, static_cast<char>('a' + i % 26)),
                    "", i % 6, {}, 1002 + i);
  }
  platform::Result<testing_support::Messages> plain =
      testing_support::ReadMessages(client_, "z", "all", 0);
  ASSERT_TRUE(plain) << plain.error().message;
  ASSERT_EQ(plain->size(), 302u);

  server_.CompressPolls(true);
  platform::Result<testing_support::Messages> compressed =
      testing_support::ReadMessages(client_, "z", "all", 0);
  ASSERT_TRUE(compressed) << compressed.error().message;
  ASSERT_EQ(compressed->size(), plain->size());
  for (std::size_t i = 0; i < plain->size(); ++i) {
    EXPECT_EQ(shown((*compressed)[i]), shown((*plain)[i])) << "message " << i;
  }
  std::string accepted = server_.Requests().back().Header("Accept-Encoding");
  EXPECT_NE(accepted.find("gzip"), std::string::npos) << accepted;
}

TEST_F(ReadTest, BrokenCompressedStreamsAreFailures) {
  std::string lines;
  for (int i = 0; i < 50; ++i) {
    lines += messageLine("m" + std::to_string(i), std::string(100, 'x')) + "\n";
  }
  const std::string gzip = testserver::Gzip(lines);
  const std::vector<std::pair<std::string, std::string>> gzipped = {
      {"Content-Type", "application/x-ndjson"}, {"Content-Encoding", "gzip"}};
  struct Case {
    const char* name;
    Script script;
  };
  const Case cases[] = {
      {"whole stream, then the connection closes early",
       {.kind = Script::Kind::Raw,
        .body =
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
            std::to_string(gzip.size() + 10) + "\r\n\r\n" + gzip}},
      {"cut inside the compressed data",
       {.status = 200,
        .headers = gzipped,
        .body = gzip.substr(0, gzip.size() / 2)}},
      {"cut before the trailer",
       {.status = 200,
        .headers = gzipped,
        .body = gzip.substr(0, gzip.size() - 8)}},
      {"chunked and cut before the trailer",
       {.status = 200,
        .headers = gzipped,
        .body = gzip.substr(0, gzip.size() - 4),
        .chunked = true}},
      {"not gzip at all", {.status = 200, .headers = gzipped, .body = lines}},
  };
  for (const Case& c : cases) {
    server_.Push(c.script);
    platform::Result<testing_support::Messages> got =
        testing_support::ReadMessages(client_, "t", "all", 0);
    ASSERT_FALSE(got) << c.name << ": " << got->size() << " messages";
    EXPECT_TRUE(got.error().message.starts_with("GET \"" + server_.URL() +
                                                "/t/json?poll=1&since=all\": "))
        << c.name << ": " << got.error().message;
  }
  server_.Push({.status = 200, .headers = gzipped, .body = gzip});
  platform::Result<testing_support::Messages> whole =
      testing_support::ReadMessages(client_, "t", "all", 0);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), 50u);
}

}  // namespace

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Three message lines, and the ids a poll should list from them.
const std::string kThreeLines = messageLine("a", "x") + "\n" +
                                messageLine("b", "y") + "\n" +
                                messageLine("c", "z") + "\n";
const std::vector<std::string> kThreeIDs = {"a", "b", "c"};

// A poll answer is decoded whatever codings it came in, or fails naming the
// one it cannot undo; it is never taken for a topic with no messages.
TEST_F(ReadTest, AnswersInEveryEncodingAreReadOrRefused) {
  using testserver::Gzip;
  const std::string url = server_.URL() + "/t/json?poll=1&since=all";
  struct Case {
    std::string label;
    Headers headers;
    std::string body;
    bool chunked;
    std::string error;  // "" when the three messages are read
  };
  const Case cases[] = {
      {"deflate",
       {{"Content-Encoding", "deflate"}},
       testserver::Zlib(kThreeLines),
       false,
       ""},
      {"raw deflate",
       {{"Content-Encoding", "deflate"}},
       testserver::RawDeflate(kThreeLines),
       false,
       ""},
      {"gzip, gzip",
       {{"Content-Encoding", "gzip, gzip"}},
       Gzip(Gzip(kThreeLines)),
       false,
       ""},
      {"gzip, identity",
       {{"Content-Encoding", "gzip, identity"}},
       Gzip(kThreeLines),
       false,
       ""},
      {"two gzip headers",
       {{"Content-Encoding", "gzip"}, {"Content-Encoding", "gzip"}},
       Gzip(Gzip(kThreeLines)),
       false,
       ""},
      {"gzip transfer coding",
       {{"Transfer-Encoding", "gzip, chunked"}},
       Gzip(kThreeLines),
       true,
       ""},
      {"br",
       {{"Content-Encoding", "br"}},
       kThreeLines,
       false,
       "GET \"" + url + "\": unsupported content encoding \"br\""},
      {"compress",
       {{"Content-Encoding", "compress"}},
       kThreeLines,
       false,
       "GET \"" + url + "\": unsupported content encoding \"compress\""},
      {"an unknown word",
       {{"Content-Encoding", "gzip, snappy"}},
       Gzip(kThreeLines),
       false,
       "GET \"" + url + "\": unsupported content encoding \"snappy\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Push({.status = 200,
                  .headers = c.headers,
                  .body = c.body,
                  .chunked = c.chunked});
    std::vector<std::string> ids;
    platform::Status read = client_.Read(
        "t", "all", 0, [&](const notify::Message& m, std::string_view) {
          ids.push_back(m.ID);
        });
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(ids, kThreeIDs);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
      EXPECT_TRUE(ids.empty());
    }
  }
}

// A refusal explains itself in any coding that can be undone; in one that
// cannot, a note naming it stands where the explanation would.
TEST_F(ReadTest, RefusalsInEveryEncoding) {
  const std::string explanation = "{\"error\":\"forbidden\"}\n";
  struct Case {
    std::string coding, body, want;
  };
  const Case cases[] = {
      {"deflate", testserver::Zlib(explanation),
       "server answered 403 Forbidden: {\"error\":\"forbidden\"}"},
      {"gzip, deflate", testserver::Zlib(testserver::Gzip(explanation)),
       "server answered 403 Forbidden: {\"error\":\"forbidden\"}"},
      {"br", explanation,
       "server answered 403 Forbidden: (explanation in unsupported content "
       "encoding \"br\")"},
      {"x\x1b", explanation,
       "server answered 403 Forbidden: (explanation in unsupported content "
       "encoding \"x\\x1b\")"},
  };
  for (const Case& c : cases) {
    for (bool send : {true, false}) {
      SCOPED_TRACE(c.coding + (send ? " send" : " read"));
      server_.Push({.status = 403,
                    .headers = {{"Content-Encoding", c.coding}},
                    .body = c.body});
      platform::Status got =
          send ? client_.Send("t", "", "m", "", {})
               : client_.Read("t", "all", 0,
                              [](const notify::Message&, std::string_view) {});
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want);
    }
  }
  // An accepted publish is not interpreted, whatever its encoding.
  server_.Push({.status = 200,
                .headers = {{"Content-Encoding", "br"}},
                .body = "\x01\x02"});
  EXPECT_TRUE(client_.Send("t", "", "m", "", {}));
}

// A web page is never a list of messages: a proxy, a portal or a web app
// answering every path is a wrong URL, not a quiet topic.
TEST_F(ReadTest, AnHTMLPageIsNotAnAnswer) {
  const std::string url = server_.URL() + "/t/json?poll=1&since=all";
  const std::string html = "<!DOCTYPE html><html><body>Log in</body></html>\n";
  const std::string error =
      "GET \"" + url +
      "\": the answer is an HTML page, not a list of messages; the server "
      "URL or the topic may be wrong";
  struct Case {
    std::string contentType, body, error;
  };
  const Case cases[] = {
      {"text/html", html, error},
      {"Text/HTML; charset=utf-8", html, error},
      {"text/html", "", error},
      // Every other answer keeps skipping what does not decode.
      {"text/plain", html + kThreeLines, ""},
      {"application/x-ndjson", kThreeLines, ""},
      {"", kThreeLines, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    Headers headers;
    if (!c.contentType.empty())
      headers.emplace_back("Content-Type", c.contentType);
    server_.Push({.status = 200, .headers = headers, .body = c.body});
    platform::Result<testing_support::Messages> got =
        testing_support::ReadMessages(client_, "t", "all", 0);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->size(), 3u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// What one poll keeps is bounded: without a limit the whole answer counts,
// with one only the newest messages, so a limit reads any answer.
TEST_F(ReadTest, WhatAPollKeepsIsCapped) {
  const std::string url = server_.URL() + "/t/json?poll=1&since=all";
  std::string body;
  for (int i = 0; i < 100; ++i) {
    body += messageLine(std::to_string(100 + i), std::string(100, 'x')) + "\n";
  }
  // All lines are of one length.
  const std::size_t lineBytes = body.size() / 100 - 1;
  client_.MaxPollBytes = 10 * lineBytes;
  struct Case {
    std::int64_t limit;
    std::string error;  // "" when the newest `limit` arrive
  };
  const Case cases[] = {
      {0, "GET \"" + url + "\": the answer holds more than " +
              std::to_string(10 * lineBytes) +
              " bytes of messages; ask for fewer with --since or --limit"},
      {11, "GET \"" + url + "\": the answer holds more than " +
               std::to_string(10 * lineBytes) +
               " bytes of messages; ask for fewer with --since or --limit"},
      {10, ""},
      {3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    server_.Push({.status = 200, .body = body});
    platform::Result<testing_support::Messages> got =
        testing_support::ReadMessages(client_, "t", "all", c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_EQ(got->size(), static_cast<std::size_t>(c.limit));
      EXPECT_EQ(got->back().ID, "199");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

}  // namespace
