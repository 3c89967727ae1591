#include "platform/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
  std::vector<std::string> lines;
  std::string error;
};

// Feeds `pieces` in order and finishes, as a reader of a stream would.
Outcome split(const std::vector<std::string>& pieces, std::size_t max = 16) {
  platform::LineSplitter splitter(4, max);
  Outcome outcome;
  auto keep = [&](std::string_view line) { outcome.lines.emplace_back(line); };
  for (const std::string& piece : pieces) {
    platform::Status fed = splitter.Feed(piece, keep);
    if (!fed) {
      outcome.error = fed.error().message;
      return outcome;
    }
  }
  splitter.Finish(keep);
  return outcome;
}

TEST(LineSplitterTest, SplitsStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one piece", {"a\nbb\n"}, {"a", "bb"}},
      {"last line without line feed", {"a\nb"}, {"a", "b"}},
      {"crlf loses the carriage return", {"a\r\nb\r\n"}, {"a", "b"}},
      {"lone carriage return stays inside", {"a\rb\n"}, {"a\rb"}},
      {"line split over pieces", {"ab", "c", "d\ne"}, {"abcd", "e"}},
      {"crlf split between pieces", {"a\r", "\nb\n"}, {"a", "b"}},
      {"empty lines count", {"\n\nx\n"}, {"", "", "x"}},
      {"empty stream", {}, {}},
      {"empty pieces", {"", "a", "", "\n"}, {"a"}},
      {"nul bytes are kept", {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    Outcome got = split(c.pieces);
    EXPECT_EQ(got.error, "") << c.name;
    EXPECT_EQ(got.lines, c.want) << c.name;
  }
}

TEST(LineSplitterTest, BoundsLineLength) {
  // With a maximum of 16 bytes, a line of 15 bytes fits with its line feed;
  // one of 16 does not, whether it arrives in one piece or several.
  const std::string fits(15, 'x');
  const std::string tooLong(16, 'x');
  const std::string error = "line longer than 16 bytes";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string wantError;
  };
  const Case cases[] = {
      {"fits in one piece", {fits + "\n"}, ""},
      {"fits across pieces", {fits.substr(0, 7), fits.substr(7) + "\n"}, ""},
      {"too long in one piece", {tooLong + "\n"}, error},
      {"too long across pieces", {tooLong.substr(0, 9), tooLong.substr(9) + "\n"},
       error},
      {"too long without line feed", {tooLong}, error},
      {"too long, pending then more", {"x", tooLong}, error},
  };
  for (const Case& c : cases) {
    Outcome got = split(c.pieces);
    EXPECT_EQ(got.error, c.wantError) << c.name;
    if (c.wantError.empty()) {
      EXPECT_EQ(got.lines, std::vector{fits}) << c.name;
    }
  }
}

TEST(LineSplitterTest, LongLinesAfterShortOnesInOnePiece) {
  // Earlier short lines are handed out before the long one ends the stream.
  Outcome got = split({"a\nb\n" + std::string(40, 'x') + "\n"});
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.error, "line longer than 16 bytes");
}

}  // namespace
