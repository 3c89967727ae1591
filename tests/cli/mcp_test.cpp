// Drives the built `pelmark mcp` through its standard streams as a client
// would, against the test server: the handshakes of each revision and the
// stateless one, the errors, each tool's results, and how calls beside
// each other, cancels and the end of input go.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "mcp_client.h"

namespace {

using namespace mcp_testing;
using platform::json::Value;
using testing_support::WriteAll;
using namespace std::chrono_literals;

TEST_F(McpTest, HandshakeTakesEachRevisionAndOffersItsToolFields) {
  struct Case {
    std::string asked, want;
    bool structured;  // titles, output schemas and structured content
  };
  const Case cases[] = {
      {"2025-11-25", "2025-11-25", true},  {"2025-06-18", "2025-06-18", true},
      {"2025-03-26", "2025-03-26", false}, {"2024-11-05", "2024-11-05", false},
      {"2024-01-01", "2025-11-25", true},  {"2026-07-28", "2025-11-25", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    McpProcess& process = start();
    Value answer = ask(process, initialize("\"init\"", c.asked));
    EXPECT_EQ(written(at(answer, "id")), "\"init\"");
    EXPECT_EQ(text(answer, "result.protocolVersion"), c.want);
    EXPECT_EQ(written(at(answer, "result.capabilities")),
              R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(text(answer, "result.serverInfo.name"), "pelmark");
    EXPECT_FALSE(text(answer, "result.instructions").empty());
    EXPECT_EQ(at(answer, "result.resultType"), nullptr);
    process.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

    Value list =
        ask(process, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    const Value* tools = at(list, "result.tools");
    ASSERT_NE(tools, nullptr);
    std::vector<std::string> names;
    for (const Value& tool : tools->items) {
      names.push_back(tool.Find("name")->text);
      EXPECT_EQ(tool.Find("title") != nullptr, c.structured) << names.back();
      EXPECT_EQ(tool.Find("outputSchema") != nullptr, c.structured);
      EXPECT_TRUE(tool.Find("inputSchema")->IsObject());
      EXPECT_FALSE(tool.Find("description")->text.empty());
      for (std::string_view hint : {"readOnlyHint", "destructiveHint",
                                    "idempotentHint", "openWorldHint"}) {
        EXPECT_TRUE(at(tool, "annotations." + std::string(hint))->IsBool());
      }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"send", "read", "clear",
                                               "delete", "ask", "ask_wait",
                                               "ask_withdraw", "asks"}));
    EXPECT_EQ(at(list, "ttlMs"), nullptr);

    Value sent = ask(process, call("2", "send", R"({"message":"hi"})"));
    EXPECT_EQ(at(sent, "result.structuredContent") != nullptr, c.structured);
    EXPECT_EQ(written(at(sent, "result.isError")), "false");
    process.CloseInput();
    EXPECT_EQ(process.Finish(), 0) << process.err;
  }
}

TEST_F(McpTest, ProtocolErrorsCarryTheirCodeAndTheRequestsID) {
  struct Case {
    std::string label, line;
    std::string id;  // the id answered, as JSON
    int code;
  };
  const Case cases[] = {
      {"not JSON", "{\"jsonrpc\":\"2.0\",", "null", -32700},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}",
       "null", -32700},
      {"a batch", "[" + ping("1") + "]", "null", -32600},
      {"not an object", "\"ping\"", "null", -32600},
      {"an id of the wrong kind",
       R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", "null", -32600},
      {"no jsonrpc", R"({"id":7,"method":"ping"})", "7", -32600},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":"x","method":"ping"})", "\"x\"",
       -32600},
      {"no method", R"({"jsonrpc":"2.0","id":8})", "8", -32600},
      {"a method that is a number", R"({"jsonrpc":"2.0","id":9,"method":3})",
       "9", -32600},
      {"an unknown method",
       R"({"jsonrpc":"2.0","id":"s-1","method":"resources/list"})", "\"s-1\"",
       -32601},
      {"params not an object",
       R"({"jsonrpc":"2.0","id":10,"method":"tools/list","params":[1]})", "10",
       -32602},
      {"initialize without a revision",
       R"({"jsonrpc":"2.0","id":11,"method":"initialize","params":{}})", "11",
       -32602},
      {"a call without a name",
       R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{}})", "12",
       -32602},
      {"an unknown tool", call("13", "email", "{}"), "13", -32602},
      {"arguments not an object", call("14", "send", "[\"hi\"]"), "14", -32602},
      {"a large integer id", ping("123456789012345678"), "123456789012345678",
       0},
  };
  McpProcess& process = started("2025-11-25");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Value answer = ask(process, c.line);
    EXPECT_EQ(text(answer, "jsonrpc"), "2.0");
    EXPECT_EQ(written(at(answer, "id")), c.id);
    if (c.code == 0) {
      EXPECT_EQ(written(at(answer, "result")), "{}");
      continue;
    }
    EXPECT_EQ(written(at(answer, "error.code")), std::to_string(c.code));
    EXPECT_FALSE(text(answer, "error.message").empty());
    EXPECT_EQ(at(answer, "result"), nullptr);
  }
  // Notifications, known or not, and answers are never answered: the
  // next line is the ping's.
  process.Send(R"({"jsonrpc":"2.0","method":"notifications/whatever"})");
  process.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
               R"("params":{"requestId":"never-made"}})");
  process.Send(R"({"jsonrpc":"2.0","id":"c1","result":{}})");
  process.Send("");
  Value answer = ask(process, ping("\"after\""));
  EXPECT_EQ(written(&answer), R"({"jsonrpc":"2.0","id":"after","result":{}})");
}

