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

platform::Status CheckQuestion(const Question& question) {
  SendOptions options;
  options.Click = question.Click;
  options.Icon = question.Icon;
  options.Markdown = question.Markdown;
  options.SequenceID = question.SequenceID;
  return CheckSend(question.Topic, question.Message, question.Priority,
                   options);
}

std::string QuestionJSON(const Question& question) {
  std::string out = "{";
  platform::json::AppendString(out, "topic");
  out += ':';
  platform::json::AppendString(out, question.Topic);
  appendMember(out, "message", question.Message);
  if (!question.Title.empty()) appendMember(out, "title", question.Title);
  if (!question.Priority.empty()) {
    out += ",\"priority\":" + std::to_string(PriorityNumber(question.Priority));
  }
  if (!question.Tags.empty()) {
    out += ",\"tags\":[";
    for (std::size_t i = 0; i < question.Tags.size(); ++i) {
      if (i > 0) out += ',';
      platform::json::AppendString(out, question.Tags[i]);
    }
    out += ']';
  }
  if (!question.Click.empty()) appendMember(out, "click", question.Click);
  if (!question.Icon.empty()) appendMember(out, "icon", question.Icon);
  if (question.Markdown) out += ",\"markdown\":true";
  if (!question.SequenceID.empty())
    appendMember(out, "sequence_id", question.SequenceID);
  out += ",\"actions\":[";
  for (std::size_t i = 0; i < question.Choices.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"action\":\"http\"";
    appendMember(out, "label", question.Choices[i]);
    appendMember(out, "url", question.ReplyURL);
    out += ",\"method\":\"POST\"";
    appendMember(out, "body", question.Choices[i]);
    if (!question.Marker.empty() || !question.ReplyToken.empty()) {
      out += ",\"headers\":{";
      if (!question.Marker.empty()) {
        platform::json::AppendString(out, "X-Tags");
        out += ':';
        platform::json::AppendString(out, question.Marker);
      }
      if (!question.ReplyToken.empty()) {
        if (!question.Marker.empty()) out += ',';
        platform::json::AppendString(out, "Authorization");
        out += ':';
        platform::json::AppendString(out, "Bearer " + question.ReplyToken);
      }
      out += '}';
    }
    out += ",\"clear\":true}";
  }
  out += "]}";
  return out;
}

}  // namespace notify
