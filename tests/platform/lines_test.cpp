#include "platform/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

// Feeds `pieces` with FeedSkipping and finishes; a skipped line shows as
// "<skipped SIZE HEAD>".
std::vector<std::string> splitSkipping(const std::vector<std::string>& pieces,
                                       std::size_t max = 8) {
  platform::LineSplitter splitter(4, max);
  std::vector<std::string> out;
  auto keep = [&](std::string_view line) { out.emplace_back(line); };
  auto skipped = [&](std::uint64_t size, std::string_view head) {
    out.push_back("<skipped " + std::to_string(size) + " " +
                  std::string(head.substr(0, 4)) + ">");
  };
  for (const std::string& piece : pieces) {
    splitter.FeedSkipping(piece, keep, skipped);
  }
  splitter.Finish(keep, skipped);
  return out;
}

TEST(LineSplitterTest, SkipsLinesTooLongAndGoesOn) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  // With a bound of 8, a line of 7 bytes fits with its line feed; one of
  // 8 does not, as Feed has it.
  const Case cases[] = {
      {"fits", {"1234567\nb\n"}, {"1234567", "b"}},
      {"one piece", {"a\n12345678\nb\n"}, {"a", "<skipped 8 1234>", "b"}},
      {"across pieces",
       {"a\n123", "4567", "89", "0\nb\n"},
       {"a", "<skipped 10 1234>", "b"}},
      {"one piece, then more of it",
       {"abcdefghij", "klm\nz"},
       {"<skipped 13 abcd>", "z"}},

      {"two in a row",
       {"123456789\nabcdefghi\nok\n"},
       {"<skipped 9 1234>", "<skipped 9 abcd>", "ok"}},
      {"the last line, unended", {"a\n123456789"}, {"a", "<skipped 9 1234>"}},
  };
  // The first bytes kept come from every piece they arrive in, also after
  // the line turned out too long.
  EXPECT_EQ(splitSkipping({"ab", "c", "d\no\n"}, 2),
            (std::vector<std::string>{"<skipped 4 abcd>", "o"}));
  for (const Case& c : cases) {
    EXPECT_EQ(splitSkipping(c.pieces), c.want) << c.name;
    // Feed refuses the same streams where a line was skipped.
    bool skipped = false;
    for (const std::string& line : c.want) skipped |= line.starts_with("<");
    EXPECT_EQ(!split(c.pieces, 8).error.empty(), skipped) << c.name;
  }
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
      {"nul bytes are kept",
       {std::string("a\0b\n", 4)},
       {std::string("a\0b", 3)}},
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
      {"too long across pieces",
       {tooLong.substr(0, 9), tooLong.substr(9) + "\n"},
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

// Lines of the sizes given, each of one repeated letter, so that a line
// out of place or cut short shows.
std::vector<std::string> linesOf(const std::vector<std::size_t>& sizes) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    lines.emplace_back(sizes[i], static_cast<char>('a' + i % 26));
  }
  return lines;
}

// What a LineStore keeping `keep` holds after `lines`: its pieces joined,
// and its line count.
std::pair<std::string, std::uint64_t> store(
    const std::vector<std::string>& lines, std::uint64_t keep) {
  platform::LineStore store(keep);
  for (const std::string& line : lines) store.Add(line);
  std::string joined;
  for (std::string_view piece : store.Pieces()) joined += piece;
  return {joined, store.Lines()};
}

TEST(LineStoreTest, HoldsTheLastLinesInOrder) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
  // Sizes around the blocks the store takes (64 KiB at first, growing with
  // what it holds, huge-page sized from 2 MiB), so that lines fill blocks
  // exactly, spill into the next one, or need a block of their own.
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
  } streams[] = {
      {"none", {}},
      {"empty lines", {0, 0, 0}},
      {"small lines", {1, 2, 3, 4, 5, 6, 7}},
      {"first block filled exactly", {64 * kKiB - 1, 5, 0}},
      {"one byte over the first block", {64 * kKiB, 3}},
      {"lines larger than any block so far",
       {10, 300 * kKiB, 20, 3 * kMiB, 30, 5 * kMiB + 7, 40}},
      {"many lines across growing blocks",
       std::vector<std::size_t>(20000, 333)},
  };
  for (const auto& stream : streams) {
    const std::vector<std::string> lines = linesOf(stream.sizes);
    for (std::uint64_t keep : {0, 1, 2, 3, 7, 5000, 30000}) {
      std::size_t first = keep == 0 || keep >= lines.size()
                              ? 0
                              : lines.size() - static_cast<std::size_t>(keep);
      std::string want;
      for (std::size_t i = first; i < lines.size(); ++i)
        want += lines[i] + "\n";
      auto [got, count] = store(lines, keep);
      // Compared by size and equality, so that a failure does not print
      // megabytes.
      EXPECT_EQ(got.size(), want.size()) << stream.name << ", keep " << keep;
      EXPECT_TRUE(got == want) << stream.name << ", keep " << keep;
      EXPECT_EQ(count, lines.size() - first)
          << stream.name << ", keep " << keep;
    }
  }
}

