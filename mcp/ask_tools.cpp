#include "mcp/ask_tools.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "notify/ask.h"
#include "notify/client.h"
#include "notify/config.h"
#include "notify/publish.h"
#include "notify/question.h"
#include "platform/json/json.h"
#include "platform/output.h"
#include "platform/text.h"

namespace mcp {
namespace {

using platform::json::AppendString;
using platform::json::Value;

// How often a wait tells a client that asked for progress that it goes on.
constexpr std::int64_t kProgressSeconds = 5;

// A question's own life when the call does not give one, and the most it
// may be given.
constexpr double kDefaultLifeSeconds = 3600;
constexpr double kMaxLifeSeconds = 7 * 24 * 3600;

constexpr std::string_view kProgressMessage = "waiting for an answer";

// The questions this process asked whose end no wait has seen yet, oldest
// first. Shared by the calls' threads.
class OpenQuestions {
 public:
  void Add(const notify::AskHandle& handle) {
    std::lock_guard<std::mutex> hold(lock_);
    handles_.push_back(handle);
  }

  void Remove(const notify::AskHandle& handle) {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(handles_, [&](const notify::AskHandle& open) {
      return open.Marker == handle.Marker;
    });
  }

  std::vector<notify::AskHandle> List() const {
    std::lock_guard<std::mutex> hold(lock_);
    return handles_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<notify::AskHandle> handles_;
};

// What the question tools of one process share.
struct Shared {
  std::shared_ptr<Context> context;
  OpenQuestions open;
};

void warn(std::string_view line) {
  platform::Write(stderr, "pelmark: " + platform::EscapeControls(line) + "\n");
}

// The number of seconds in argument `name`, into `out` (left as it is when
// the argument is left out or null); false, with a sentence for the model
// in `error`, when it is not a number above 0. Above `most` it is `most`
// when `clamp`, else refused.
bool secondsArgument(const Value& arguments, std::string_view name, double most,
                     bool clamp, double& out, std::string& error) {
  const Value* value = arguments.Find(name);
  if (value == nullptr || value->IsNull()) return true;
  double seconds = 0;
  if (value->IsNumber()) {
    const char* end = value->text.data() + value->text.size();
    std::from_chars_result read =
        std::from_chars(value->text.data(), end, seconds);
    if (read.ec != std::errc() || read.ptr != end) seconds = 0;
  }
  if (!(seconds > 0)) {
    error = std::string(name) + " must be a number of seconds above 0";
    return false;
  }
  if (seconds > most) {
    if (!clamp) {
      error = std::string(name) + " must be at most " +
              std::to_string(static_cast<std::int64_t>(most)) + " seconds";
      return false;
    }
    seconds = most;
  }
  out = seconds;
  return true;
}

double waitSeconds(const Settings& settings) {
  return std::chrono::duration<double>(settings.wait).count();
}

double maxWaitSeconds(const Settings& settings) {
  return std::chrono::duration<double>(settings.maxWait).count();
}

// Appends ,"question_id": and the question's id, null when it is unknown.
void appendQuestionID(std::string& out, const notify::AskHandle& handle) {
  out += ",\"question_id\":";
  if (handle.QuestionID.empty()) {
    out += "null";
  } else {
    AppendString(out, handle.QuestionID);
  }
}

// The result shared by ask and ask_wait.
ToolResult statusResult(std::string_view status,
                        const notify::AskHandle& handle,
                        const notify::AskOutcome* answer) {
  std::string out = "{\"status\":";
  AppendString(out, status);
  if (answer != nullptr) {
    out += ",\"choice\":";
    AppendString(out, handle.Choices[answer->Choice]);
  }
  out += ",\"handle\":";
  AppendString(out, notify::EncodeHandle(handle));
  appendQuestionID(out, handle);
  return Success(out + "}");
}

// Waits up to `seconds` for the answer to `handle`, telling progress every
// kProgressSeconds when the call asked for it, and closes the question on
// the phone when it was answered or its life ended. A wait that ends
// otherwise (its time, the call stopped, a failure) leaves it open.
ToolResult waitOn(Shared& shared, const notify::Client& client,
                  const notify::AskHandle& handle, double seconds, Call& call) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::int64_t told = 0;  // the seconds the last progress said
  notify::AskHooks hooks;
  hooks.follow.proceed = [&] {
    if (call.Stopped()) return false;
    if (call.WantsProgress()) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start)
              .count();
      const std::int64_t due = waited / kProgressSeconds * kProgressSeconds;
      if (due > told) {
        told = due;
        call.Progress(static_cast<double>(due), seconds, kProgressMessage);
      }
    }
    return true;
  };
  const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(seconds));
  notify::AskOutcome outcome = notify::WaitForAnswer(
      client, handle, std::max(most, std::chrono::milliseconds(1)), hooks);
  switch (outcome.End) {
    case notify::AskEnd::Answered:
    case notify::AskEnd::Expired: {
      if (platform::Status closed =
              notify::CloseQuestionPromptly(client, handle, outcome.End);
          !closed) {
        warn("warning: " + closed.error().message);
      }
      // A stopped call's result is never sent: the question stays listed,
      // and a wait on it later finds the same end.
      if (!call.Stopped()) shared.open.Remove(handle);
      const bool answered = outcome.End == notify::AskEnd::Answered;
      return statusResult(answered ? "answered" : "expired", handle,
                          answered ? &outcome : nullptr);
    }
    case notify::AskEnd::Withdrawn:
      shared.open.Remove(handle);
      return Failure("the question " + platform::Quote(handle.Shown) +
                     " was withdrawn: it can no longer be answered");
    case notify::AskEnd::Failed:
      return Failure(platform::EscapeControls(outcome.Error.message) +
                     "; the question stays open: call ask_wait with its "
                     "handle (asks lists it) to wait again");
    case notify::AskEnd::Pending:
      break;
  }
  return statusResult("pending", handle, nullptr);
}

