/*
 * Exercises how a notify client polls a topic over HTTP and turns the answer, one JSON object per
 * line, into messages. A typical test queues scripted answers on the fixture's server_, reads
 * through the fixture's client_, then compares the messages, the recorded requests or the exact
 * error text. An answer has to be queued before the call that consumes it, and answers are used up
 * in the order they were queued. ReadMessages gives back a whole poll or an error, while
 * client_.Read passes messages to a callback, which may already have run when a failure is
 * reported. ReadAuthTest stands apart: it starts its own server with a token.
 */
#include "notify/poll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

using ReadTest = ServerTest;

// One JSON line of a message event.
std::string messageLine(const std::string& id, const std::string& text) {
  // Both arguments go in unescaped, so a caller passes text that is already valid inside a JSON
  // string. No line feed is added: callers choose the ending, and the size arithmetic in the
  // length and cap tests relies on that.
  return R"({"id":")" + id +
         R"(","time":1,"event":"message","topic":"t","message":")" + text +
         "\"}";
}

// Keeps the order of arrival, so comparing the result checks order and completeness together.
std::vector<std::string> ids(const testing_support::Messages& messages) {
  std::vector<std::string> out;
  for (const notify::Message& m : messages) out.push_back(m.ID);
  return out;
}

TEST_F(ReadTest, RequestUrl) {
  struct Case {
    std::string topic, since, target;
  };
  // An empty since is sent as "all". A space becomes "%20" in the topic, which is part of the
  // path, but "+" in the query; "&", "=" and "/" are escaped in the query while "~" stays as it
  // is.
  const Case cases[] = {
      {"t", "", "/t/json?poll=1&since=all"},
      {"t", "12h", "/t/json?poll=1&since=12h"},
      {"t", "1h 5m", "/t/json?poll=1&since=1h+5m"},
      {"x y", "10m", "/x%20y/json?poll=1&since=10m"},
      {"t", "a&b=c/~", "/t/json?poll=1&since=a%26b%3Dc%2F~"},
  };
  for (const Case& c : cases) {
    // One answer is queued per read. An empty 200 body is enough, since a poll without messages
    // still succeeds.
    server_.Answer(200, "");
    ASSERT_TRUE(testing_support::ReadMessages(client_, c.topic, c.since, 0))
        << c.target;
  }
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back("GET " + c.target);
  // The whole list is compared, which also proves that each read made exactly one request and that
  // they came in the order of the cases.
  EXPECT_EQ(lines(), want);
  for (const Recorded& r : server_.Requests()) {
    // The token belongs to the fixture's client; every poll has to carry it, and as a GET it sends
    // no body.
    EXPECT_EQ(r.Header("Authorization"), "Bearer tk_1");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ReadTest, KeepsOnlyMessageLines) {
  // Mixes endings and noise around four real messages: CRLF, an empty line, a line of blanks, text
  // that is not JSON, JSON that is not an object, other events, and padding that includes a
  // no-break space (C2 A0). The last message has no line feed, so the reader must also deliver
  // what is left when the body ends.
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
  // The record "e" is absent because the event value "Message" differs in case from "message".
  // Member names are treated differently: the decoding test below accepts "Event" and "MESSAGE".
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_EQ(got->back().Message, "no line feed at the end");
}

TEST_F(ReadTest, DecodesFieldsAndSkipsWrongKinds) {
  struct Case {
    std::string line;
    std::string want;  // the decoded message shown, or "skipped"
  };
  // Member names match in any case, null counts as missing, and the last of two equal members
  // wins, so "d" becomes "d2". Integers must be written as integers: 3.0 and 1e3 are refused, as
  // is 99999999999999999999, which does not fit in 64 bits, while -5 is kept. One wrong element in
  // tags drops the whole message, not just that tag.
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
    // A line that cannot be decoded is skipped, not reported: the read itself succeeds even for
    // the cases that want "skipped".
    ASSERT_TRUE(got) << c.line;
    // Stays in place when the read returns no message, which is how a dropped line is matched
    // against its case.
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
  // 1e999 is beyond the range of a double (about 1.8e308), yet it sits in a member that is not
  // decoded, so it must not cost the message or its neighbours.
  EXPECT_EQ((*got)[0].Time, 1700000001);
  EXPECT_EQ((*got)[0].Message, "big");
  EXPECT_EQ((*got)[1].ID, "l");
  // The byte E9 is not valid UTF-8 on its own and is replaced by U+FFFD, encoded as EF BF BD. The
  // lone surrogate in the message below ends up as the same character, and the text around both
  // survives.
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
  // Limit 2 over m1 to m5 leaves m4 and m5, still oldest first. Zero and negative values mean no
  // limit, and a limit equal to or above the number of messages changes nothing.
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
  // The extra 1 is the line feed, which counts towards the limit. The line with an empty text is
  // 64 bytes long, so fill is 1048576 - 1 - 64 = 1048511.
  const std::size_t fill = 1024 * 1024 - 1 - head.size();
  const std::string fits = messageLine("big", std::string(fill, 'x'));
  // Guards the premise of the test: if messageLine changed in a way that broke this sum, the
  // boundary below would no longer be the one being tested.
  ASSERT_EQ(fits.size() + 1, 1024u * 1024u);
  server_.Push({.status = 200,
                .body = messageLine("a", "x") + "\n" + fits + "\n",
                .chunked = false});
  platform::Result<testing_support::Messages> got =
      testing_support::ReadMessages(client_, "t", "all", 0);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"a", "big"}));

  // One more "x" makes 1048576 bytes before the line feed and 1048577 with it. The short message
  // "a" goes first to show that a message already read is dropped along with the failure.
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
  // No messages is a valid result: success with an empty list, which callers can tell apart from
  // an error.
  server_.Answer(200, "");
  platform::Result<testing_support::Messages> empty =
      testing_support::ReadMessages(client_, "t", "", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The error quotes the body of the refusal without its two trailing line feeds, so the message
  // stays on one line.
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
  // Only the first two reads reached the server; the empty topic was refused before any request
  // went out.
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST(ReadAuthTest, TokenCheckedByTheServer) {
  testserver::Server server("right");
  // Stored before the reads so that the one with the right token has a message to find; an empty
  // result there would not show that access was granted.
  server.Publish("t", "hello");
  platform::Result<testing_support::Messages> none =
      testing_support::ReadMessages(notify::New(server.URL(), ""), "t", "", 0);
  ASSERT_FALSE(none);
  // An empty token gives 401 and a wrong one 403. Only the start of the text is compared, up to
  // the opening brace of the server's explanation.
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
  // Two complete lines, so a reader that returned what it had would look successful. Both reads
  // below must fail instead.
  const std::string two =
      messageLine("a", "x") + "\n" + messageLine("b", "y") + "\n";
  // Keeps the wait for the stalled body short. The setting stays on client_ for the second read,
  // but not for other tests, since GoogleTest builds a new fixture object for each one.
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
         // A chunk begins with its size in hexadecimal. The two lines are 64 bytes each with their
         // line feeds, 128 together, so this writes "80" and CRLF.
         std::snprintf(size, sizeof size, "%zx\r\n", two.size());
         return std::string(size) + two + "\r\n";
       }()});
  platform::Result<testing_support::Messages> cut =
      testing_support::ReadMessages(client_, "t", "all", 0);
  // Without the closing zero-size chunk the body is incomplete by the rules of HTTP, even though
  // the one chunk sent is whole and holds only finished lines.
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
  // Measured before the assertions, so that only the read itself is timed.
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("GET \"" + server_.URL()))
      << got.error().message;
  // Generous: only a missing limit would take far longer.
  EXPECT_LT(took, std::chrono::seconds(10));

  // The same 700 ms limit still applies. A publish answered with 200 succeeds even though its body
  // drips, whereas a poll needs the complete body.
  server_.Push({.kind = Script::Kind::Drip, .status = 200, .body = "ok"});
  EXPECT_TRUE(client_.Send("t", "", "m", "", {}));
}

