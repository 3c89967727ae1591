#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "notify/config.h"
#include "platform/error.h"
#include "platform/json/json.h"

// An agent's command hook: the events Claude Code and Codex hand it, what
// the phone is shown for each, and what the agent is told back. Each
// agent's own JSON lives in one file of its own (hook_claude, hook_codex);
// this one holds what both share. Nothing here runs or opens anything an
// event names.
namespace notify {

// The agents whose hooks pelmark serves.
enum class Agent { Claude, Codex };

// The agent's name as its users know it: "Claude Code", "Codex".
std::string_view AgentName(Agent agent);

// The most of an event a hook reads: 16 MiB.
constexpr std::size_t kMaxHookEvent = 16 * 1024 * 1024;

// What an event says, in the agent's own terms.
struct HookEvent {
  enum class Kind {
    PermissionRequest,  // the agent is about to ask whether it may go on
    PreToolUse,         // a tool is about to run
    Notification,       // the agent waits for the person
    Stop,               // the agent finished its turn
  };
  Kind Type = Kind::PermissionRequest;
  std::string Name;  // the event's name, as the agent sent it
  std::string Cwd;   // the agent's working directory
  std::string ToolName;
  platform::json::ObjectMembers ToolInput;  // in the agent's order
  std::string Message;                      // a Notification's text
  bool StopHookActive = false;  // a Stop that a stop hook already continued
};

// Whether `event` asks for a decision (PermissionRequest, PreToolUse).
bool AsksPermission(const HookEvent& event);

// Reads the event in `text` into `fields`, which take `event.Name` as
// "hook_event_name" and the rest of `event` as an agent's format names
// them. Fails with "the event on standard input: <cause>" on what does not
// decode, or "the event has no hook_event_name".
platform::Status DecodeEvent(std::string_view text,
                             std::span<const platform::json::Field> fields,
                             const HookEvent& event);

// Fails with "the <name> event has no tool_name" for a permission request
// that names no tool.
platform::Status CheckTool(const HookEvent& event);

// How a permission request ended for the agent.
struct HookOutcome {
  enum class End {
    Allowed,     // tapped Allow
    Denied,      // tapped Deny
    Unanswered,  // no answer within the wait
    Failed,      // the question could not be asked, or the wait broke off
  };
  End Result = End::Unanswered;
  // --on-timeout deny: without a tap the action is denied; otherwise the
  // agent asks in its own prompt.
  bool DenyUnanswered = false;
  std::chrono::milliseconds Waited{0};  // the wait's limit
};

// Whether the agent is told to go ahead: only after a tap on Allow.
inline bool Allows(const HookOutcome& outcome) {
  return outcome.Result == HookOutcome::End::Allowed;
}

// Whether the agent is told no: a tap on Deny, or no tap with
// DenyUnanswered.
bool Denies(const HookOutcome& outcome);

// The reason the agent is given, saying it was decided on the phone (or
// why not): "Allowed on the phone (pelmark)", "Denied on the phone
// (pelmark)", "No answer on the phone within 9m45s (pelmark)", "Denied: no
// answer on the phone within 9m45s (pelmark)", "Could not ask on the phone
// (pelmark)", "Denied: could not ask on the phone (pelmark)".
std::string OutcomeReason(const HookOutcome& outcome);

// What happens without a tap, for a line on standard error: "denied", or
// "<agent> asks in its own prompt".
std::string FallbackNote(Agent agent, const HookOutcome& outcome);

// A notification's texts.
struct HookNotice {
  std::string Title;
  std::string Message;
  std::vector<std::string> Tags;
};

// The question for a permission request: the title names the agent and
// the tool ("Claude Code wants to run Bash", "Codex wants network
// access"); the text shows, one line each, the command ("$ <command>"),
// the file and the change, or each field of the tool's input, then the
// agent's stated reason ("Why: ...") and the working directory's last
// part ("In: <dir>"). Everything taken from the event is shown by
// ExcerptExact, so that no value can add a line, hide a part or reorder
// what is shown, and a long one is cut with the size left out.
HookNotice PermissionNotice(Agent agent, const HookEvent& event);

// The notification for a Notification or Stop event: "<agent> in <dir>"
// as the title, the event's message (or "Finished its turn" for a Stop)
// as the text, and the tag "bell" or "white_check_mark".
HookNotice EventNotice(Agent agent, const HookEvent& event);

// Whether `config` publishes to the built-in public server with nothing
// that keeps readers out: its URL (DefaultConfig's, without regard to a
// trailing "/" or the case of its scheme and host), no token and no user
// information in the URL. Whoever reads a topic there sees what the hook
// publishes and can tap its buttons.
bool OpenToAnyone(const Config& config);

// The last part of the path `cwd`, trailing slashes ignored: "corvane" for
// "/home/ana/corvane/", "/" for "/", "" for "".
std::string LastPathPart(std::string_view cwd);

}  // namespace notify
