#pragma once

#include <map>
#include <optional>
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
// The credentials a service holds outside the configuration file: a token
// in a file, or a user name and a password (itself or in a file) for
// servers that take them.
inline constexpr const char* kTokenFileVariable = "PELMARK_TOKEN_FILE";
inline constexpr const char* kUserVariable = "PELMARK_USER";
inline constexpr const char* kPasswordVariable = "PELMARK_PASSWORD";
inline constexpr const char* kPasswordFileVariable = "PELMARK_PASSWORD_FILE";

// The configuration every command starts from.
struct Config {
  std::string Server;        // base URL of the notification server
  std::string Token;         // bearer token; empty means none
  std::string DefaultTopic;  // topic used when no --topic is given
  std::map<std::string, std::string> Topics;  // known topic → description
  // From the environment only, never in the file: a user name and a
  // password sent as Basic credentials; empty means none.
  std::string User;
  std::string Password;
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

// A secret from the environment variable `name` or from the file its
// `name`_FILE form names: nothing when neither gives one (unset, empty or
// all blank, as for every variable of pelmark's), the variable's value
// without the White_Space at its ends, or the file's bytes without one
// final line feed (and a carriage return before it). Fails when both are
// set ("<name> and <name>_FILE are both set: use one"), and with
// "<name>_FILE: <cause>" naming the file when it cannot be read, is
// longer than 64 KiB or holds nothing. The secret is never in an error.
Result<std::optional<std::string>> EnvironmentSecret(std::string_view name);

// Puts the values of PELMARK_SERVER, PELMARK_TOKEN (or PELMARK_TOKEN_FILE)
// and PELMARK_TOPIC, each without the Unicode White_Space at its ends and
// where something is left, in place of `config`'s server, token and
// default topic, and PELMARK_USER with PELMARK_PASSWORD (or
// PELMARK_PASSWORD_FILE) in its user and password. A password from the
// environment replaces the file's token; a token and a password both from
// the environment, a user name without a password or a password without
// a user name are errors, as EnvironmentSecret's are. Only the record
// changes, never the file; the values are otherwise taken as they are and
// checked where they are used, as the file's are.
Status ApplyEnvironment(Config& config);

// The configuration a command runs with: LoadConfig(path), then
// ApplyEnvironment. When one of the variables gives a value and the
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