TEST_F(ReadTest, PublishedMessagesComeBack) {
  // A client without a token: this test is about the round trip through Send and the server's
  // store, not about access.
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
  // The priority was sent as the text "4" and comes back as a number.
  EXPECT_EQ(first.Priority, 4);
  EXPECT_EQ(first.Tags, (std::vector<std::string>{"a", "b"}));
  // The sender supplies no id; the server assigns one of 12 characters, so only its length can be
  // checked.
  EXPECT_EQ(first.ID.size(), 12u);
  EXPECT_EQ(got->back().Message, "second");
}

// A message shown as "id|time|event|topic|title|message|priority|tags".
std::string shown(const notify::Message& m) {
  // The bar after the priority is written even when there are no tags, so such a message ends in
  // "|", as in "b|0|message||||0|". Expected strings must keep it.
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
  // Calls Read directly because the test is about what the callback sees each time it runs. The
  // message is turned into text inside the callback, so later changes to the shared record cannot
  // alter what was noted.
  platform::Status read =
      client_.Read("t", "all", 0,
                   testing_support::MessagesTo(
                       [&](const notify::Message& m, std::string_view) {
                         got.push_back(shown(m));
                       }));
  ASSERT_TRUE(read) << read.error().message;
  // "b" has no time or topic and shows 0 and an empty field, not the 7 and "t" of "a". The last
  // message has no id and must not show the "c" of the refused line before it; neither that line
  // nor the open event reaches the callback.
  EXPECT_EQ(got, (std::vector<std::string>{"a|7|message|t|T|m|5|x,y",
                                           "b|0|message||||0|",
                                           "|0|message|||last|0|"}));

  // A failure after some messages were handed out is still a failure.
  server_.Push({.kind = Script::Kind::Raw,
                .body = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                        messageLine("a", "x") + "\n"});
  // Clears the messages of the first read; otherwise the comparison below would still see them.
  got.clear();
  read = client_.Read("t", "all", 0,
                      testing_support::MessagesTo(
                          [&](const notify::Message& m, std::string_view) {
                            got.push_back(m.ID);
                          }));
  // The header promises 1000 bytes and only 64 arrive, so the read fails, yet "a" was handed out
  // already. Users of the callback have to treat earlier messages as provisional until Read
  // returns success.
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
  platform::Status read =
      client_.Read("t", "all", 0,
                   testing_support::MessagesTo(
                       [&](const notify::Message& m, std::string_view line) {
                         // A string_view does not own its text, so the callback makes a copy of
                         // the line it wants to keep after it returns.
                         got.push_back(m.Message + "|" + std::string(line));
                       }));
  ASSERT_TRUE(read) << read.error().message;
  // Blanks, tab, CR and the no-break space are trimmed from the ends only: inner spacing and the
  // spelling 1.50 are untouched. The byte FF becomes U+FFFD in the decoded message but stays FF in
  // the line.
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "|{\"event\":\"message\", \"x\":[1.50]}",
                "\xEF\xBF\xBD|{\"event\":\"message\",\"message\":\"\xFF\"}"}));
}

