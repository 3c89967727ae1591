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
#include "platform/json_value.h"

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

 private:
  Settings settings_;
  std::mutex lock_;
  std::optional<platform::Result<notify::Config>> config_;
};

// The tools of notifications: send, read, clear and delete; `read` alone
// with Settings::readOnly.
std::vector<Tool> NotificationTools(const std::shared_ptr<Context>& context);

// Every tool offered, in the order tools/list shows them. Each family of
// tools joins the list here.
std::vector<Tool> Tools(const std::shared_ptr<Context>& context);

// The sentence for the model when `arguments` hold a member not in
// `known`; nothing when they do not.
std::optional<std::string> UnknownArgument(
    const platform::json::Value& arguments,
    std::initializer_list<std::string_view> known);

}  // namespace mcp
