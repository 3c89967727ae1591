// pelmark run: a notification when a command ends, telling how it ended,
// with the command's own exit status passed on.

#include "cmd_run.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notify/config.h"
#include "notify/notify.h"
#include "platform/flags.h"
#include "platform/lines.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// The longest text the server keeps as a message; a longer one becomes an
// attachment. A text sent next to a file travels in a header of at most
// the same size.
constexpr std::size_t kMaxText = notify::kMaxHeaderMessage;

// The most lines --tail may ask for.
constexpr std::int64_t kMaxTail = 100;

// The most bytes kept of one line of output: no more of it could be shown.
constexpr std::size_t kMaxLine = kMaxText;

// Marks where a text was cut.
constexpr std::string_view kCut = "\u2026";

// What each option that `send` has and `run` refuses is told with.
struct Refused {
  std::string_view name, why;
};
constexpr Refused kRefused[] = {
    {"json",
     "--json cannot be used with run (standard output belongs to the "
     "command)"},
    {"msg-file",
     "--msg-file cannot be used with run (standard input belongs to the "
     "command; give the text with --msg)"},
    {"actions", "--actions cannot be used with run"},
    {"attach",
     "--attach cannot be used with run (--file attaches a file the command "
     "wrote)"},
    {"delay",
     "--delay cannot be used with run (the notification goes out when the "
     "command ends)"},
};

// Reports a failure of pelmark itself on standard error and ends the
// process with status 1.
[[noreturn]] void fail(std::string_view message) {
  platform::Write(stderr, "pelmark: " + std::string(message) + "\n");
  std::exit(1);
}

// The usage of run: its options, then the command they come before.
std::string runUsage(const platform::FlagSet& flags) {
  return flags.Usage() +
         "  COMMAND [ARG...]\n"
         "    \tthe command to run, the first word after the options "
         "(-- first\n"
         "    \twhen it starts with -); its exit status is pelmark's\n";
}

// Ends the process as a bad option does: `message`, then the usage, on
// standard error, status 2.
[[noreturn]] void usageError(const platform::FlagSet& flags,
                             std::string_view message) {
  platform::Write(stderr, std::string(message) + "\n" + runUsage(flags));
  std::exit(2);
}

// The last lines of the command's two streams, in the order they ended. A
// line is kept up to kMaxLine bytes; what follows is dropped and the cut
// marked.
class Tail {
 public:
  explicit Tail(std::uint64_t keep) : keep_(keep) {}

  void Add(platform::Stream stream, std::string_view bytes) {
    Pending& pending = pending_[stream == platform::Stream::Output ? 0 : 1];
    pending.last = ++pieces_;
    while (!bytes.empty()) {
      std::size_t end = bytes.find('\n');
      std::string_view part = bytes.substr(0, end);
      std::size_t room = kMaxLine - pending.text.size();
      if (part.size() > room) pending.cut = true;
      pending.text.append(part.substr(0, room));
      if (end == std::string_view::npos) return;
      finish(pending);
      bytes.remove_prefix(end + 1);
    }
  }

  // The lines kept, oldest first, a last line without a line feed
  // included: a carriage return before the line feed dropped, control
  // characters and invalid bytes escaped, and a cut line ending in the
  // cut mark.
  std::vector<std::string> Lines() {
    // A line not yet ended counts as of the last bytes it received.
    Pending* rest[2] = {&pending_[0], &pending_[1]};
    if (rest[0]->last > rest[1]->last) std::swap(rest[0], rest[1]);
    for (Pending* pending : rest) {
      if (!pending->text.empty() || pending->cut) finish(*pending);
    }
    std::vector<std::string> out;
    for (const std::string& line : lines_) out.push_back(line);
    return out;
  }

 private:
  struct Pending {
    std::string text;
    bool cut = false;
    std::uint64_t last = 0;  // when it last received bytes
  };

