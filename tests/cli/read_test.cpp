// Runs the built pelmark against a temporary folder (and a test server)
// for read: the lines it prints, its JSON, and its failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cli/cli_fixture.h"
#include "messages.h"
#include "notify/client.h"
#include "platform/http/client.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using namespace cli_test;
using testing_support::Mode;
using testing_support::ReadAll;

TEST_F(ServerCommandTest, RoundTripSendThenRead) {
  ASSERT_EQ(
      run({"send", "--topic", "rt", "--title", "Build failed", "--msg",
           "arm64: FAIL\nsee log", "--priority", "5", "--tags", "warning,ci"})
          .status,
      0);
  ASSERT_EQ(
      run({"send", "--topic", "rt", "--msg", "all good", "--priority", "low"})
          .status,
      0);
  Ran ran = run({"read", "--topic", "rt", "--since", "all"});
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
  // Times are the server's clock; compare what follows them.
  std::vector<std::string> got;
  for (std::size_t start = 0, end;
       (end = ran.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    got.push_back(ran.out.substr(start + 19, end - start - 19));
  }
  EXPECT_EQ(got, (std::vector<std::string>{" [high] (Build failed) arm64: FAIL "
                                           "\xE2\x8F\x8E see log  #warning #ci",
                                           " [low] all good"}));
}

TEST_F(ServerCommandTest, ReadPrintsLinesOrSaysNothingCame) {
  server_.Publish("claude", "old", "", 0, {}, 1000);
  server_.Publish("claude", "newer", "T", 2, {"x"}, 2000);
  server_.Publish("claude", "newest", "", 4, {}, 3000);
  Ran all = run({"read", "--since", "all"});
  EXPECT_EQ(all.out,
            "1970-01-01 00:16:40 old\n"
            "1970-01-01 00:33:20 [low] (T) newer  #x\n"
            "1970-01-01 00:50:00 [high] newest\n");
  EXPECT_EQ(all.status, 0);

  Ran limited = run({"read", "--since=all", "--limit", "010"});
  EXPECT_EQ(limited.out, all.out);
  Ran two = run({"read", "--since=all", "-limit=0x2"});
  EXPECT_EQ(two.out,
            "1970-01-01 00:33:20 [low] (T) newer  #x\n"
            "1970-01-01 00:50:00 [high] newest\n");

  env_["TZ"] = "EET-2";
  Ran east = run({"read", "--since", "all", "--limit", "1"});
  EXPECT_EQ(east.out, "1970-01-01 02:50:00 [high] newest\n");

  Ran quiet = run({"read", "--topic", "quiet", "--since", "10m"});
  EXPECT_EQ(quiet.out, "no messages on quiet since 10m\n");
  EXPECT_EQ(quiet.status, 0);
  Ran emptySince = run({"read", "--topic", "quiet", "--since="});
  EXPECT_EQ(emptySince.out, "no messages on quiet since \n");

  std::vector<testserver::Recorded> got = server_.Requests();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/claude/json?poll=1&since=all");
  EXPECT_EQ(got[got.size() - 2].target, "/quiet/json?poll=1&since=10m");
  EXPECT_EQ(got.back().target, "/quiet/json?poll=1&since=all");
  Ran byDefault = run({"read"});
  EXPECT_EQ(server_.Requests().back().target, "/claude/json?poll=1&since=12h");
}

TEST_F(ServerCommandTest, ReadFailuresAreOneLine) {
  server_.Answer(401, R"({"code":40101,"http":401,"error":"unauthorized"})"
                      "\n");
  Ran ran = run({"read"});
  EXPECT_EQ(ran.err,
            "pelmark: server answered 401 Unauthorized: "
            R"({"code":40101,"http":401,"error":"unauthorized"})"
            "\n");
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.status, 1);

  configure(server_.URL(), "", R"(, "default_topic": "")");
  Ran noTopic = run({"read", "--topic="});
  EXPECT_EQ(noTopic.err,
            "pelmark: no topic given (flag --topic or default_topic in the "
            "config)\n");
  EXPECT_EQ(noTopic.status, 1);
}

