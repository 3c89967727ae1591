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
  platform::json::Decoder decoder(platform::json::Decoder::Route::Full);
  platform::Status decoded = decoder.Decode(text, fields);
  if (!decoded)
    return platform::Wrap("the event on standard input", decoded.error());
  if (event.Name.empty())
    return platform::Fail("the event has no hook_event_name");
  if (event.Name == "PermissionRequest") {
    event.Type = HookEvent::Kind::PermissionRequest;
  } else if (event.Name == "Stop") {
    event.Type = HookEvent::Kind::Stop;
  } else {
    return platform::Fail(
        "a Codex hook takes the events PermissionRequest and Stop, not " +
        platform::Quote(event.Name));
  }
  if (AsksPermission(event) && event.ToolName.empty()) {
    return platform::Fail("the " + event.Name + " event has no tool_name");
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
