// pelmark run: a notification when a command ends, telling how it ended,
// with the command's own exit status passed on.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cmd_common.h"
#include "cli/commands.h"
#include "notify/client.h"
#include "notify/config.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/flags.h"
#include "platform/lines.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/signals.h"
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

// What the usage of run tells after its options: the command they come
// before.
constexpr std::string_view kCommandUsage =
    "  COMMAND [ARG...]\n"
    "    \tthe command to run, the first word after the options (-- first\n"
    "    \twhen it starts with -); its exit status is pelmark's\n";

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
    for (const Line& line : lines_) {
      out.push_back(platform::EscapeControls(line.text));
      if (line.cut) out.back() += kCut;
    }
    return out;
  }

 private:
  struct Pending {
    std::string text;
    bool cut = false;
    std::uint64_t last = 0;  // when it last received bytes
  };

  // A line as it came; only the few kept to the end are escaped.
  struct Line {
    std::string text;
    bool cut;
  };

  void finish(Pending& pending) {
    std::string_view text = pending.text;
    if (!pending.cut && text.ends_with('\r')) text.remove_suffix(1);
    lines_.push_back({std::string(text), pending.cut});
    platform::KeepNewest(lines_, keep_);
    pending.text.clear();
    pending.cut = false;
  }

  std::uint64_t keep_;
  std::uint64_t pieces_ = 0;
  Pending pending_[2];
  std::deque<Line> lines_;
};