TEST_F(McpTest, AnOverlongLineIsRefusedAndTheRestOfItDropped) {
  McpProcess& process = started("2025-11-25");
  // Longer than 1 MiB, and JSON with a parse error of its own in its tail
  // that must never be read.
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","x":")" +
                     std::string(1536 * 1024, 'a') + "\"}}";
  Value refused = ask(process, line);
  EXPECT_EQ(written(at(refused, "id")), "null");
  EXPECT_EQ(written(at(refused, "error.code")), "-32600");
  Value answer = ask(process, ping("2"));
  EXPECT_EQ(written(&answer), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // One just under the limit is read.
  std::string under = R"({"jsonrpc":"2.0","id":3,"method":"ping","x":")";
  under += std::string(1024 * 1024 - under.size() - 2, 'b') + "\"}";
  ASSERT_EQ(under.size(), 1024u * 1024u);
  EXPECT_EQ(written(at(ask(process, under), "result")), "{}");
}

TEST_F(McpTest, NothingIsDoneBeforeTheFirstRequest) {
  std::filesystem::remove(config_);
  McpProcess& process = start();
  process.CloseInput();
  EXPECT_EQ(process.Finish(), 0) << process.err;
  EXPECT_TRUE(process.Lines().empty());
  EXPECT_EQ(process.err, "");
  EXPECT_FALSE(std::filesystem::exists(config_));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(McpTest, SendPublishesAndTellsWhatWasStored) {
  McpProcess& process = started("2025-11-25", {"--topics", "alerts,ops"});
  Value sent = ask(
      process, call("1", "send",
                    R"({"message":"build done","title":"CI","priority":"high",)"
                    R"("tags":["white_check_mark","ci"],"topic":"ops",)"
                    R"("click":"https://ci.example/1","markdown":true,)"
                    R"("sequence_id":"build-7"})"));
  const Value* result = at(sent, "result");
  ASSERT_NE(result, nullptr) << written(&sent);
  EXPECT_EQ(written(result->Find("isError")), "false");
  const Value* content = result->Find("structuredContent");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(text(*content, "topic"), "ops");
  EXPECT_EQ(text(*content, "sequence_id"), "build-7");
  EXPECT_EQ(text(*content, "id").size(), 12u);
  EXPECT_TRUE(at(*content, "time")->IsInteger());
  // The text is the same JSON.
  const Value* first = &result->Find("content")->items.at(0);
  EXPECT_EQ(text(*first, "type"), "text");
  EXPECT_EQ(text(*first, "text"), written(content));

  std::vector<testserver::Recorded> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/ops/build-7");
  EXPECT_EQ(requests[0].body, "build done");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(requests[0].Header("Title"), "CI");
  EXPECT_EQ(requests[0].Header("Priority"), "high");
  EXPECT_EQ(requests[0].Header("Tags"), "white_check_mark,ci");
  EXPECT_EQ(requests[0].Header("Click"), "https://ci.example/1");
  EXPECT_EQ(requests[0].Header("Markdown"), "yes");

  // The default is the first topic of the list.
  Value plain = ask(process, call("2", "send", R"({"message":"x"})"));
  EXPECT_EQ(text(plain, "result.structuredContent.topic"), "alerts");
}

TEST_F(McpTest, ReadGivesTheNewestMessagesAndWhereToGoOn) {
  const std::string first = server_.Publish("alerts", "one", "T1", 4, {"a"});
  const std::string second = server_.Publish("alerts", "two\u001b[2J");
  const std::string third = server_.Publish("alerts", "three", "", 5);
  server_.Publish("elsewhere", "not this one");
  McpProcess& process = started("2025-06-18");

  Value read = ask(process, call("1", "read", R"({"since":"all","limit":2})"));
  const Value* content = at(read, "result.structuredContent");
  ASSERT_NE(content, nullptr) << written(&read);
  EXPECT_EQ(written(content->Find("truncated")), "true");
  EXPECT_EQ(text(*content, "next_since"), third);
  const Value* messages = content->Find("messages");
  ASSERT_EQ(messages->items.size(), 2u);
  EXPECT_EQ(text(messages->items[0], "id"), second);
  EXPECT_EQ(text(messages->items[0], "message"), "two\u001b[2J");
  EXPECT_EQ(written(messages->items[0].Find("priority")), "3");
  EXPECT_EQ(text(messages->items[1], "message"), "three");
  EXPECT_EQ(written(messages->items[1].Find("priority")), "5");
  EXPECT_EQ(text(messages->items[1], "topic"), "alerts");
  // The escape character travels escaped, never as the byte itself.
  EXPECT_EQ(process.Lines().back().find('\x1b'), std::string::npos);

  Value all = ask(process, call("2", "read", R"({"since":"all"})"));
  messages = at(all, "result.structuredContent.messages");
  ASSERT_NE(messages, nullptr);
  ASSERT_EQ(messages->items.size(), 3u);
  EXPECT_EQ(text(messages->items[0], "id"), first);
  EXPECT_EQ(text(messages->items[0], "title"), "T1");
  EXPECT_EQ(written(messages->items[0].Find("tags")), R"(["a"])");
  EXPECT_EQ(written(at(all, "result.structuredContent.truncated")), "false");

  Value after =
      ask(process, call("3", "read", "{\"since\":\"" + third + "\"}"));
  EXPECT_EQ(
      written(at(after, "result.structuredContent")),
      "{\"messages\":[],\"next_since\":\"" + third + "\",\"truncated\":false}");

  Value filtered = ask(
      process, call("4", "read", R"({"since":"all","priority":["urgent"]})"));
  messages = at(filtered, "result.structuredContent.messages");
  ASSERT_NE(messages, nullptr);
  ASSERT_EQ(messages->items.size(), 1u);
  EXPECT_EQ(text(messages->items[0], "id"), third);
}

TEST_F(McpTest, ClearAndDeleteActOnASequence) {
  McpProcess& process = started("2025-11-25");
  Value cleared = ask(process, call("1", "clear", R"({"sequence_id":"s-1"})"));
  EXPECT_EQ(written(at(cleared, "result.structuredContent")),
            R"({"topic":"alerts","sequence_id":"s-1","cleared":true})");
  Value deleted = ask(process, call("2", "delete", R"({"sequence_id":"s-1"})"));
  EXPECT_EQ(written(at(deleted, "result.structuredContent")),
            R"({"topic":"alerts","sequence_id":"s-1","deleted":true})");
  std::vector<testserver::Recorded> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target,
            "PUT /alerts/s-1/clear");
  EXPECT_EQ(requests[1].method + " " + requests[1].target,
            "DELETE /alerts/s-1");
}

