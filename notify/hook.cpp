#include "notify/hook.h"

#include <algorithm>

#include "notify/ask.h"
#include "notify/client.h"
#include "platform/text.h"

namespace notify {
namespace {

using platform::ExcerptExact;
using platform::json::ObjectMember;

// How much of each part of the event the phone is shown, in bytes once
// escaped. With the most fields listed, a question stays well under the
// 4096 bytes a server keeps as a message's text.
constexpr std::size_t kCommandRoom = 1000;
constexpr std::size_t kReasonRoom = 300;
constexpr std::size_t kPathRoom = 300;
constexpr std::size_t kChangeRoom = 600;
constexpr std::size_t kKeyRoom = 40;
constexpr std::size_t kValueRoom = 200;
constexpr std::size_t kMostFields = 8;
constexpr std::size_t kNameRoom = 60;
constexpr std::size_t kDirRoom = 80;
constexpr std::size_t kNoticeRoom = 500;

// The one string member named `key`, or null when there is none, when it
// is not a string, or when it is given more than once (then the listing
// of every field shows each).
const ObjectMember* onlyString(const platform::json::ObjectMembers& members,
                               std::string_view key) {
  const ObjectMember* found = nullptr;
  for (const ObjectMember& member : members) {
    if (member.key != key) continue;
    if (found != nullptr) return nullptr;
    found = &member;
  }
  return found != nullptr && found->isString ? found : nullptr;
}

// The lines of a question, and the fields they showed.
class Lines {
 public:
  explicit Lines(const platform::json::ObjectMembers& members)
      : members_(members) {}

  // Shows the string field `key` as "<label><value>", when it is one.
  bool Show(std::string_view key, std::string_view label, std::size_t room) {
    const ObjectMember* member = onlyString(members_, key);
    if (member == nullptr) return false;
    Add(std::string(label) + ExcerptExact(member->value, room));
    shown_.push_back(member);
    return true;
  }

  // Counts `member` as shown by a line of the caller's.
  void Shown(const ObjectMember* member) { shown_.push_back(member); }

  void Add(std::string line) {
    if (!text_.empty()) text_ += '\n';
    text_ += line;
  }

  // Every field not shown yet, as "<key>: <value>", strings as their text
  // and other values as JSON, up to kMostFields of them.
  void ShowTheRest() {
    std::size_t listed = 0, left = 0;
    for (const ObjectMember& member : members_) {
      if (std::find(shown_.begin(), shown_.end(), &member) != shown_.end()) {
        continue;
      }
      if (listed == kMostFields) {
        ++left;
        continue;
      }
      ++listed;
      Add(ExcerptExact(member.key, kKeyRoom) + ": " +
          ExcerptExact(member.value, kValueRoom, !member.isString));
    }
    if (left > 0) {
      Add("[\u2026 " + std::to_string(left) +
          (left == 1 ? " more field" : " more fields") + " left out \u2026]");
    }
  }

  std::string Text() const { return text_; }