// `text` cut to at most `max` bytes (at least the cut mark's size), ending
// in the cut mark when it was cut, never inside a UTF-8 character.
std::string cutTo(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  const std::size_t end = platform::CharacterStart(text, max - kCut.size());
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

// What the command line asks of run.
struct Request {
  std::string topic, title, msg, priority, tags;
  // Which of the options that replace a default were given, even empty.
  bool titleGiven = false, msgGiven = false, priorityGiven = false,
       tagsGiven = false;
  bool showCommand = false;
  std::int64_t tail = 0;
  notify::SendOptions send;
  std::vector<std::string> command;
};

// Reads run's options and the command after them into `request`. Nothing
// when they are read; otherwise the exit for a help request (0) or a bad or
// refused option or a missing command (2), with run's usage written to
// standard error, before the configuration is looked at.
std::optional<Exit> parseRequest(const std::vector<std::string>& args,
                                 Request& request) {
  platform::FlagSet flags("run");
  addNotificationFlags(
      flags,
      {.topic = &request.topic,
       .title = &request.title,
       .priority = &request.priority,
       .tags = &request.tags,
       .click = &request.send.Click,
       .icon = &request.send.Icon},
      {.title = " (default: the command's name and how it ended)",
       .priority =
           " (default: default when the command succeeds, high otherwise)",
       .tags = " (default: white_check_mark or x)"});
  flags.String(&request.msg, "msg", "",
               "message text (default: the exit status, the time taken and "
               "the host name)");
  flags.String(&request.send.File, "file", "",
               "attach this file, read once the command has ended (a log it "
               "wrote)");
  flags.Bool(&request.showCommand, "show-command", false,
             "put the command line in the text (it may hold secrets)");
  flags.Int(&request.tail, "tail", 0,
            "end the text with the last N (up to 100) lines of the command's "
            "output;\nits output then goes through pelmark, on pipes");
  flags.AddUsage(std::string(kCommandUsage));

  platform::Status parsed = flags.Parse(args);
  if (!parsed && parsed.error().code == platform::Error::Code::Help) {
    platform::Write(stderr, flags.Usage());
    return 0;
  }
  if (!parsed) {
    for (const Refused& refused : kRefused) {
      if (parsed.error().message ==
          "flag provided but not defined: -" + std::string(refused.name)) {
        return usageError(flags, refused.why);
      }
    }
    return usageError(flags, parsed.error().message);
  }
  if (std::optional<Exit> refused =
          refuseEmpty(flags, {{"msg", &request.msg},
                              {"click", &request.send.Click},
                              {"icon", &request.send.Icon},
                              {"file", &request.send.File}})) {
    return *refused;
  }
  if (request.tail < 0 || request.tail > kMaxTail) {
    return usageError(flags, "invalid value " +
                                 platform::Quote(std::to_string(request.tail)) +
                                 " for flag -tail: use 0 to " +
                                 std::to_string(kMaxTail));
  }
  request.command = flags.Args();
  if (request.command.empty()) return usageError(flags, "no command to run");
  request.titleGiven = flags.Given("title");
  request.msgGiven = flags.Given("msg");
  request.priorityGiven = flags.Given("priority");
  request.tagsGiven = flags.Given("tags");
  return std::nullopt;
}

// Fails if the notification `request` asks for could never be sent, so
// that this is told before a long run, not after. Only the user's own text
// can fail the checks: the text made from the run never does.
platform::Status checkSendable(const Request& request) {
  platform::Status checked = notify::CheckSend(
      request.topic, request.msgGiven ? cutTo(request.msg, kMaxText) : "-",
      request.priority, request.send);
  if (!checked) return checked;
  // The HTTP layer refuses a header value with a control character only
  // when it is sent.
  for (const auto& [name, value] : {std::pair{"--title", &request.title},
                                    std::pair{"--tags", &request.tags}}) {
    if (platform::HasControl(*value)) {
      return platform::Fail(std::string(name) +
                            " cannot be sent: it holds a control character");
    }
  }
  return {};
}

// How the command ended, as the notification and the exit status tell it.
struct Outcome {
  std::string title;       // the default title
  std::string status;      // the default text
  std::string startError;  // why it could not start, or ""
  int exitStatus = 0;
  bool succeeded = false;
};

// `ended` told for the command `word`, run on this host.
Outcome describe(const platform::Ended& ended, const std::string& word) {
  // The name the notification tells of: the command word's last element.
  const std::string name =
      word.empty() ? "\"\""
                   : platform::EscapeControls(word.substr(word.rfind('/') + 1));
  const std::string host = platform::EscapeControls(platform::HostName());
  const std::string on = host.empty() ? "" : " on " + host;
  const std::string after = " after " + shownElapsed(ended.elapsed) + on;
  Outcome outcome;
  switch (ended.kind) {
    case platform::Ended::Kind::Exited: {
      const std::string code = std::to_string(ended.code);
      outcome.exitStatus = ended.code;
      outcome.succeeded = ended.code == 0;
      outcome.title = outcome.succeeded ? name + " succeeded"
                                        : name + " failed (exit " + code + ")";
      outcome.status = "exited with status " + code + after;
      break;
    }
    case platform::Ended::Kind::Signaled: {
      const std::string signal = platform::SignalName(ended.code);
      outcome.title = name + " killed by " + signal;
      outcome.status = "killed by " + signal + after;
      break;
    }
    case platform::Ended::Kind::NotStarted: {
      // As a shell tells it: "command not found" for a word looked up on
      // PATH and found nowhere, 127 when nothing was found, 126 when what
      // was found could not be executed.
      const std::string cause =
          ended.code == ENOENT && word.find('/') == std::string::npos
              ? "command not found"
              : platform::ErrorText(ended.code);
      outcome.exitStatus = ended.code == ENOENT ? 127 : 126;
      outcome.title = name + " could not start: " + cause;
      outcome.status = "could not start: " + cause + " (status " +
                       std::to_string(outcome.exitStatus) + ")" + on;
      outcome.startError = "cannot run " + platform::Quote(word) + ": " + cause;
      break;
    }
  }
  return outcome;
}

// The notification's text: the user's own or the outcome's, the command
// line when asked for, a note when the file cannot be attached (which
// then goes unattached), and the tail, all within kMaxText bytes.
std::string notificationText(Request& request, const Outcome& outcome,
                             std::vector<std::string> lines) {
  std::string head = request.msgGiven ? request.msg : outcome.status;
  if (request.showCommand) {
    head += "\n$";
    for (const std::string& arg : request.command) head += " " + shellWord(arg);
  }
  // The file is looked at once the command has written it.
  if (!request.send.File.empty()) {
    platform::Result<platform::InputFile> file =
        platform::InputFile::Open(request.send.File);
    if (!file) {
      std::string why =
          "not attached: " + platform::EscapeControls(file.error().message);
      platform::Write(stderr, "pelmark: " + why + "\n");
      head += "\n" + why;
      request.send.File.clear();
    }
  }
  if (!request.send.File.empty()) {
    guardBackslashN(head);
    for (std::string& line : lines) guardBackslashN(line);
  }
  return fitText(head, lines);
}

// Sends the notification of `outcome`; a failure is one line on standard
// error and nothing more, since the command's status is what counts.
void sendNotification(const Invocation& invocation,
                      const notify::Config& config, const Request& request,
                      const Outcome& outcome, const std::string& text) {
  std::vector<std::string> tags;
  if (!request.tagsGiven) {
    tags = {outcome.succeeded ? "white_check_mark" : "x"};
  } else if (!request.tags.empty()) {
    tags = platform::Split(request.tags, ',');
  }
  const std::string priority = request.priorityGiven ? request.priority
                               : outcome.succeeded   ? "default"
                                                     : "high";
  const std::string& title = request.titleGiven ? request.title : outcome.title;
  notify::Client client = clientFor(invocation, config);
  platform::Status sent =
      client.Send(request.topic, title, text, priority, tags, request.send);
  if (!sent) {
    platform::Write(stderr, "pelmark: notification not sent: " +
                                platform::EscapeControls(sent.error().message) +
                                "\n");
  }
}

}  // namespace

platform::Result<Exit> cmdRun(const Invocation& invocation,
                              const std::vector<std::string>& args) {
  Request request;
  if (std::optional<Exit> stop = parseRequest(args, request)) return *stop;
  platform::Result<notify::Config> config =
      notify::LoadConfigAndEnvironment(invocation.configPath);
  if (!config) return std::unexpected(config.error());
  if (request.topic.empty()) request.topic = config->DefaultTopic;
  if (platform::Status sendable = checkSendable(request); !sendable) {
    return std::unexpected(sendable.error());
  }
  Tail tail(static_cast<std::uint64_t>(request.tail));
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
  const platform::Ended ended = platform::RunCommand(
      request.command, request.tail > 0 ? &passThrough : nullptr);

  // From here on a reader of pelmark's output that went away must not end
  // it either: the status to end with is the command's.
  platform::IgnoreBrokenPipe();
  const Outcome outcome = describe(ended, request.command.front());
  if (!outcome.startError.empty()) {
    platform::Write(stderr, "pelmark: " + outcome.startError + "\n");
  }
  sendNotification(invocation, *config, request, outcome,
                   notificationText(request, outcome, tail.Lines()));

  // Ending by the command's signal leaves no core file of pelmark's own
  // where the command may have left one.
  if (ended.kind == platform::Ended::Kind::Signaled) {
    return Exit::BySignal(ended.code);
  }
  return outcome.exitStatus;
}
