#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace notify {

using platform::Result;
using platform::Status;

// The environment variables of pelmark's own: where the configuration file
// is (the first three, in that order of precedence) and the values that
// override the file's for one run.
inline constexpr const char* kConfigVariable = "PELMARK_CONFIG";
inline constexpr const char* kXdgConfigHomeVariable = "XDG_CONFIG_HOME";
inline constexpr const char* kHomeVariable = "HOME";
inline constexpr const char* kServerVariable = "PELMARK_SERVER";
inline constexpr const char* kTokenVariable = "PELMARK_TOKEN";
inline constexpr const char* kTopicVariable = "PELMARK_TOPIC";

// The configuration every command starts from.
struct Config {
  std::string Server;        // base URL of the notification server
  std::string Token;         // bearer token; empty means none
  std::string DefaultTopic;  // topic used when no --topic is given
  std::map<std::string, std::string> Topics;  // known topic → description
};

// The configuration file's path: $PELMARK_CONFIG if set and not empty, else
// pelmark/config.json under $XDG_CONFIG_HOME (when absolute) or
// $HOME/.config, or under "." when neither gives a directory; cleaned.
std::string ConfigPath();

// The built-in configuration: the build's server URL, no token, topic
// "claude" and the built-in topic table.
Config DefaultConfig();

// The configuration at `path`, read on top of the defaults. A missing file
// is first created with the defaults, with a notice on standard error. Fails
// with the file system's error when the file cannot be read or created, and
// with "<path>: <cause>" when it does not decode.
Result<Config> LoadConfig(const std::string& path);

// The configuration in `data` (the file's bytes), read on top of the
// defaults. Fails with the decoder's message, followed for invalid JSON by
// " (line L, column C)" where the syntax breaks; a text starting with a byte
// order mark is refused as such.
Result<Config> ParseConfig(std::string_view data);

// Puts the values of PELMARK_SERVER, PELMARK_TOKEN and PELMARK_TOPIC, each
// without the Unicode White_Space at its ends and where something is left,
// in place of `config`'s server, token and default topic. Only the record
// changes, never the file; the values are otherwise taken as they are and
// checked where they are used, as the file's are.
void ApplyEnvironment(Config& config);

// The configuration a command runs with: LoadConfig(path), then
// ApplyEnvironment. When one of the three variables gives a value and the
// file is missing and cannot be created, the defaults are used instead of
// failing, after the notice "pelmark: cannot create <path>: <cause>; using
// the defaults and the environment" on standard error.
Result<Config> LoadConfigAndEnvironment(const std::string& path);

// Writes `config` to `path` in the file layout, creating missing
// directories (0755) and the file (0600); the file is replaced in one step.
// Where `path` is a symbolic link, the file it points to is written and the
// link stays.
Status SaveConfig(const std::string& path, const Config& config);

}  // namespace notify