TEST_F(McpTest, InputErrorsAreResultsTheModelCanActOn) {
  struct Case {
    std::string tool, arguments, want;
  };
  const Case cases[] = {
      {"send", R"({"message":""})",
       "message is empty: give the text of the notification"},
      {"send", R"({"message":"x","priority":"loud"})",
       "priority \"loud\" is not one of min, low, default, high, urgent"},
      {"send", R"({"message":"x","topic":"secret"})",
       "topic \"secret\" is not allowed here; use one of: alerts, ops (or "
       "leave topic out for alerts)"},
      {"send", R"({"message":"x","tags":[1]})",
       "tags must be an array of strings"},
      {"send", R"({"message":"x","email":"a@b.example"})",
       "unknown argument \"email\"; this tool takes: message, title, topic, "
       "priority, tags, click, markdown, sequence_id"},
      {"send", R"({"message":"x","markdown":"yes"})",
       "markdown must be true or false"},
      {"send", R"({"message":"x","sequence_id":"no spaces"})", "<server>"},
      {"read", R"({"limit":101})",
       "limit must be a whole number from 1 to 100"},
      {"read", R"({"limit":0})", "limit must be a whole number from 1 to 100"},
      {"read", R"({"limit":2.5})",
       "limit must be a whole number from 1 to 100"},
      {"read", R"({"since":""})",
       "since is empty: give a duration (10m, 2h), all, or a message id"},
      {"read", R"({"topic":7})", "topic must be a string"},
      {"clear", R"({})",
       "sequence_id is missing: give the sequence_id the notification was "
       "sent with"},
      {"delete", R"({"sequence_id":"s","topic":"x"})",
       "topic \"x\" is not allowed here; use one of: alerts, ops (or leave "
       "topic out for alerts)"},
  };
  McpProcess& process = started("2025-11-25", {"--topics", "alerts,ops"});
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    const std::string said =
        refusal(process, std::to_string(++id), c.tool, c.arguments);
    if (c.want == "<server>") {
      EXPECT_NE(said.find("sequence id"), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, c.want);
    }
  }
  // None of them reached the server.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(McpTest, WithoutTopicsOnlyTheConfiguredDefaultIsUsed) {
  McpProcess& process = started("2025-11-25");
  Value other = ask(process, call("1", "read", R"({"topic":"ops"})"));
  EXPECT_EQ(written(at(other, "result.isError")), "true");
  EXPECT_EQ(text(at(other, "result.content")->items.at(0), "text"),
            "topic \"ops\" is not allowed here; only the default topic "
            "\"alerts\" is: leave topic out to use it");
  Value named = ask(process, call("2", "read", R"({"topic":"alerts"})"));
  EXPECT_EQ(written(at(named, "result.isError")), "false");
}

