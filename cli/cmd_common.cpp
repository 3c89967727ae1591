#include "cli/cmd_common.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "notify/priority.h"
#include "platform/files.h"
#include "platform/http/client.h"
#include "platform/output.h"
#include "platform/signals.h"
#include "platform/text.h"

namespace {

// `word` as a command line could give it back: as it is when it is plain,
// in double quotes with escapes otherwise.
std::string shownWord(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) {
    plain = plain &&
            ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
             (c >= '0' && c <= '9') ||
             std::string_view("-_./:@%+=,").find(c) != std::string_view::npos);
  }
  return plain ? std::string(word) : platform::Quote(word);
}

// The most a message file may hold. ntfy keeps a message of up to 4096
// bytes by default and turns a longer body into an attachment or refuses
// it; 1 MiB leaves room for servers set to take more, matches the longest
// line `read` accepts, and is little to hold in memory.
constexpr std::size_t kMaxMessageFile = 1024 * 1024;

// A wait as the retry line shows it: rounded to whole seconds, and at
// least one second when there is a wait at all.
std::string shownWait(std::chrono::milliseconds wait) {
  std::int64_t seconds = (wait.count() + 500) / 1000;
  if (seconds == 0 && wait.count() > 0) seconds = 1;
  return platform::FormatDuration(std::chrono::seconds(seconds));
}

}  // namespace

void addNotificationFlags(platform::FlagSet& flags,
                          const NotificationFlags& into,
                          const NotificationNotes& notes) {
  flags.String(into.topic, "topic", "", std::string(kTopicDescription));
  flags.String(into.title, "title", "",
               "notification title" + std::string(notes.title));
  flags.String(
      into.priority, "priority", "",
      std::string(notify::kPriorityWords) + std::string(notes.priority));
  flags.String(
      into.tags, "tags", "",
      "comma-separated tags/emoji shortcodes" + std::string(notes.tags));
  flags.String(into.click, "click", "",
               "URL opened when the notification is tapped");
  flags.String(into.icon, "icon", "", "URL of an icon (http or https)");
}

Exit usageError(const platform::FlagSet& flags, std::string_view message) {
  platform::Write(stderr, std::string(message) + "\n" + flags.Usage());
  return 2;
}

std::optional<Exit> parseFlags(platform::FlagSet& flags,
                               const std::vector<std::string>& args) {
  platform::Status parsed = flags.Parse(args);
  if (parsed) return std::nullopt;
  if (parsed.error().code == platform::Error::Code::Help) {
    platform::Write(stderr, flags.Usage());
    return 0;
  }
  return usageError(flags, parsed.error().message);
}

void warnLeftover(const platform::FlagSet& flags, const LeftoverHints& hints) {
  const std::vector<std::string>& rest = flags.Args();
  if (rest.empty()) return;
  const std::string& word = rest.front();
  // The option read last stands right before the word, unless a "--" does.
  const std::optional<platform::FlagSet::ReadOption> last =
      flags.StoppedAtDashes() ? std::nullopt : flags.LastOption();
  using Form = platform::FlagSet::ValueForm;
  std::string why = flags.StoppedAtDashes() ? "nothing after -- is used"
                    : word == "-" ? "options come first, and a lone - ends them"
                                  : "options come first";
  if (last && last->boolean && last->form == Form::Alone &&
      platform::ParseBool(word)) {
    why += " (a boolean option takes its value as --" + last->name + "=" +
           word + ")";
  } else if (last && last->form == Form::Next && !word.empty() &&
             std::find(hints.spaced.begin(), hints.spaced.end(), last->name) !=
                 hints.spaced.end()) {
    why += " (a value with spaces goes in quotes: --" + last->name + " " +
           platform::Quote(last->value + " " + word) + ")";
  } else if (!hints.bare.empty() && !word.empty() && word[0] != '-' &&
             !flags.Given(hints.bare)) {
    why += " (did you mean --" + std::string(hints.bare) + " " +
           shownWord(word) + "?)";
  }
  platform::Write(stderr, "pelmark: warning: ignoring " +
                              platform::Quote(word) +
                              " and what follows: " + why + "\n");
}

std::optional<Exit> refuseEmpty(
    const platform::FlagSet& flags,
    std::initializer_list<std::pair<const char*, const std::string*>> options,
    std::string_view why) {
  for (const auto& [name, value] : options) {
    if (!flags.Given(name) || !value->empty()) continue;
    return usageError(flags, why.empty()
                                 ? "empty value for flag -" + std::string(name)
                                 : "flag -" + std::string(name) +
                                       " is empty: " + std::string(why));
  }
  return std::nullopt;
}

platform::Result<std::string> readMessageFile(const std::string& path) {
  platform::Result<std::string> text =
      path == "-" ? platform::ReadStandardInputUpTo(kMaxMessageFile)
                  : platform::ReadFileUpTo(path, kMaxMessageFile);
  // The path is the caller's, but shown escaped so that the error stays
  // one line.
  if (!text) {
    return platform::Fail("--msg-file: " +
                          platform::EscapeControls(text.error().message));
  }
  std::string& msg = *text;
  while (msg.ends_with('\n')) {
    msg.pop_back();
    if (msg.ends_with('\r')) msg.pop_back();
  }
  return text;
}

