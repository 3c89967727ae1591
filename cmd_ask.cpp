// pelmark ask: publishes a question with a button per choice and prints the
// choice a person taps; or leaves it waiting and takes it up again later by
// its handle.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd_common.h"
#include "commands.h"
#include "notify/ask.h"
#include "notify/client.h"
#include "notify/config.h"
#include "notify/follow.h"
#include "notify/question.h"
#include "platform/files.h"
#include "platform/flags.h"
#include "platform/json.h"
#include "platform/os.h"
#include "platform/signals.h"
#include "platform/text.h"

namespace {

// The exit status of a wait that ended before the question did: ask again.
constexpr int kTempFail = 75;

// The longest the closing step may take once the question has ended.
constexpr std::chrono::milliseconds kClosingLimit{5000};

void warn(std::string_view line) {
  platform::Write(stderr, "pelmark: " + std::string(line) + "\n");
}

// Closes the question on the phone after its end, within kClosingLimit; a
// stop signal from now on ends the process at once instead. Its failure is
// one warning and changes nothing else.
void closeAfter(const notify::Client& client, const notify::AskHandle& handle,
                notify::AskEnd end, bool keep) {
  if (keep || handle.SequenceID.empty()) return;
  if (platform::CaughtSignal() != 0) platform::DefaultStopSignals();
  notify::Client closing = client;
  closing.HTTP.timeout = kClosingLimit;
  platform::Status closed = notify::CloseQuestion(closing, handle, end);
  if (!closed) {
    warn("warning: could not close the question on the phone: " +
         closed.error().message);
  }
}

// The wait's hooks: Waiting's, and a line for each reply that names no
// choice.
notify::AskHooks hooksOf(Waiting& waiting) {
  notify::AskHooks hooks;
  waiting.Hook(hooks.follow);
  hooks.ignored = [](const notify::Message& reply) {
    std::string_view text = reply.Message;
    std::string shown(text.substr(0, platform::CharacterStart(text, 60)));
    if (shown.size() < text.size()) shown += "\u2026";
    warn("ignoring a reply that is none of the choices: " +
         platform::Quote(shown));
  };
  return hooks;
}

// Prints the answer, plain or as JSON.
std::optional<platform::Result<Exit>> printAnswer(
    const Invocation& invocation, Waiting& waiting,
    const notify::AskHandle& handle, const notify::AskOutcome& outcome,
    bool json) {
  const std::string out =
      json ? notify::AnswerJSON(handle, outcome, jsonEscaping(invocation))
           : handle.Choices[outcome.Choice] + "\n";
  if (!waiting.Print(out)) return waiting.Stopped({});
  return std::nullopt;
}

// ask --resume HANDLE [--wait D] [--withdraw] [--json] [--on-end ...].
platform::Result<Exit> resume(const Invocation& invocation,
                              const platform::FlagSet& flags, std::string text,
                              std::chrono::milliseconds wait, bool withdraw,
                              bool json, bool keep) {
  if (text.starts_with('@')) {
    platform::Result<std::string> read =
        platform::ReadFileUpTo(text.substr(1), 64 * 1024);
    if (!read) return std::unexpected(read.error());
    text = std::move(*read);
  }
  platform::Result<notify::AskHandle> handle = notify::DecodeHandle(text);
  if (!handle) {
    return usageError(flags, "invalid -resume: " + handle.error().message);
  }
  platform::Result<notify::Config> config =
      notify::LoadConfigAndEnvironment(invocation.configPath);
  if (!config) return std::unexpected(config.error());
  if (platform::Status same =
          notify::CheckHandleServer(*handle, config->Server);
      !same) {
    return usageError(flags, "invalid -resume: " + same.error().message);
  }
  notify::Client client = clientFor(invocation, *config);
  if (withdraw) {
    platform::Status done = notify::WithdrawQuestion(client, *handle);
    if (!done) return std::unexpected(done.error());
    return 0;
  }
  if (platform::Status held = notify::CheckStillHeld(client, *handle); !held) {
    return std::unexpected(held.error());
  }
  Waiting waiting(wait);
  notify::AskHooks hooks = hooksOf(waiting);
  notify::AskOutcome outcome = notify::WaitForAnswer(
      client, *handle, std::chrono::milliseconds(0), hooks);
  switch (outcome.End) {
    case notify::AskEnd::Answered: {
      if (auto stopped =
              printAnswer(invocation, waiting, *handle, outcome, json)) {
        return *stopped;
      }
      closeAfter(client, *handle, outcome.End, keep);
      return 0;
    }
    case notify::AskEnd::Expired:
      warn("no answer to " + platform::Quote(handle->Shown) +
           " before its deadline");
      closeAfter(client, *handle, outcome.End, keep);
      return 124;
    case notify::AskEnd::Withdrawn:
      return platform::Fail("the question " + platform::Quote(handle->Shown) +
                            " was withdrawn");
    case notify::AskEnd::Failed:
      return platform::Fail(outcome.Error.message);
    case notify::AskEnd::Pending:
      break;
  }
  if (waiting.outputError) return *waiting.Stopped({});
  warn("no answer yet to " + platform::Quote(handle->Shown) +
       "; the question stays open (ask again with --resume)");
  return kTempFail;
}

}  // namespace