TEST(LineStoreTest, KeepsLineBytesAsTheyAre) {
  // Line feeds and NUL bytes inside a line are bytes like any other.
  const std::vector<std::string> lines = {std::string("a\0b", 3), "c\nd", "",
                                          "\r"};
  EXPECT_EQ(store(lines, 0).first, std::string("a\0b\nc\nd\n\n\r\n", 11));
  EXPECT_EQ(store(lines, 3).first, "c\nd\n\n\r\n");
}

TEST(KeepNewestTest, KeepsTheLastItemsAddedOneByOne) {
  struct Case {
    std::uint64_t keep;
    int added;
    std::deque<int> want;
  };
  const Case cases[] = {
      {0, 4, {1, 2, 3, 4}},  // 0 keeps everything
      {1, 4, {4}},          {3, 4, {2, 3, 4}},
      {3, 2, {1, 2}},       {5, 5, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    std::deque<int> items;
    for (int i = 1; i <= c.added; ++i) {
      items.push_back(i);
      platform::KeepNewest(items, c.keep);
    }
    EXPECT_EQ(items, c.want) << "keep " << c.keep << ", added " << c.added;
  }
}

TEST(NewestLinesTest, CountsTheNewestLinesAndTheirBytes) {
  struct Case {
    const char* name;
    std::uint64_t keep;
    std::vector<std::uint64_t> sizes;
    std::uint64_t lines, bytes;
  };
  const Case cases[] = {
      {"nothing counted", 3, {}, 0, 0},
      {"0 counts everything", 0, {5, 1, 7, 2}, 4, 15},
      {"the oldest go first", 2, {5, 1, 7, 2}, 2, 9},
      {"one kept", 1, {5, 1, 7, 2}, 1, 2},
      {"fewer than kept", 5, {5, 1, 7}, 3, 13},
      {"empty lines count as lines", 2, {0, 9, 0, 0}, 2, 0},
      {"sizes beyond 32 bits",
       2,
       {1, std::uint64_t{1} << 40, 3},
       2,
       (std::uint64_t{1} << 40) + 3},
  };
  for (const Case& c : cases) {
    platform::NewestLines window(c.keep);
    for (std::uint64_t size : c.sizes) window.Add(size);
    EXPECT_EQ(window.Lines(), c.lines) << c.name;
    EXPECT_EQ(window.Bytes(), c.bytes) << c.name;
  }
}

}  // namespace

// Every line comes with kPadding readable bytes after it: in its piece when
// the piece holds that many after it (the line is not copied), else in the
// splitter's own buffer. Pieces are held in allocations of their exact
// size, so that a line handed out too near a piece's end would be read
// past its allocation (seen by the sanitizers) as well as fail the check.
TEST(LineSplitterTest, HandsOutLinesWithPadding) {
  struct Case {
    std::string_view label;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const std::string room(platform::kPadding, 'x');
  const Case cases[] = {
      {"a line with room after it, then one at the end",
       {"first\r\n" + room + "\nlast\n"},
       {"first", room, "last"}},
      {"a line ending just kPadding bytes before the end",
       {"a\n" + room.substr(1) + "\n"},
       {"a", room.substr(1)}},
      {"a line split across pieces, and an unfinished last line",
       {"spl", "it\n" + room + "\nend"},
       {"split", room, "end"}},
      {"empty lines", {"\n\r\n\n"}, {"", "", ""}},
  };
  for (const Case& c : cases) {
    for (bool skipping : {false, true}) {
      platform::LineSplitter splitter(4, 64);
      std::vector<std::string> got;
      std::vector<std::string_view> held;  // the pieces fed so far
      std::vector<std::unique_ptr<char[]>> memory;
      std::string_view piece;
      auto keep = [&](platform::PaddedView line) {
        got.emplace_back(line);
        const char* end = line.data() + line.size();
        const bool inPiece =
            line.data() >= piece.data() && end <= piece.data() + piece.size();
        const bool roomAfter =
            inPiece && piece.data() + piece.size() - end >=
                           static_cast<std::ptrdiff_t>(platform::kPadding);
        // In place exactly when its piece has the room; not in a piece at
        // all otherwise.
        const bool inAnyPiece =
            std::any_of(held.begin(), held.end(), [&](const auto& p) {
              return line.data() >= p.data() &&
                     line.data() < p.data() + p.size();
            });
        EXPECT_TRUE(inPiece ? roomAfter : !inAnyPiece)
            << c.label << ": " << std::string(line);
        // Read by the sanitizers.
        volatile unsigned sum = 0;
        for (std::size_t i = 0; i < platform::kPadding; ++i) {
          sum = sum + static_cast<unsigned char>(end[i]);
        }
      };
      auto skipped = [&](std::uint64_t, std::string_view) {
        ADD_FAILURE() << c.label << ": a line skipped";
      };
      for (const std::string& p : c.pieces) {
        memory.push_back(std::make_unique<char[]>(p.size()));
        std::memcpy(memory.back().get(), p.data(), p.size());
        piece = std::string_view(memory.back().get(), p.size());
        held.push_back(piece);
        if (skipping) {
          splitter.FeedSkipping(piece, keep, skipped);
        } else {
          ASSERT_TRUE(splitter.Feed(piece, keep)) << c.label;
        }
      }
      if (skipping) {
        splitter.Finish(keep, skipped);
      } else {
        splitter.Finish(keep);
      }
      EXPECT_EQ(got, c.want) << c.label << (skipping ? ", skipping" : "");
    }
  }
}