TEST_F(ServerCommandTest, ControlCharactersReachPipesButNotTerminals) {
  const std::string line =
      R"({"event":"message","time":0,"title":"\u001b[31mred\n","message":)"
      R"("a\rb\u0007\tc\u009b\u007f\nd \u00e5","tags":["\u001b]0;x"]})"
      "\n";
  server_.Answer(200, line);
  Ran piped = run({"read", "--since", "all"});
  // Line breaks are marked in pipes too; other controls pass as they are.
  EXPECT_EQ(piped.out,
            "1970-01-01 00:00:00 (\x1b[31mred \xE2\x8F\x8E ) a \xE2\x8F\x8E "
            "b\x07\tc\xC2\x9B\x7F \xE2\x8F\x8E "
            "d \xC3\xA5  #\x1b]0;x\n");

  server_.Answer(200, line);
  std::vector<std::string> argv = {PELMARK_BINARY, "read", "--since", "all"};
  Ran shown = testing_support::RunInTerminal(argv, env_);
  EXPECT_EQ(shown.out,
            "1970-01-01 00:00:00 (\\x1b[31mred \xE2\x8F\x8E ) a \xE2\x8F\x8E "
            "b\\x07\tc\\u009b\\x7f \xE2\x8F\x8E d \xC3\xA5  #\\x1b]0;x\n");
  EXPECT_EQ(shown.status, 0);
}

// The topic may come from the configuration or the environment, written
// by someone else: on a terminal it cannot drive it; pipes get its bytes.
TEST_F(ServerCommandTest, TopicIsEscapedOnATerminalOnly) {
  const std::string topic = "a\x1b[2J\rb\xE2\x80\xAE";
  const std::string shown = "a\\x1b[2J\\rb\\u202e";
  struct Case {
    std::vector<std::string> args;
    std::string piped, terminal;
  };
  const Case cases[] = {
      {{"read", "--topic", topic, "--since", "10m"},
       "no messages on " + topic + " since 10m\n",
       "no messages on " + shown + " since 10m\n"},
      {{"send", "--topic", topic, "--msg", "x"},
       "sent to " + server_.URL() + "/" + topic + "\n",
       "sent to " + server_.URL() + "/" + shown + "\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {PELMARK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran piped = run(c.args);
    EXPECT_EQ(piped.out, c.piped) << c.args[0];
    EXPECT_EQ(piped.status, 0) << c.args[0] << piped.err;
    Ran shownRun = testing_support::RunInTerminal(argv, env_);
    EXPECT_EQ(shownRun.out, c.terminal) << c.args[0];
    EXPECT_EQ(shownRun.status, 0) << c.args[0];
  }
}

TEST_F(ServerCommandTest, LongReadsPrintEveryLineOrTheNewest) {
  // Enough output to fill several of the blocks that hold it, with lines
  // from a few bytes to beyond the first block's size, and line feeds in
  // titles and tags, shown as the marker, that must not be taken for line
  // ends.
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    std::string text(i == 1500 ? 200000 : 1 + i % 400,
                     static_cast<char>('a' + i % 26));
    std::string title = i % 7 == 0 ? "t\n" + std::to_string(i) : "";
    std::vector<std::string> tags;
    if (i % 5 == 0) tags = {"x\ny"};
    // Time 0 would mean now; second i + 1 keeps the order.
    server_.Publish("long", text, title, 0, tags, i + 1);
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d", (i + 1) / 60, (i + 1) % 60);
    const std::string marked =
        title.empty() ? "" : "t \xE2\x8F\x8E " + std::to_string(i);
    want.push_back("1970-01-01 00:" + std::string(clock) +
                   (title.empty() ? "" : " (" + marked + ")") + " " + text +
                   (tags.empty() ? "" : "  #x \xE2\x8F\x8E y") + "\n");
  }
  auto joined = [&](std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < want.size(); ++i) out += want[i];
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, joined(0)},
      {{"--limit", "1"}, joined(2999)},
      {{"--limit", "1501"}, joined(1499)},
      {{"--limit", "2999"}, joined(1)},
      {{"--limit", "3000"}, joined(0)},
  };
  for (bool compressed : {false, true}) {
    server_.CompressPolls(compressed);
    for (const Case& c : cases) {
      std::vector<std::string> args = {"read", "--topic", "long", "--since",
                                       "all"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Ran ran = run(args);
      std::string label = (compressed ? "gzip " : "plain ") +
                          (c.args.empty() ? std::string("all") : c.args[1]);
      EXPECT_EQ(ran.status, 0) << label;
      EXPECT_EQ(ran.err, "") << label;
      // Compared by size and equality, so that a failure does not print
      // megabytes.
      EXPECT_EQ(ran.out.size(), c.want.size()) << label;
      EXPECT_TRUE(ran.out == c.want) << label;
    }
  }
}

