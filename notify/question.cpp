#include "notify/question.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "notify/config.h"
#include "notify/names.h"
#include "notify/sequence.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"

namespace notify {
namespace {

using platform::Fail;

constexpr std::string_view kBase64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url(std::string_view bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kBase64URL[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kBase64URL[(acc << (6 - bits)) & 63];
  return out;
}

std::optional<std::string> unbase64url(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::size_t v = kBase64URL.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Unpadded base64url leaves 0, 2 or 4 bits over, all zero.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

platform::Result<std::string> randomText(std::string_view prefix,
                                         std::string_view alphabet,
                                         std::size_t count) {
  platform::Result<std::string> bytes = platform::RandomBytes(count);
  if (!bytes) return std::unexpected(bytes.error());
  std::string out(prefix);
  // Both alphabets divide 256 evenly enough: 64 exactly, 36 with a bias
  // of under 2% per character, which the length makes up for.
  for (unsigned char byte : *bytes) out += alphabet[byte % alphabet.size()];
  return out;
}

void appendNullable(std::string& out, std::string_view value,
                    platform::json::Escaping escaping) {
  if (value.empty()) {
    out += "null";
  } else {
    platform::json::AppendString(out, value, escaping);
  }
}

bool hasTag(const Message& m, std::string_view tag) {
  return std::find(m.Tags.begin(), m.Tags.end(), tag) != m.Tags.end();
}

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

std::string EncodeHandle(const AskHandle& handle) {
  namespace json = platform::json;
  std::string body = "{";
  auto text = [&](std::string_view name, std::string_view value) {
    if (body.size() > 1) body += ',';
    json::AppendString(body, name);
    body += ':';
    json::AppendString(body, value);
  };
  text("server", handle.Server);
  text("topic", handle.Topic);
  text("reply", handle.ReplyTopic);
  text("after", handle.Bookmark);
  text("question", handle.QuestionID);
  text("sequence", handle.SequenceID);
  text("marker", handle.Marker);
  body += ",\"choices\":[";
  for (std::size_t i = 0; i < handle.Choices.size(); ++i) {
    if (i > 0) body += ',';
    json::AppendString(body, handle.Choices[i]);
  }
  body += "],\"deadline\":" + std::to_string(handle.Deadline) +
          ",\"made\":" + std::to_string(handle.Made);
  text("shown", handle.Shown);
  body += '}';
  return std::string(kHandlePrefix) + base64url(body);
}

platform::Result<AskHandle> DecodeHandle(std::string_view text) {
  text = platform::TrimSpace(text);
  constexpr std::string_view kName = "pelmark-ask-";
  if (!text.starts_with(kName)) return Fail("not a question handle");
  if (!text.starts_with(kHandlePrefix)) {
    std::string_view rest = text.substr(kName.size());
    std::string version(rest.substr(0, std::min(rest.find('.'), rest.size())));
    return Fail("question handle of version " +
                platform::Quote(Shortened(version, 20)) +
                "; this pelmark reads version 1");
  }
  auto damaged = [](std::string_view what) {
    return Fail("damaged question handle: " + std::string(what));
  };
  std::optional<std::string> body =
      unbase64url(text.substr(kHandlePrefix.size()));
  if (!body) return damaged("not base64url after the version");
  AskHandle handle;
  namespace json = platform::json;
  const json::Field fields[] = {
      {"server", &handle.Server},       {"topic", &handle.Topic},
      {"reply", &handle.ReplyTopic},    {"after", &handle.Bookmark},
      {"question", &handle.QuestionID}, {"sequence", &handle.SequenceID},
      {"marker", &handle.Marker},       {"choices", &handle.Choices},
      {"deadline", &handle.Deadline},   {"made", &handle.Made},
      {"shown", &handle.Shown},
  };
  json::Decoder decoder;
  if (platform::Status decoded = decoder.Decode(*body, fields); !decoded) {
    return damaged(decoded.error().message);
  }
  if (handle.Server.size() != 16) return damaged("no server fingerprint");
  if (!ValidName(handle.Topic)) return damaged("no valid topic");
  if (!ValidName(handle.ReplyTopic)) return damaged("no valid reply topic");
  if (handle.Marker.empty() || !ValidName(handle.Marker)) {
    return damaged("no valid marker");
  }
  if (!handle.SequenceID.empty() && !ValidSequenceID(handle.SequenceID)) {
    return damaged("no valid sequence id");
  }
  if (handle.Choices.empty() || handle.Choices.size() > kMaxChoices) {
    return damaged("1 to 3 choices needed");
  }
  if (handle.Deadline < 0 || handle.Made <= 0) return damaged("no valid times");
  return handle;
}

platform::Status CheckHandleServer(const AskHandle& handle,
                                   std::string_view server) {
  if (handle.Server == ServerFingerprint(server)) return {};
  return Fail("the question handle was made for another server");
}

platform::Result<std::string> NewMarker() {
  return randomText("ask", "abcdefghijklmnopqrstuvwxyz0123456789", 20);
}

platform::Result<std::string> NewSequenceID() {
  return randomText("ask-", kNameAlphabet, 22);
}

std::string ReplyURLFor(std::string_view server, std::string_view replyURL,
                        std::string_view replyTopic) {
  // What the phone is given never holds a password, and never the token.
  std::string base =
      replyURL.empty() ? WithoutUserInfo(server) : std::string(replyURL);
  while (base.ends_with('/')) base.pop_back();
  return base + TopicPath(replyTopic);
}

platform::Status CompleteQuestion(Question& question, const Config& config,
                                  const std::string& configPath,
                                  std::string_view replyURL) {
  platform::Result<std::string> replyToken =
      LoadReplyToken(configPath, config.Token);
  if (!replyToken) return std::unexpected(replyToken.error());
  question.ReplyToken = std::move(*replyToken);
  for (auto [made, into] :
       {std::pair{question.ReplyTopic.empty()
                      ? NewReplyTopic()
                      : platform::Result<std::string>(question.ReplyTopic),
                  &question.ReplyTopic},
        std::pair{NewMarker(), &question.Marker},
        std::pair{NewSequenceID(), &question.SequenceID}}) {
    if (!made) return std::unexpected(made.error());
    *into = std::move(*made);
  }
  question.ReplyURL = ReplyURLFor(config.Server, replyURL, question.ReplyTopic);
  return {};
}

platform::Result<AskHandle> PublishQuestion(const Client& client,
                                            const Question& question,
                                            std::string_view server,
                                            std::int64_t deadline,
                                            const FollowHooks& hooks) {
  if (platform::Status valid = CheckQuestion(question); !valid) {
    return std::unexpected(valid.error());
  }
  // Where the reply topic stands is known before any button exists, so
  // that a tap that comes at once counts.
  FollowHooks bookmarking = hooks;
  bookmarking.message = [](const Message&, std::string_view) { return false; };
  Follower follower(client, question.ReplyTopic, "none", 0, bookmarking);
  if (platform::Status taken = follower.TakeBookmarkRetrying(); !taken) {
    return std::unexpected(taken.error());
  }
  AskHandle handle;
  handle.Server = ServerFingerprint(server);
  handle.Topic = question.Topic;
  handle.ReplyTopic = question.ReplyTopic;
  handle.Bookmark = follower.BookmarkID();
  handle.Marker = question.Marker;
  handle.Choices = question.Choices;
  handle.Deadline = deadline;
  handle.Made = unixNow();
  handle.Shown = Shortened(question.Message, kShownBytes);
  std::string answer;
  if (platform::Status sent =
          client.PublishJSON(QuestionJSON(question), &answer);
      !sent) {
    return std::unexpected(sent.error());
  }
  std::string id, sequence;
  const platform::json::Field fields[] = {{"id", &id},
                                          {"sequence_id", &sequence}};
  platform::json::Decoder decoder;
  if (decoder.Decode(platform::TrimSpace(answer), fields)) {
    handle.QuestionID = id;
    // A server that knows sequence ids says so by carrying it back.
    if (!question.SequenceID.empty() && sequence == question.SequenceID) {
      handle.SequenceID = sequence;
    }
  }
  return handle;
}

AskOutcome WaitForAnswer(const Client& client, const AskHandle& handle,
                         std::chrono::milliseconds most,
                         const AskHooks& hooks) {
  using Clock = std::chrono::steady_clock;
  AskOutcome outcome;
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> until;
  if (most.count() > 0) until = start + most;
  bool byDeadline = false;  // the limit, when met, is the deadline's
  if (handle.Deadline > 0) {
    const Clock::time_point at =
        start + std::chrono::seconds(
                    std::max<std::int64_t>(handle.Deadline - unixNow(), 0));
    if (!until || at <= *until) {
      until = at;
      byDeadline = true;
    }
  }
  bool ended = false;  // an answer or a withdrawal came
  auto take = [&](const Message& m, std::string_view line) {
    if (!hasTag(m, handle.Marker)) return true;
    if (hasTag(m, kWithdrawnTag)) {
      outcome.End = AskEnd::Withdrawn;
      ended = true;
      return false;
    }
    if (std::optional<std::size_t> chosen =
            MatchChoice(handle.Choices, m.Message)) {
      outcome.End = AskEnd::Answered;
      outcome.Choice = *chosen;
      outcome.Reply.assign(line);
      ended = true;
      return false;
    }
    if (hooks.ignored) hooks.ignored(m);
    return true;
  };
  const std::string since = handle.Bookmark.empty() ? "all" : handle.Bookmark;
  bool limitMet = false;
  if (until && *until <= start) {
    // Out of time already: what came in time still counts.
    limitMet = true;
    LinesStatus polled = client.Poll(
        handle.ReplyTopic, since, 0,
        {.to = MessageLines{.message =
                                [&](const Message& m, std::string_view line) {
                                  if (!ended) take(m, line);
                                },
                            .decoded = {}},
         .proceed = [&] { return !ended; },
         .longLine = {}});
    if (ended) return outcome;
    if (!polled) {
      outcome.End = AskEnd::Failed;
      outcome.Error = polled.error().error;
      return outcome;
    }
  } else {
    FollowHooks follow = hooks.follow;
    follow.message = take;
    follow.proceed = [&, caller = hooks.follow.proceed] {
      if (until && Clock::now() >= *until) {
        limitMet = true;
        return false;
      }
      return !caller || caller();
    };
    Follower follower(client, handle.ReplyTopic, since, 0, follow);
    platform::Status run = follower.Run();
    if (ended) return outcome;
    if (!run) {
      outcome.End = AskEnd::Failed;
      outcome.Error = run.error();
      return outcome;
    }
  }
  outcome.End = limitMet && byDeadline ? AskEnd::Expired : AskEnd::Pending;
  return outcome;
}

platform::Status CheckStillHeld(const Client& client, const AskHandle& handle) {
  if (handle.QuestionID.empty()) return {};
  bool held = false;
  LinesStatus polled = client.Poll(
      handle.Topic, std::to_string(std::max<std::int64_t>(handle.Made - 60, 0)),
      0,
      {.to = MessageLines{.message =
                              [&](const Message& m, std::string_view) {
                                if (m.ID == handle.QuestionID) held = true;
                              },
                          .decoded = {}},
       .proceed = {},
       .longLine = {}});
  if (!polled) return std::unexpected(polled.error().error);
  if (held) return {};
  return Fail("the server no longer holds the question " +
              platform::Quote(handle.QuestionID) +
              " (a server keeps messages 12 hours by default): its answer "
              "cannot be seen");
}

std::string Shortened(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  return std::string(text.substr(0, platform::CharacterStart(text, most))) +
         "\u2026";
}

std::string ClosedText(const AskHandle& handle, AskEnd end) {
  const std::string why = end == AskEnd::Expired
                              ? "No longer asked (no answer in time): "
                              : "No longer asked (withdrawn): ";
  return why + handle.Shown;
}

platform::Status CloseQuestion(const Client& client, const AskHandle& handle,
                               AskEnd end) {
  if (handle.SequenceID.empty()) return {};
  if (end == AskEnd::Answered) {
    return client.Clear(handle.Topic, handle.SequenceID);
  }
  if (end != AskEnd::Expired && end != AskEnd::Withdrawn) return {};
  std::string json = "{\"topic\":";
  platform::json::AppendString(json, handle.Topic);
  json += ",\"message\":";
  platform::json::AppendString(json, ClosedText(handle, end));
  json += ",\"priority\":1,\"sequence_id\":";
  platform::json::AppendString(json, handle.SequenceID);
  json += '}';
  return client.PublishJSON(json);
}

platform::Status CloseQuestionPromptly(const Client& client,
                                       const AskHandle& handle, AskEnd end) {
  Client closing = client;
  closing.HTTP.timeout = kClosingLimit;
  platform::Status closed = CloseQuestion(closing, handle, end);
  if (!closed) {
    return platform::Wrap("could not close the question on the phone",
                          closed.error());
  }
  return {};
}

platform::Status WithdrawQuestion(const Client& client,
                                  const AskHandle& handle) {
  platform::Status told =
      client.Send(handle.ReplyTopic, "", "withdrawn", "",
                  {handle.Marker, std::string(kWithdrawnTag)});
  if (!told) return told;
  return CloseQuestion(client, handle, AskEnd::Withdrawn);
}

std::string AnswerJSON(const AskHandle& handle, const AskOutcome& outcome,
                       platform::json::Escaping escaping) {
  std::string out = "{\"question\":";
  appendNullable(out, handle.QuestionID, escaping);
  out += ",\"sequence_id\":";
  appendNullable(out, handle.SequenceID, escaping);
  out += ",\"choice\":";
  platform::json::AppendString(out, handle.Choices[outcome.Choice], escaping);
  out += ",\"reply\":";
  const std::size_t before = out.size();
  if (!platform::json::AppendCompact(out, outcome.Reply, escaping)) {
    out.resize(before);
    out += "null";
  }
  out += "}\n";
  return out;
}

std::string DetachedJSON(const AskHandle& handle,
                         platform::json::Escaping escaping) {
  std::string out = "{\"handle\":";
  platform::json::AppendString(out, EncodeHandle(handle), escaping);
  out += ",\"question\":";
  appendNullable(out, handle.QuestionID, escaping);
  out += ",\"sequence_id\":";
  appendNullable(out, handle.SequenceID, escaping);
  out += "}\n";
  return out;
}

platform::Result<std::string> LoadReplyToken(const std::string& configPath,
                                             std::string_view token) {
  std::string reply;
  auto variable = [](const char* name) -> std::string {
    std::optional<std::string> value = platform::Getenv(name);
    return value ? std::string(platform::TrimSpace(*value)) : "";
  };
  reply = variable("PELMARK_REPLY_TOKEN");
  if (reply.empty()) {
    if (std::string file = variable("PELMARK_REPLY_TOKEN_FILE");
        !file.empty()) {
      platform::Result<std::string> data =
          platform::ReadFileUpTo(file, 64 * 1024);
      if (!data) return std::unexpected(data.error());
      reply = platform::TrimSpace(*data);
    }
  }
  if (reply.empty()) {
    platform::Result<std::string> data = platform::ReadFile(configPath);
    if (data) {
      const platform::json::Field fields[] = {{"reply_token", &reply}};
      platform::json::Decoder decoder;
      if (!decoder.Decode(*data, fields)) reply.clear();
      reply = std::string(platform::TrimSpace(reply));
    }
  }
  if (!reply.empty() && reply == token) {
    return Fail(
        "the reply token is the configured token: give the buttons a token "
        "that may only write to the reply topics");
  }
  if (platform::HasControl(reply)) {
    return Fail("the reply token holds a control character");
  }
  return reply;
}

}  // namespace notify
