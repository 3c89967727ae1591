#include "mcp/server.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/output.h"
#include "platform/signals.h"
#include "platform/text.h"

namespace mcp {

using platform::json::AppendString;
using platform::json::AppendValue;
using platform::json::Value;

namespace {

// JSON-RPC's error codes, and the one for a revision not served.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kUnsupportedVersion = -32022;

constexpr std::string_view kVersionKey =
    "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey =
    "io.modelcontextprotocol/clientCapabilities";

// Every message line is written with the terminal escapes, so that text
// from elsewhere carried in it cannot drive a terminal that shows the
// stream; the values stay the same.
constexpr platform::json::Escaping kEscaping =
    platform::json::Escaping::Terminal;

// How long lists and discovery stay true: the tools do not change while
// the process runs, but depend on its options, so a cache is the caller's.
constexpr std::string_view kCacheFields =
    ",\"ttlMs\":3600000,\"cacheScope\":\"private\"";

// What the reader and the calls share: the one writer of output lines, the
// calls under way, and whether the server is stopping.
struct Shared {
  int out = -1;
  std::mutex writeLock;
  bool outputGone = false;  // under writeLock
  std::atomic<bool> stopping{false};

  std::mutex callsLock;
  std::condition_variable callsEnded;
  std::map<std::string, std::shared_ptr<CallState>> calls;  // by id's JSON
  int running = 0;

  // Writes `line` and a line feed whole, with `writeLock` held; a failure
  // stops the server.
  void writeLocked(std::string line) {
    if (outputGone) return;
    line += '\n';
    if (!platform::WriteAll(out, line)) {
      outputGone = true;
      stopping = true;
    }
  }

  void write(std::string line) {
    std::lock_guard<std::mutex> hold(writeLock);
    writeLocked(std::move(line));
  }
};

}  // namespace

// One call under way.
struct CallState {
  std::shared_ptr<Shared> shared;
  std::string id;             // its JSON
  std::string progressToken;  // its JSON; empty without one
  std::string revision;
  std::atomic<bool> cancelled{false};
  bool finished = false;  // under shared->writeLock
  double lastProgress = -std::numeric_limits<double>::infinity();
};

bool HasStructuredResults(std::string_view revision) {
  return revision >= std::string_view("2025-06-18");
}

Call::Call(std::shared_ptr<CallState> state) : state_(std::move(state)) {}

bool Call::Stopped() const {
  return state_->cancelled || state_->shared->stopping;
}

std::function<bool()> Call::StopPredicate() const {
  return [state = state_] { return Call(state).Stopped(); };
}

bool Call::WantsProgress() const { return !state_->progressToken.empty(); }

void Call::Progress(double progress, double total, std::string_view message) {
  if (state_->progressToken.empty()) return;
  std::string line =
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\","
      "\"params\":{\"progressToken\":" +
      state_->progressToken + ",\"progress\":";
  auto appendNumber = [&](double n) {
    char buffer[64];
    std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof buffer, n);
    line.append(buffer, written.ptr);
  };
  appendNumber(progress);
  if (total > 0) {
    line += ",\"total\":";
    appendNumber(total);
  }
  if (!message.empty()) {
    line += ",\"message\":";
    AppendString(line, message, kEscaping);
  }
  line += "}}";
  std::lock_guard<std::mutex> hold(state_->shared->writeLock);
  if (state_->finished || Stopped() || progress <= state_->lastProgress) {
    return;
  }
  state_->lastProgress = progress;
  state_->shared->writeLocked(std::move(line));
}

const std::string& Call::Revision() const { return state_->revision; }

namespace {

std::string json(const Value& value) {
  std::string out;
  AppendValue(out, value, kEscaping);
  return out;
}

std::string errorLine(std::string_view id, int code, std::string_view message,
                      std::string_view data = {}) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) +
                     ",\"error\":{\"code\":" + std::to_string(code) +
                     ",\"message\":";
  AppendString(line, message, kEscaping);
  if (!data.empty()) {
    line += ",\"data\":";
    line += data;
  }
  line += "}}";
  return line;
}

// A result line; `members` are the result's members without the braces,
// and a request served statelessly has its result marked complete.
std::string resultLine(std::string_view id, std::string_view members,
                       bool stateless) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) +
                     ",\"result\":{" + std::string(members);
  if (stateless) {
    if (!members.empty()) line += ',';
    line += "\"resultType\":\"complete\"";
  }
  line += "}}";
  return line;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// The tools/list entry of `tool` as `revision` knows tools.
