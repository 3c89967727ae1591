#include "notify/config.h"

#include <array>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/os.h"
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

}  // namespace

std::string ConfigPath() {
  std::optional<std::string> explicitPath = platform::Getenv("PELMARK_CONFIG");
  if (explicitPath && !explicitPath->empty()) return *explicitPath;

  std::string dir;
  std::optional<std::string> xdg = platform::Getenv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) {
    // A relative XDG_CONFIG_HOME is invalid and names no directory.
    if ((*xdg)[0] == '/') dir = *xdg;
  } else if (std::optional<std::string> home = platform::Getenv("HOME");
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
  };
}

Result<Config> LoadConfig(const std::string& path) {
  Config config = DefaultConfig();
  Result<std::string> data = platform::ReadFile(path);
  if (!data && data.error().code == platform::Error::Code::NotFound) {
    Status saved = SaveConfig(path, config);
    if (!saved) return std::unexpected(saved.error());
    std::string notice = "pelmark: created ";
    notice += path;
    notice += '\n';
    platform::Write(stderr, notice);
    return config;
  }
  if (!data) return std::unexpected(data.error());
  Result<Config> parsed = ParseConfig(*data);
  if (!parsed) return platform::Wrap(path, parsed.error());
  return parsed;
}

Result<Config> ParseConfig(std::string_view data) {
  // Keys the file lacks keep their defaults; its topics join the built-in
  // ones.
  Config config = DefaultConfig();
  platform::json::Decoder decoder;
  Status decoded = decoder.Decode(data, fieldsOf(config));
  if (!decoded) return std::unexpected(decoded.error());
  return config;
}

void ApplyEnvironment(Config& config) {
  struct Override {
    const char* name;
    std::string* field;
  };
  const Override overrides[] = {
      {"PELMARK_SERVER", &config.Server},
      {"PELMARK_TOKEN", &config.Token},
      {"PELMARK_TOPIC", &config.DefaultTopic},
  };
  for (const Override& o : overrides) {
    std::optional<std::string> value = platform::Getenv(o.name);
    // An empty variable is what a CI job gets from an unset secret: it
    // means "use the file", not "clear the value".
    if (value && !value->empty()) *o.field = std::move(*value);
  }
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