  void finish(Pending& pending) {
    std::string_view text = pending.text;
    if (!pending.cut && text.ends_with('\r')) text.remove_suffix(1);
    std::string line = platform::EscapeControls(text);
    if (pending.cut) line += kCut;
    lines_.push_back(std::move(line));
    platform::KeepNewest(lines_, keep_);
    pending.text.clear();
    pending.cut = false;
  }

  std::uint64_t keep_;
  std::uint64_t pieces_ = 0;
  Pending pending_[2];
  std::deque<std::string> lines_;
};

// `text` cut to at most `max` bytes (at least the cut mark's size), ending
// in the cut mark when it was cut, never inside a UTF-8 character.
std::string cutTo(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max - kCut.size();
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return std::string(text.substr(0, end)) + std::string(kCut);
}

// The notification's text: `head`, then an empty line and the `tail`
// lines, within kMaxText bytes. What does not fit goes from the tail
// first, oldest lines first (a line of the cut mark stands for them), then
// the end of the newest line, and only then the end of `head`.
std::string fitText(std::string_view head,
                    const std::vector<std::string>& tail) {
  if (head.size() >= kMaxText || tail.empty()) return cutTo(head, kMaxText);
  std::string out(head);
  out += "\n\n";
  std::size_t room = kMaxText - out.size();
  std::size_t total = tail.size() - 1;
  for (const std::string& line : tail) total += line.size();
  if (total <= room) {
    for (std::size_t i = 0; i < tail.size(); ++i) {
      if (i > 0) out += '\n';
      out += tail[i];
    }
    return out;
  }
  // Lines left out: the cut mark on a line of its own says so.
  const std::string dropped = std::string(kCut) + "\n";
  if (room < dropped.size() + 2 * kCut.size()) return std::string(head);
  room -= dropped.size();
  std::size_t first = tail.size(), used = 0;
  while (first > 0) {
    std::size_t need = tail[first - 1].size() + (first < tail.size() ? 1 : 0);
    if (used + need > room) break;
    used += need;
    --first;
  }
  out += dropped;
  if (first == tail.size()) return out + cutTo(tail.back(), room);
  for (std::size_t i = first; i < tail.size(); ++i) {
    if (i > first) out += '\n';
    out += tail[i];
  }
  return out;
}

// A word of the command line as a POSIX shell reads it back: as it is when
// it holds only characters no shell treats specially, else in single
// quotes, or, when it holds characters that would drive a terminal, as
// $'...' with those escaped, a form bash, zsh and ksh read back.
std::string shellWord(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) {
    return std::string(word);
  }
  if (platform::EscapeControls(word) == word) {
    std::string out = "'";
    for (char c : word)
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // Backslashes and quotes are escaped here; EscapeControls escapes the
  // rest between them, in forms $'...' reads (\n, \xNN, \uNNNN).
  std::string out = "$'";
  std::size_t start = 0;
  for (std::size_t i = 0; i <= word.size(); ++i) {
    if (i < word.size() && word[i] != '\\' && word[i] != '\'') continue;
    out += platform::EscapeControls(word.substr(start, i - start));
    if (i < word.size()) {
      out += '\\';
      out += word[i];
    }
    start = i + 1;
  }
  return out + "'";
}

// How long the command took, as a person reads it: whole seconds from one
// second on ("2m13s"), milliseconds below.
std::string shownElapsed(std::chrono::milliseconds elapsed) {
  if (elapsed < std::chrono::seconds(1)) {
    return platform::FormatDuration(elapsed);
  }
  std::int64_t seconds = (elapsed.count() + 500) / 1000;
  return platform::FormatDuration(std::chrono::seconds(seconds));
}

// The cause told when the command could not start: as a shell says it,
// "command not found" for a word looked up on PATH and found nowhere.
std::string startFailure(const platform::Ended& ended, std::string_view word) {
  if (ended.code == ENOENT && word.find('/') == std::string_view::npos) {
    return "command not found";
  }
  return platform::ErrorText(ended.code);
}