 private:
  const platform::json::ObjectMembers& members_;
  std::vector<const ObjectMember*> shown_;
  std::string text_;
};

std::string inDirectory(const HookEvent& event) {
  std::string dir = LastPathPart(event.Cwd);
  return dir.empty() ? "" : ExcerptExact(dir, kDirRoom);
}

}  // namespace

std::string_view AgentName(Agent agent) {
  return agent == Agent::Claude ? "Claude Code" : "Codex";
}

bool AsksPermission(const HookEvent& event) {
  return event.Type == HookEvent::Kind::PermissionRequest ||
         event.Type == HookEvent::Kind::PreToolUse;
}

bool Denies(const HookOutcome& outcome) {
  using End = HookOutcome::End;
  return outcome.Result == End::Denied ||
         (outcome.Result != End::Allowed && outcome.DenyUnanswered);
}

std::string OutcomeReason(const HookOutcome& outcome) {
  using End = HookOutcome::End;
  std::string reason;
  switch (outcome.Result) {
    case End::Allowed:
      reason = "Allowed on the phone";
      break;
    case End::Denied:
      reason = "Denied on the phone";
      break;
    case End::Unanswered:
      reason = std::string(outcome.DenyUnanswered ? "Denied: no" : "No") +
               " answer on the phone within " +
               platform::FormatDuration(outcome.Waited);
      break;
    case End::Failed:
      reason = outcome.DenyUnanswered ? "Denied: could not ask on the phone"
                                      : "Could not ask on the phone";
      break;
  }
  return reason + " (pelmark)";
}

std::string FallbackNote(Agent agent, const HookOutcome& outcome) {
  if (outcome.DenyUnanswered) return "denied";
  return std::string(AgentName(agent)) + " asks in its own prompt";
}

HookNotice PermissionNotice(Agent agent, const HookEvent& event) {
  HookNotice notice;
  notice.Tags = {"lock"};
  const std::string name(AgentName(agent));
  const std::string tool = ExcerptExact(event.ToolName, kNameRoom);
  Lines lines(event.ToolInput);
  const ObjectMember* description = onlyString(event.ToolInput, "description");
  constexpr std::string_view kNetwork = "network-access ";
  if (agent == Agent::Codex && event.ToolName == "Bash" &&
      description != nullptr && description->value.starts_with(kNetwork)) {
    // A network approval: what the command wants to reach stands in the
    // reason, after the word Codex puts there.
    notice.Title = name + " wants network access";
    lines.Add("Host: " +
              ExcerptExact(
                  std::string_view(description->value).substr(kNetwork.size()),
                  kPathRoom));
    lines.Shown(description);
    lines.Show("command", "$ ", kCommandRoom);
  } else if (event.ToolName == "Bash") {
    notice.Title = name + " wants to run Bash";
    lines.Show("command", "$ ", kCommandRoom);
    lines.Show("description", "Why: ", kReasonRoom);
  } else if (event.ToolName == "Edit" || event.ToolName == "Write") {
    notice.Title = name + " wants to use " + tool;
    lines.Show("file_path", event.ToolName + " ", kPathRoom);
    lines.Show("old_string", "Old: ", kChangeRoom);
    lines.Show("new_string", "New: ", kChangeRoom);
    lines.Show("content", "Text: ", 2 * kChangeRoom);
  } else {
    notice.Title = name + " wants to use " + tool;
    lines.Show("description", "Why: ", kReasonRoom);
  }
  lines.ShowTheRest();
  if (std::string dir = inDirectory(event); !dir.empty()) {
    lines.Add("In: " + dir);
  }
  notice.Message = lines.Text();
  if (notice.Message.empty()) notice.Message = "(no details given)";
  return notice;
}

HookNotice EventNotice(Agent agent, const HookEvent& event) {
  HookNotice notice;
  notice.Title = std::string(AgentName(agent));
  if (std::string dir = inDirectory(event); !dir.empty()) {
    notice.Title += " in " + dir;
  }
  if (event.Type == HookEvent::Kind::Stop) {
    notice.Message = "Finished its turn";
    notice.Tags = {"white_check_mark"};
  } else {
    notice.Message = event.Message.empty()
                         ? std::string("Waiting for you")
                         : ExcerptExact(event.Message, kNoticeRoom);
    notice.Tags = {"bell"};
  }
  return notice;
}

bool OpenToAnyone(const Config& config) {
  auto bare = [](std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return url;
  };
  return config.Token.empty() &&
         WithoutUserInfo(config.Server) == config.Server &&
         platform::EqualASCIIFold(bare(config.Server),
                                  bare(DefaultConfig().Server));
}

std::string LastPathPart(std::string_view cwd) {
  if (cwd.empty()) return "";
  while (cwd.size() > 1 && cwd.ends_with('/')) cwd.remove_suffix(1);
  if (cwd == "/") return "/";
  const std::size_t slash = cwd.rfind('/');
  return std::string(slash == std::string_view::npos ? cwd
                                                     : cwd.substr(slash + 1));
}

platform::Status DecodeEvent(std::string_view text,
                             std::span<const platform::json::Field> fields,
                             const HookEvent& event) {
  platform::json::Decoder decoder(platform::json::Decoder::Route::Full);
  platform::Status decoded = decoder.Decode(text, fields);
  if (!decoded) {
    return platform::Wrap("the event on standard input", decoded.error());
  }
  if (event.Name.empty()) {
    return platform::Fail("the event has no hook_event_name");
  }
  return {};
}

platform::Status CheckTool(const HookEvent& event) {
  if (AsksPermission(event) && event.ToolName.empty()) {
    return platform::Fail("the " + event.Name + " event has no tool_name");
  }
  return {};
}

}  // namespace notify
