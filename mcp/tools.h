#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server.h"
#include "notify/client.h"
#include "notify/config.h"
#include "platform/error.h"
#include "platform/json/value.h"

// The tools pelmark offers an agent, and what they share.
namespace mcp {

// How `pelmark mcp` was started.
struct Settings {
  // The topics a tool may use, the first the default; empty: only the
  // configuration's default topic.
  std::vector<std::string> topics;
  bool readOnly = false;  // offer `read` alone
  // How long a call that waits for a person blocks when it is not told,
  // and the most it may be told.
  std::chrono::milliseconds wait{std::chrono::seconds(45)};
  std::chrono::milliseconds maxWait{std::chrono::minutes(30)};
  std::string configPath;  // from notify::ConfigPath
  std::string userAgent;
};

// What the tools share: the settings, and the configuration with the
// environment, read once, by the first call that needs them. Safe to use
// from the calls' threads at once.
class Context {
 public:
  explicit Context(Settings settings) : settings_(std::move(settings)) {}

  const Settings& settings() const { return settings_; }

  // The configuration, read at the first call; a failure is kept, and
  // given to every call after it.
  platform::Result<notify::Config> Config();

  // A client of the configured server, for one call.
  platform::Result<notify::Client> Client();

  // The topic a call's arguments name in "topic", or the default one when
  // they name none. Fails with a sentence for the model when the topic is
  // not a text or is not allowed, or there is no default.
  platform::Result<std::string> Topic(const platform::json::Value& arguments);

  // The topic for a call that names `given` (nothing: it names none); fails
  // as Topic does when it is not allowed or there is no default.
  platform::Result<std::string> AllowedTopic(
      const std::optional<std::string>& given);

 private:
  Settings settings_;
  std::mutex lock_;
  std::optional<platform::Result<notify::Config>> config_;
};

// The tools of notifications: send, read, clear and delete; `read` alone
// with Settings::readOnly.
std::vector<Tool> NotificationTools(const std::shared_ptr<Context>& context);

// Every tool offered, in the order tools/list shows them. A family of tools
// is a function like NotificationTools, giving its tools for the settings
// (none that change anything under Settings::readOnly); Tools appends each
// family's to the list.
std::vector<Tool> Tools(const std::shared_ptr<Context>& context);

// What the tools share in reading their arguments and telling results.

// The sentence for the model when `arguments` hold a member not in
// `known`; nothing when they do not.
std::optional<std::string> UnknownArgument(
    const platform::json::Value& arguments,
    std::initializer_list<std::string_view> known);

// The text argument `name` in `out` (left as it is when the argument is
// left out or null); false, with a sentence for the model in `error`, when
// it is of another kind.
bool TextArgument(const platform::json::Value& arguments, std::string_view name,
                  std::string& out, std::string& error);

// A list of texts, given as an array of strings or as one string with
// commas between them, appended to `out`; false, with the sentence in
// `error`, for anything else.
bool TextsArgument(const platform::json::Value& arguments,
                   std::string_view name, std::vector<std::string>& out,
                   std::string& error);

// A failure of the configuration, the server or the connection as a result
// for the model, the characters that could drive a terminal escaped.
ToolResult FailureOf(const platform::Error& error);

// `schema`, JSON laid out for people to read, on one line.
std::string CompactSchema(std::string_view schema);

// The "topic" member of an input schema's properties (`"topic":{...}`):
// the topics Settings::topics allows, as an enum, or the configuration's
// default alone. `what` ends "The ntfy topic ...", as "to send to".
std::string TopicProperty(const Settings& settings, std::string_view what);

}  // namespace mcp
