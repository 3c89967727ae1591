// The question tools of `pelmark mcp` (ask, ask_wait, ask_withdraw, asks)
// driven through its standard streams against the test server, whose
// buttons are tapped as a phone would: answers, a wait that ends first and
// goes on by the handle, progress, cancels, withdrawal and expiry, in the
// handshake revisions and the stateless one.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp_client.h"
#include "messages.h"
#include "notify/client.h"
#include "notify/question.h"

namespace {

using namespace mcp_testing;
using platform::json::Value;
using testing_support::WriteAll;
using namespace std::chrono_literals;

const std::string kReplyToken = "tk_replies_never_shown_77";

// How a request names its revision: after the handshake, or statelessly in
// every request's _meta.
struct Form {
  std::string label;
  bool stateless;
};
const Form kForms[] = {{"handshake 2025-11-25", false},
                       {"stateless 2026-07-28", true}};

class McpAskTest : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    // The buttons may publish to the reply topics and nothing else.
    server_.AllowWriter(kReplyToken, "reply-");
    WriteAll(config_, "{\"server\": \"" + server_.URL() + "\", \"token\": \"" +
                          kToken + "\", \"default_topic\": \"alerts\", " +
                          "\"reply_token\": \"" + kReplyToken + "\"}");
  }

  void TearDown() override {
    McpTest::TearDown();
    for (McpProcess* process : started_) {
      for (const std::string& line : process->Lines()) {
        EXPECT_EQ(line.find(kReplyToken), std::string::npos) << line;
      }
      EXPECT_EQ(process->err.find(kReplyToken), std::string::npos);
    }
  }

  // A process ready for requests in `form`.
  McpProcess& begin(const Form& form,
                    const std::vector<std::string>& args = {}) {
    return form.stateless ? start(args) : started("2025-11-25", args);
  }

  // A tools/call of `tool`, with the _meta `form` needs and a progress
  // token when `progress` is not empty.
  static std::string request(const Form& form, std::string_view id,
                             std::string_view tool, std::string_view arguments,
                             std::string_view progress = "") {
    std::string meta;
    if (!progress.empty()) {
      meta = "\"progressToken\":\"" + std::string(progress) + "\"";
    }
    if (form.stateless) {
      if (!meta.empty()) meta += ',';
      meta +=
          "\"io.modelcontextprotocol/protocolVersion\":\"2026-07-28\","
          "\"io.modelcontextprotocol/clientCapabilities\":{}";
    }
    return call(id, tool, arguments,
                meta.empty() ? "" : ",\"_meta\":{" + meta + "}");
  }

  // The id of the question whose text is `question`, once the server holds
  // it; "" when it does not within five seconds.
  std::string questionID(const std::string& question) {
    notify::Client client = notify::New(server_.URL(), kToken);
    for (int i = 0; i < 500; ++i) {
      platform::Result<testing_support::Messages> got =
          testing_support::ReadMessages(client, "alerts", "all", 0);
      if (got) {
        for (const notify::Message& m : *got) {
          if (m.Message == question) return m.ID;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  // The handles `asks` lists now.
  std::vector<std::string> openHandles(McpProcess& process, const Form& form) {
    Value listed = ask(process, request(form, "\"asks\"", "asks", "{}"));
    std::vector<std::string> handles;
    const Value* questions = at(listed, "result.structuredContent.questions");
    EXPECT_NE(questions, nullptr) << written(&listed);
    if (questions == nullptr) return handles;
    for (const Value& question : questions->items) {
      handles.push_back(text(question, "handle"));
    }
    return handles;
  }

  // Reads lines up to the answer to `id`, keeping the progress
  // notifications' values; the answer, or null when none came in 15 s.
  Value answerTo(McpProcess& process, std::string_view id,
                 std::vector<double>& progress, std::string_view token) {
    for (int i = 0; i < 100; ++i) {
      std::optional<std::string> line = process.Line(15s);
      if (!line) return Value{};
      Value message = parse(*line);
      if (text(message, "method") == "notifications/progress") {
        EXPECT_EQ(text(message, "params.progressToken"), token);
        EXPECT_EQ(text(message, "params.message"), "waiting for an answer");
        progress.push_back(std::stod(at(message, "params.progress")->text));
        continue;
      }
      if (written(at(message, "id")) == id) return message;
      ADD_FAILURE() << "unexpected line " << *line;
    }
    return Value{};
  }
};

TEST_F(McpAskTest, ATapAnswersTheQuestionAndClosesIt) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.label);
    server_.Restart();
    McpProcess& process = begin(form);
    process.Send(request(form, "1", "ask",
                         R"({"question":"Deploy corvane?","title":"CI",)"
                         R"("choices":["ship it","wait"],"priority":"high",)"
                         R"("wait_seconds":10})"));
    const std::string id = questionID("Deploy corvane?");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(server_.Showing("alerts"),
              std::vector<std::string>{"Deploy corvane?"});
    EXPECT_EQ(server_.TapStatus(id, 1), 200);
    std::optional<std::string> line = process.Line(10s);
    ASSERT_TRUE(line);
    Value answer = parse(*line);
    const Value* content = at(answer, "result.structuredContent");
    ASSERT_NE(content, nullptr) << *line;
    EXPECT_EQ(text(*content, "status"), "answered");
    EXPECT_EQ(text(*content, "choice"), "wait");
    EXPECT_EQ(text(*content, "question_id"), id);
    EXPECT_TRUE(text(*content, "handle").starts_with("pelmark-ask-1."));
    EXPECT_EQ(text(answer, "result.resultType"),
              form.stateless ? "complete" : "<none>");
    // Answered: cleared from the phone, and no longer open.
    EXPECT_TRUE(server_.Showing("alerts").empty());
    EXPECT_TRUE(openHandles(process, form).empty());
    // The handle names no server and no token.
    platform::Result<notify::AskHandle> handle =
        notify::DecodeHandle(text(*content, "handle"));
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->Server, notify::ServerFingerprint(server_.URL()));
    EXPECT_EQ(text(*content, "handle").find(server_.URL()), std::string::npos);
    process.CloseInput();
    EXPECT_EQ(process.Finish(), 0) << process.err;
  }
}

