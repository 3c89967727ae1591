// pelmark hook claude|codex: an agent's command hook. A permission request
// becomes a question on the phone with the buttons Allow and Deny, and the
// tap becomes the agent's decision; the agent waiting for the person, or
// done, becomes a notification.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd_common.h"
#include "cli/commands.h"
#include "notify/ask.h"
#include "notify/client.h"
#include "notify/config.h"
#include "notify/hook.h"
#include "notify/hook_claude.h"
#include "notify/hook_codex.h"
#include "notify/question.h"
#include "platform/files.h"
#include "platform/flags.h"
#include "platform/output.h"
#include "platform/signals.h"
#include "platform/text.h"

namespace {

// The agent's own limit is 600 s by default, for both agents; the wait
// ends this much earlier, so that the answer and the closing of the
// question come before the agent ends the hook.
constexpr std::chrono::milliseconds kDefaultWait{585000};

// The buttons, in this order: a tap on the first allows.
constexpr std::string_view kAllow = "Allow";
constexpr std::string_view kDeny = "Deny";

// Reads the event from standard input: at most kMaxHookEvent bytes.
platform::Result<std::string> readEvent() {
  if (platform::IsTerminal(0)) {
    return platform::Fail(
        "no event: standard input is a terminal (the agent runs the hook with "
        "its event as one JSON object on standard input)");
  }
  platform::Result<std::string> text =
      platform::ReadStandardInputUpTo(notify::kMaxHookEvent);
  if (!text) {
    if (text.error().message.find("more than") != std::string::npos) {
      return platform::Fail(
          "the event on standard input is larger than 16 MiB");
    }
    return std::unexpected(text.error());
  }
  if (platform::TrimSpace(*text).empty()) {
    return platform::Fail(
        "no event on standard input (the agent hands its hook one JSON "
        "object)");
  }
  return text;
}

// Asks on the phone and waits for the tap, at most `wait`. Every way but a
// tap on Allow ends without an allow; the question is closed on the phone
// whatever the end, once it went out.
notify::HookOutcome askOnPhone(const Invocation& invocation,
                               const notify::Config& config,
                               notify::Agent agent,
                               const notify::HookEvent& event,
                               const std::string& topic,
                               std::chrono::milliseconds wait,
                               bool denyUnanswered) {
  notify::HookOutcome outcome{.Result = notify::HookOutcome::End::Failed,
                              .DenyUnanswered = denyUnanswered,
                              .Waited = wait};
  auto failed = [&](std::string_view why) {
    warn("cannot ask on the phone: " + std::string(why) + "; " +
         notify::FallbackNote(agent, outcome));
    return outcome;
  };
  const notify::HookNotice notice = notify::PermissionNotice(agent, event);
  notify::Question question;
  question.Topic = topic;
  question.Title = notice.Title;
  question.Message = notice.Message;
  question.Priority = "high";
  question.Tags = notice.Tags;
  question.Choices = {std::string(kAllow), std::string(kDeny)};
  if (platform::Status completed =
          notify::CompleteQuestion(question, config, invocation.configPath, "");
      !completed) {
    return failed(completed.error().message);
  }

  notify::Client client = clientFor(invocation, config);
  Waiting waiting(wait);
  notify::AskHooks hooks;
  waiting.Hook(hooks.follow);
  hooks.ignored = [](const notify::Message&) {
    warn("ignoring a reply that is neither Allow nor Deny");
  };
  // A server that does not answer is tried again within the wait.
  platform::Result<notify::AskHandle> handle =
      notify::PublishQuestion(client, question, config.Server, 0, hooks.follow);
  if (!handle) {
    if (platform::CaughtSignal() != 0) {
      warn("stopped by a signal; " + notify::FallbackNote(agent, outcome));
      return outcome;
    }
    return failed(handle.error().message);
  }
  notify::AskOutcome answer = notify::WaitForAnswer(
      client, *handle, std::chrono::milliseconds(0), hooks);
  if (answer.End == notify::AskEnd::Answered) {
    outcome.Result = answer.Choice == 0 ? notify::HookOutcome::End::Allowed
                                        : notify::HookOutcome::End::Denied;
    closeQuestion(client, *handle, notify::AskEnd::Answered);
    return outcome;
  }
  if (waiting.timedOut && answer.End == notify::AskEnd::Pending) {
    outcome.Result = notify::HookOutcome::End::Unanswered;
    warn("no answer on the phone within " + platform::FormatDuration(wait) +
         "; " + notify::FallbackNote(agent, outcome));
    closeQuestion(client, *handle, notify::AskEnd::Expired);
    return outcome;
  }
  const std::string why =
      platform::CaughtSignal() != 0 ? "stopped by a signal"
      : answer.End == notify::AskEnd::Failed
          ? "the wait for the answer failed: " + answer.Error.message
      : answer.End == notify::AskEnd::Withdrawn
          ? "the question was withdrawn"
          : "the agent stopped reading the answer";
  warn(why + "; " + notify::FallbackNote(agent, outcome));
  closeQuestion(client, *handle, notify::AskEnd::Withdrawn);
  return outcome;
}

}  // namespace