// The handle in argument "handle", made on the configured server for an
// allowed topic; the sentence for the model when it is not.
platform::Result<notify::AskHandle> handleArgument(Context& context,
                                                   const Value& arguments) {
  std::string text, error;
  if (!TextArgument(arguments, "handle", text, error)) {
    return platform::Fail(error);
  }
  if (platform::TrimSpace(text).empty()) {
    return platform::Fail(
        "handle is missing: give the handle an ask result returned (asks "
        "lists the open ones)");
  }
  platform::Result<notify::AskHandle> handle = notify::DecodeHandle(text);
  if (!handle) {
    return platform::Fail("handle: " + handle.error().message +
                          "; give the handle exactly as ask returned it");
  }
  platform::Result<notify::Config> config = context.Config();
  if (!config) return std::unexpected(config.error());
  if (platform::Status same =
          notify::CheckHandleServer(*handle, config->Server);
      !same) {
    return std::unexpected(same.error());
  }
  platform::Result<std::string> allowed = context.AllowedTopic(handle->Topic);
  if (!allowed) return std::unexpected(allowed.error());
  return handle;
}

ToolResult runAsk(Shared& shared, const Value& arguments, Call& call) {
  Context& context = *shared.context;
  if (std::optional<std::string> unknown = UnknownArgument(
          arguments, {"question", "choices", "title", "topic", "priority",
                      "wait_seconds", "timeout_seconds"})) {
    return Failure(*unknown);
  }
  notify::Question question;
  std::string error;
  if (!TextArgument(arguments, "question", question.Message, error) ||
      !TextsArgument(arguments, "choices", question.Choices, error) ||
      !TextArgument(arguments, "title", question.Title, error) ||
      !TextArgument(arguments, "priority", question.Priority, error)) {
    return Failure(error);
  }
  if (platform::TrimSpace(question.Message).empty()) {
    return Failure("question is empty: give the question to ask");
  }
  if (arguments.Find("choices") == nullptr ||
      arguments.Find("choices")->IsNull()) {
    question.Choices = {"yes", "no"};
  }
  if (platform::Status checked = notify::CheckChoices(question.Choices);
      !checked) {
    return Failure(
        "choices: " + platform::EscapeControls(checked.error().message) +
        "; give 1 to 3 different answers, each a few words");
  }
  if (!notify::ValidPriority(question.Priority)) {
    return Failure("priority " + platform::Quote(question.Priority) +
                   " is not one of min, low, default, high, urgent");
  }
  const Settings& settings = context.settings();
  double wait = waitSeconds(settings), life = kDefaultLifeSeconds;
  if (!secondsArgument(arguments, "wait_seconds", maxWaitSeconds(settings),
                       true, wait, error) ||
      !secondsArgument(arguments, "timeout_seconds", kMaxLifeSeconds, false,
                       life, error)) {
    return Failure(error);
  }
  platform::Result<std::string> topic = context.Topic(arguments);
  if (!topic) return FailureOf(topic.error());
  question.Topic = *topic;
  platform::Result<notify::Config> config = context.Config();
  if (!config) return FailureOf(config.error());
  platform::Result<notify::Client> client = context.Client();
  if (!client) return FailureOf(client.error());
  if (platform::Status completed =
          notify::CompleteQuestion(question, *config, settings.configPath, "");
      !completed) {
    return FailureOf(completed.error());
  }
  const std::int64_t deadline = static_cast<std::int64_t>(std::time(nullptr)) +
                                static_cast<std::int64_t>(std::ceil(life));
  notify::FollowHooks publishing;
  publishing.proceed = [stopped = call.StopPredicate()] { return !stopped(); };
  platform::Result<notify::AskHandle> handle = notify::PublishQuestion(
      *client, question, config->Server, deadline, publishing);
  if (!handle) return FailureOf(handle.error());
  shared.open.Add(*handle);
  return waitOn(shared, *client, *handle, wait, call);
}