TEST_F(ServerCommandTest, StreamBrokenAfterManyLinesPrintsNothing) {
  std::string lines;
  for (int i = 0; i < 2000; ++i) {
    lines += R"({"event":"message","time":0,"message":")" +
             std::string(100, 'x') + "\"}\n";
  }
  server_.Push({.kind = testserver::Script::Kind::Raw,
                .body = "HTTP/1.1 200 OK\r\nContent-Length: " +
                        std::to_string(lines.size() + 1) + "\r\n\r\n" + lines});
  Ran ran = run({"read", "--since", "all"});
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.starts_with("pelmark: GET \"" + server_.URL() +
                                  "/claude/json?poll=1&since=all\": "))
      << ran.err;
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
}

TEST_F(ServerCommandTest, ReadJsonWritesEveryMemberOfEachMessage) {
  // What the line format drops reaches the caller: unknown and nested
  // members, repeated and capitalised names, numbers as written. Lines that
  // are not messages stay out, as they do for the line format.
  const std::string answer =
      R"({"id":"open1","time":1,"event":"open","topic":"claude"})"
      "\n"
      R"( { "id" : "a1", "time" : 1000, "expires": 1.7e9, "event": "message",)"
      R"( "topic": "claude", "message": "disk \"full\"\n<b>",)"
      R"( "click": "https://x/?a=1&b=2", "actions": [ {"action": "view",)"
      R"( "url": "https://x", "clear": true} ], "attachment": {"name": "a.log",)"
      R"( "size": 12345678901234567890}, "ID": "upper", "id": "again",)"
      R"( "new_member": null } )"
      "\r\n"
      "\n"
      R"({"id":"b2","time":2000,"event":"message","message":"bad )"
      "\xFF\xC3 byte \\uD800 alone\",\"priority\":\"high\"}\n"
      R"({"id":"c3","time":3000,"event":"message","message":"x","tags":[]})"
      "\n"
      R"({"id":"k1","time":3001,"event":"keepalive"})"
      "\n";
  const std::string want[] = {
      R"({"id":"a1","time":1000,"expires":1.7e9,"event":"message",)"
      R"("topic":"claude","message":"disk \"full\"\n\u003cb\u003e",)"
      R"("click":"https://x/?a=1\u0026b=2","actions":[{"action":"view",)"
      R"("url":"https://x","clear":true}],"attachment":{"name":"a.log",)"
      R"("size":12345678901234567890},"ID":"upper","id":"again",)"
      R"("new_member":null})"
      "\n",
      R"({"id":"c3","time":3000,"event":"message","message":"x","tags":[]})"
      "\n",
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--json"}, want[0] + want[1]},
      {{"-json=true", "--limit", "1"}, want[1]},
      {{"--json=1", "--limit", "2"}, want[0] + want[1]},
      // The last occurrence wins: the line format.
      {{"--json", "--json=false", "--limit", "1"}, "1970-01-01 00:50:00 x\n"},
  };
  for (const Case& c : cases) {
    server_.Answer(200, answer);
    std::vector<std::string> args = {"read", "--since", "all"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran ran = run(args);
    EXPECT_EQ(ran.out, c.out) << c.args[0];
    EXPECT_EQ(ran.err, "") << c.args[0];
    EXPECT_EQ(ran.status, 0) << c.args[0];
  }

  // The second line held a quoted priority, so it is no message; with a
  // number it is one, its bad bytes and lone surrogate as U+FFFD.
  server_.Answer(200,
                 R"({"id":"b2","time":2000,"event":"message","message":"bad )"
                 "\xFF\xC3 byte \\uD800 alone\",\"priority\":4}\n");
  Ran invalid = run({"read", "--since", "all", "--json"});
  EXPECT_EQ(invalid.out,
            R"({"id":"b2","time":2000,"event":"message","message":"bad )"
            R"(\ufffd\ufffd byte )"
            "\xEF\xBF\xBD"
            R"( alone","priority":4})"
            "\n");
  EXPECT_EQ(invalid.status, 0);
}

