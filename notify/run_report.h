#pragma once

// How `pelmark run` tells a finished command in a notification: the last
// lines of its output, the texts that say how it ended, and the cuts that
// keep the notification within what the server keeps as a message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "notify/publish.h"
#include "platform/process.h"

namespace notify {

// The longest text the server keeps as a message; a longer one becomes an
// attachment. A text sent next to a file travels in a header of at most
// the same size.
inline constexpr std::size_t kMaxRunText = kMaxHeaderMessage;

// The most bytes kept of one line of output: no more of it could be shown.
inline constexpr std::size_t kMaxRunLine = kMaxRunText;

// Marks where a text was cut.
inline constexpr std::string_view kCutMark = "\u2026";

// The last lines of the command's two streams, in the order they ended. A
// line is kept up to kMaxRunLine bytes; what follows is dropped and the
// cut marked.
class RunTail {
 public:
  // Keeps the last `keep` lines (0: every line).
  explicit RunTail(std::uint64_t keep) : keep_(keep) {}

  // Takes the next `bytes` the command wrote on `stream`; a line ends at
  // its line feed, and a line of each stream may be under way at once.
  void Add(platform::Stream stream, std::string_view bytes);

  // The lines kept, oldest first, a last line without a line feed
  // included: a carriage return before the line feed dropped, control
  // characters and invalid bytes escaped, and a cut line ending in the
  // cut mark.
  std::vector<std::string> Lines();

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

  void finish(Pending& pending);

  std::uint64_t keep_;
  std::uint64_t pieces_ = 0;
  Pending pending_[2];
  std::deque<Line> lines_;
};

// `text` cut to at most `max` bytes (at least the cut mark's size), ending
// in the cut mark when it was cut, never inside a UTF-8 character.
std::string CutText(std::string_view text, std::size_t max);

// The notification's text: `head`, then an empty line and the `tail`
// lines, within kMaxRunText bytes. What does not fit goes from the tail
// first, oldest lines first (a line of the cut mark stands for them), then
// the end of the newest line, and only then the end of `head`.
std::string FitRunText(std::string_view head,
                       const std::vector<std::string>& tail);

// A word of the command line as a POSIX shell reads it back: as it is when
// it holds only characters no shell treats specially, else in single
// quotes, or, when it holds characters that would drive a terminal, as
// $'...' with those escaped, a form bash, zsh and ksh read back.
std::string ShellWord(std::string_view word);

// How long the command took, as a person reads it: whole seconds from one
// second on ("2m13s"), milliseconds below.
std::string ShownElapsed(std::chrono::milliseconds elapsed);

// With the text in a header next to a file, the server reads a backslash
// followed by n as a line feed, and Send refuses such a text; each such
// backslash of the command's output is written as \x5c, as EscapeControls
// writes a byte it escapes.
void GuardBackslashN(std::string& text);

// How the command ended, as the notification and the exit status tell it.
struct RunOutcome {
  std::string title;       // the default title
  std::string status;      // the default text
  std::string startError;  // why it could not start, or ""
  int exitStatus = 0;
  bool succeeded = false;
};

// `ended` told for the command `word`, run on the host named `host` (""
// when it has no name).
RunOutcome DescribeRun(const platform::Ended& ended, const std::string& word,
                       std::string_view host);

// The default tag and priority of a notification of `outcome`.
std::string_view RunTag(const RunOutcome& outcome);
std::string_view RunPriority(const RunOutcome& outcome);

// The head of the notification's text: `msg` (the user's own, or the
// outcome's status), then the command line `command` when `showCommand`,
// then `note` on a line of its own when it is not empty.
std::string RunHead(std::string msg, bool showCommand,
                    const std::vector<std::string>& command,
                    std::string_view note);

// The notification's text from `head` and the `tail` lines: with a file
// `attaching`, each backslash before an n guarded, then fitted.
std::string RunText(std::string head, std::vector<std::string> tail,
                    bool attaching);

}  // namespace notify