void appendTool(std::string& out, const Tool& tool, std::string_view revision) {
  const bool structured = HasStructuredResults(revision);
  out += "{\"name\":";
  AppendString(out, tool.name, kEscaping);
  if (structured) {
    out += ",\"title\":";
    AppendString(out, tool.title, kEscaping);
  }
  out += ",\"description\":";
  AppendString(out, tool.description, kEscaping);
  out += ",\"inputSchema\":" + tool.inputSchema;
  if (structured) out += ",\"outputSchema\":" + tool.outputSchema;
  const Annotations& a = tool.annotations;
  out += ",\"annotations\":{\"readOnlyHint\":" + boolText(a.readOnly) +
         ",\"destructiveHint\":" + boolText(a.destructive) +
         ",\"idempotentHint\":" + boolText(a.idempotent) +
         ",\"openWorldHint\":" + boolText(a.openWorld) + "}}";
}

// The result of a finished call, as `revision` carries it.
std::string callResult(const ToolResult& result, std::string_view revision) {
  std::string members = "\"content\":[{\"type\":\"text\",\"text\":";
  AppendString(members, result.content, kEscaping);
  members += "}]";
  if (!result.isError && HasStructuredResults(revision)) {
    members += ",\"structuredContent\":" + result.content;
  }
  members += ",\"isError\":" + boolText(result.isError);
  return members;
}

// The reader's side: the session, and each request dispatched.
class Session {
 public:
  Session(std::shared_ptr<Shared> shared, const ServerInfo& info,
          std::shared_ptr<const std::vector<Tool>> tools)
      : shared_(std::move(shared)), info_(info), tools_(std::move(tools)) {}

  void Handle(std::string_view line);

 private:
  void notification(std::string_view method, const Value* params);
  void request(const std::string& id, std::string_view method,
               const Value* params);
  void initialize(const std::string& id, const Value* params);
  void discover(const std::string& id);
  void listTools(const std::string& id, const std::string& revision);
  void callTool(const std::string& id, const Value* params,
                const std::string& revision);
  // The revision a request is served under: the one initialize chose,
  // else the one its _meta names; nothing, with the error sent, when it
  // names none or one not served.
  std::optional<std::string> revisionFor(const std::string& id,
                                         const Value* params);

  std::shared_ptr<Shared> shared_;
  const ServerInfo& info_;
  std::shared_ptr<const std::vector<Tool>> tools_;
  std::string handshake_;  // the revision initialize chose; "" before
};

void Session::Handle(std::string_view line) {
  platform::Result<Value> parsed = platform::json::ParseValue(line);
  if (!parsed) {
    shared_->write(errorLine("null", kParseError,
                             "parse error: " + parsed.error().message));
    return;
  }
  const Value& message = *parsed;
  if (!message.IsObject()) {
    shared_->write(errorLine("null", kInvalidRequest,
                             message.IsArray()
                                 ? "invalid request: batches are not taken"
                                 : "invalid request: not an object"));
    return;
  }
  const Value* id = message.Find("id");
  if (id != nullptr && !id->IsString() && !id->IsNumber()) {
    shared_->write(errorLine("null", kInvalidRequest,
                             "invalid request: id must be a string or a "
                             "number"));
    return;
  }
  const std::string idText = id != nullptr ? json(*id) : "null";
  const Value* version = message.Find("jsonrpc");
  if (version == nullptr || !version->IsString() || version->text != "2.0") {
    shared_->write(errorLine(idText, kInvalidRequest,
                             "invalid request: jsonrpc must be \"2.0\""));
    return;
  }
  const Value* method = message.Find("method");
  if (method == nullptr) {
    // An answer to a request: this server sends none, so it answers
    // nothing.
    if (message.Find("result") != nullptr || message.Find("error") != nullptr) {
      return;
    }
    shared_->write(
        errorLine(idText, kInvalidRequest, "invalid request: no method"));
    return;
  }
  if (!method->IsString()) {
    shared_->write(errorLine(idText, kInvalidRequest,
                             "invalid request: method must be a string"));
    return;
  }
  const Value* params = message.Find("params");
  if (params != nullptr && params->IsNull()) params = nullptr;
  if (params != nullptr && !params->IsObject()) {
    if (id != nullptr) {
      shared_->write(errorLine(idText, kInvalidParams,
                               "invalid params: params must be an object"));
    }
    return;
  }
  if (id == nullptr) {
    notification(method->text, params);
  } else {
    request(idText, method->text, params);
  }
}