TEST_F(ServerCommandTest, ReadJsonEscapesForTerminalsOnly) {
  const std::string line =
      R"({"event":"message","time":0,"title":"\u001b[31mred\n","message":)"
      R"("a\rb\u0007\tc\u009b\u007f d )"
      "\xC2\x9B\x7F\xE2\x80\xAE\xE2\x81\xA6 \xC3\xA5"
      R"(","tags":["\u001b]0;x"],"x":{"\u202e":"\u2066"}})"
      "\n";
  server_.Answer(200, line);
  Ran piped = run({"read", "--since", "all", "--json"});
  EXPECT_EQ(piped.out,
            R"({"event":"message","time":0,"title":"\u001b[31mred\n",)"
            R"("message":"a\rb\u0007\tc)"
            "\xC2\x9B\x7F d \xC2\x9B\x7F\xE2\x80\xAE\xE2\x81\xA6 \xC3\xA5"
            R"(","tags":["\u001b]0;x"],"x":{)"
            "\"\xE2\x80\xAE\":\"\xE2\x81\xA6\"}}\n");
  EXPECT_EQ(piped.status, 0);

  server_.Answer(200, line);
  Ran shown = testing_support::RunInTerminal(
      {PELMARK_BINARY, "read", "--since", "all", "--json"}, env_);
  EXPECT_EQ(shown.out,
            R"({"event":"message","time":0,"title":"\u001b[31mred\n",)"
            R"("message":"a\rb\u0007\tc\u009b\u007f d \u009b\u007f\u202e)"
            R"(\u2066 )"
            "\xC3\xA5"
            R"(","tags":["\u001b]0;x"],"x":{"\u202e":"\u2066"}})"
            "\n");
  EXPECT_EQ(shown.status, 0);
}

TEST_F(ServerCommandTest, ReadJsonOfNothingPrintsNothing) {
  Ran quiet = run({"read", "--topic", "quiet", "--since", "10m", "--json"});
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.status, 0);

  server_.Answer(401, R"({"code":40101,"http":401,"error":"unauthorized"})");
  Ran refused = run({"read", "--json"});
  EXPECT_EQ(refused.err,
            "pelmark: server answered 401 Unauthorized: "
            R"({"code":40101,"http":401,"error":"unauthorized"})"
            "\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.status, 1);
}

TEST_F(ServerCommandTest, ReadJsonOfPublishedMessagesMatchesTheServer) {
  // Many messages through the same store as the line format, whole and
  // limited, plain and compressed. The test server writes its lines
  // compactly and these texts need no escaping, so each line comes out as
  // the server sent it.
  for (int i = 0; i < 2000; ++i) {
    server_.Publish("many", std::string(1 + i % 300, 'a' + i % 26),
                    i % 3 ? "" : "T", i % 5, {"t" + std::to_string(i % 4)},
                    i + 1);
  }
  std::vector<std::string> sent;
  ASSERT_TRUE(notify::New(server_.URL(), "")
                  .Read("many", "all", 0,
                        testing_support::MessagesTo(
                            [&](const notify::Message&, std::string_view line) {
                              sent.emplace_back(line);
                              sent.back() += '\n';
                            })));
  ASSERT_EQ(sent.size(), 2000u);
  auto joined = [&](std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < sent.size(); ++i) out += sent[i];
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, joined(0)},
      {{"--limit", "7"}, joined(1993)},
      {{"--limit", "1"}, joined(1999)},
  };
  for (bool compressed : {false, true}) {
    server_.CompressPolls(compressed);
    for (const Case& c : cases) {
      std::vector<std::string> args = {"read",    "--topic", "many",
                                       "--since", "all",     "--json"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Ran ran = run(args);
      std::string label = (compressed ? "gzip " : "plain ") +
                          (c.args.empty() ? std::string("all") : c.args[1]);
      EXPECT_EQ(ran.status, 0) << label;
      EXPECT_EQ(ran.err, "") << label;
      EXPECT_EQ(ran.out.size(), c.want.size()) << label;
      EXPECT_TRUE(ran.out == c.want) << label;
    }
  }
}

}  // namespace