ToolResult runAskWait(Shared& shared, const Value& arguments, Call& call) {
  Context& context = *shared.context;
  if (std::optional<std::string> unknown =
          UnknownArgument(arguments, {"handle", "wait_seconds"})) {
    return Failure(*unknown);
  }
  std::string error;
  double wait = waitSeconds(context.settings());
  if (!secondsArgument(arguments, "wait_seconds",
                       maxWaitSeconds(context.settings()), true, wait, error)) {
    return Failure(error);
  }
  platform::Result<notify::AskHandle> handle =
      handleArgument(context, arguments);
  if (!handle) return FailureOf(handle.error());
  platform::Result<notify::Client> client = context.Client();
  if (!client) return FailureOf(client.error());
  if (platform::Status held = notify::CheckStillHeld(*client, *handle); !held) {
    return FailureOf(held.error());
  }
  return waitOn(shared, *client, *handle, wait, call);
}

ToolResult runAskWithdraw(Shared& shared, const Value& arguments) {
  Context& context = *shared.context;
  if (std::optional<std::string> unknown =
          UnknownArgument(arguments, {"handle"})) {
    return Failure(*unknown);
  }
  platform::Result<notify::AskHandle> handle =
      handleArgument(context, arguments);
  if (!handle) return FailureOf(handle.error());
  platform::Result<notify::Client> client = context.Client();
  if (!client) return FailureOf(client.error());
  if (platform::Status done = notify::WithdrawQuestion(*client, *handle);
      !done) {
    return FailureOf(done.error());
  }
  shared.open.Remove(*handle);
  std::string out = "{\"withdrawn\":true";
  appendQuestionID(out, *handle);
  return Success(out + "}");
}