platform::Result<Exit> cmdAsk(const Invocation& invocation,
                              const std::vector<std::string>& args) {
  notify::Question question;
  std::string msgFile, tags, choices, replyURL, onEnd, handleText;
  std::chrono::milliseconds timeout{0}, wait{0};
  bool json = false, detach = false, withdraw = false;
  platform::FlagSet flags("ask");
  addNotificationFlags(flags, {.topic = &question.Topic,
                               .title = &question.Title,
                               .priority = &question.Priority,
                               .tags = &tags,
                               .click = &question.Click,
                               .icon = &question.Icon});
  flags.String(&question.Message, "msg", "", "the question (required)");
  flags.String(&msgFile, "msg-file", "",
               "read the question from this file, - for standard input "
               "(trailing line ends removed; at most 1 MiB)");
  flags.Bool(&question.Markdown, "markdown", false,
             "format the question as Markdown");
  flags.String(&choices, "choices", "yes,no",
               "the answers offered as buttons: 1 to 3, comma-separated");
  flags.Duration(&timeout, "timeout", std::chrono::milliseconds(0),
                 "give up after this long: 90s, 10m, 1h30m\n"
                 "(0: no limit; exit status 124 without an answer)");
  flags.String(&question.ReplyTopic, "reply-topic", "",
               "topic the buttons publish the answer to (default: a new, "
               "random one)");
  flags.String(&replyURL, "reply-url", "",
               "server URL the phone reaches, when not the configured one");
  flags.Bool(&json, "json", false,
             "print the question's id, the choice and the reply as one JSON "
             "object");
  flags.String(&onEnd, "on-end", "close",
               "what the phone shows once the question ended: close (clear "
               "it, or say it expired) or keep");
  flags.Bool(&detach, "detach", false,
             "publish the question, print its handle and exit without "
             "waiting");
  flags.String(&handleText, "resume", "",
               "wait for the answer to the question of this handle (or "
               "@FILE holding it)");
  flags.Duration(&wait, "wait", std::chrono::milliseconds(0),
                 "with --resume: wait this long at most, then exit 75 with "
                 "the question open (0: no limit)");
  flags.Bool(&withdraw, "withdraw", false,
             "with --resume: withdraw the question instead of waiting");
  if (std::optional<Exit> stop = parseFlags(flags, args)) return *stop;
  if (onEnd != "close" && onEnd != "keep") {
    return usageError(flags, "invalid -on-end " + platform::Quote(onEnd) +
                                 ": use close or keep");
  }
  const bool keep = onEnd == "keep";
  if (flags.Given("resume")) {
    for (const char* name : {"topic", "title", "priority", "tags", "click",
                             "icon", "msg", "msg-file", "markdown", "choices",
                             "timeout", "reply-topic", "reply-url", "detach"}) {
      if (flags.Given(name)) {
        return usageError(
            flags, std::string("-") + name + " cannot be used with -resume");
      }
    }
    if (withdraw && flags.Given("wait")) {
      return usageError(flags, "-wait cannot be used with -withdraw");
    }
    return resume(invocation, flags, handleText, wait, withdraw, json, keep);
  }
  for (const char* name : {"wait", "withdraw"}) {
    if (flags.Given(name)) {
      return usageError(flags, std::string("-") + name + " needs -resume");
    }
  }
  warnLeftover(flags, {.bare = "msg", .spaced = {"msg", "title"}});
  if (flags.Given("msg") && flags.Given("msg-file")) {
    return usageError(flags, "--msg and --msg-file cannot be used together");
  }
  if (std::optional<Exit> refused =
          refuseEmpty(flags, {{"msg-file", &msgFile},
                              {"click", &question.Click},
                              {"icon", &question.Icon},
                              {"reply-url", &replyURL}})) {
    return *refused;
  }
  platform::Result<std::vector<std::string>> choiceList =
      notify::ParseChoices(choices);
  if (!choiceList) {
    return usageError(flags, "invalid -choices " + platform::Quote(choices) +
                                 ": " + choiceList.error().message);
  }
  question.Choices = std::move(*choiceList);
  if (flags.Given("reply-topic") &&
      !notify::ValidTopicName(question.ReplyTopic)) {
    return usageError(flags, "invalid -reply-topic " +
                                 platform::Quote(question.ReplyTopic) +
                                 ": use 1 to 64 letters, digits, - and _");
  }
  if (!replyURL.empty() && !notify::IsWebURL(replyURL)) {
    return usageError(flags, "invalid -reply-url " + platform::Quote(replyURL) +
                                 ": use an absolute http:// or https:// URL");
  }
  if (flags.Given("msg-file")) {
    platform::Result<std::string> text = readMessageFile(msgFile);
    if (!text) return std::unexpected(text.error());
    question.Message = std::move(*text);
  }

  platform::Result<notify::Config> config =
      notify::LoadConfigAndEnvironment(invocation.configPath);
  if (!config) return std::unexpected(config.error());
  if (question.Topic.empty()) question.Topic = config->DefaultTopic;
  if (!tags.empty()) question.Tags = platform::Split(tags, ',');
  platform::Result<std::string> replyToken =
      notify::LoadReplyToken(invocation.configPath, config->Token);
  if (!replyToken) return std::unexpected(replyToken.error());
  question.ReplyToken = std::move(*replyToken);
  for (auto [made, into] :
       {std::pair{question.ReplyTopic.empty()
                      ? notify::NewReplyTopic()
                      : platform::Result<std::string>(question.ReplyTopic),
                  &question.ReplyTopic},
        std::pair{notify::NewMarker(), &question.Marker},
        std::pair{notify::NewSequenceID(), &question.SequenceID}}) {
    if (!made) return std::unexpected(made.error());
    *into = std::move(*made);
  }
  question.ReplyURL =
      notify::ReplyURLFor(config->Server, replyURL, question.ReplyTopic);

  notify::Client client = clientFor(invocation, *config);
  // A detached question carries its own deadline; an attached one is timed
  // by the wait.
  std::int64_t deadline = 0;
  if (detach && timeout.count() > 0) {
    deadline = static_cast<std::int64_t>(std::time(nullptr)) +
               (timeout.count() + 999) / 1000;
  }
  Waiting waiting(timeout);
  notify::AskHooks hooks = hooksOf(waiting);
  platform::Result<notify::AskHandle> handle = notify::PublishQuestion(
      client, question, config->Server, deadline, hooks.follow);
  if (!handle) {
    // Nothing went out: a stop signal ends it by that signal.
    if (std::optional<platform::Result<Exit>> stopped =
            waiting.Stopped(platform::Status{})) {
      return *stopped;
    }
    return std::unexpected(handle.error());
  }
  if (platform::IsTerminal(2)) {
    if (handle->SequenceID.empty()) {
      warn(
          "the server did not take the question's sequence id: it stays on "
          "the phone after it ends (ntfy server 2.16 or later closes it)");
    }
    warn("asked " +
         (handle->QuestionID.empty()
              ? std::string("(no id)")
              : platform::EscapeControls(handle->QuestionID)) +
         " on " + platform::EscapeControls(question.Topic) +
         "; waiting for an answer on " + question.ReplyTopic);
  }
  if (detach) {
    const std::string out =
        json ? notify::DetachedJSON(*handle, jsonEscaping(invocation))
             : notify::EncodeHandle(*handle) + "\n";
    if (!waiting.Print(out)) return *waiting.Stopped({});
    return 0;
  }

  notify::AskOutcome outcome = notify::WaitForAnswer(
      client, *handle, std::chrono::milliseconds(0), hooks);
  if (outcome.End == notify::AskEnd::Answered) {
    if (auto stopped =
            printAnswer(invocation, waiting, *handle, outcome, json)) {
      closeAfter(client, *handle, outcome.End, keep);
      return *stopped;
    }
    closeAfter(client, *handle, outcome.End, keep);
    return 0;
  }
  // Any other end, after the question went out, ends the question too.
  const notify::AskEnd end =
      waiting.timedOut ? notify::AskEnd::Expired : notify::AskEnd::Withdrawn;
  if (outcome.End == notify::AskEnd::Failed) {
    closeAfter(client, *handle, end, keep);
    return platform::Fail(outcome.Error.message);
  }
  if (outcome.End == notify::AskEnd::Withdrawn) {
    closeAfter(client, *handle, end, keep);
    return platform::Fail("the question " + platform::Quote(handle->Shown) +
                          " was withdrawn");
  }
  if (std::optional<platform::Result<Exit>> stopped = waiting.Stopped({})) {
    closeAfter(client, *handle, end, keep);
    return *stopped;
  }
  platform::Write(stderr, "pelmark: no answer to " +
                              platform::Quote(handle->Shown) + " within " +
                              platform::FormatDuration(timeout) + "\n");
  closeAfter(client, *handle, end, keep);
  return 124;
}