TEST_F(ReadTest, CompressedAnswersReadTheSame) {
  server_.Publish("z", "plain", "", 0, {}, 1000);
  // Line feed, control character, and characters of two and four UTF-8 bytes, so that escaping and
  // multi-byte text pass through both the plain and the compressed path.
  server_.Publish("z", "line one\nline two \u00e5 \xF0\x9F\x94\xA5", "T\x01", 4,
                  {"a", "b"}, 1001);
  // Long enough to arrive in many pieces and to hold a line split between
  // two of them.
  for (int i = 0; i < 300; ++i) {
    // Length, letter, priority and time vary with i, so a lost, repeated or swapped message shows
    // up as a difference. The texts run from 1000 to 1299 bytes, about 345 kB in all.
    server_.Publish("z", std::string(1000 + i, static_cast<char>('a' + i % 26)),
                    "", i % 6, {}, 1002 + i);
  }
  platform::Result<testing_support::Messages> plain =
      testing_support::ReadMessages(client_, "z", "all", 0);
  ASSERT_TRUE(plain) << plain.error().message;
  ASSERT_EQ(plain->size(), 302u);

  // The store is left alone and only the transfer changes, which makes the plain read above the
  // reference for this one.
  server_.CompressPolls(true);
  platform::Result<testing_support::Messages> compressed =
      testing_support::ReadMessages(client_, "z", "all", 0);
  ASSERT_TRUE(compressed) << compressed.error().message;
  ASSERT_EQ(compressed->size(), plain->size());
  for (std::size_t i = 0; i < plain->size(); ++i) {
    EXPECT_EQ(shown((*compressed)[i]), shown((*plain)[i])) << "message " << i;
  }
  // The last recorded request is the compressed poll. It has to offer gzip itself, since a server
  // should only use a coding the client accepts.
  std::string accepted = server_.Requests().back().Header("Accept-Encoding");
  EXPECT_NE(accepted.find("gzip"), std::string::npos) << accepted;
}