void Session::notification(std::string_view method, const Value* params) {
  if (method != "notifications/cancelled" || params == nullptr) return;
  const Value* requestID = params->Find("requestId");
  if (requestID == nullptr) return;
  const std::string key = json(*requestID);
  std::lock_guard<std::mutex> hold(shared_->callsLock);
  auto found = shared_->calls.find(key);
  // A call that has ended, or was never made, is passed over.
  if (found != shared_->calls.end()) found->second->cancelled = true;
}

void Session::request(const std::string& id, std::string_view method,
                      const Value* params) {
  if (method == "initialize") return initialize(id, params);
  if (method == "ping") return shared_->write(resultLine(id, "", false));
  if (method == "server/discover") return discover(id);
  if (method != "tools/list" && method != "tools/call") {
    shared_->write(errorLine(id, kMethodNotFound,
                             "method not found: " + platform::Quote(method)));
    return;
  }
  std::optional<std::string> revision = revisionFor(id, params);
  if (!revision) return;
  if (method == "tools/list") return listTools(id, *revision);
  callTool(id, params, *revision);
}

std::optional<std::string> Session::revisionFor(const std::string& id,
                                                const Value* params) {
  if (!handshake_.empty()) return handshake_;
  const Value* meta = params != nullptr ? params->Find("_meta") : nullptr;
  const Value* version = meta != nullptr ? meta->Find(kVersionKey) : nullptr;
  const Value* capabilities =
      meta != nullptr ? meta->Find(kCapabilitiesKey) : nullptr;
  if (version == nullptr || !version->IsString() || capabilities == nullptr ||
      !capabilities->IsObject()) {
    shared_->write(errorLine(
        id, kInvalidParams,
        "invalid params: _meta must carry " + std::string(kVersionKey) +
            " and " + std::string(kCapabilitiesKey) +
            ", or the session must begin with initialize"));
    return std::nullopt;
  }
  if (version->text != kStatelessRevision) {
    std::string data = "{\"supported\":[";
    AppendString(data, kStatelessRevision, kEscaping);
    data += "],\"requested\":";
    AppendString(data, version->text, kEscaping);
    data += '}';
    shared_->write(errorLine(
        id, kUnsupportedVersion,
        "unsupported protocol version " + platform::Quote(version->text),
        data));
    return std::nullopt;
  }
  return std::string(kStatelessRevision);
}

void Session::initialize(const std::string& id, const Value* params) {
  const Value* asked =
      params != nullptr ? params->Find("protocolVersion") : nullptr;
  if (asked == nullptr || !asked->IsString()) {
    shared_->write(errorLine(id, kInvalidParams,
                             "invalid params: protocolVersion must be a "
                             "string"));
    return;
  }
  std::string chosen(kHandshakeRevisions[0]);
  for (std::string_view revision : kHandshakeRevisions) {
    if (asked->text == revision) chosen = revision;
  }
  // From here on the session is the handshake's, whatever came before.
  handshake_ = chosen;
  std::string members = "\"protocolVersion\":";
  AppendString(members, chosen, kEscaping);
  members += ",\"capabilities\":{\"tools\":{\"listChanged\":false}}";
  members += ",\"serverInfo\":{\"name\":";
  AppendString(members, info_.name, kEscaping);
  if (HasStructuredResults(chosen)) {
    members += ",\"title\":";
    AppendString(members, info_.title, kEscaping);
  }
  members += ",\"version\":";
  AppendString(members, info_.version, kEscaping);
  members += "},\"instructions\":";
  AppendString(members, info_.instructions, kEscaping);
  shared_->write(resultLine(id, members, false));
}

void Session::discover(const std::string& id) {
  std::string members = "\"supportedVersions\":[";
  AppendString(members, kStatelessRevision, kEscaping);
  members += "],\"capabilities\":{\"tools\":{\"listChanged\":false}}";
  members += ",\"instructions\":";
  AppendString(members, info_.instructions, kEscaping);
  members += ",\"_meta\":{\"io.modelcontextprotocol/serverInfo\":{\"name\":";
  AppendString(members, info_.name, kEscaping);
  members += ",\"title\":";
  AppendString(members, info_.title, kEscaping);
  members += ",\"version\":";
  AppendString(members, info_.version, kEscaping);
  members += "}}";
  members += kCacheFields;
  shared_->write(resultLine(id, members, true));
}

void Session::listTools(const std::string& id, const std::string& revision) {
  std::string members = "\"tools\":[";
  bool first = true;
  for (const Tool& tool : *tools_) {
    if (!first) members += ',';
    first = false;
    appendTool(members, tool, revision);
  }
  members += ']';
  const bool stateless = revision == kStatelessRevision;
  if (stateless) members += kCacheFields;
  shared_->write(resultLine(id, members, stateless));
}

