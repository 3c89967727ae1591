#include "notify/hook_codex.h"

#include <array>

#include "platform/json/json.h"
#include "platform/text.h"

namespace notify::codex {

platform::Result<HookEvent> ReadEvent(std::string_view text) {
  HookEvent event;
  const std::array<platform::json::Field, 5> fields = {{
      {"hook_event_name", &event.Name},
      {"cwd", &event.Cwd},
      {"tool_name", &event.ToolName},
      {"tool_input", &event.ToolInput},
      {"stop_hook_active", &event.StopHookActive},
  }};
  if (platform::Status decoded = DecodeEvent(text, fields, event); !decoded) {
    return std::unexpected(decoded.error());
  }
  if (event.Name == "PermissionRequest") {
    event.Type = HookEvent::Kind::PermissionRequest;
  } else if (event.Name == "Stop") {
    event.Type = HookEvent::Kind::Stop;
  } else {
    return platform::Fail(
        "a Codex hook takes the events PermissionRequest and Stop, not " +
        platform::Quote(event.Name));
  }
  if (platform::Status tool = CheckTool(event); !tool) {
    return std::unexpected(tool.error());
  }
  return event;
}

std::string Answer(const HookEvent& event, const HookOutcome& outcome) {
  if (event.Type != HookEvent::Kind::PermissionRequest) return "";
  // Only behavior and message: Codex takes any other member of decision
  // as a rewrite it refuses, failing closed.
  std::string out =
      "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\","
      "\"decision\":{\"behavior\":";
  if (Allows(outcome)) {
    out += "\"allow\"}},\"systemMessage\":";
    platform::json::AppendString(out, OutcomeReason(outcome));
    return out + "}\n";
  }
  if (Denies(outcome)) {
    out += "\"deny\",\"message\":";
    platform::json::AppendString(out, OutcomeReason(outcome));
    return out + "}}}\n";
  }
  return "";
}

}  // namespace notify::codex