TEST_F(McpAskTest, APendingQuestionIsAnsweredThroughAskWaitInALaterProcess) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.label);
    server_.Restart();
    McpProcess& first = begin(form);
    first.Send(request(form, "1", "ask",
                       R"({"question":"Merge the branch?","wait_seconds":2})",
                       "p-ask"));
    std::vector<double> progress;
    Value pending = answerTo(first, "1", progress, "p-ask");
    EXPECT_EQ(text(pending, "result.structuredContent.status"), "pending")
        << written(&pending);
    EXPECT_EQ(at(pending, "result.structuredContent.choice"), nullptr);
    EXPECT_EQ(written(at(pending, "result.isError")), "false");
    EXPECT_TRUE(progress.empty());  // the first comes after 5 s
    const std::string handle = text(pending, "result.structuredContent.handle");
    EXPECT_EQ(openHandles(first, form), std::vector<std::string>{handle});
    first.CloseInput();
    EXPECT_EQ(first.Finish(), 0) << first.err;
    // Still on the phone, with its buttons.
    EXPECT_EQ(server_.Showing("alerts"),
              std::vector<std::string>{"Merge the branch?"});

    McpProcess& later = begin(form);
    later.Send(request(form, "\"w\"", "ask_wait",
                       "{\"handle\":\"" + handle + "\",\"wait_seconds\":12}",
                       "p-wait"));
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(server_.TapStatus(questionID("Merge the branch?"), 0), 200);
    Value answered = answerTo(later, "\"w\"", progress, "p-wait");
    EXPECT_EQ(text(answered, "result.structuredContent.status"), "answered")
        << written(&answered);
    EXPECT_EQ(text(answered, "result.structuredContent.choice"), "yes");
    EXPECT_EQ(text(answered, "result.structuredContent.handle"), handle);
    // Progress came every 5 s while it waited, each above the last, the
    // wait as the total; nothing after the result.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 5);
    for (std::size_t i = 1; i < progress.size(); ++i) {
      EXPECT_GT(progress[i], progress[i - 1]);
    }
    EXPECT_FALSE(later.Line(1500ms));
    EXPECT_TRUE(server_.Showing("alerts").empty());
    later.CloseInput();
    EXPECT_EQ(later.Finish(), 0) << later.err;
  }
}

