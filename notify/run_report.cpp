#include "notify/run_report.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/error.h"
#include "platform/lines.h"
#include "platform/text.h"

namespace notify {

void RunTail::Add(platform::Stream stream, std::string_view bytes) {
  Pending& pending = pending_[stream == platform::Stream::Output ? 0 : 1];
  pending.last = ++pieces_;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    std::string_view part = bytes.substr(0, end);
    std::size_t room = kMaxRunLine - pending.text.size();
    if (part.size() > room) pending.cut = true;
    pending.text.append(part.substr(0, room));
    if (end == std::string_view::npos) return;
    finish(pending);
    bytes.remove_prefix(end + 1);
  }
}

std::vector<std::string> RunTail::Lines() {
  // A line not yet ended counts as of the last bytes it received.
  Pending* rest[2] = {&pending_[0], &pending_[1]};
  if (rest[0]->last > rest[1]->last) std::swap(rest[0], rest[1]);
  for (Pending* pending : rest) {
    if (!pending->text.empty() || pending->cut) finish(*pending);
  }
  std::vector<std::string> out;
  for (const Line& line : lines_) {
    out.push_back(platform::EscapeControls(line.text));
    if (line.cut) out.back() += kCutMark;
  }
  return out;
}

void RunTail::finish(Pending& pending) {
  std::string_view text = pending.text;
  if (!pending.cut && text.ends_with('\r')) text.remove_suffix(1);
  lines_.push_back({std::string(text), pending.cut});
  platform::KeepNewest(lines_, keep_);
  pending.text.clear();
  pending.cut = false;
}

std::string CutText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  const std::size_t end = platform::CharacterStart(text, max - kCutMark.size());
  return std::string(text.substr(0, end)) + std::string(kCutMark);
}

std::string FitRunText(std::string_view head,
                       const std::vector<std::string>& tail) {
  if (head.size() >= kMaxRunText || tail.empty()) {
    return CutText(head, kMaxRunText);
  }
  std::string out(head);
  out += "\n\n";
  std::size_t room = kMaxRunText - out.size();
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
  const std::string dropped = std::string(kCutMark) + "\n";
  if (room < dropped.size() + 2 * kCutMark.size()) return std::string(head);
  room -= dropped.size();
  std::size_t first = tail.size(), used = 0;
  while (first > 0) {
    std::size_t need = tail[first - 1].size() + (first < tail.size() ? 1 : 0);
    if (used + need > room) break;
    used += need;
    --first;
  }
  out += dropped;
  if (first == tail.size()) return out + CutText(tail.back(), room);
  for (std::size_t i = first; i < tail.size(); ++i) {
    if (i > first) out += '\n';
    out += tail[i];
  }
  return out;
}

std::string ShellWord(std::string_view word) {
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

std::string ShownElapsed(std::chrono::milliseconds elapsed) {
  if (elapsed < std::chrono::seconds(1)) {
    return platform::FormatDuration(elapsed);
  }
  std::int64_t seconds = (elapsed.count() + 500) / 1000;
  return platform::FormatDuration(std::chrono::seconds(seconds));
}

void GuardBackslashN(std::string& text) {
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

RunOutcome DescribeRun(const platform::Ended& ended, const std::string& word,
                       std::string_view host) {
  // The name the notification tells of: the command word's last element.
  const std::string name =
      word.empty() ? "\"\""
                   : platform::EscapeControls(word.substr(word.rfind('/') + 1));
  const std::string shownHost = platform::EscapeControls(host);
  const std::string on = shownHost.empty() ? "" : " on " + shownHost;
  const std::string after = " after " + ShownElapsed(ended.elapsed) + on;
  RunOutcome outcome;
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

std::string_view RunTag(const RunOutcome& outcome) {
  return outcome.succeeded ? "white_check_mark" : "x";
}

std::string_view RunPriority(const RunOutcome& outcome) {
  return outcome.succeeded ? "default" : "high";
}

std::string RunHead(std::string msg, bool showCommand,
                    const std::vector<std::string>& command,
                    std::string_view note) {
  std::string head = std::move(msg);
  if (showCommand) {
    head += "\n$";
    for (const std::string& arg : command) head += " " + ShellWord(arg);
  }
  if (!note.empty()) {
    head += '\n';
    head += note;
  }
  return head;
}

std::string RunText(std::string head, std::vector<std::string> tail,
                    bool attaching) {
  if (attaching) {
    GuardBackslashN(head);
    for (std::string& line : tail) GuardBackslashN(line);
  }
  return FitRunText(head, tail);
}

}  // namespace notify
