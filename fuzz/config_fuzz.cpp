// The configuration file: any bytes as its content; after a NUL byte (which
// no valid file holds), the bytes that choose a JSON member to add to it.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/json_value.h"
#include "notify/config.h"
#include "platform/json/json.h"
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

bool same(const notify::Config& a, const notify::Config& b) {
  return a.Server == b.Server && a.Token == b.Token &&
         a.DefaultTopic == b.DefaultTopic && a.Topics == b.Topics;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t nul = bytes.find('\0');
  std::string input(bytes.substr(0, nul));
  fuzz::Choices choices(nul == std::string_view::npos ? std::string_view()
                                                      : bytes.substr(nul + 1),
                        std::hash<std::string_view>()(input));
  notify::Result<notify::Config> parsed = notify::ParseConfig(input);

  // Invalid UTF-8 decodes as U+FFFD: replacing it beforehand changes
  // nothing, not even the error.
  std::string cleaned = fuzz::ReplaceInvalid(input);
  notify::Result<notify::Config> fromCleaned = notify::ParseConfig(cleaned);
  fuzz::Check(fromCleaned.has_value() == parsed.has_value(),
              "file with U+FFFD for invalid bytes decodes differently",
              fromCleaned ? "" : fromCleaned.error().message, cleaned, input);
  if (!parsed) {
    fuzz::Check(fromCleaned.error().message == parsed.error().message,
                "file with U+FFFD for invalid bytes fails differently",
                fromCleaned.error().message, parsed.error().message, input);
  } else {
    fuzz::Check(same(*fromCleaned, *parsed),
                "file with U+FFFD for invalid bytes gives other values",
                cleaned, input);
  }

  // A member nobody reads, holding any valid JSON, changes nothing; added
  // as the first member it also cannot make a refused file load.
  if (fuzz::FirstNonSpace(input) == '{') {
    std::string member = fuzz::UnusedMember(choices);
    bool first = !parsed || choices.Below(2) == 0;
    std::string widened = fuzz::WithMember(input, member, first);
    notify::Result<notify::Config> fromWidened = notify::ParseConfig(widened);
    fuzz::Check(fromWidened.has_value() == parsed.has_value(),
                "an unused member changed whether the file decodes", member,
                widened, input);
    if (parsed) {
      fuzz::Check(same(*fromWidened, *parsed),
                  "an unused member changed the values", member, widened,
                  input);
    }
  }

  // The position of a syntax error is found apart from the decoder: the two
  // must agree on what is valid JSON.
  std::optional<platform::json::Position> at =
      platform::json::SyntaxErrorAt(input);
  if (parsed) {
    fuzz::Check(!at.has_value(), "decoded file has a syntax error position",
                input);
  } else if (parsed.error().message.starts_with("invalid JSON: ") &&
             !input.starts_with("\xEF\xBB\xBF")) {
    fuzz::Check(at.has_value() && parsed.error().message.ends_with(")"),
                "invalid JSON without a position", parsed.error().message,
                input);
  }

  if (!parsed) {
    const std::string& m = parsed.error().message;
    fuzz::Check(!m.empty() && m.find('\n') == std::string::npos,
                "decode error is not one line", m, input);
    return 0;
  }
  const notify::Config& config = *parsed;
  // The decoder puts U+FFFD for invalid UTF-8, so every text it hands out
  // is valid.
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
