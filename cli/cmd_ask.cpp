// pelmark ask: publishes a question with a button per choice and prints the
// choice a person taps.

#include <chrono>
#include <cstddef>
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
#include "notify/follow.h"
#include "notify/line.h"
#include "platform/flags.h"
#include "platform/json/json.h"
#include "platform/output.h"
#include "platform/signals.h"
#include "platform/text.h"

namespace {

// `text` cut to about `most` bytes at a character's start, with "…" when
// cut, for a line that names a long text.
std::string shortened(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  return std::string(text.substr(0, platform::CharacterStart(text, most))) +
         "\u2026";
}

}  // namespace

platform::Result<Exit> cmdAsk(const Invocation& invocation,
                              const std::vector<std::string>& args) {
  notify::Question question;
  std::string msgFile, tags, choices, replyTopic, replyURL;
  std::chrono::milliseconds timeout{0};
  bool json = false;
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
  flags.String(&replyTopic, "reply-topic", "",
               "topic the buttons publish the answer to (default: a new, "
               "random one)");
  flags.String(&replyURL, "reply-url", "",
               "server URL the phone reaches, when not the configured one");
  flags.Bool(&json, "json", false,
             "print the question's id, the choice and the reply as one JSON "
             "object");
  if (std::optional<Exit> stop = parseFlags(flags, args)) return *stop;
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
  if (flags.Given("reply-topic") && !notify::ValidTopicName(replyTopic)) {
    return usageError(flags, "invalid -reply-topic " +
                                 platform::Quote(replyTopic) +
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
  if (replyTopic.empty()) {
    platform::Result<std::string> made = notify::NewReplyTopic();
    if (!made) return std::unexpected(made.error());
    replyTopic = std::move(*made);
  }
  // What the phone is given never holds a password, and never the token:
  // a tap publishes without them.
  std::string base =
      replyURL.empty() ? notify::WithoutUserInfo(config->Server) : replyURL;
  while (base.ends_with('/')) base.pop_back();
  question.ReplyURL = base + "/" + platform::EscapePathSegment(replyTopic);
  platform::Status valid = notify::CheckQuestion(question);
  if (!valid) return std::unexpected(valid.error());

  notify::Client client = clientFor(invocation, *config);
  Waiting waiting(timeout);
  std::optional<std::size_t> chosen;
  std::string reply;
  notify::FollowHooks hooks;
  waiting.Hook(hooks);
  hooks.message = [&](const notify::Message& message, std::string_view line) {
    chosen = notify::MatchChoice(question.Choices, message.Message);
    if (chosen) {
      reply.assign(line);
      return false;
    }
    platform::Write(stderr,
                    "pelmark: ignoring a reply that is none of the "
                    "choices: " +
                        platform::Quote(shortened(message.Message, 60)) + "\n");
    return platform::CaughtSignal() == 0;
  };
  // Where the reply topic stands is known before any button exists, so
  // that a tap that comes at once counts and an older message never does.
  notify::Follower follower(client, replyTopic, "none", 0, hooks);
  platform::Status bookmarked = follower.TakeBookmark();
  if (!bookmarked) return std::unexpected(bookmarked.error());

  std::string answer;
  platform::Status sent =
      client.PublishJSON(notify::QuestionJSON(question), &answer);
  if (!sent) return std::unexpected(sent.error());
  notify::Message stored;
  platform::json::Decoder decoder;
  std::string id;
  if (notify::ParseMessage(platform::TrimSpace(answer), decoder, stored)) {
    id = stored.ID;
  }
  if (platform::IsTerminal(2)) {
    platform::Write(stderr,
                    "pelmark: asked " +
                        (id.empty() ? std::string("(no id)")
                                    : platform::EscapeControls(id)) +
                        " on " + platform::EscapeControls(question.Topic) +
                        "; waiting for an answer on " + replyTopic + "\n");
  }

  if (std::optional<platform::Result<Exit>> stopped =
          waiting.Stopped(follower.Run())) {
    return *stopped;
  }
  if (!chosen) {
    platform::Write(stderr,
                    "pelmark: no answer to " +
                        platform::Quote(shortened(question.Message, 60)) +
                        " within " + platform::FormatDuration(timeout) + "\n");
    return 124;
  }
  std::string out;
  if (json) {
    const platform::json::Escaping escaping = jsonEscaping(invocation);
    out = "{\"question\":";
    if (id.empty()) {
      out += "null";
    } else {
      platform::json::AppendString(out, id, escaping);
    }
    out += ",\"choice\":";
    platform::json::AppendString(out, question.Choices[*chosen], escaping);
    out += ",\"reply\":";
    if (!platform::json::AppendCompact(out, reply, escaping)) out += "null";
    out += "}\n";
  } else {
    out = question.Choices[*chosen] + "\n";
  }
  if (!waiting.Print(out)) {
    if (std::optional<platform::Result<Exit>> stopped = waiting.Stopped({}))
      return *stopped;
  }
  return 0;
}
