// The configuration file: any bytes as its content.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "notify/config.h"
#include "platform/os.h"
#include "platform/text.h"

namespace {

// A folder of this process's own under /tmp, removed when it ends.
const std::string& scratchFile() {
  static const std::string path = [] {
    char dir[] = "/tmp/pelmark-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    static const std::string made = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return made + "/config.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  notify::Result<notify::Config> parsed = notify::ParseConfig(input);
  if (!parsed) {
    const std::string& m = parsed.error().message;
    fuzz::Check(!m.empty() && m.find('\n') == std::string::npos,
                "decode error is not one line", m, input);
    return 0;
  }
  const notify::Config& config = *parsed;
  // The decoder accepts only valid UTF-8, so every text it hands out is.
  fuzz::Check(fuzz::ValidUTF8(config.Server) && fuzz::ValidUTF8(config.Token) &&
                  fuzz::ValidUTF8(config.DefaultTopic),
              "decoded text is not UTF-8", input);
  for (const auto& [name, description] : config.Topics) {
    fuzz::Check(fuzz::ValidUTF8(name) && fuzz::ValidUTF8(description),
                "decoded topic is not UTF-8", name, description, input);
  }

  // Written out and loaded again, the file gives the same values. Its
  // topics join the built-in table on loading, so the table read back is
  // the built-in one with the written entries laid over it.
  const std::string& path = scratchFile();
  notify::Status saved = notify::SaveConfig(path, config);
  fuzz::Check(saved.has_value(), "saving failed",
              saved ? "" : saved.error().message);
  notify::Result<notify::Config> loaded = notify::LoadConfig(path);
  fuzz::Check(loaded.has_value(), "written file does not load",
              loaded ? "" : loaded.error().message, input);
  std::map<std::string, std::string> topics = notify::DefaultConfig().Topics;
  for (const auto& [name, description] : config.Topics) {
    topics[name] = description;
  }
  fuzz::Check(loaded->Server == config.Server, "server differs", input);
  fuzz::Check(loaded->Token == config.Token, "token differs", input);
  fuzz::Check(loaded->DefaultTopic == config.DefaultTopic,
              "default topic differs", input);
  fuzz::Check(loaded->Topics == topics, "topics differ", input);
  return 0;
}
