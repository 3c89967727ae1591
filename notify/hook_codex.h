#pragma once

#include <string>
#include <string_view>

#include "notify/hook.h"
#include "platform/error.h"

// Codex's command hooks, in the JSON Codex speaks: the event on standard
// input, with the fields hook_event_name, cwd, tool_name, tool_input
// (command and description; for a network approval, description is
// "network-access <host>") and stop_hook_active, and a PermissionRequest's
// answer on standard output, hookSpecificOutput with hookEventName and
// decision, whose behavior is "allow" or "deny" and whose message gives a
// denial's reason; systemMessage tells the person at the terminal. Codex
// refuses an answer that carries updatedInput, updatedPermissions or
// interrupt true, so none is ever written.
namespace notify::codex {

// The event in `text`: PermissionRequest or Stop. Fails with one line when
// `text` is not one JSON object, names no hook_event_name or another
// event, or a PermissionRequest names no tool_name or gives a tool_input
// that is not an object.
platform::Result<HookEvent> ReadEvent(std::string_view text);

// What the hook writes on standard output once a PermissionRequest ended
// with `outcome`, with its line feed: a decision only when it is allowed or
// denied, and "" otherwise, so that Codex asks as if there were no hook.
std::string Answer(const HookEvent& event, const HookOutcome& outcome);

}  // namespace notify::codex
