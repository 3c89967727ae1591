#include "notify/exec.h"

#include <algorithm>
#include <cerrno>

#include "notify/config.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/text.h"

namespace notify {
namespace {

// `value` as an environment holds it, cut to kMaxFieldValue bytes.
std::string fieldValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  if (out.size() <= kMaxFieldValue) return out;
  out.resize(platform::CharacterStart(out, kMaxFieldValue - kCutMarker.size()));
  out += kCutMarker;
  return out;
}

bool handedOn(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  if (name.starts_with(kMessageVariablePrefix)) return false;
  return std::find(kCredentialVariables.begin(), kCredentialVariables.end(),
                   name) == kCredentialVariables.end();
}

}  // namespace

std::vector<std::string> MessageEnvironment(const Message& message,
                                            std::string_view line,
                                            const char* const* inherited) {
  std::vector<std::string> env;
  const std::string server = std::string(kServerVariable) + "=";
  for (const char* const* entry = inherited; entry && *entry; ++entry) {
    if (!handedOn(*entry)) continue;
    std::string_view text(*entry);
    if (text.starts_with(server)) {
      // The server may carry a password; it goes on hidden, as pelmark
      // shows it everywhere.
      env.push_back(server +
                    platform::http::RedactServer(text.substr(server.size())));
    } else {
      env.emplace_back(text);
    }
  }
  std::string click;
  const platform::json::Field fields[] = {{"click", &click}};
  platform::json::Decoder decoder;
  if (!decoder.Decode(line, fields)) click.clear();
  std::string tags;
  for (const std::string& tag : message.Tags) {
    if (!tags.empty()) tags += ',';
    tags += tag;
  }
  const std::pair<std::string_view, std::string> values[] = {
      {"ID", message.ID},
      {"TIME", std::to_string(message.Time)},
      {"TOPIC", message.Topic},
      {"TITLE", message.Title},
      {"MESSAGE", message.Message},
      {"PRIORITY",
       std::to_string(message.Priority == 0 ? 3 : message.Priority)},
      {"TAGS", tags},
      {"CLICK", click},
  };
  for (const auto& [name, value] : values) {
    env.push_back(std::string(kMessageVariablePrefix) + std::string(name) +
                  "=" + fieldValue(value));
  }
  return env;
}

std::optional<std::string> ExecFailure(std::string_view program,
                                       const platform::Ended& ended,
                                       std::chrono::milliseconds timeout,
                                       std::string_view id) {
  const std::string shown = platform::Quote(program);
  const std::string message = " for message " + platform::Quote(id);
  using Kind = platform::Ended::Kind;
  if (ended.timedOut) {
    return "pelmark: " + shown + " ran longer than " +
           platform::FormatDuration(timeout) + message + " and was ended by " +
           platform::SignalName(ended.code) + "\n";
  }
  switch (ended.kind) {
    case Kind::Exited:
      if (ended.code == 0) return std::nullopt;
      return "pelmark: " + shown + " exited with status " +
             std::to_string(ended.code) + message + "\n";
    case Kind::Signaled:
      return "pelmark: " + shown + " was ended by " +
             platform::SignalName(ended.code) + message + "\n";
    case Kind::NotStarted:
      return "pelmark: cannot run " + shown + message + ": " +
             platform::ErrorText(ended.code) + "\n";
  }
  return std::nullopt;
}

int ExecStatus(const platform::Ended& ended) {
  if (ended.timedOut) return 124;
  switch (ended.kind) {
    case platform::Ended::Kind::Exited:
      return ended.code;
    case platform::Ended::Kind::Signaled:
      return 128 + ended.code;
    case platform::Ended::Kind::NotStarted:
      return ended.code == ENOENT ? 127 : 126;
  }
  return 1;
}

}  // namespace notify
