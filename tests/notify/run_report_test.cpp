#include "notify/run_report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace {

using notify::kCutMark;
using notify::kMaxRunText;
using Lines = std::vector<std::string>;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }
const std::string kCut(kCutMark);

// What goes when the text is too long: the oldest tail lines first (a line
// of the cut mark stands for them), then the end of the newest line, only
// then the end of the head.
TEST(RunReportTest, FitsTheTextCuttingTheTailBeforeTheHead) {
  struct Case {
    const char* name;
    std::string head;
    Lines tail;
    std::string want;
  };
  const std::string big = repeat('b', 3000);
  const Case cases[] = {
      {"no tail: the head alone", "done", {}, "done"},
      {"all fits", "done", {"one", "two"}, "done\n\none\ntwo"},
      {"exactly full",
       "h",
       {repeat('x', kMaxRunText - 3)},
       "h\n\n" + repeat('x', kMaxRunText - 3)},
      {"the oldest line goes first",
       "h",
       {big, big},
       "h\n\n" + kCut + "\n" + big},
      {"then the newest line's end",
       "h",
       {"old", repeat('n', kMaxRunText)},
       "h\n\n" + kCut + "\n" +
           repeat('n', kMaxRunText - 3 - (kCut.size() + 1) - kCut.size()) +
           kCut},
      {"a head too long: cut, no tail",
       repeat('h', kMaxRunText + 10),
       {"line"},
       repeat('h', kMaxRunText - kCut.size()) + kCut},
      {"no room for a tail: the head alone",
       repeat('h', kMaxRunText - 4),
       {"line", repeat('l', 10)},
       repeat('h', kMaxRunText - 4)},
  };
  for (const Case& c : cases) {
    std::string got = notify::FitRunText(c.head, c.tail);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), kMaxRunText) << c.name;
  }
}

TEST(RunReportTest, CutsNeverInsideACharacter) {
  // "é" is two bytes: a cut at an odd count backs off to its start.
  const std::string text = repeat('a', 1) + "\xc3\xa9\xc3\xa9\xc3\xa9";
  EXPECT_EQ(notify::CutText(text, 7), text);
  EXPECT_EQ(notify::CutText(text, 6), "a\xc3\xa9" + kCut);
  EXPECT_EQ(notify::CutText(text, 5), "a" + kCut);
}

TEST(RunReportTest, TellsHowTheCommandEnded) {
  using Kind = platform::Ended::Kind;
  struct Case {
    const char* name;
    platform::Ended ended;
    std::string word, host;
    std::string title, status, startError;
    int exitStatus;
    bool succeeded;
  };
  const Case cases[] = {
      {"success",
       {Kind::Exited, 0, std::chrono::milliseconds(1500)},
       "/usr/bin/make",
       "box",
       "make succeeded",
       "exited with status 0 after 2s on box",
       "",
       0,
       true},
      {"failure, no host name",
       {Kind::Exited, 3, std::chrono::milliseconds(250)},
       "make",
       "",
       "make failed (exit 3)",
       "exited with status 3 after 250ms",
       "",
       3,
       false},
      {"a signal",
       {Kind::Signaled, SIGKILL, std::chrono::milliseconds(133000)},
       "sleep",
       "h",
       "sleep killed by SIGKILL",
       "killed by SIGKILL after 2m13s on h",
       "",
       0,
       false},
      {"not found on PATH",
       {Kind::NotStarted, ENOENT, {}},
       "nosuch",
       "h",
       "nosuch could not start: command not found",
       "could not start: command not found (status 127) on h",
       "cannot run \"nosuch\": command not found",
       127,
       false},
      {"a path that cannot be executed",
       {Kind::NotStarted, EACCES, {}},
       "./x",
       "",
       "x could not start: permission denied",
       "could not start: permission denied (status 126)",
       "cannot run \"./x\": permission denied",
       126,
       false},
      {"an empty word and a host with a control character",
       {Kind::Exited, 0, {}},
       "",
       "a\x1b",
       "\"\" succeeded",
       "exited with status 0 after 0s on a\\x1b",
       "",
       0,
       true},
  };
  for (const Case& c : cases) {
    notify::RunOutcome got = notify::DescribeRun(c.ended, c.word, c.host);
    EXPECT_EQ(got.title, c.title) << c.name;
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.startError, c.startError) << c.name;
    EXPECT_EQ(got.exitStatus, c.exitStatus) << c.name;
    EXPECT_EQ(got.succeeded, c.succeeded) << c.name;
    EXPECT_EQ(notify::RunTag(got), c.succeeded ? "white_check_mark" : "x");
    EXPECT_EQ(notify::RunPriority(got), c.succeeded ? "default" : "high");
  }
}

TEST(RunReportTest, KeepsTheLastLinesOfBothStreamsInTheOrderTheyEnded) {
  using platform::Stream;
  notify::RunTail tail(3);
  tail.Add(Stream::Output, "one\ntw");
  tail.Add(Stream::Error, "err\r\n");
  tail.Add(Stream::Output, "o\r\nthree\x1b[2J\n");
  tail.Add(Stream::Error, "unended");
  tail.Add(Stream::Output, "last");
  EXPECT_EQ(tail.Lines(), (Lines{"three\\x1b[2J", "unended", "last"}));

  notify::RunTail cut(2);
  cut.Add(Stream::Output, repeat('a', notify::kMaxRunLine - 1));
  cut.Add(Stream::Output, "bc\r\nshort\r");
  EXPECT_EQ(
      cut.Lines(),
      (Lines{repeat('a', notify::kMaxRunLine - 1) + "b" + kCut, "short"}));
}

TEST(RunReportTest, WritesTheHeadAndGuardsBackslashNNextToAFile) {
  const Lines command = {"sh", "-c", "echo 'hi'", "a\nb"};
  EXPECT_EQ(notify::RunHead("done", true, command, "not attached: x"),
            "done\n$ sh -c 'echo '\\''hi'\\''' $'a\\nb'\nnot attached: x");
  EXPECT_EQ(notify::RunHead("done", false, command, ""), "done");
  EXPECT_EQ(notify::RunText("a\\nb", {"c\\nd", "\\"}, true),
            "a\\x5cnb\n\nc\\x5cnd\n\\");
  EXPECT_EQ(notify::RunText("a\\nb", {"c\\nd"}, false), "a\\nb\n\nc\\nd");
}

}  // namespace