TEST_F(McpTest, AFailingServerIsAResultToo) {
  server_.Answer(500, "{\"code\":50001,\"error\":\"broken\"}\n");
  McpProcess& process = started("2025-11-25");
  Value answer = ask(process, call("1", "send", R"({"message":"x"})"));
  EXPECT_EQ(written(at(answer, "result.isError")), "true");
  EXPECT_NE(text(at(answer, "result.content")->items.at(0), "text")
                .find("server answered 500"),
            std::string::npos)
      << written(&answer);
}

TEST_F(McpTest, ReadOnlyOffersReadAlone) {
  McpProcess& process = started("2025-11-25", {"--read-only"});
  Value list =
      ask(process, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const Value* tools = at(list, "result.tools");
  ASSERT_NE(tools, nullptr);
  ASSERT_EQ(tools->items.size(), 1u);
  EXPECT_EQ(text(tools->items[0], "name"), "read");
  EXPECT_EQ(written(at(tools->items[0], "annotations.readOnlyHint")), "true");
  Value refused = ask(process, call("2", "send", R"({"message":"x"})"));
  EXPECT_EQ(written(at(refused, "error.code")), "-32602");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(McpTest, StatelessRequestsCarryTheirRevision) {
  McpProcess& process = start();
  Value discovered =
      ask(process, R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})");
  const Value* result = at(discovered, "result");
  ASSERT_NE(result, nullptr) << written(&discovered);
  EXPECT_EQ(written(result->Find("supportedVersions")), R"(["2026-07-28"])");
  EXPECT_EQ(written(result->Find("capabilities")),
            R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(text(*result, "resultType"), "complete");
  EXPECT_TRUE(at(*result, "ttlMs")->IsInteger());
  EXPECT_EQ(text(*result, "cacheScope"), "private");
  EXPECT_EQ(text(*result->Find("_meta"), "io.modelcontextprotocol/serverInfo"),
            "<none>");  // an object, not a text
  EXPECT_EQ(
      text(*result->Find("_meta")->Find("io.modelcontextprotocol/serverInfo"),
           "name"),
      "pelmark");

  Value list = ask(process,
                   "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":"
                   "\"tools/list\",\"params\":{" +
                       kMeta + "}}");
  EXPECT_EQ(text(list, "result.resultType"), "complete");
  EXPECT_TRUE(at(list, "result.ttlMs")->IsInteger());
  EXPECT_EQ(text(list, "result.cacheScope"), "private");
  ASSERT_NE(at(list, "result.tools"), nullptr);
  EXPECT_NE(at(list, "result.tools")->items.at(0).Find("outputSchema"),
            nullptr);

  Value sent =
      ask(process, call("3", "send", R"({"message":"hi"})", "," + kMeta));
  EXPECT_EQ(text(sent, "result.resultType"), "complete");
  EXPECT_EQ(text(sent, "result.structuredContent.topic"), "alerts");
  EXPECT_EQ(at(sent, "result.ttlMs"), nullptr);

  struct Case {
    std::string label, params;
    int code;
  };
  const Case refusals[] = {
      {"no params", "", -32602},
      {"no _meta", ",\"params\":{}", -32602},
      {"no capabilities",
       ",\"params\":{\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":"
       "\"2026-07-28\"}}",
       -32602},
      {"a revision not served",
       ",\"params\":{\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":"
       "\"2027-01-01\",\"io.modelcontextprotocol/clientCapabilities\":{}}}",
       -32022},
      {"a handshake revision",
       ",\"params\":{\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":"
       "\"2025-11-25\",\"io.modelcontextprotocol/clientCapabilities\":{}}}",
       -32022},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.label);
    Value answer = ask(process,
                       "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":"
                       "\"tools/list\"" +
                           c.params + "}");
    EXPECT_EQ(written(at(answer, "error.code")), std::to_string(c.code));
    if (c.code == -32022) {
      EXPECT_EQ(written(at(answer, "error.data.supported")),
                R"(["2026-07-28"])");
      EXPECT_NE(text(answer, "error.data.requested"), "<none>");
    }
  }

  // initialize after a discover: the handshake's revision from then on.
  Value initialized = ask(process, initialize("5", "2025-06-18"));
  EXPECT_EQ(text(initialized, "result.protocolVersion"), "2025-06-18");
  Value legacy =
      ask(process, R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})");
  ASSERT_NE(at(legacy, "result.tools"), nullptr) << written(&legacy);
  EXPECT_EQ(at(legacy, "result.resultType"), nullptr);
  EXPECT_EQ(at(legacy, "result.ttlMs"), nullptr);
  Value legacyCall =
      ask(process, call("7", "send", R"({"message":"hi"})", "," + kMeta));
  EXPECT_EQ(at(legacyCall, "result.resultType"), nullptr);
}