TEST_F(McpAskTest, TheReaderAnswersWhileAnAskWaitsAndACancelLeavesItOpen) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.label);
    server_.Restart();
    McpProcess& process = begin(form);
    process.Send(request(form, "\"q\"", "ask",
                         R"({"question":"Restart the cluster?",)"
                         R"("choices":"now,later","wait_seconds":60})"));
    ASSERT_FALSE(questionID("Restart the cluster?").empty());
    Value pong = ask(process, ping("1"));
    EXPECT_EQ(written(&pong), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    const std::vector<std::string> open = openHandles(process, form);
    ASSERT_EQ(open.size(), 1u);

    process.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                 R"("params":{"requestId":"q"}})");
    // No answer to the call: the next line is the ping's.
    Value after = ask(process, ping("2"));
    EXPECT_EQ(written(&after), R"({"jsonrpc":"2.0","id":2,"result":{}})");
    EXPECT_FALSE(process.Line(1500ms));
    // The question is still open, on the phone and in asks.
    EXPECT_EQ(server_.Showing("alerts"),
              std::vector<std::string>{"Restart the cluster?"});
    EXPECT_EQ(openHandles(process, form), open);

    // A tap while nobody waits still counts.
    EXPECT_EQ(server_.TapStatus(questionID("Restart the cluster?"), 1), 200);
    Value answered = ask(process, request(form, "3", "ask_wait",
                                          "{\"handle\":\"" + open[0] + "\"}"));
    EXPECT_EQ(text(answered, "result.structuredContent.choice"), "later")
        << written(&answered);
    EXPECT_TRUE(openHandles(process, form).empty());
    process.CloseInput();
    EXPECT_EQ(process.Finish(), 0) << process.err;
  }
}

TEST_F(McpAskTest, TheEndOfInputStopsAWaitAndLeavesTheQuestionOpen) {
  McpProcess& process = begin(kForms[1]);
  process.Send(request(kForms[1], "1", "ask",
                       R"({"question":"Keep the logs?","wait_seconds":60})",
                       "p"));
  ASSERT_FALSE(questionID("Keep the logs?").empty());
  process.CloseInput();
  EXPECT_EQ(process.Finish(), 0) << process.err;
  EXPECT_LT(process.took, 3s);
  EXPECT_TRUE(process.Lines().empty());
  EXPECT_EQ(server_.Showing("alerts"),
            std::vector<std::string>{"Keep the logs?"});
}

TEST_F(McpAskTest, WithdrawingEndsTheQuestionAndTheWaitOnIt) {
  McpProcess& process = begin(kForms[0]);
  process.Send(
      call("\"q\"", "ask", R"({"question":"Roll back?","wait_seconds":30})"));
  ASSERT_FALSE(questionID("Roll back?").empty());
  const std::vector<std::string> open = openHandles(process, kForms[0]);
  ASSERT_EQ(open.size(), 1u);
  process.Send(
      call("\"x\"", "ask_withdraw", "{\"handle\":\"" + open[0] + "\"}"));
  // Both answer, in either order: the withdrawal, and the ask it ended.
  std::map<std::string, Value> answers;
  while (answers.size() < 2) {
    std::optional<std::string> line = process.Line(10s);
    ASSERT_TRUE(line);
    Value answer = parse(*line);
    answers[text(answer, "id")] = answer;
  }
  EXPECT_EQ(written(at(answers["x"], "result.structuredContent")),
            "{\"withdrawn\":true,\"question_id\":\"" +
                questionID("Roll back?") + "\"}");
  EXPECT_EQ(written(at(answers["q"], "result.isError")), "true");
  EXPECT_EQ(written(at(answers["q"], "result.content")),
            "[{\"type\":\"text\",\"text\":\"the question \\\"Roll back?\\\" "
            "was withdrawn: it can no longer be answered\"}]");
  EXPECT_EQ(
      server_.Showing("alerts"),
      std::vector<std::string>{"No longer asked (withdrawn): Roll back?"});
  EXPECT_TRUE(openHandles(process, kForms[0]).empty());
}

TEST_F(McpAskTest, AQuestionWhoseLifeEndsExpiresAndIsClosed) {
  McpProcess& process = begin(kForms[0]);
  Value expired =
      ask(process, call("1", "ask",
                        R"({"question":"Approve the release?",)"
                        R"("timeout_seconds":1,"wait_seconds":30})"));
  const Value* content = at(expired, "result.structuredContent");
  ASSERT_NE(content, nullptr) << written(&expired);
  EXPECT_EQ(text(*content, "status"), "expired");
  EXPECT_EQ(content->Find("choice"), nullptr);
  EXPECT_EQ(server_.Showing("alerts"),
            std::vector<std::string>{
                "No longer asked (no answer in time): Approve the release?"});
  EXPECT_TRUE(openHandles(process, kForms[0]).empty());
  // A tap after its end is no answer: waiting on it again says expired.
  Value again = ask(process, call("2", "ask_wait",
                                  "{\"handle\":\"" + text(*content, "handle") +
                                      "\",\"wait_seconds\":5}"));
  EXPECT_EQ(text(again, "result.structuredContent.status"), "expired")
      << written(&again);
}

