#include "notify/config.h"

#include <array>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/json/json.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/text.h"

namespace notify {
namespace {

// The fields of the file, in the order they are written.
std::array<platform::json::Field, 4> fieldsOf(Config& config) {
  return {{
      {"server", &config.Server},
      {"token", &config.Token},
      {"default_topic", &config.DefaultTopic},
      {"topics", &config.Topics},
  }};
}

// The file's bytes for `config`: its members in field order, then a line
// feed.
std::string encode(Config config) {
  std::string out;
  platform::json::AppendObject(out, fieldsOf(config));
  out += '\n';
  return out;
}

// The value of the environment variable `name` without the white space at
// its ends, or nothing when it is unset or holds nothing else. An empty
// variable is what a CI job gets from an unset secret, and blanks around a
// pasted secret are no part of it: both mean "use the file".
std::optional<std::string> environmentValue(const char* name) {
  std::optional<std::string> value = platform::Getenv(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = platform::TrimSpace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A variable that overrides a field of the configuration for one run.
struct Override {
  const char* name;
  std::string* field;
};

// The overrides of `config`'s server, token and default topic.
std::array<Override, 3> overridesOf(Config& config) {
  return {{
      {kServerVariable, &config.Server},
      {kTokenVariable, &config.Token},
      {kTopicVariable, &config.DefaultTopic},
  }};
}

// The variables of the credentials, besides PELMARK_TOKEN.
constexpr const char* kCredentialVariables[] = {
    kTokenFileVariable, kUserVariable, kPasswordVariable,
    kPasswordFileVariable};

// Whether any of the overrides holds a value that ApplyEnvironment would
// use.
bool hasOverride() {
  Config scratch;
  for (const Override& o : overridesOf(scratch)) {
    if (environmentValue(o.name)) return true;
  }
  for (const char* name : kCredentialVariables) {
    if (environmentValue(name)) return true;
  }
  return false;
}

// The most bytes a secret's file may hold: a token or a password, not a
// file named by mistake.
constexpr std::size_t kMaxSecretFile = 64 * 1024;

// LoadConfig, except that with `goOnWithout` a missing file that cannot be
// created gives the defaults, after a notice on standard error, instead of
// the error.
Result<Config> load(const std::string& path, bool goOnWithout) {
  Config config = DefaultConfig();
  Result<std::string> data = platform::ReadFile(path);
  if (!data && data.error().code == platform::Error::Code::NotFound) {
    Status saved = SaveConfig(path, config);
    std::string notice;
    if (saved) {
      notice = "pelmark: created " + path + "\n";
    } else if (goOnWithout) {
      // A read-only home or image must not stop a run that names its
      // server, token or topic itself.
      notice = "pelmark: cannot create " + path + ": " + saved.error().message +
               "; using the defaults and the environment\n";
    } else {
      return std::unexpected(saved.error());
    }
    platform::Write(stderr, notice);
    return config;
  }
  if (!data) return std::unexpected(data.error());
  Result<Config> parsed = ParseConfig(*data);
  if (!parsed) return platform::Wrap(path, parsed.error());
  return parsed;
}

}  // namespace

std::string ConfigPath() {
  std::optional<std::string> explicitPath = platform::Getenv(kConfigVariable);
  if (explicitPath && !explicitPath->empty()) return *explicitPath;

  std::string dir;
  std::optional<std::string> xdg = platform::Getenv(kXdgConfigHomeVariable);
  if (xdg && !xdg->empty()) {
    // A relative XDG_CONFIG_HOME is invalid and names no directory.
    if ((*xdg)[0] == '/') dir = *xdg;
  } else if (std::optional<std::string> home = platform::Getenv(kHomeVariable);
             home && !home->empty()) {
    dir = *home;
    dir += "/.config";
  }
  if (dir.empty()) dir = ".";
  dir += "/pelmark/config.json";
  return platform::CleanPath(dir);
}

Config DefaultConfig() {
  return Config{
      .Server = PELMARK_DEFAULT_SERVER,
      .Token = "",
      .DefaultTopic = "claude",
      .Topics =
          {
              {"Info", "*arr system events"},
              {"ci-fel", "failed Gitea Actions builds"},
              {"claude", "agents' direct notes to Osvek"},
              {"media-hamtningar", "media grabbed for download"},
              {"media-nytt", "new media landed in Jellyfin"},
              {"monitoring", "Uptime Kuma up/down alerts"},
              {"stovend", "server maintenance (reboots, watchtower)"},
              {"stovend-fel", "server problems: failed units, disk space"},
              {"tessick", "tessick events (question waiting, session died)"},
          },
      .User = "",
      .Password = "",
  };
}

Result<Config> LoadConfig(const std::string& path) { return load(path, false); }

Result<Config> ParseConfig(std::string_view data) {
  // Keys the file lacks keep their defaults; its topics join the built-in
  // ones.
  // Editors that write a byte order mark make the file invalid JSON; say
  // so, since the mark itself cannot be seen.
  if (data.starts_with("\xEF\xBB\xBF")) {
    return platform::Fail(
        "invalid JSON: the file starts with a byte order mark (U+FEFF)");
  }
  Config config = DefaultConfig();
  platform::json::Decoder decoder;
  Status decoded = decoder.Decode(data, fieldsOf(config));
  if (!decoded) {
    // A person fixes the file in an editor: say where the syntax breaks.
    platform::Error error = decoded.error();
    std::optional<platform::json::Position> at =
        platform::json::SyntaxErrorAt(data);
    if (at && error.message.starts_with("invalid JSON: ")) {
      error.message += " (line " + std::to_string(at->line) + ", column " +
                       std::to_string(at->column) + ")";
    }
    return std::unexpected(std::move(error));
  }
  return config;
}

Result<std::optional<std::string>> EnvironmentSecret(std::string_view name) {
  const std::string variable(name);
  const std::string fileVariable = variable + "_FILE";
  std::optional<std::string> value = environmentValue(variable.c_str());
  std::optional<std::string> path = environmentValue(fileVariable.c_str());
  if (value && path) {
    return platform::Fail(variable + " and " + fileVariable +
                          " are both set: use one");
  }
  if (!path) return value;
  Result<std::string> data = platform::ReadFileUpTo(*path, kMaxSecretFile);
  if (!data) {
    return platform::Fail(fileVariable + ": " +
                          platform::EscapeControls(data.error().message));
  }
  std::string& secret = *data;
  if (secret.ends_with('\n')) {
    secret.pop_back();
    if (secret.ends_with('\r')) secret.pop_back();
  }
  if (secret.empty()) {
    return platform::Fail(fileVariable + ": " +
                          platform::EscapeControls(*path) + " is empty");
  }
  return std::optional<std::string>(std::move(secret));
}

Status ApplyEnvironment(Config& config) {
  for (const Override& o : overridesOf(config)) {
    if (o.field == &config.Token) continue;
    std::optional<std::string> value = environmentValue(o.name);
    if (value) *o.field = std::move(*value);
  }
  Result<std::optional<std::string>> token = EnvironmentSecret(kTokenVariable);
  if (!token) return std::unexpected(token.error());
  Result<std::optional<std::string>> password =
      EnvironmentSecret(kPasswordVariable);
  if (!password) return std::unexpected(password.error());
  std::optional<std::string> user = environmentValue(kUserVariable);
  if (*token && *password) {
    return platform::Fail(
        "a token and a password are both set in the environment (" +
        std::string(kTokenVariable) + " and " + kPasswordVariable +
        "): use one");
  }
  if (user && !*password) {
    return platform::Fail(std::string(kUserVariable) + " is set without " +
                          kPasswordVariable + " or " + kPasswordFileVariable);
  }
  if (*password && !user) {
    return platform::Fail(std::string(kPasswordVariable) + " is set without " +
                          kUserVariable);
  }
  if (user && user->find(':') != std::string::npos) {
    return platform::Fail(std::string(kUserVariable) +
                          " holds a colon, which a user name cannot");
  }
  if (*token) config.Token = std::move(**token);
  if (*password) {
    // The environment beats the file: its password replaces the file's
    // token, so that one run never sends two kinds of credentials.
    config.Token.clear();
    config.User = std::move(*user);
    config.Password = std::move(**password);
  }
  return {};
}

Result<Config> LoadConfigAndEnvironment(const std::string& path) {
  Result<Config> config = load(path, hasOverride());
  if (!config) return config;
  if (Status applied = ApplyEnvironment(*config); !applied) {
    return std::unexpected(applied.error());
  }
  return config;
}

Status SaveConfig(const std::string& path, const Config& config) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (dir.empty()) dir = "/";
  Status made = platform::MakeDirs(dir, 0755);
  if (!made) return made;
  return platform::WriteFileAtomic(path, encode(config), 0600);
}

}  // namespace notify
