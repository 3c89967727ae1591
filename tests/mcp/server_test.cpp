// The MCP server with tools of the test's own, in this process: what a tool
// that waits relies on (progress, stopping, calls beside each other).

#include "mcp/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.h"
#include "process.h"

namespace {

using mcp::Call;
using mcp::Tool;
using mcp::ToolResult;
using platform::json::Value;
using namespace std::chrono_literals;

// mcp::Serve on a thread, with pipes for its input and output.
class Served {
 public:
  explicit Served(std::vector<Tool> tools) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    in_ = in[1];
    out_ = out[0];
    serverIn_ = in[0];
    serverOut_ = out[1];
    thread_ = std::thread([this, tools = std::move(tools)]() mutable {
      status_ = mcp::Serve(serverIn_, serverOut_,
                           {.name = "test", .version = "1"}, std::move(tools));
      ended_ = true;
    });
    Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize",)"
         R"("params":{"protocolVersion":"2025-11-25"}})");
    Line();
  }
  ~Served() {
    End();
    if (out_ >= 0) ::close(out_);
  }

  void Send(const std::string& line) {
    std::string data = line + "\n";
    if (::write(in_, data.data(), data.size()) < 0) return;
  }

  std::optional<std::string> Line(std::chrono::milliseconds limit = 5s) {
    return testing_support::ReadLine(out_, buffer_, limit);
  }

  // Ends the input and waits for Serve to return.
  void End() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (thread_.joinable()) thread_.join();
    if (serverIn_ >= 0) ::close(serverIn_);
    if (serverOut_ >= 0) ::close(serverOut_);
    serverIn_ = serverOut_ = -1;
  }

  bool Ended() const { return ended_; }

 private:
  int in_ = -1, out_ = -1, serverIn_ = -1, serverOut_ = -1;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  platform::Status status_;
  std::string buffer_;
};

Value parse(const std::optional<std::string>& line) {
  EXPECT_TRUE(line);
  platform::Result<Value> value =
      platform::json::ParseValue(line.value_or("null"));
  EXPECT_TRUE(value) << line.value_or("<no line>");
  return value ? *value : Value{};
}

std::string written(const Value* value) {
  if (value == nullptr) return "<none>";
  std::string out;
  platform::json::AppendValue(out, *value);
  return out;
}

std::string call(const std::string& id, const std::string& tool,
                 const std::string& meta = "") {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":")" + tool + "\"" +
         (meta.empty() ? "" : ",\"_meta\":" + meta) + "}}";
}

Tool tool(std::string name,
          std::function<ToolResult(const Value&, Call&)> run) {
  return Tool{.name = std::move(name),
              .title = "t",
              .description = "d",
              .inputSchema = R"({"type":"object"})",
              .outputSchema = R"({"type":"object"})",
              .annotations = {},
              .run = std::move(run)};
}

// Waits until `done` or about two seconds.
void waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
}

TEST(McpServerTest, ProgressGrowsAndStopsWithTheResult) {
  std::optional<Call> kept;
  Served served({tool("count", [&](const Value&, Call& call) {
    EXPECT_TRUE(call.WantsProgress());
    call.Progress(1, 3, "one");
    call.Progress(1, 3, "again");   // not more: dropped
    call.Progress(0.5, 3, "less");  // dropped
    call.Progress(2, 3, "");
    call.Progress(3, 0, "three");
    kept = call;
    return mcp::Success(R"({"n":3})");
  })});
  served.Send(call("7", "count", R"({"progressToken":"tok-1"})"));
  std::vector<std::string> progress;
  Value line;
  for (line = parse(served.Line()); line.Find("method") != nullptr;
       line = parse(served.Line())) {
    EXPECT_EQ(line.Find("method")->text, "notifications/progress");
    progress.push_back(written(line.Find("params")));
  }
  EXPECT_EQ(
      progress,
      (std::vector<std::string>{
          R"({"progressToken":"tok-1","progress":1,"total":3,"message":"one"})",
          R"({"progressToken":"tok-1","progress":2,"total":3})",
          R"({"progressToken":"tok-1","progress":3,"message":"three"})"}));
  EXPECT_EQ(written(line.Find("id")), "7");
  EXPECT_EQ(written(line.Find("result")),
            R"({"content":[{"type":"text","text":"{\"n\":3}"}],)"
            R"("structuredContent":{"n":3},"isError":false})");
  // None after the result.
  ASSERT_TRUE(kept);
  kept->Progress(10, 10, "late");
  served.Send(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
  EXPECT_EQ(written(parse(served.Line()).Find("id")), "8");
}

TEST(McpServerTest, WithoutATokenNoProgressIsSent) {
  Served served({tool("count", [](const Value&, Call& call) {
    EXPECT_FALSE(call.WantsProgress());
    call.Progress(1, 2, "one");
    return mcp::Success("{}");
  })});
  served.Send(call("1", "count"));
  EXPECT_EQ(written(parse(served.Line()).Find("id")), "1");
}

TEST(McpServerTest, CallsWaitBesideEachOther) {
  // The first call ends only once the second has run: both must be under
  // way at once.
  std::atomic<bool> opened{false};
  Served served({tool("wait",
                      [&](const Value&, Call& call) {
                        while (!opened && !call.Stopped()) {
                          std::this_thread::sleep_for(5ms);
                        }
                        return mcp::Success(R"({"waited":true})");
                      }),
                 tool("open", [&](const Value&, Call&) {
                   opened = true;
                   return mcp::Success("{}");
                 })});
  served.Send(call("\"a\"", "wait"));
  served.Send(call("\"b\"", "open"));
  std::vector<std::string> ids = {written(parse(served.Line()).Find("id")),
                                  written(parse(served.Line()).Find("id"))};
  EXPECT_EQ(ids, (std::vector<std::string>{"\"b\"", "\"a\""}));
}

TEST(McpServerTest, ACancelStopsTheCallAndNothingAnswersIt) {
  std::atomic<bool> sawStop{false};
  std::function<bool()> predicate;
  Served served({tool("block", [&](const Value&, Call& call) {
    predicate = call.StopPredicate();
    while (!call.Stopped()) std::this_thread::sleep_for(5ms);
    sawStop = true;
    return mcp::Success("{}");
  })});
  served.Send(call("5", "block"));
  served.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
              R"("params":{"requestId":5}})");
  waitFor([&] { return sawStop.load(); });
  EXPECT_TRUE(sawStop);
  EXPECT_TRUE(predicate());
  served.Send(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
  EXPECT_EQ(written(parse(served.Line()).Find("id")), "6");
}

TEST(McpServerTest, TheEndOfInputStopsCallsAndDoesNotWaitForStragglers) {
  std::atomic<bool> stopped{false}, straggled{false};
  std::atomic<int> started{0};
  Served served({tool("block",
                      [&](const Value&, Call& call) {
                        ++started;
                        while (!call.Stopped()) {
                          std::this_thread::sleep_for(5ms);
                        }
                        stopped = true;
                        return mcp::Success("{}");
                      }),
                 tool("deaf", [&](const Value&, Call&) {
                   ++started;
                   // Heeds no stop.
                   std::this_thread::sleep_for(1200ms);
                   straggled = true;
                   return mcp::Success("{}");
                 })});
  served.Send(call("1", "block"));
  served.Send(call("2", "deaf"));
  waitFor([&] { return started == 2; });
  served.End();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(straggled);
  EXPECT_FALSE(served.Line(100ms));
  // The straggler must not outlive what it uses.
  waitFor([&] { return straggled.load(); });
}

}  // namespace
