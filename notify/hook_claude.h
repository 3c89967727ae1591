#pragma once

#include <string>
#include <string_view>

#include "notify/hook.h"
#include "platform/error.h"

// Claude Code's command hooks, in the JSON Claude Code speaks: the event on
// standard input, with the fields hook_event_name, cwd, tool_name,
// tool_input, message and stop_hook_active, and the answer on standard
// output, hookSpecificOutput with hookEventName and, for PreToolUse,
// permissionDecision ("allow", "deny" or "ask") and
// permissionDecisionReason, for PermissionRequest, decision with behavior
// ("allow" or "deny") and, for a denial, message; systemMessage tells the
// person at the terminal.
namespace notify::claude {

// The event in `text`: PermissionRequest, PreToolUse, Notification or
// Stop. Fails with one line when `text` is not one JSON object, names no
// hook_event_name or another event, or a permission request names no
// tool_name or gives a tool_input that is not an object.
platform::Result<HookEvent> ReadEvent(std::string_view text);

// What the hook writes on standard output once a permission request ended
// with `outcome`, with its line feed: PreToolUse always gets a decision
// ("ask" without a tap, unless denied), PermissionRequest one only when it
// is allowed or denied, and "" otherwise, so that the terminal's prompt
// shows as if there were no hook.
std::string Answer(const HookEvent& event, const HookOutcome& outcome);

}  // namespace notify::claude