TEST_F(McpTest, CallsRunBesideTheReaderAndACancelSilencesOne) {
  // Every request to this server waits.
  StallingPort stalling;
  WriteAll(config_, "{\"server\": \"" + stalling.URL() + "\", \"token\": \"" +
                        kToken + "\", \"default_topic\": \"alerts\"}");
  McpProcess& process = started("2025-11-25");
  process.Send(call("\"slow\"", "read", "{}"));
  process.Send(call("\"slow too\"", "clear", R"({"sequence_id":"s"})"));
  // Answered while both wait.
  Value pong = ask(process, ping("1"));
  EXPECT_EQ(written(&pong), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  Value list =
      ask(process, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_NE(at(list, "result.tools"), nullptr);
  // A third call runs and ends while they wait.
  Value other = ask(process, call("3", "send", R"({"message":""})"));
  EXPECT_EQ(written(at(other, "result.isError")), "true");

  process.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
               R"("params":{"requestId":"slow","reason":"enough"}})");
  process.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
               R"("params":{"requestId":"slow too"}})");
  // The calls stop, and say nothing: the next line is the ping's.
  Value after = ask(process, ping("4"));
  EXPECT_EQ(written(&after), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  EXPECT_FALSE(process.Line(1500ms));
  // The id of a call that has ended can be used again.
  process.Send(call("\"slow\"", "send", R"({"message":""})"));
  EXPECT_EQ(written(at(parse(process.Line().value_or("")), "id")), "\"slow\"");
  process.CloseInput();
  EXPECT_EQ(process.Finish(), 0) << process.err;
  EXPECT_EQ(process.Lines().size(), 6u);
  for (const std::string& line : process.Lines()) {
    EXPECT_EQ(line.find("slow too"), std::string::npos) << line;
  }
}

TEST_F(McpTest, EndOfInputOrSIGTERMStopsCallsUnderWay) {
  StallingPort stalling;
  WriteAll(config_, "{\"server\": \"" + stalling.URL() +
                        "\", \"default_topic\": \"alerts\"}");
  for (bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "SIGTERM" : "end of input");
    McpProcess& process = started("2025-11-25");
    process.Send(call("1", "read", "{}"));
    process.Send(call("2", "send", R"({"message":"x"})"));
    EXPECT_EQ(written(at(ask(process, ping("3")), "result")), "{}");
    if (terminate) {
      ::kill(process.Pid(), SIGTERM);
    } else {
      process.CloseInput();
    }
    // Well within a second of the end; the test allows five.
    EXPECT_EQ(process.Finish(), terminate ? 128 + SIGTERM : 0) << process.err;
    EXPECT_LT(process.took, 5s);
    EXPECT_EQ(process.Lines().size(), 2u);  // initialize and ping
  }
}

