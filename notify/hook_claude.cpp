#include "notify/hook_claude.h"

#include <array>

#include "platform/json/json.h"
#include "platform/text.h"

namespace notify::claude {
namespace {

constexpr std::string_view kEvents =
    "PermissionRequest, PreToolUse, Notification and Stop";

}  // namespace

platform::Result<HookEvent> ReadEvent(std::string_view text) {
  HookEvent event;
  const std::array<platform::json::Field, 6> fields = {{
      {"hook_event_name", &event.Name},
      {"cwd", &event.Cwd},
      {"tool_name", &event.ToolName},
      {"tool_input", &event.ToolInput},
      {"message", &event.Message},
      {"stop_hook_active", &event.StopHookActive},
  }};
  if (platform::Status decoded = DecodeEvent(text, fields, event); !decoded) {
    return std::unexpected(decoded.error());
  }
  if (event.Name == "PermissionRequest") {
    event.Type = HookEvent::Kind::PermissionRequest;
  } else if (event.Name == "PreToolUse") {
    event.Type = HookEvent::Kind::PreToolUse;
  } else if (event.Name == "Notification") {
    event.Type = HookEvent::Kind::Notification;
  } else if (event.Name == "Stop") {
    event.Type = HookEvent::Kind::Stop;
  } else {
    return platform::Fail("a Claude Code hook takes the events " +
                          std::string(kEvents) + ", not " +
                          platform::Quote(event.Name));
  }
  if (platform::Status tool = CheckTool(event); !tool) {
    return std::unexpected(tool.error());
  }
  return event;
}

std::string Answer(const HookEvent& event, const HookOutcome& outcome) {
  const std::string reason = OutcomeReason(outcome);
  std::string out = "{\"hookSpecificOutput\":{\"hookEventName\":";
  if (event.Type == HookEvent::Kind::PreToolUse) {
    // Without a tap the terminal asks: "ask" hands the call to the prompt.
    out += "\"PreToolUse\",\"permissionDecision\":";
    out += Allows(outcome)   ? "\"allow\""
           : Denies(outcome) ? "\"deny\""
                             : "\"ask\"";
    out += ",\"permissionDecisionReason\":";
    platform::json::AppendString(out, reason);
    return out + "}}\n";
  }
  if (Allows(outcome)) {
    out += "\"PermissionRequest\",\"decision\":{\"behavior\":\"allow\"}},";
    out += "\"systemMessage\":";
    platform::json::AppendString(out, reason);
    return out + "}\n";
  }
  if (Denies(outcome)) {
    out += "\"PermissionRequest\",\"decision\":{\"behavior\":\"deny\",";
    out += "\"message\":";
    platform::json::AppendString(out, reason);
    return out + "}}}\n";
  }
  return "";
}

}  // namespace notify::claude
