#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// Asking a person: a question whose buttons publish the chosen answer to a
// reply topic, and the rules for telling an answer among what arrives there.
namespace notify {

// The most buttons a notification shows.
constexpr std::size_t kMaxChoices = 3;

// A question as it is published: the notification, and one button per
// choice that publishes the choice's text to `ReplyURL` when tapped.
struct Question {
  std::string Topic;
  std::string Title;
  std::string Message;
  std::string Priority;  // as ValidPriority takes it; "" for none
  std::vector<std::string> Tags;
  std::string Click;
  std::string Icon;
  bool Markdown = false;
  std::vector<std::string> Choices;
  // The topic the buttons publish to, which ReplyURL names.
  std::string ReplyTopic;
  // Where a tap publishes: the reply topic's URL, as the phone reaches it.
  std::string ReplyURL;
  // Sent with each reply as its tag, so that a reply tells its question.
  std::string Marker;
  // The question's sequence id, by which it is closed later; "" for none.
  std::string SequenceID;
  // A token each button sends as "Authorization: Bearer <token>", for a
  // server that refuses anonymous writes; "" for none.
  std::string ReplyToken;
};

// A new reply topic nobody can guess: "reply-" and 22 characters of the
// topic alphabet from the kernel's random source (132 bits). Fails when the
// random source does.
platform::Result<std::string> NewReplyTopic();

// The choices of `--choices`: 1 to kMaxChoices texts between commas, none
// empty after trimming white space and no two equal without regard to
// ASCII case; each kept as written. Fails with a sentence saying which
// rule `list` breaks.
platform::Result<std::vector<std::string>> ParseChoices(std::string_view list);

// Fails as ParseChoices does when `choices` break its rules (and with "no
// choices" when there are none).
platform::Status CheckChoices(const std::vector<std::string>& choices);

// The choice `reply` stands for: equal to it, once white space at both ends
// is trimmed, without regard to ASCII case.
std::optional<std::size_t> MatchChoice(const std::vector<std::string>& choices,
                                       std::string_view reply);

// Fails, before anything is sent, as CheckSend does on an empty topic, an
// empty message, a priority ValidPriority refuses, a click or icon URL of
// the wrong kind and a sequence id ValidSequenceID refuses.
platform::Status CheckQuestion(const Question& question);

// The question in the server's JSON form for a publish: the topic, the
// texts, the priority as a number, the tags, the sequence id when set, and
// one "http" action per choice that POSTs the choice's text to ReplyURL
// with the headers "X-Tags: <Marker>" (when set) and "Authorization:
// Bearer <ReplyToken>" (when set), and clears the notification.
std::string QuestionJSON(const Question& question);

}  // namespace notify