TEST_F(McpTest, TheMainUsageNamesEveryOption) {
  testing_support::Ran usage = testing_support::RunProcess(
      {PELMARK_BINARY, "help"},
      testing_support::PelmarkEnvironment(dir_.path(), config_));
  testing_support::Ran help = testing_support::RunProcess(
      {PELMARK_BINARY, "mcp", "-h"},
      testing_support::PelmarkEnvironment(dir_.path(), config_));
  EXPECT_EQ(help.status, 0);
  int options = 0;
  for (std::size_t start = 0, end;
       (end = help.err.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = help.err.substr(start, end - start);
    if (!line.starts_with("  -")) continue;
    ++options;
    const std::string name = line.substr(3, line.find_first_of(" \t", 3) - 3);
    bool named = false;
    for (char after : {' ', ']'}) {
      named |= usage.out.find("[--" + name + after) != std::string::npos;
    }
    EXPECT_TRUE(named) << name;
  }
  EXPECT_EQ(options, 4);
}

TEST_F(McpTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"--topics", "a,,b"}, "flag -topics holds an empty topic"},
      {{"--wait", "0"}, "flags -wait and -max-wait must be above 0"},
      {{"extra"}, "unexpected argument \"extra\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {PELMARK_BINARY, "mcp"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing_support::Ran ran = testing_support::RunProcess(
        argv, testing_support::PelmarkEnvironment(dir_.path(), config_));
    EXPECT_EQ(ran.status, 2) << c.firstLine;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), c.firstLine);
  }
}

}  // namespace