ToolResult runAsks(Shared& shared, const Value& arguments) {
  if (std::optional<std::string> unknown = UnknownArgument(arguments, {})) {
    return Failure(*unknown);
  }
  std::string out = "{\"questions\":[";
  bool first = true;
  for (const notify::AskHandle& handle : shared.open.List()) {
    if (!first) out += ',';
    first = false;
    out += "{\"handle\":";
    AppendString(out, notify::EncodeHandle(handle));
    appendQuestionID(out, handle);
    out += ",\"question\":";
    AppendString(out, handle.Shown);
    out += ",\"choices\":[";
    for (std::size_t i = 0; i < handle.Choices.size(); ++i) {
      if (i > 0) out += ',';
      AppendString(out, handle.Choices[i]);
    }
    out += "],\"topic\":";
    AppendString(out, handle.Topic);
    out += ",\"asked_at\":" + std::to_string(handle.Made) +
           ",\"expires_at\":" + std::to_string(handle.Deadline) + "}";
  }
  return Success(out + "]}");
}

// The members of an ask result's schema, shared by ask and ask_wait.
constexpr std::string_view kStatusSchema = R"({
  "type": "object",
  "properties": {
    "status": {"type": "string", "enum": ["answered", "pending", "expired"],
               "description": "answered: choice holds the answer. pending: no answer yet, the question is still open; call ask_wait with handle. expired: the question's time ran out without an answer; it is closed."},
    "choice": {"type": "string", "description": "With answered: the choice the person tapped, exactly as offered."},
    "handle": {"type": "string", "description": "Names the question for ask_wait and ask_withdraw, in this session or a later one."},
    "question_id": {"type": ["string", "null"], "description": "The id of the question's notification."}
  },
  "required": ["status", "handle", "question_id"]
})";

// The "handle" member of the input schemas of the tools that take one.
constexpr std::string_view kHandleProperty =
    R"("handle":{"type":"string","minLength":1,"description":"The handle from ask or asks."})";

std::string waitProperty(const Settings& settings) {
  std::string property =
      "\"wait_seconds\":{\"type\":\"number\",\"exclusiveMinimum\":0,"
      "\"description\":";
  AppendString(property,
               "How long this call blocks waiting for the answer before it "
               "returns pending. Default: " +
                   std::to_string(static_cast<std::int64_t>(
                       std::llround(waitSeconds(settings)))) +
                   "; at most " +
                   std::to_string(static_cast<std::int64_t>(
                       std::llround(maxWaitSeconds(settings)))) +
                   " (more is cut to that).");
  return property + "}";
}

}  // namespace

