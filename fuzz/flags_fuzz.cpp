// Command-line options: the arguments of `pelmark read` and `pelmark send`,
// taken from the input split at NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/flags.h"
#include "platform/text.h"

namespace {

// The options of one command and where their values land.
struct ReadOptions {
  std::string topic, since;
  std::int64_t limit = 0;
  platform::FlagSet flags{"read"};

  ReadOptions() {
    flags.String(&topic, "topic", "", "topic");
    flags.String(&since, "since", "12h", "how far back");
    flags.Int(&limit, "limit", 0, "print at most N (newest) messages");
  }
  std::vector<std::string> Render() const {
    return {"--topic=" + topic, "--since=" + since,
            "--limit=" + std::to_string(limit)};
  }
  bool operator==(const ReadOptions& o) const {
    return topic == o.topic && since == o.since && limit == o.limit;
  }
};

struct SendOptions {
  std::string topic, title, msg, priority, tags;
  platform::FlagSet flags{"send"};

  SendOptions() {
    flags.String(&topic, "topic", "", "topic");
    flags.String(&title, "title", "", "notification title");
    flags.String(&msg, "msg", "", "message text (required)");
    flags.String(&priority, "priority", "", "priority");
    flags.String(&tags, "tags", "", "comma-separated tags");
  }
  std::vector<std::string> Render() const {
    return {"--topic=" + topic, "--title=" + title, "--msg=" + msg,
            "--priority=" + priority, "--tags=" + tags};
  }
  bool operator==(const SendOptions& o) const {
    return topic == o.topic && title == o.title && msg == o.msg &&
           priority == o.priority && tags == o.tags;
  }
};

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// A failure is a help request with no message, or one line in one of the
// known forms; only -limit takes numbers, so only it can have a bad value.
void checkError(const platform::Error& error, const std::string& input) {
  if (error.code == platform::Error::Code::Help) {
    fuzz::Check(error.message.empty(), "help request carries a message",
                error.message, input);
    return;
  }
  const std::string& m = error.message;
  fuzz::Check(m.find('\n') == std::string::npos, "error is not one line", m,
              input);
  bool known = startsWith(m, "bad flag syntax: ") ||
               startsWith(m, "flag provided but not defined: -") ||
               startsWith(m, "flag needs an argument: -") ||
               (startsWith(m, "invalid value ") &&
                (endsWith(m, " for flag -limit: parse error") ||
                 endsWith(m, " for flag -limit: value out of range")));
  fuzz::Check(known, "error of unknown form", m, input);
}

template <typename Options>
void parseAndReparse(const std::vector<std::string>& args,
                     const std::string& input) {
  Options first;
  platform::Status parsed = first.flags.Parse(args);
  if (!parsed) {
    checkError(parsed.error(), input);
    return;
  }
  // Every option written as --name=value, then the arguments the first
  // parse left, must read back to the same values and the same rest.
  std::vector<std::string> canonical = first.Render();
  canonical.push_back("--");
  const std::vector<std::string>& rest = first.flags.Args();
  canonical.insert(canonical.end(), rest.begin(), rest.end());
  Options second;
  platform::Status reparsed = second.flags.Parse(canonical);
  fuzz::Check(reparsed.has_value(), "canonical form does not parse",
              reparsed ? "" : reparsed.error().message, input);
  fuzz::Check(second == first, "canonical form reads differently", input);
  fuzz::Check(second.flags.Args() == rest, "rest differs after reparse", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) args = platform::Split(input, '\0');
  parseAndReparse<ReadOptions>(args, input);
  parseAndReparse<SendOptions>(args, input);
  return 0;
}