TEST_F(ReadTest, BrokenCompressedStreamsAreFailures) {
  std::string lines;
  for (int i = 0; i < 50; ++i) {
    lines += messageLine("m" + std::to_string(i), std::string(100, 'x')) + "\n";
  }
  // Compressed once and then cut in different places, so the cases differ only in how the same
  // stream is damaged or framed.
  const std::string gzip = testserver::Gzip(lines);
  const std::vector<std::pair<std::string, std::string>> gzipped = {
      {"Content-Type", "application/x-ndjson"}, {"Content-Encoding", "gzip"}};
  struct Case {
    const char* name;
    Script script;
  };
  // A gzip stream ends in 8 bytes: a checksum, then the length of the data. Dropping 8 removes
  // both, dropping 4 leaves the checksum without the length, and either must fail although all the
  // compressed data is there. In the first case the stream is complete but Content-Length
  // announces 10 bytes more, so a finished gzip stream alone does not make the answer complete.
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
  // The control: the same bytes and headers, uncut, give all 50 messages, so the failures above
  // come from the damage and not from the setup.
  server_.Push({.status = 200, .headers = gzipped, .body = gzip});
  platform::Result<testing_support::Messages> whole =
      testing_support::ReadMessages(client_, "t", "all", 0);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), 50u);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Three message lines, and the ids a poll should list from them.
const std::string kThreeLines = messageLine("a", "x") + "\n" +
                                messageLine("b", "y") + "\n" +
                                messageLine("c", "z") + "\n";
// Must list the ids of kThreeLines in the same order, because the lists are compared as a whole.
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
  // Codings are listed in the order they were applied and undone from the last one back; two
  // headers count the same as one list. "deflate" is accepted with and without the zlib wrapper,
  // and identity changes nothing. For "gzip, snappy" the error names snappy, the word that cannot
  // be undone. The br and compress bodies are plain readable lines, which shows that the header
  // decides and not a look at the content.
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
    // Hides the helper function ids() inside this loop.
    std::vector<std::string> ids;
    platform::Status read =
        client_.Read("t", "all", 0,
                     testing_support::MessagesTo(
                         [&](const notify::Message& m, std::string_view) {
                           ids.push_back(m.ID);
                         }));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(ids, kThreeIDs);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
      // The reason for using the callback here: it shows that not one message was handed out
      // before the refusal, which an error from ReadMessages could not tell.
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
  // For "gzip, deflate" the text is gzipped first and then wrapped by Zlib, matching the order in
  // the header. The escape byte in the last coding must appear in the error as the four characters
  // \x1b, not as a raw control byte.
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
    // Publishing and polling must word a refusal identically, so each coding goes through both
    // calls.
    for (bool send : {true, false}) {
      SCOPED_TRACE(c.coding + (send ? " send" : " read"));
      server_.Push({.status = 403,
                    .headers = {{"Content-Encoding", c.coding}},
                    .body = c.body});
      platform::Status got =
          send ? client_.Send("t", "", "m", "", {})
               : client_.Read(
                     "t", "all", 0,
                     testing_support::MessagesTo(
                         [](const notify::Message&, std::string_view) {}));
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
  // The media type is matched without regard to case or parameters. The header alone decides: an
  // empty body marked text/html is an error, while the same page sent as text/plain is just one
  // more line that does not decode, leaving the three messages after it.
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
    // An empty contentType stands for an answer without the header, not for a header with an empty
    // value.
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
    // Ids run from 100 to 199, always three digits, which keeps the lines equally long.
    body += messageLine(std::to_string(100 + i), std::string(100, 'x')) + "\n";
  }
  // All lines are of one length.
  const std::size_t lineBytes = body.size() / 100 - 1;
  client_.MaxPollBytes = 10 * lineBytes;
  struct Case {
    std::int64_t limit;
    std::string error;  // "" when the newest `limit` arrive
  };
  // The cap is inclusive and counts lines without their line feeds: 10 messages take exactly 1640
  // bytes and pass, 11 would take 1804 and fail. Limits 10 and 3 succeed although the answer is
  // far larger, so messages pushed out by newer ones must stop counting.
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
      // The last line sent has id 100 + 99, so the newest messages were kept and not the first
      // ones to arrive.
      EXPECT_EQ(got->back().ID, "199");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

}  // namespace