void Session::callTool(const std::string& id, const Value* params,
                       const std::string& revision) {
  const Value* name = params != nullptr ? params->Find("name") : nullptr;
  if (name == nullptr || !name->IsString()) {
    shared_->write(
        errorLine(id, kInvalidParams, "invalid params: name must be a string"));
    return;
  }
  const Tool* tool = nullptr;
  for (const Tool& offered : *tools_) {
    if (offered.name == name->text) tool = &offered;
  }
  if (tool == nullptr) {
    shared_->write(errorLine(id, kInvalidParams,
                             "unknown tool " + platform::Quote(name->text)));
    return;
  }
  Value arguments;
  arguments.kind = Value::Kind::Object;
  if (const Value* given = params->Find("arguments");
      given != nullptr && !given->IsNull()) {
    if (!given->IsObject()) {
      shared_->write(errorLine(id, kInvalidParams,
                               "invalid params: arguments must be an object"));
      return;
    }
    arguments = *given;
  }
  auto state = std::make_shared<CallState>();
  state->shared = shared_;
  state->id = id;
  state->revision = revision;
  const Value* meta = params->Find("_meta");
  if (const Value* token =
          meta != nullptr ? meta->Find("progressToken") : nullptr;
      token != nullptr && (token->IsString() || token->IsNumber())) {
    state->progressToken = json(*token);
  }
  {
    std::lock_guard<std::mutex> hold(shared_->callsLock);
    if (shared_->calls.contains(id)) {
      shared_->write(errorLine(id, kInvalidRequest,
                               "invalid request: id " + id +
                                   " is already in use by a call under way"));
      return;
    }
    shared_->calls.emplace(id, state);
    ++shared_->running;
  }
  std::thread([state, tool, tools = tools_, arguments = std::move(arguments)] {
    Call call(state);
    ToolResult result = tool->run(arguments, call);
    std::string line =
        resultLine(state->id, callResult(result, state->revision),
                   state->revision == kStatelessRevision);
    Shared& shared = *state->shared;
    {
      std::lock_guard<std::mutex> hold(shared.writeLock);
      // A cancelled call is answered by nothing at all.
      if (!state->cancelled && !shared.stopping) {
        shared.writeLocked(std::move(line));
      }
      state->finished = true;
    }
    std::lock_guard<std::mutex> hold(shared.callsLock);
    shared.calls.erase(state->id);
    --shared.running;
    shared.callsEnded.notify_all();
  }).detach();
}

// Reads message lines from `in` and hands each to `session`, until the end
// of input, a stop signal or the server stopping; a line over
// kMaxLineBytes is refused as soon as it is one, and the rest of it read
// past.
platform::Status readLines(int in, Session& session, Shared& shared) {
  std::string line;
  bool dropping = false;
  char buffer[65536];
  while (!shared.stopping) {
    if (platform::CaughtSignal() != 0) return {};
    platform::Result<std::optional<std::size_t>> got = platform::ReadAvailable(
        in, buffer, sizeof buffer, std::chrono::milliseconds(100),
        "standard input");
    if (!got) return std::unexpected(got.error());
    if (!*got) continue;
    if (**got == 0) break;
    std::string_view chunk(buffer, **got);
    while (!chunk.empty()) {
      std::size_t end = chunk.find('\n');
      std::string_view piece = chunk.substr(0, end);
      if (!dropping) {
        if (line.size() + piece.size() > kMaxLineBytes) {
          dropping = true;
          line.clear();
          line.shrink_to_fit();
          shared.write(errorLine("null", kInvalidRequest,
                                 "invalid request: a message line is longer "
                                 "than 1 MiB"));
        } else {
          line.append(piece);
        }
      }
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      if (!dropping) {
        std::string_view message = line;
        if (!message.empty() && message.back() == '\r')
          message.remove_suffix(1);
        if (!platform::TrimSpace(message).empty()) session.Handle(message);
      }
      line.clear();
      dropping = false;
    }
  }
  if (!dropping && !platform::TrimSpace(line).empty()) session.Handle(line);
  return {};
}

}  // namespace

platform::Status Serve(int in, int out, const ServerInfo& info,
                       std::vector<Tool> tools) {
  auto shared = std::make_shared<Shared>();
  shared->out = out;
  Session session(shared, info,
                  std::make_shared<const std::vector<Tool>>(std::move(tools)));
  platform::Status read = readLines(in, session, *shared);
  shared->stopping = true;
  std::unique_lock<std::mutex> hold(shared->callsLock);
  shared->callsEnded.wait_for(hold, std::chrono::milliseconds(900),
                              [&] { return shared->running == 0; });
  return read;
}

}  // namespace mcp