TEST_F(McpAskTest, TheWaitIsTheDefaultAndNeverMoreThanMaxWait) {
  struct Case {
    std::vector<std::string> args;
    std::string wait;  // the wait_seconds member, or ""
  };
  const Case cases[] = {
      {{"--wait", "1s"}, ""},
      {{"--max-wait", "1s"}, ",\"wait_seconds\":600"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    McpProcess& process = started("2025-11-25", c.args);
    const std::string question = "Question " + std::to_string(++n) + "?";
    const auto started = std::chrono::steady_clock::now();
    Value pending = ask(
        process,
        call("1", "ask", "{\"question\":\"" + question + "\"" + c.wait + "}"));
    EXPECT_EQ(text(pending, "result.structuredContent.status"), "pending")
        << written(&pending);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
}

TEST_F(McpAskTest, InputErrorsAreResultsAndReachNoServer) {
  notify::AskHandle foreign;
  foreign.Server = notify::ServerFingerprint(server_.URL());
  foreign.Topic = "secret";
  foreign.ReplyTopic = "reply-x";
  foreign.Marker = "askabc";
  foreign.Choices = {"yes"};
  foreign.Made = 1700000000;
  notify::AskHandle elsewhere = foreign;
  elsewhere.Topic = "alerts";
  elsewhere.Server = notify::ServerFingerprint("https://ntfy.example");
  struct Case {
    std::string tool, arguments, want;
  };
  const Case cases[] = {
      {"ask", R"({"question":" "})",
       "question is empty: give the question to ask"},
      {"ask", R"({"question":"q","choices":["a","b","c","d"]})",
       "choices: at most 3 choices (a notification shows three buttons); give "
       "1 to 3 different answers, each a few words"},
      {"ask", R"({"question":"q","choices":["Yes","yes "]})",
       "choices: two choices are the same: \"Yes\" and \"yes \"; give 1 to 3 "
       "different answers, each a few words"},
      {"ask", R"({"question":"q","choices":[]})",
       "choices: no choices; give 1 to 3 different answers, each a few "
       "words"},
      {"ask", R"({"question":"q","wait_seconds":0})",
       "wait_seconds must be a number of seconds above 0"},
      {"ask", R"({"question":"q","wait_seconds":"10"})",
       "wait_seconds must be a number of seconds above 0"},
      {"ask", R"({"question":"q","timeout_seconds":604801})",
       "timeout_seconds must be at most 604800 seconds"},
      {"ask", R"({"question":"q","priority":"loud"})",
       "priority \"loud\" is not one of min, low, default, high, urgent"},
      {"ask", R"({"question":"q","topic":"secret"})",
       "topic \"secret\" is not allowed here; only the default topic "
       "\"alerts\" is: leave topic out to use it"},
      {"ask", R"({"question":"q","actions":[]})",
       "unknown argument \"actions\"; this tool takes: question, choices, "
       "title, topic, priority, wait_seconds, timeout_seconds"},
      {"ask_wait", R"({})",
       "handle is missing: give the handle an ask result returned (asks lists "
       "the open ones)"},
      {"ask_wait", R"({"handle":"abc"})",
       "handle: not a question handle; give the handle exactly as ask "
       "returned it"},
      {"ask_wait", "{\"handle\":\"" + notify::EncodeHandle(foreign) + "\"}",
       "topic \"secret\" is not allowed here; only the default topic "
       "\"alerts\" is: leave topic out to use it"},
      {"ask_withdraw",
       "{\"handle\":\"" + notify::EncodeHandle(elsewhere) + "\"}",
       "the question handle was made for another server"},
      {"asks", R"({"all":true})",
       "unknown argument \"all\"; this tool takes: "},
  };
  McpProcess& process = started("2025-11-25");
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    EXPECT_EQ(refusal(process, std::to_string(++id), c.tool, c.arguments),
              c.want);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
