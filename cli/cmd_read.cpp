// pelmark read: what a topic received lately, one line per message, or
// each new message as it arrives (--follow).

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd_common.h"
#include "cli/commands.h"
#include "notify/client.h"
#include "notify/config.h"
#include "notify/exec.h"
#include "notify/filter.h"
#include "notify/follow.h"
#include "notify/line.h"
#include "notify/priority.h"
#include "notify/state.h"
#include "platform/flags.h"
#include "platform/json/json.h"
#include "platform/lines.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/text.h"

namespace {

// Appends the output line for `message` to `out`, without a line feed:
// with `json`, `raw`, the line the server sent for it (white space at both
// ends removed), written again compactly; otherwise the message line, with
// `topic` in brackets after the time when it is not empty (a read of
// several topics).
// Anyone who can publish to the topic writes these texts, so on a terminal
// the characters that could drive it are shown escaped; pipes and files
// get them as they are. Returns false, appending nothing, when `raw` cannot
// be written again, so that the message is skipped like a line that is not
// one.
template <typename Record>
bool appendOutputLine(std::string& out, const Record& message,
                      std::string_view raw, bool terminal, bool json,
                      std::string_view topic = {}) {
  std::size_t start = out.size();
  if (json) {
    auto escaping = terminal ? platform::json::Escaping::Terminal
                             : platform::json::Escaping::Standard;
    if (platform::json::AppendCompact(out, raw, escaping)) return true;
    out.resize(start);
    return false;
  }
  notify::FormatTo(out, message);
  if (!topic.empty()) {
    // The time is "<date> <time>": the marker goes after its second word.
    const std::size_t date = out.find(' ', start);
    const std::size_t end = out.find(' ', date + 1);
    out.insert(end, " [" + std::string(topic) + "]");
  }
  if (terminal) {
    std::string escaped =
        platform::EscapeControls(std::string_view(out).substr(start));
    out.resize(start);
    out += escaped;
  }
  return true;
}

// The topics as the "no messages" lines name them.
std::string shownTopics(const std::vector<std::string>& topics) {
  std::string shown;
  for (const std::string& topic : topics) {
    if (!shown.empty()) shown += ", ";
    shown += topic;
  }
  return shown;
}

// What a follow is asked for.
struct FollowPlan {
  std::vector<std::string> topics;
  std::string since;
  std::int64_t limit = 0, count = 0;
  std::chrono::milliseconds timeout{0};
  bool json = false;
  std::string filter;
  // With -state: where each topic's follow stands, kept after each message.
  notify::FollowState* state = nullptr;
  // With -exec: the program and its arguments, run for each message.
  std::vector<std::string> program;
  bool stopOnFailure = false;  // -exec-failure stop
  std::chrono::milliseconds execTimeout{0};
};

// Runs the plan's program for `message`, its line `raw` on the program's
// standard input, and waits for it to end.
platform::Ended runFor(const FollowPlan& plan, const notify::Message& message,
                       std::string_view raw) {
  std::string input;
  if (!platform::json::AppendCompact(input, raw)) input.assign(raw);
  input += '\n';
  const platform::RunSetup setup{
      .environment = notify::MessageEnvironment(message, raw, environ),
      .input = std::move(input),
      .timeout = plan.execTimeout,
      .killAfter = std::chrono::seconds(5)};
  return platform::RunCommand(plan.program, nullptr, &setup);
}

// Follows the plan's topics until a stop: `count` messages printed (status
// 0), the `timeout` reached (124 with a count not reached, else 0), SIGINT
// or SIGTERM (ended by that signal once the current line is written), the
// reader of standard output gone (ended as outputFailed says), a server
// never reached, a state that cannot be written, or a failure that trying
// again cannot mend.
platform::Result<Exit> follow(const Invocation& invocation,
                              const notify::Client& client,
                              const FollowPlan& plan) {
  Waiting waiting(plan.timeout);
  std::int64_t printed = 0;
  std::string line;
  const std::vector<std::string>& topics = plan.topics;
  const bool several = topics.size() > 1;
  std::optional<platform::Error> stateError;
  std::optional<int> stoppedBy;  // the status of a program that failed
  // The last message handled of each topic, which the state keeps.
  std::vector<std::string> handled(topics.size());
  auto keep = [&](std::size_t topic, std::string_view since,
                  std::optional<std::int64_t> time) {
    if (plan.state == nullptr || since.empty()) return true;
    platform::Status kept = plan.state->Keep(topics[topic], since, time);
    if (!kept) stateError = kept.error();
    return kept.has_value();
  };

  // Runs the program for `message`; false when the follow must stop
  // before the message counts as handled.
  auto runProgram = [&](const notify::Message& message, std::string_view raw) {
    const platform::Ended ended = runFor(plan, message, raw);
    // A stop signal cut the handling short: the message stays unhandled,
    // and the follow ends by the signal as if it had come now.
    if (ended.caught != 0) {
      std::raise(ended.caught);
      return false;
    }
    std::optional<std::string> failed = notify::ExecFailure(
        plan.program[0], ended, plan.execTimeout, message.ID);
    if (!failed) return true;
    platform::Write(stderr, *failed);
    if (plan.stopOnFailure) stoppedBy = notify::ExecStatus(ended);
    return !plan.stopOnFailure;
  };

  notify::TopicHooks hooks;
  waiting.Hook(hooks.hooks);
  hooks.message = [&](std::size_t topic, const notify::Message& message,
                      std::string_view raw) {
    if (!plan.program.empty()) {
      if (!runProgram(message, raw)) return false;
    } else {
      line.clear();
      if (!appendOutputLine(line, message, raw, invocation.terminal, plan.json,
                            several ? topics[topic] : std::string_view())) {
        return true;
      }
      line += '\n';
      // Written whole, at once or with the lines that come right after it.
      if (!waiting.Print(line)) return false;
    }
    ++printed;
    handled[topic] = message.ID;
    if (!keep(topic, message.ID, message.Time)) return false;
    return (plan.count <= 0 || printed < plan.count) &&
           platform::CaughtSignal() == 0;
  };
  std::vector<notify::TopicStart> starts;
  for (const std::string& topic : topics) {
    std::optional<std::string> kept;
    if (plan.state != nullptr) kept = plan.state->Since(topic);
    starts.push_back({topic, kept.value_or(plan.since)});
  }
  // Where a topic's follow stands once its backlog is handled, so that a
  // restart does not take its window again.
  hooks.started = [&](std::size_t topic, std::string_view resume) {
    if (resume != handled[topic] && resume != starts[topic].since) {
      keep(topic, resume, std::nullopt);
    }
  };
  // One topic's lines are handled on the thread that receives them, and
  // only there is it told when nothing more is waiting. A line counts as
  // handled for the state once written, so with a state each is written at
  // once.
  if (!several && plan.state == nullptr && plan.program.empty()) {
    waiting.Batch();
  }
  platform::Status followed =
      notify::FollowTopics(client, starts, plan.limit, hooks, {}, plan.filter);
  waiting.Flush();
  if (stateError) return std::unexpected(*stateError);
  if (stoppedBy && platform::CaughtSignal() == 0) return *stoppedBy;
  if (std::optional<platform::Result<Exit>> stopped =
          waiting.Stopped(followed)) {
    return *stopped;
  }
  if (waiting.timedOut && plan.count > 0 && printed < plan.count) {
    std::string shown = platform::EscapeControls(shownTopics(topics));
    std::string within = platform::FormatDuration(plan.timeout);
    platform::Write(
        stderr,
        printed == 0
            ? "pelmark: no message on " + shown + " within " + within + "\n"
            : "pelmark: only " + std::to_string(printed) + " of " +
                  std::to_string(plan.count) + " messages on " + shown +
                  " within " + within + "\n");
    return 124;
  }
  return 0;
}

// Reads several topics once, as read without --follow: each polled in
// turn, their lines merged in time order (a topic listed first goes first
// within a second), the newest `limit` of them all when `limit` > 0.
platform::Result<Exit> pollTopics(const Invocation& invocation,
                                  const notify::Client& client,
                                  const std::vector<std::string>& topics,
                                  const std::string& since, std::int64_t limit,
                                  bool json, const std::string& filterQuery) {
  struct Line {
    std::int64_t time;
    std::string text;
  };
  std::vector<Line> lines;
  for (const std::string& topic : topics) {
    platform::Status read = client.Read(
        topic, since, limit,
        {.to =
             notify::MessageLines{
                 .message =
                     [&](const notify::Message& message, std::string_view raw) {
                       std::string text;
                       if (appendOutputLine(text, message, raw,
                                            invocation.terminal, json, topic)) {
                         lines.push_back({message.Time, std::move(text)});
                       }
                     },
                 .decoded = {}},
         .proceed = {},
         .longLine = {}},
        filterQuery);
    if (!read) return std::unexpected(read.error());
  }
  std::stable_sort(
      lines.begin(), lines.end(),
      [](const Line& a, const Line& b) { return a.time < b.time; });
  std::size_t from = 0;
  if (limit > 0 && lines.size() > static_cast<std::uint64_t>(limit)) {
    from = lines.size() - static_cast<std::size_t>(limit);
  }
  if (lines.empty() && json) return 0;
  if (lines.empty()) {
    const std::string shown = shownTopics(topics);
    platform::Write(
        stdout,
        "no messages on " +
            (invocation.terminal ? platform::EscapeControls(shown) : shown) +
            " since " + since + "\n");
    return 0;
  }
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    out += lines[i].text;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Reads `topic` once, as read without --follow: every message line held
// until the answer has ended, then printed, or the "no messages" line.
platform::Result<Exit> poll(const Invocation& invocation,
                            const notify::Client& client,
                            const std::string& topic, const std::string& since,
                            std::int64_t limit, bool json,
                            const std::string& filterQuery) {
  // Each message becomes its finished line as it is handed out; only the
  // lines are held until the stream has ended.
  const bool terminal = invocation.terminal;
  platform::LineStore lines;
  std::string line;
  auto print = [&](const auto& message, std::string_view received) {
    line.clear();
    if (appendOutputLine(line, message, received, terminal, json)) {
      lines.Add(line);
    }
  };
  // A message read in place goes straight into the store: its line
  // formatted there, or for JSON the line received when it is already
  // written as it would be written again. On a terminal, every line is
  // escaped first.
  const bool checkWritten = json && !terminal;
  auto printView = [&](const notify::MessageView& message,
                       std::string_view received) {
    if (checkWritten && message.Written) {
      lines.Add(received);
    } else if (terminal || json) {
      print(message, received);
    } else {
      notify::FormatTo(lines, message);
    }
  };
  // With a limit, the poll holds the newest lines until the answer has
  // ended, and hands only those out.
  platform::Status read =
      client.Read(topic, since, limit,
                  {.to = notify::ViewLines{.view = printView,
                                           .message = print,
                                           .written = checkWritten},
                   .proceed = {},
                   .longLine = {}},
                  filterQuery);
  if (!read) return std::unexpected(read.error());

  // A reader of JSON lines takes no lines as no messages.
  if (lines.Lines() == 0 && json) return 0;
  if (lines.Lines() == 0) {
    platform::Write(stdout,
                    "no messages on " +
                        (terminal ? platform::EscapeControls(topic) : topic) +
                        " since " + since + "\n");
    return 0;
  }
  for (std::string_view piece : lines.Pieces()) {
    std::fwrite(piece.data(), 1, piece.size(), stdout);
  }
  return 0;
}

// The topics of -topics: comma-separated, each named once, none empty.
platform::Result<std::vector<std::string>> topicsIn(std::string_view list) {
  std::vector<std::string> topics;
  for (std::string_view name : platform::Split(list, ',')) {
    if (name.empty()) {
      return platform::Fail("flag -topics: a topic name is empty");
    }
    if (std::find(topics.begin(), topics.end(), name) != topics.end()) {
      return platform::Fail("flag -topics: " + platform::Quote(name) +
                            " is named twice");
    }
    topics.emplace_back(name);
  }
  return topics;
}

}  // namespace

platform::Result<Exit> cmdRead(const Invocation& invocation,
                               const std::vector<std::string>& args) {
  std::string topic, topicList, since, statePath, execFailureMode;
  std::int64_t limit = 0, count = 0;
  bool json = false, following = false, exec = false;
  std::chrono::milliseconds timeout{0}, execTimeout{0};
  platform::FlagSet flags("read");
  flags.String(&topic, "topic", "", std::string(kTopicDescription));
  flags.String(&topicList, "topics", "",
               "several topics at once, comma-separated; each plain line "
               "names its topic");
  flags.String(&since, "since", "12h",
               "how far back: 10m, 2h, unix timestamp or all");
  flags.Int(&limit, "limit", 0, "print at most N (newest) messages");
  flags.Bool(&json, "json", false,
             "print each message as one JSON line with every member the "
             "server sent");
  flags.Bool(&following, "follow", false,
             "print new messages as they arrive (-limit bounds the backlog "
             "only);\n-since also takes a message id (what came after it), "
             "none or latest;\na reconnection goes on after the last message "
             "seen, never before the start");
  flags.Int(&count, "count", 0,
            "with -follow: stop after N messages in all (0: no count)");
  flags.Duration(&timeout, "timeout", std::chrono::milliseconds(0),
                 "with -follow: stop after this long: 90s, 10m, 1h30m\n"
                 "(0: no limit; exit status 124 if -count is not reached)");
  flags.Bool(
      &exec, "exec", false,
      "with -follow: run PROGRAM [ARG...], the words after the options, "
      "once for each\nmessage, its fields in PELMARK_MSG_* variables and "
      "its JSON line on standard input;\nnothing is printed");
  flags.String(&execFailureMode, "exec-failure", "report",
               "with -exec: what a program that fails does: report (one line, "
               "and go on) or stop\n(end with its status)");
  flags.Duration(&execTimeout, "exec-timeout", std::chrono::milliseconds(0),
                 "with -exec: end a program that runs longer (SIGTERM, then "
                 "SIGKILL after 5s; 0: no limit)");
  flags.String(&statePath, "state", "",
               "with -follow: keep where each topic stands in this file, "
               "and go on from there\nwhen started again");
  notify::Filter filter;
  flags.String(&filter.Priority, "priority", "",
               "only messages of any of these priorities: " +
                   std::string(notify::kPriorityWords) + ", comma-separated");
  flags.String(&filter.Tags, "tags", "",
               "only messages carrying all of these tags, comma-separated");
  flags.String(&filter.Title, "title", "",
               "only messages with exactly this title");
  flags.String(&filter.Message, "message", "",
               "only messages with exactly this text");
  if (std::optional<Exit> stop = parseFlags(flags, args)) return *stop;
  // With -exec, the words after the options are the program's.
  if (!exec) warnLeftover(flags, {.bare = "topic", .spaced = {}});
  // An empty filter would ask for every message, not for none.
  if (std::optional<Exit> refused = refuseEmpty(flags,
                                                {{"priority", &filter.Priority},
                                                 {"tags", &filter.Tags},
                                                 {"title", &filter.Title},
                                                 {"message", &filter.Message}},
                                                "a filter needs a value to "
                                                "match")) {
    return *refused;
  }
  if (std::optional<Exit> refused =
          refuseEmpty(flags, {{"state", &statePath}})) {
    return *refused;
  }
  if (platform::Status checked = notify::CheckFilter(filter); !checked) {
    return std::unexpected(checked.error());
  }
  const std::string filterQuery = notify::FilterQuery(filter);
  for (const char* name : {"count", "timeout", "state", "exec"}) {
    if (!following && flags.Given(name)) {
      return usageError(flags, "flag -" + std::string(name) + " needs -follow");
    }
  }
  for (const char* name : {"exec-failure", "exec-timeout"}) {
    if (!exec && flags.Given(name)) {
      return usageError(flags, "flag -" + std::string(name) + " needs -exec");
    }
  }
  if (exec && flags.Args().empty()) {
    return usageError(flags, "flag -exec needs a program to run");
  }
  if (execFailureMode != "report" && execFailureMode != "stop") {
    return usageError(flags, "invalid value " +
                                 platform::Quote(execFailureMode) +
                                 " for flag -exec-failure: use report or stop");
  }
  // An empty id from a failed send must not turn a wait for an answer
  // into a read of everything the topic holds.
  if (following && flags.Given("since") && since.empty()) {
    return usageError(flags,
                      "flag -since is empty: with -follow give all, none, "
                      "latest, a duration, a Unix time or a message id");
  }

  std::vector<std::string> topics;
  if (flags.Given("topics")) {
    if (flags.Given("topic")) {
      return usageError(flags,
                        "flags -topic and -topics cannot be used "
                        "together");
    }
    platform::Result<std::vector<std::string>> listed = topicsIn(topicList);
    if (!listed) return usageError(flags, listed.error().message);
    topics = std::move(*listed);
  }

  platform::Result<notify::Config> config =
      notify::LoadConfigAndEnvironment(invocation.configPath);
  if (!config) return std::unexpected(config.error());
  if (topics.empty()) {
    topics.push_back(topic.empty() ? config->DefaultTopic : topic);
  }

  notify::Client client = clientFor(invocation, *config);
  if (following) {
    std::optional<notify::FollowState> state;
    if (flags.Given("state")) {
      platform::Result<notify::FollowState> opened =
          notify::FollowState::Open(statePath, config->Server);
      if (!opened) return std::unexpected(opened.error());
      state.emplace(std::move(*opened));
    }
    return follow(invocation, client,
                  {.topics = topics,
                   .since = since,
                   .limit = limit,
                   .count = count,
                   .timeout = timeout,
                   .json = json,
                   .filter = filterQuery,
                   .state = state ? &*state : nullptr,
                   .program = exec ? flags.Args() : std::vector<std::string>(),
                   .stopOnFailure = execFailureMode == "stop",
                   .execTimeout = execTimeout});
  }
  if (topics.size() > 1) {
    return pollTopics(invocation, client, topics, since, limit, json,
                      filterQuery);
  }
  return poll(invocation, client, topics[0], since, limit, json, filterQuery);
}