platform::Result<Exit> cmdHook(const Invocation& invocation,
                               const std::vector<std::string>& args) {
  std::string topic, onTimeout;
  std::chrono::milliseconds wait{0};
  platform::FlagSet flags("hook");
  flags.String(&topic, "topic", "",
               "topic the questions and notifications go to (default: "
               "default_topic from config)");
  flags.Duration(&wait, "timeout", kDefaultWait,
                 "how long to wait for a tap: the agent's hook timeout less "
                 "15s");
  flags.String(&onTimeout, "on-timeout", "ask",
               "without a tap: ask (the agent's own prompt decides) or deny");
  std::vector<std::string> rest = args;
  std::string word;
  if (!rest.empty() && !rest.front().starts_with('-')) {
    word = rest.front();
    rest.erase(rest.begin());
  }
  if (std::optional<Exit> stop = parseFlags(flags, rest)) return *stop;
  warnLeftover(flags, {});
  if (word.empty()) {
    return usageError(flags,
                      "which agent? pelmark hook claude|codex [options]");
  }
  if (word != "claude" && word != "codex") {
    return usageError(flags, "unknown agent " + platform::Quote(word) +
                                 ": use claude or codex");
  }
  const notify::Agent agent =
      word == "claude" ? notify::Agent::Claude : notify::Agent::Codex;
  if (onTimeout != "ask" && onTimeout != "deny") {
    return usageError(flags, "invalid -on-timeout " +
                                 platform::Quote(onTimeout) +
                                 ": use ask or deny");
  }
  if (wait.count() <= 0) {
    return usageError(flags,
                      "flag -timeout must be more than 0: the agent ends its "
                      "hook at its own timeout");
  }
  if (std::optional<Exit> refused = refuseEmpty(flags, {{"topic", &topic}})) {
    return *refused;
  }

  platform::Result<std::string> text = readEvent();
  if (!text) return std::unexpected(text.error());
  platform::Result<notify::HookEvent> event =
      agent == notify::Agent::Claude ? notify::claude::ReadEvent(*text)
                                     : notify::codex::ReadEvent(*text);
  if (!event) return std::unexpected(event.error());

  platform::Result<notify::Config> config =
      notify::LoadConfigAndEnvironment(invocation.configPath);
  if (!config) return std::unexpected(config.error());
  if (!flags.Given("topic") && notify::OpenToAnyone(*config)) {
    return platform::Fail(
        "not publishing an agent's actions on the public server " +
        notify::WithoutUserInfo(config->Server) +
        " without a token to a topic not given with --topic: whoever reads "
        "the topic sees them and can approve them; give --topic with a long "
        "random name, or configure a token");
  }
  if (topic.empty()) topic = config->DefaultTopic;
  if (topic.empty()) return platform::Fail(std::string(notify::kNoTopic));

  if (!notify::AsksPermission(*event)) {
    // A turn that a stop hook already continued has been told of.
    if (event->Type == notify::HookEvent::Kind::Stop && event->StopHookActive) {
      return 0;
    }
    const notify::HookNotice notice = notify::EventNotice(agent, *event);
    notify::Client client = clientFor(invocation, *config);
    platform::Status sent =
        client.Send(topic, notice.Title, notice.Message, "", notice.Tags);
    if (!sent) return std::unexpected(sent.error());
    return 0;
  }

  const notify::HookOutcome outcome = askOnPhone(
      invocation, *config, agent, *event, topic, wait, onTimeout == "deny");
  const std::string answer = agent == notify::Agent::Claude
                                 ? notify::claude::Answer(*event, outcome)
                                 : notify::codex::Answer(*event, outcome);
  if (!answer.empty()) {
    platform::Status written = platform::WriteAll(1, answer);
    if (!written) return outputFailed(written.error());
  }
  return 0;
}
