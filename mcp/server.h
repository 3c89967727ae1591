#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json/value.h"

// A Model Context Protocol server over a pair of byte streams: JSON-RPC 2.0,
// one message a line, tools run on threads of their own while the reader
// goes on answering.
namespace mcp {

// The revisions a client can take up with initialize, newest first.
inline constexpr std::string_view kHandshakeRevisions[] = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// The revision served without initialize, to requests that name it in
// their _meta.
inline constexpr std::string_view kStatelessRevision = "2026-07-28";

// The longest message line read, in bytes; a longer one is refused and the
// rest of it dropped as it arrives, never held.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// Whether `revision` knows tool titles, output schemas and structured
// results (2025-06-18 and later).
bool HasStructuredResults(std::string_view revision);

struct CallState;

// What a tool sees of the call it serves, on the call's own thread.
class Call {
 public:
  explicit Call(std::shared_ptr<CallState> state);

  // Whether the call is to end now: the client cancelled it, or the server
  // is stopping (end of input, a stop signal, output gone). Nothing the
  // call returns afterwards is sent.
  bool Stopped() const;

  // Stopped, as a predicate for a wait that takes one; it stays valid
  // after the Call is gone.
  std::function<bool()> StopPredicate() const;

  // Whether the request carried a progress token.
  bool WantsProgress() const;

  // Sends notifications/progress with the request's token: `progress`
  // (which must grow from one to the next; one that does not is dropped),
  // `total` when above 0, and `message` when not empty. Does nothing
  // without a token, once the call is stopped, or after its result.
  void Progress(double progress, double total, std::string_view message);

  // The revision the call is served under.
  const std::string& Revision() const;

 private:
  std::shared_ptr<CallState> state_;
};

// How a tool call ended. A success carries one JSON object, sent both as
// structuredContent and as the text of the content; a failure (isError)
// carries a sentence for the model.
struct ToolResult {
  bool isError = false;
  std::string content;
};

// A success carrying the JSON object `object`.
inline ToolResult Success(std::string object) { return {false, object}; }
// A failure telling the model `sentence`.
inline ToolResult Failure(std::string sentence) { return {true, sentence}; }

// What a client may assume of a tool.
struct Annotations {
  bool readOnly = false;
  bool destructive = false;
  bool idempotent = false;
  bool openWorld = true;
};

// One tool as tools/list shows it and tools/call runs it. The schemas are
// compact JSON objects. `run` is called on a thread of its own with the
// call's arguments (an empty object when none came).
struct Tool {
  std::string name, title, description;
  std::string inputSchema, outputSchema;
  Annotations annotations;
  std::function<ToolResult(const platform::json::Value& arguments, Call& call)>
      run;
};

// How the server names itself, and what it tells the client at the start.
struct ServerInfo {
  std::string name, title, version, instructions;
};

// Serves `tools` on `in` (requests) and `out` (answers) until the end of
// input, a stop signal (as platform::CaughtSignal tells) or `out` failing,
// then stops every call and returns once they have ended or a second has
// passed. Nothing is asked of a tool before a client calls it. Fails only
// when `in` cannot be read.
platform::Status Serve(int in, int out, const ServerInfo& info,
                       std::vector<Tool> tools);

}  // namespace mcp