platform::json::Escaping jsonEscaping(const Invocation& invocation) {
  return invocation.terminal ? platform::json::Escaping::Terminal
                             : platform::json::Escaping::Standard;
}

notify::Client clientFor(const Invocation& invocation,
                         const notify::Config& config) {
  notify::Client client = notify::New(config.Server, config.Token);
  client.User = config.User;
  client.Password = config.Password;
  client.HTTP.userAgent = invocation.userAgent;
  return client;
}

void warn(std::string_view line) {
  platform::Write(stderr, "pelmark: " + std::string(line) + "\n");
}

void closeQuestion(const notify::Client& client,
                   const notify::AskHandle& handle, notify::AskEnd end) {
  if (handle.SequenceID.empty()) return;
  if (platform::CaughtSignal() != 0) platform::DefaultStopSignals();
  platform::Status closed = notify::CloseQuestionPromptly(client, handle, end);
  if (!closed) warn("warning: " + closed.error().message);
}

platform::Result<Opening> openServer(const Invocation& invocation,
                                     std::string topic) {
  platform::Result<notify::Config> config =
      notify::LoadConfigAndEnvironment(invocation.configPath);
  if (!config) return std::unexpected(config.error());
  if (topic.empty()) topic = config->DefaultTopic;
  notify::Client client = clientFor(invocation, *config);
  return Opening{std::move(*config), std::move(topic), std::move(client)};
}

platform::Result<Exit> outputFailed(const platform::Error& error) {
  using Code = platform::Error::Code;
  if (error.code == Code::ReaderGone) return Exit::BySignal(SIGPIPE);
  if (error.code == Code::HungUp) return Exit::BySignal(SIGHUP);
  return platform::Fail("write standard output: " + error.message);
}

std::optional<platform::Result<Exit>> finishOutput() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return std::nullopt;
  return outputFailed(platform::OutputError(1, errno));
}

Waiting::Waiting(std::chrono::milliseconds timeout) {
  platform::CatchStopSignals();
  const Clock::time_point now = Clock::now();
  if (timeout.count() > 0 &&
      timeout < std::chrono::duration_cast<std::chrono::milliseconds>(
                    Clock::time_point::max() - now)) {
    deadline_ = now + timeout;
  }
}

void Waiting::Hook(notify::FollowHooks& hooks) {
  hooks.proceed = [this] {
    // All that was received is handled: nothing more is waiting.
    Flush();
    if (platform::CaughtSignal() != 0 || outputError) return false;
    if (Clock::now() >= deadline_) {
      timedOut = true;
      return false;
    }
    if (platform::Error::Code gone = platform::OutputGone(1);
        gone != platform::Error::Code::Other) {
      outputError = platform::Error{"", gone};
    }
    return !outputError;
  };
  // Lines on standard error come after the lines printed before them.
  hooks.retrying = [this](const platform::Error& cause,
                          std::chrono::milliseconds wait, bool connected) {
    Flush();
    platform::Write(
        stderr, std::string(connected ? "pelmark: connection lost: "
                                      : "pelmark: cannot connect: ") +
                    cause.message + "; retrying in " + shownWait(wait) + "\n");
  };
  hooks.held = [this] {
    Flush();
    platform::Write(
        stderr,
        "pelmark: a proxy seems to hold the server's stream back; "
        "polling between streams (for nginx, set "
        "\"proxy_buffering off;\" where it passes to the server)\n");
  };
  hooks.recovered = [this](bool first) {
    Flush();
    platform::Write(
        stderr, first ? "pelmark: connected\n" : "pelmark: connected again\n");
  };
  hooks.skipped = [this](std::uint64_t size, std::string_view id) {
    Flush();
    std::string note = "pelmark: skipped a line of " + std::to_string(size) +
                       " bytes from the server (more than 1 MiB)";
    if (!id.empty()) note += ", message id " + platform::Quote(id);
    platform::Write(stderr, note + "\n");
  };
  hooks.pause = [this](std::chrono::milliseconds wait) {
    Flush();
    // Rounded up, so that the wait does not end just short of the limit.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    platform::WaitForStop(1, std::min(wait, left));
  };
}

bool Waiting::Print(std::string_view line) {
  if (!batch_) {
    platform::Status written = platform::WriteAll(1, line);
    if (!written) outputError = written.error();
    return written.has_value();
  }
  held_ += line;
  return held_.size() < kHeldBytes || Flush();
}

bool Waiting::Flush() {
  if (held_.empty() || outputError) return !outputError;
  platform::Status written = platform::WriteAll(1, held_);
  held_.clear();
  if (!written) outputError = written.error();
  return written.has_value();
}

std::optional<platform::Result<Exit>> Waiting::Stopped(
    const platform::Status& waited) const {
  if (int signal = platform::CaughtSignal(); signal != 0) {
    return Exit::BySignal(signal);
  }
  if (outputError) return outputFailed(*outputError);
  if (!waited) return platform::Fail(waited.error().message);
  return std::nullopt;
}