// With the text in a header next to a file, the server reads a backslash
// followed by n as a line feed, and Send refuses such a text; each such
// backslash of the command's output is written as \x5c, as EscapeControls
// writes a byte it escapes.
void guardBackslashN(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += "\\x5c";
    } else {
      out += text[i];
    }
  }
  text = std::move(out);
}

}  // namespace

void cmdRun(const std::string& configPath,
            const std::vector<std::string>& args) {
  std::string topic, title, msg, priority, tags;
  std::int64_t tailLines = 0;
  bool showCommand = false;
  notify::SendOptions options;
  platform::FlagSet flags("run");
  flags.String(&topic, "topic", "",
               "topic (default: default_topic from config)");
  flags.String(&title, "title", "",
               "notification title (default: the command's name and how it "
               "ended)");
  flags.String(&msg, "msg", "",
               "message text (default: the exit status, the time taken and "
               "the host name)");
  flags.String(&priority, "priority", "",
               "min|low|default|high|urgent or 1-5 (default: default when the "
               "command succeeds, high otherwise)");
  flags.String(&tags, "tags", "",
               "comma-separated tags/emoji shortcodes (default: "
               "white_check_mark or x)");
  flags.String(&options.Click, "click", "",
               "URL opened when the notification is tapped");
  flags.String(&options.Icon, "icon", "", "URL of an icon (http or https)");
  flags.String(&options.File, "file", "",
               "attach this file, read once the command has ended (a log it "
               "wrote)");
  flags.Bool(&showCommand, "show-command", false,
             "put the command line in the text (it may hold secrets)");
  flags.Int(&tailLines, "tail", 0,
            "end the text with the last N (up to 100) lines of the command's "
            "output;\nits output then goes through pelmark, on pipes");

  platform::Status parsed = flags.Parse(args);
  if (!parsed && parsed.error().code == platform::Error::Code::Help) {
    platform::Write(stderr, runUsage(flags));
    std::exit(0);
  }
  if (!parsed) {
    for (const Refused& refused : kRefused) {
      if (parsed.error().message ==
          "flag provided but not defined: -" + std::string(refused.name)) {
        usageError(flags, refused.why);
      }
    }
    usageError(flags, parsed.error().message);
  }
  // A value given but empty (an unset variable) would drop what was asked
  // without a word.
  const std::pair<const char*, const std::string*> needValues[] = {
      {"msg", &msg},
      {"click", &options.Click},
      {"icon", &options.Icon},
      {"file", &options.File},
  };
  for (const auto& [name, value] : needValues) {
    if (flags.Given(name) && value->empty()) {
      usageError(flags,
                 "flag needs a value that is not empty: -" + std::string(name));
    }
  }
  if (tailLines < 0 || tailLines > kMaxTail) {
    usageError(flags,
               "invalid value " + platform::Quote(std::to_string(tailLines)) +
                   " for flag -tail: use 0 to " + std::to_string(kMaxTail));
  }
  const std::vector<std::string>& command = flags.Args();
  if (command.empty()) usageError(flags, "no command to run");

  platform::Result<notify::Config> config =
      notify::LoadConfigAndEnvironment(configPath);
  if (!config) fail(config.error().message);
  if (topic.empty()) topic = config->DefaultTopic;
  // What could never be sent is told now, not after a long run. The text
  // is made later; only the user's own can fail the checks.
  platform::Status checked =
      notify::CheckSend(topic, flags.Given("msg") ? cutTo(msg, kMaxText) : "-",
                        priority, options);
  if (!checked) fail(checked.error().message);
  // A header value with a control character would be refused only when
  // sent.
  for (const auto& [name, value] :
       {std::pair{"--title", &title}, std::pair{"--tags", &tags}}) {
    if (platform::HasControl(*value)) {
      fail(std::string(name) + " cannot be sent: it holds a control character");
    }
  }

  Tail tail(static_cast<std::uint64_t>(tailLines));
  bool outputGone[2] = {false, false};
  platform::OutputSink passThrough = [&](platform::Stream stream,
                                         std::string_view bytes) {
    const int index = stream == platform::Stream::Output ? 0 : 1;
    // A reader that went away stops nothing: the command goes on, and its
    // lines still count for the tail.
    if (!outputGone[index] && !platform::WriteAll(index + 1, bytes)) {
      outputGone[index] = true;
    }
    tail.Add(stream, bytes);
  };
  const platform::Ended ended =
      platform::RunCommand(command, tailLines > 0 ? &passThrough : nullptr);

  // The name the notification tells of: the command word's last element.
  const std::string& word = command.front();
  std::string name =
      word.empty() ? "\"\""
                   : platform::EscapeControls(word.substr(word.rfind('/') + 1));
  std::string host = platform::EscapeControls(platform::HostName());
  const std::string on = host.empty() ? "" : " on " + host;
  const std::string after = " after " + shownElapsed(ended.elapsed) + on;
  std::string defaultTitle, status;
  int exitStatus = 0;
  switch (ended.kind) {
    case platform::Ended::Kind::Exited:
      exitStatus = ended.code;
      defaultTitle = ended.code == 0 ? name + " succeeded"
                                     : name + " failed (exit " +
                                           std::to_string(ended.code) + ")";
      status = "exited with status " + std::to_string(ended.code) + after;
      break;
    case platform::Ended::Kind::Signaled:
      defaultTitle = name + " killed by " + platform::SignalName(ended.code);
      status = "killed by " + platform::SignalName(ended.code) + after;
      break;
    case platform::Ended::Kind::NotStarted: {
      exitStatus = ended.code == ENOENT ? 127 : 126;
      const std::string cause = startFailure(ended, word);
      platform::Write(stderr, "pelmark: cannot run " + platform::Quote(word) +
                                  ": " + cause + "\n");
      defaultTitle = name + " could not start: " + cause;
      status = "could not start: " + cause + " (status " +
               std::to_string(exitStatus) + ")" + on;
      break;
    }
  }
  const bool succeeded =
      ended.kind == platform::Ended::Kind::Exited && ended.code == 0;

  std::string head = flags.Given("msg") ? msg : status;
  if (showCommand) {
    head += "\n$";
    for (const std::string& arg : command) head += " " + shellWord(arg);
  }
  // The file is looked at once the command has written it; one that cannot
  // be read is told in the text and on standard error, and the
  // notification goes without it.
  if (!options.File.empty()) {
    platform::Result<platform::InputFile> file =
        platform::InputFile::Open(options.File);
    if (!file) {
      std::string why =
          "not attached: " + platform::EscapeControls(file.error().message);
      platform::Write(stderr, "pelmark: " + why + "\n");
      head += "\n" + why;
      options.File.clear();
    }
  }
  std::vector<std::string> lines = tail.Lines();
  if (!options.File.empty()) {
    guardBackslashN(head);
    for (std::string& line : lines) guardBackslashN(line);
  }
  const std::string text = fitText(head, lines);

  std::vector<std::string> tagList;
  if (!flags.Given("tags")) {
    tagList = {succeeded ? "white_check_mark" : "x"};
  } else if (!tags.empty()) {
    tagList = platform::Split(tags, ',');
  }
  if (!flags.Given("priority")) priority = succeeded ? "default" : "high";
  if (!flags.Given("title")) title = defaultTitle;

  notify::Client client = notify::New(config->Server, config->Token);
  platform::Status sent =
      client.Send(topic, title, text, priority, tagList, options);
  if (!sent) {
    platform::Write(stderr, "pelmark: notification not sent: " +
                                platform::EscapeControls(sent.error().message) +
                                "\n");
  }

  if (ended.kind == platform::Ended::Kind::Signaled) {
    // Ending by the command's signal must not leave a core file of
    // pelmark's own where the command may have left one.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    platform::EndBySignal(ended.code);
  }
  std::exit(exitStatus);
}
