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

#include "cli/cmd_common.h"
#include "cli/commands.h"
#include "notify/ask.h"
#include "notify/client.h"
#include "notify/config.h"
#include "notify/follow.h"
#include "notify/names.h"
#include "notify/question.h"
#include "platform/files.h"
#include "platform/flags.h"
#include "platform/json/json.h"
#include "platform/output.h"
#include "platform/signals.h"
#include "platform/text.h"

namespace {

// The exit status of a wait that ended before the question did: ask again.
constexpr int kTempFail = 75;

// Closes the question on the phone after its end, unless `--on-end keep`
// said to leave it.
void closeAfter(const notify::Client& client, const notify::AskHandle& handle,
                notify::AskEnd end, bool keep) {
  if (!keep) closeQuestion(client, handle, end);
}

// The wait's hooks: Waiting's, and a line for each reply that names no
// choice.
notify::AskHooks hooksOf(Waiting& waiting) {
  notify::AskHooks hooks;
  waiting.Hook(hooks.follow);
  hooks.ignored = [](const notify::Message& reply) {
    warn(
        "ignoring a reply that is none of the choices: " +
        platform::Quote(notify::Shortened(reply.Message, notify::kShownBytes)));
  };
  return hooks;
}

// Prints the answer, plain or as JSON. A handle is text from elsewhere, so
// on a terminal the choice it carries has its controls escaped.
std::optional<platform::Result<Exit>> printAnswer(
    const Invocation& invocation, Waiting& waiting,
    const notify::AskHandle& handle, const notify::AskOutcome& outcome,
    bool json) {
  const std::string& choice = handle.Choices[outcome.Choice];
  const std::string out =
      json ? notify::AnswerJSON(handle, outcome, jsonEscaping(invocation))
           : (invocation.terminal ? platform::EscapeControls(choice) : choice) +
                 "\n";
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

// What ask was asked to do.
struct AskOptions {
  notify::Question question;
  std::string msgFile, tags, choices, replyURL, onEnd, handleText;
  std::chrono::milliseconds timeout{0}, wait{0};
  bool json = false, detach = false, withdraw = false;
};

void defineFlags(platform::FlagSet& flags, AskOptions& o) {
  addNotificationFlags(flags, {.topic = &o.question.Topic,
                               .title = &o.question.Title,
                               .priority = &o.question.Priority,
                               .tags = &o.tags,
                               .click = &o.question.Click,
                               .icon = &o.question.Icon});
  flags.String(&o.question.Message, "msg", "", "the question (required)");
  flags.String(&o.msgFile, "msg-file", "",
               "read the question from this file, - for standard input "
               "(trailing line ends removed; at most 1 MiB)");
  flags.Bool(&o.question.Markdown, "markdown", false,
             "format the question as Markdown");
  flags.String(&o.choices, "choices", "yes,no",
               "the answers offered as buttons: 1 to 3, comma-separated");
  flags.Duration(&o.timeout, "timeout", std::chrono::milliseconds(0),
                 "give up after this long: 90s, 10m, 1h30m\n"
                 "(0: no limit; exit status 124 without an answer)");
  flags.String(&o.question.ReplyTopic, "reply-topic", "",
               "topic the buttons publish the answer to (default: a new, "
               "random one)");
  flags.String(&o.replyURL, "reply-url", "",
               "server URL the phone reaches, when not the configured one");
  flags.Bool(&o.json, "json", false,
             "print the question's id, the choice and the reply as one JSON "
             "object");
  flags.String(&o.onEnd, "on-end", "close",
               "what the phone shows once the question ended: close (clear "
               "it, or say it expired) or keep");
  flags.Bool(&o.detach, "detach", false,
             "publish the question, print its handle and exit without "
             "waiting");
  flags.String(&o.handleText, "resume", "",
               "wait for the answer to the question of this handle (or "
               "@FILE holding it)");
  flags.Duration(&o.wait, "wait", std::chrono::milliseconds(0),
                 "with --resume: wait this long at most, then exit 75 with "
                 "the question open (0: no limit)");
  flags.Bool(&o.withdraw, "withdraw", false,
             "with --resume: withdraw the question instead of waiting");
}

// Checks the options read into `o` and reads --msg-file: the exit of a
// usage error or a failure, or nothing when ask goes on.
std::optional<platform::Result<Exit>> checkOptions(
    const platform::FlagSet& flags, AskOptions& o) {
  if (o.onEnd != "close" && o.onEnd != "keep") {
    return Exit(usageError(
        flags,
        "invalid -on-end " + platform::Quote(o.onEnd) + ": use close or keep"));
  }
  if (flags.Given("resume")) {
    for (const char* name : {"topic", "title", "priority", "tags", "click",
                             "icon", "msg", "msg-file", "markdown", "choices",
                             "timeout", "reply-topic", "reply-url", "detach"}) {
      if (flags.Given(name)) {
        return Exit(usageError(
            flags, std::string("-") + name + " cannot be used with -resume"));
      }
    }
    if (o.withdraw && flags.Given("wait")) {
      return Exit(usageError(flags, "-wait cannot be used with -withdraw"));
    }
    return std::nullopt;
  }
  for (const char* name : {"wait", "withdraw"}) {
    if (flags.Given(name)) {
      return Exit(
          usageError(flags, std::string("-") + name + " needs -resume"));
    }
  }
  warnLeftover(flags, {.bare = "msg", .spaced = {"msg", "title"}});
  if (flags.Given("msg") && flags.Given("msg-file")) {
    return Exit(
        usageError(flags, "--msg and --msg-file cannot be used together"));
  }
  if (std::optional<Exit> refused =
          refuseEmpty(flags, {{"msg-file", &o.msgFile},
                              {"click", &o.question.Click},
                              {"icon", &o.question.Icon},
                              {"reply-url", &o.replyURL}})) {
    return Exit(*refused);
  }
  platform::Result<std::vector<std::string>> choiceList =
      notify::ParseChoices(o.choices);
  if (!choiceList) {
    return Exit(usageError(flags, "invalid -choices " +
                                      platform::Quote(o.choices) + ": " +
                                      choiceList.error().message));
  }
  o.question.Choices = std::move(*choiceList);
  if (flags.Given("reply-topic") && !notify::ValidName(o.question.ReplyTopic)) {
    return Exit(
        usageError(flags, "invalid -reply-topic " +
                              platform::Quote(o.question.ReplyTopic) +
                              ": use 1 to 64 letters, digits, - and _"));
  }
  if (!o.replyURL.empty() && !notify::IsWebURL(o.replyURL)) {
    return Exit(
        usageError(flags, "invalid -reply-url " + platform::Quote(o.replyURL) +
                              ": use an absolute http:// or https:// URL"));
  }
  if (flags.Given("msg-file")) {
    platform::Result<std::string> text = readMessageFile(o.msgFile);
    if (!text) return platform::Result<Exit>(std::unexpected(text.error()));
    o.question.Message = std::move(*text);
  }

  return std::nullopt;
}

// The configuration, with the question completed from it: its topic,
// tags, reply token, reply topic, marker, sequence id and reply URL.
platform::Result<notify::Config> completeQuestion(const Invocation& invocation,
                                                  AskOptions& o) {
  platform::Result<notify::Config> config =
      notify::LoadConfigAndEnvironment(invocation.configPath);
  if (!config) return std::unexpected(config.error());
  if (o.question.Topic.empty()) o.question.Topic = config->DefaultTopic;
  if (!o.tags.empty()) o.question.Tags = platform::Split(o.tags, ',');
  if (platform::Status completed = notify::CompleteQuestion(
          o.question, *config, invocation.configPath, o.replyURL);
      !completed) {
    return std::unexpected(completed.error());
  }
  return config;
}

// Waits for the answer to the question of `handle`, prints it and closes
// the question on the phone, however the wait ended.
platform::Result<Exit> waitAndClose(const Invocation& invocation,
                                    const AskOptions& o,
                                    const notify::Client& client,
                                    Waiting& waiting,
                                    const notify::AskHooks& hooks,
                                    const notify::AskHandle& handle) {
  const bool keep = o.onEnd == "keep";
  notify::AskOutcome outcome = notify::WaitForAnswer(
      client, handle, std::chrono::milliseconds(0), hooks);
  if (outcome.End == notify::AskEnd::Answered) {
    if (auto stopped =
            printAnswer(invocation, waiting, handle, outcome, o.json)) {
      closeAfter(client, handle, outcome.End, keep);
      return *stopped;
    }
    closeAfter(client, handle, outcome.End, keep);
    return 0;
  }
  // Any other end, after the question went out, ends the question too.
  const notify::AskEnd end =
      waiting.timedOut ? notify::AskEnd::Expired : notify::AskEnd::Withdrawn;
  if (outcome.End == notify::AskEnd::Failed) {
    closeAfter(client, handle, end, keep);
    return platform::Fail(outcome.Error.message);
  }
  if (outcome.End == notify::AskEnd::Withdrawn) {
    closeAfter(client, handle, end, keep);
    return platform::Fail("the question " + platform::Quote(handle.Shown) +
                          " was withdrawn");
  }
  if (std::optional<platform::Result<Exit>> stopped = waiting.Stopped({})) {
    closeAfter(client, handle, end, keep);
    return *stopped;
  }
  platform::Write(stderr, "pelmark: no answer to " +
                              platform::Quote(handle.Shown) + " within " +
                              platform::FormatDuration(o.timeout) + "\n");
  closeAfter(client, handle, end, keep);
  return 124;
}

// Publishes the question, then (unless detached) waits for its answer,
// prints it and closes the question on the phone.
platform::Result<Exit> ask(const Invocation& invocation, AskOptions& o) {
  platform::Result<notify::Config> config = completeQuestion(invocation, o);
  if (!config) return std::unexpected(config.error());
  notify::Client client = clientFor(invocation, *config);
  // A detached question carries its own deadline; an attached one is timed
  // by the wait.
  std::int64_t deadline = 0;
  if (o.detach && o.timeout.count() > 0) {
    deadline = static_cast<std::int64_t>(std::time(nullptr)) +
               (o.timeout.count() + 999) / 1000;
  }
  Waiting waiting(o.timeout);
  notify::AskHooks hooks = hooksOf(waiting);
  platform::Result<notify::AskHandle> handle = notify::PublishQuestion(
      client, o.question, config->Server, deadline, hooks.follow);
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
         " on " + platform::EscapeControls(o.question.Topic) +
         "; waiting for an answer on " + o.question.ReplyTopic);
  }
  if (o.detach) {
    const std::string out =
        o.json ? notify::DetachedJSON(*handle, jsonEscaping(invocation))
               : notify::EncodeHandle(*handle) + "\n";
    if (!waiting.Print(out)) return *waiting.Stopped({});
    return 0;
  }

  return waitAndClose(invocation, o, client, waiting, hooks, *handle);
}

}  // namespace

platform::Result<Exit> cmdAsk(const Invocation& invocation,
                              const std::vector<std::string>& args) {
  AskOptions o;
  platform::FlagSet flags("ask");
  defineFlags(flags, o);
  if (std::optional<Exit> stop = parseFlags(flags, args)) return *stop;
  if (std::optional<platform::Result<Exit>> stop = checkOptions(flags, o)) {
    return *stop;
  }
  if (flags.Given("resume")) {
    return resume(invocation, flags, o.handleText, o.wait, o.withdraw, o.json,
                  o.onEnd == "keep");
  }
  return ask(invocation, o);
}
