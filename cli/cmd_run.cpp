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
#include "notify/run_report.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/flags.h"
#include "platform/lines.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/text.h"

namespace {

// The most lines --tail may ask for.
constexpr std::int64_t kMaxTail = 100;

// What each option that `send` has and `run` refuses is told with.
struct RefusedOption {
  std::string_view name, why;
};
constexpr RefusedOption kRefused[] = {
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

// What the command line asks of run.
struct RunRequest {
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
                                 RunRequest& request) {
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
  for (const RefusedOption& refused : kRefused) {
    flags.Refuse(std::string(refused.name), std::string(refused.why));
  }

  platform::Status parsed = flags.Parse(args);
  if (!parsed && parsed.error().code == platform::Error::Code::Help) {
    platform::Write(stderr, flags.Usage());
    return 0;
  }
  if (!parsed) return usageError(flags, parsed.error().message);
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
platform::Status checkSendable(const RunRequest& request) {
  platform::Status checked = notify::CheckSend(
      request.topic,
      request.msgGiven ? notify::CutText(request.msg, notify::kMaxRunText)
                       : "-",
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

// The notification's text: the user's own or the outcome's, the command
// line when asked for, a note when the file cannot be attached (which
// then goes unattached), and the tail, all within the server's size.
std::string notificationText(RunRequest& request,
                             const notify::RunOutcome& outcome,
                             std::vector<std::string> lines) {
  // The file is looked at once the command has written it.
  std::string note;
  if (!request.send.File.empty()) {
    platform::Result<platform::InputFile> file =
        platform::InputFile::Open(request.send.File);
    if (!file) {
      note = "not attached: " + platform::EscapeControls(file.error().message);
      platform::Write(stderr, "pelmark: " + note + "\n");
      request.send.File.clear();
    }
  }
  return notify::RunText(
      notify::RunHead(request.msgGiven ? request.msg : outcome.status,
                      request.showCommand, request.command, note),
      std::move(lines), !request.send.File.empty());
}

// Sends the notification of `outcome`; a failure is one line on standard
// error and nothing more, since the command's status is what counts.
void sendNotification(Opening& opened, const RunRequest& request,
                      const notify::RunOutcome& outcome,
                      const std::string& text) {
  std::vector<std::string> tags;
  if (!request.tagsGiven) {
    tags = {std::string(notify::RunTag(outcome))};
  } else if (!request.tags.empty()) {
    tags = platform::Split(request.tags, ',');
  }
  const std::string priority = request.priorityGiven
                                   ? request.priority
                                   : std::string(notify::RunPriority(outcome));
  const std::string& title = request.titleGiven ? request.title : outcome.title;
  notify::Client& client = opened.client;
  // A stop signal now is about the notification, not the command, whose
  // status is still the one to end with: it abandons the sending, and one
  // line says so.
  platform::CatchStopSignals();
  client.Proceed = [] { return platform::CaughtSignal() == 0; };
  platform::Status sent =
      client.Send(opened.topic, title, text, priority, tags, request.send);
  if (const int signal = platform::CaughtSignal(); !sent && signal != 0) {
    platform::Write(stderr, "pelmark: notification not sent: interrupted by " +
                                platform::SignalName(signal) + "\n");
  } else if (!sent) {
    platform::Write(stderr, "pelmark: notification not sent: " +
                                platform::EscapeControls(sent.error().message) +
                                "\n");
  }
}

}  // namespace

platform::Result<Exit> cmdRun(const Invocation& invocation,
                              const std::vector<std::string>& args) {
  RunRequest request;
  if (std::optional<Exit> stop = parseRequest(args, request)) return *stop;
  platform::Result<Opening> opened = openServer(invocation, request.topic);
  if (!opened) return std::unexpected(opened.error());
  request.topic = opened->topic;
  if (platform::Status sendable = checkSendable(request); !sendable) {
    return std::unexpected(sendable.error());
  }
  notify::RunTail tail(static_cast<std::uint64_t>(request.tail));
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
  const notify::RunOutcome outcome =
      notify::DescribeRun(ended, request.command.front(), platform::HostName());
  if (!outcome.startError.empty()) {
    platform::Write(stderr, "pelmark: " + outcome.startError + "\n");
  }
  sendNotification(*opened, request, outcome,
                   notificationText(request, outcome, tail.Lines()));

  // Ending by the command's signal leaves no core file of pelmark's own
  // where the command may have left one.
  if (ended.kind == platform::Ended::Kind::Signaled) {
    return Exit::BySignal(ended.code);
  }
  return outcome.exitStatus;
}
