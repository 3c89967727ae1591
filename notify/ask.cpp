#include "notify/ask.h"

#include <algorithm>

#include "notify/client.h"
#include "notify/names.h"
#include "notify/priority.h"
#include "platform/json/json.h"
#include "platform/random.h"
#include "platform/text.h"

namespace notify {
namespace {

void appendMember(std::string& out, std::string_view name,
                  std::string_view value) {
  out += ',';
  platform::json::AppendString(out, name);
  out += ':';
  platform::json::AppendString(out, value);
}

}  // namespace

platform::Result<std::string> NewReplyTopic() {
  constexpr std::size_t kCharacters = 22;  // 6 bits each
  platform::Result<std::string> bytes = platform::RandomBytes(kCharacters);
  if (!bytes) return std::unexpected(bytes.error());
  std::string topic = "reply-";
  for (unsigned char byte : *bytes) topic += kNameAlphabet[byte % 64];
  return topic;
}

platform::Result<std::vector<std::string>> ParseChoices(std::string_view list) {
  std::vector<std::string> choices = platform::Split(list, ',');
  if (platform::Status checked = CheckChoices(choices); !checked) {
    return std::unexpected(checked.error());
  }
  return choices;
}

platform::Status CheckChoices(const std::vector<std::string>& choices) {
  if (choices.empty()) return platform::Fail("no choices");
  if (choices.size() > kMaxChoices) {
    return platform::Fail("at most " + std::to_string(kMaxChoices) +
                          " choices (a notification shows three buttons)");
  }
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (platform::TrimSpace(choices[i]).empty()) {
      return platform::Fail("a choice is empty");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (platform::EqualASCIIFold(platform::TrimSpace(choices[i]),
                                   platform::TrimSpace(choices[j]))) {
        return platform::Fail(
            "two choices are the same: " + platform::Quote(choices[j]) +
            " and " + platform::Quote(choices[i]));
      }
    }
  }
  return {};
}

std::optional<std::size_t> MatchChoice(const std::vector<std::string>& choices,
                                       std::string_view reply) {
  reply = platform::TrimSpace(reply);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (platform::EqualASCIIFold(platform::TrimSpace(choices[i]), reply)) {
      return i;
    }
  }
  return std::nullopt;
}

platform::Status CheckQuestion(const Question& q) {
  SendOptions options;
  options.Click = q.Click;
  options.Icon = q.Icon;
  options.Markdown = q.Markdown;
  options.SequenceID = q.SequenceID;
  return CheckSend(q.Topic, q.Message, q.Priority, options);
}

std::string QuestionJSON(const Question& q) {
  std::string out = "{";
  platform::json::AppendString(out, "topic");
  out += ':';
  platform::json::AppendString(out, q.Topic);
  appendMember(out, "message", q.Message);
  if (!q.Title.empty()) appendMember(out, "title", q.Title);
  if (!q.Priority.empty()) {
    out += ",\"priority\":" + std::to_string(PriorityNumber(q.Priority));
  }
  if (!q.Tags.empty()) {
    out += ",\"tags\":[";
    for (std::size_t i = 0; i < q.Tags.size(); ++i) {
      if (i > 0) out += ',';
      platform::json::AppendString(out, q.Tags[i]);
    }
    out += ']';
  }
  if (!q.Click.empty()) appendMember(out, "click", q.Click);
  if (!q.Icon.empty()) appendMember(out, "icon", q.Icon);
  if (q.Markdown) out += ",\"markdown\":true";
  if (!q.SequenceID.empty()) appendMember(out, "sequence_id", q.SequenceID);
  out += ",\"actions\":[";
  for (std::size_t i = 0; i < q.Choices.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"action\":\"http\"";
    appendMember(out, "label", q.Choices[i]);
    appendMember(out, "url", q.ReplyURL);
    out += ",\"method\":\"POST\"";
    appendMember(out, "body", q.Choices[i]);
    if (!q.Marker.empty() || !q.ReplyToken.empty()) {
      out += ",\"headers\":{";
      if (!q.Marker.empty()) {
        platform::json::AppendString(out, "X-Tags");
        out += ':';
        platform::json::AppendString(out, q.Marker);
      }
      if (!q.ReplyToken.empty()) {
        if (!q.Marker.empty()) out += ',';
        platform::json::AppendString(out, "Authorization");
        out += ':';
        platform::json::AppendString(out, "Bearer " + q.ReplyToken);
      }
      out += '}';
    }
    out += ",\"clear\":true}";
  }
  out += "]}";
  return out;
}

}  // namespace notify