std::vector<Tool> QuestionTools(const std::shared_ptr<Context>& context) {
  const Settings& settings = context->settings();
  if (settings.readOnly) return {};
  auto shared = std::make_shared<Shared>();
  shared->context = context;
  std::vector<Tool> tools;

  tools.push_back(Tool{
      .name = "ask",
      .title = "Ask the user a question",
      .description =
          "Ask the user a question as a push notification on their phone, "
          "with one button per choice, and wait for the tap. Use it when you "
          "need a decision from a user who may be away from the screen "
          "(approve a deploy, pick an option); keep the question short and "
          "the choices to a few words. The call waits up to wait_seconds, "
          "then returns status pending with a handle: the question stays "
          "open, and ask_wait with that handle waits on (call it again "
          "while it says pending). status answered gives the choice; "
          "expired means timeout_seconds passed without an answer. Never "
          "treat pending or expired as a choice. If a call was cut off "
          "before it returned, asks lists the open questions and their "
          "handles: ask_wait on one rather than asking again.",
      .inputSchema = CompactSchema(
          std::string(R"({"type":"object","properties":{)") +
          R"("question":{"type":"string","minLength":1,"description":"The question, as the notification's text."},)"
          R"("choices":{"type":"array","items":{"type":"string","minLength":1},"minItems":1,"maxItems":3,"description":"The answers offered as buttons, 1 to 3, no two the same. Default: yes, no."},)"
          R"("title":{"type":"string","description":"A short headline shown above the question."},)" +
          TopicProperty(settings, "to ask on") +
          R"(,"priority":{"type":"string","enum":["min","low","default","high","urgent"],"description":"How insistently the device alerts: default when left out."},)" +
          waitProperty(settings) +
          R"(,"timeout_seconds":{"type":"number","exclusiveMinimum":0,"maximum":604800,"description":"How long the question stays open for an answer, across calls. Default: 3600."}},)"
          R"("required":["question"],"additionalProperties":false})"),
      .outputSchema = CompactSchema(kStatusSchema),
      .annotations = {.readOnly = false,
                      .destructive = false,
                      .idempotent = false,
                      .openWorld = true},
      .run = [shared](const Value& arguments, Call& call) {
        return runAsk(*shared, arguments, call);
      }});

  tools.push_back(Tool{
      .name = "ask_wait",
      .title = "Wait for the answer to a question",
      .description =
          "Wait for the answer to a question ask published, by the handle "
          "ask (or asks) returned; it works in a later session too. Returns "
          "as ask does: answered with the choice, pending when wait_seconds "
          "passed first (call ask_wait again), expired when the question's "
          "time ran out. An answer given while nobody waited still counts.",
      .inputSchema = CompactSchema(
          std::string(R"({"type":"object","properties":{)") +
          std::string(kHandleProperty) + "," + waitProperty(settings) +
          R"(},"required":["handle"],"additionalProperties":false})"),
      .outputSchema = CompactSchema(kStatusSchema),
      .annotations = {.readOnly = false,
                      .destructive = false,
                      .idempotent = true,
                      .openWorld = true},
      .run = [shared](const Value& arguments, Call& call) {
        return runAskWait(*shared, arguments, call);
      }});

  tools.push_back(Tool{
      .name = "ask_withdraw",
      .title = "Withdraw a question",
      .description =
          "Withdraw a question that is no longer needed, by its handle: the "
          "phone shows it as withdrawn, without buttons, and every wait on "
          "it ends. Use it when the decision was made some other way.",
      .inputSchema = CompactSchema(
          std::string(R"({"type":"object","properties":{)") +
          std::string(kHandleProperty) +
          R"(},"required":["handle"],"additionalProperties":false})"),
      .outputSchema = CompactSchema(R"({
        "type": "object",
        "properties": {
          "withdrawn": {"type": "boolean"},
          "question_id": {"type": ["string", "null"]}
        },
        "required": ["withdrawn", "question_id"]
      })"),
      .annotations = {.readOnly = false,
                      .destructive = true,
                      .idempotent = true,
                      .openWorld = true},
      .run = [shared](const Value& arguments, Call&) {
        return runAskWithdraw(*shared, arguments);
      }});

  tools.push_back(Tool{
      .name = "asks",
      .title = "List open questions",
      .description =
          "List the questions asked in this session that are still open, "
          "oldest first, each with its handle: those whose answer, expiry "
          "or withdrawal no call has seen yet (one past expires_at gives "
          "expired on ask_wait, or the answer given in time). Use it after "
          "an ask call was cut off before it returned, then ask_wait with "
          "the handle instead of asking again. question is the start of the "
          "question's text, as written.",
      .inputSchema = CompactSchema(
          R"({"type":"object","properties":{},"additionalProperties":false})"),
      .outputSchema = CompactSchema(R"({
        "type": "object",
        "properties": {
          "questions": {"type": "array", "items": {
            "type": "object",
            "properties": {
              "handle": {"type": "string"},
              "question_id": {"type": ["string", "null"]},
              "question": {"type": "string"},
              "choices": {"type": "array", "items": {"type": "string"}},
              "topic": {"type": "string"},
              "asked_at": {"type": "integer", "description": "Unix time, seconds"},
              "expires_at": {"type": "integer", "description": "Unix time, seconds, after which it expires"}
            },
            "required": ["handle", "question_id", "question", "choices", "topic", "asked_at", "expires_at"]
          }}
        },
        "required": ["questions"]
      })"),
      .annotations = {.readOnly = true,
                      .destructive = false,
                      .idempotent = true,
                      .openWorld = false},
      .run = [shared](const Value& arguments, Call&) {
        return runAsks(*shared, arguments);
      }});
  return tools;
}

}  // namespace mcp
