#include "notify/line.h"

#include <gtest/gtest.h>

#include <string>

#include "notify/message.h"
#include "support.h"

namespace {

class FormatTest : public ::testing::Test {
 protected:
  void zone(const char* tz) { zone_.Set(tz); }
  testing_support::ZoneGuard zone_{"UTC"};
};

TEST_F(FormatTest, RendersOneLine) {
  struct Case {
    const char* name;
    notify::Message message;
    std::string want;
  };
  const Case cases[] = {
      {"every part",
       {.Time = 0,
        .Title = "Build failed",
        .Message = "arm64: FAIL",
        .Priority = 5,
        .Tags = {"warning", "ci"}},
       "1970-01-01 00:00:00 [high] (Build failed) arm64: FAIL  #warning #ci"},
      {"priority 3, no title",
       {.Time = 1741071909, .Message = "x", .Priority = 3},
       "2025-03-04 07:05:09 x"},
      {"priority 4 is high",
       {.Message = "x", .Priority = 4},
       "1970-01-01 00:00:00 [high] x"},
      {"priority 9 is high",
       {.Message = "x", .Priority = 9},
       "1970-01-01 00:00:00 [high] x"},
      {"priority 1 is low",
       {.Message = "x", .Priority = 1},
       "1970-01-01 00:00:00 [low] x"},
      {"priority 2 is low",
       {.Message = "x", .Priority = 2},
       "1970-01-01 00:00:00 [low] x"},
      {"priority 0 has no marker",
       {.Message = "x", .Priority = 0},
       "1970-01-01 00:00:00 x"},
      {"priority -1 has no marker",
       {.Message = "x", .Priority = -1},
       "1970-01-01 00:00:00 x"},
      {"line feeds in the text",
       {.Message = "a\nb\r\nc\n"},
       "1970-01-01 00:00:00 a \xE2\x8F\x8E b \xE2\x8F\x8E c \xE2\x8F\x8E "},
      {"empty text keeps its space",
       {.Title = "t"},
       "1970-01-01 00:00:00 (t) "},
      {"empty everything", {}, "1970-01-01 00:00:00 "},
      {"line feeds in title and tags are marked too",
       {.Title = "a\nb", .Message = "m", .Tags = {"x\r\ny", ""}},
       "1970-01-01 00:00:00 (a \xE2\x8F\x8E b) m  #x \xE2\x8F\x8E y #"},
      {"a forged second line stays in its title",
       {.Title = "deploy ok\n2023-11-14 22:13:21 [high] (ALERT) rotate",
        .Message = "m"},
       "1970-01-01 00:00:00 (deploy ok \xE2\x8F\x8E 2023-11-14 22:13:21 "
       "[high] (ALERT) rotate) m"},
      // Years of four digits take the short way; all others are written
      // whole, with a sign when before year 0.
      {"year 1",
       {.Time = -62135596800, .Message = "m"},
       "0001-01-01 00:00:00 m"},
      {"year 0",
       {.Time = -62167219200, .Message = "m"},
       "0000-01-01 00:00:00 m"},
      {"year -1",
       {.Time = -62198755200, .Message = "m"},
       "-0001-01-01 00:00:00 m"},
      {"year 9999",
       {.Time = 253402300799, .Message = "m"},
       "9999-12-31 23:59:59 m"},
      {"year 10000",
       {.Time = 253402300800, .Message = "m"},
       "10000-01-01 00:00:00 m"},
      {"the last second",
       {.Time = 9223372036854775807, .Message = "m"},
       "292277026596-12-04 15:30:07 m"},
      {"id, event and topic are not shown",
       {.ID = "abc", .Event = "message", .Topic = "t", .Message = "m"},
       "1970-01-01 00:00:00 m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notify::Format(c.message), c.want) << c.name;
  }
}

// Every character a reader may take as a line end becomes the marker, in
// the title, the text and each tag alike; all other bytes stay as they are.
TEST_F(FormatTest, EveryLineBreakBecomesTheMarker) {
  const std::string mark = " \xE2\x8F\x8E ";
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"LF", "a\nb", "a" + mark + "b"},
      {"CR LF is one break", "a\r\nb", "a" + mark + "b"},
      {"lone CR", "a\rb", "a" + mark + "b"},
      {"LF CR is two", "a\n\rb", "a" + mark + mark + "b"},
      {"CR CR LF is two", "a\r\r\nb", "a" + mark + mark + "b"},
      {"CR at the end", "a\r", "a" + mark},
      {"VT", "a\vb", "a" + mark + "b"},
      {"FF", "a\fb", "a" + mark + "b"},
      {"file separator 0x1C",
       "a\x1C"
       "b",
       "a" + mark + "b"},
      {"group separator 0x1D",
       "a\x1D"
       "b",
       "a" + mark + "b"},
      {"record separator 0x1E",
       "a\x1E"
       "b",
       "a" + mark + "b"},
      {"NEL U+0085",
       "a\xC2\x85"
       "b",
       "a" + mark + "b"},
      {"line separator U+2028",
       "a\xE2\x80\xA8"
       "b",
       "a" + mark + "b"},
      {"paragraph separator U+2029",
       "a\xE2\x80\xA9"
       "b",
       "a" + mark + "b"},
      {"only breaks", "\n\r\n", mark + mark},
      // Each byte grows fivefold: the most a line can grow.
      {"a thousand line feeds", std::string(1000, '\n'),
       [&] {
         std::string marks;
         for (int i = 0; i < 1000; ++i) marks += mark;
         return marks;
       }()},
      {"unit separator 0x1F stays",
       "a\x1F"
       "b",
       "a\x1F"
       "b"},
      {"tab and ESC stay", "a\t\x1B[2Jb", "a\t\x1B[2Jb"},
      {"other C1 stays",
       "a\xC2\x84"
       "b",
       "a\xC2\x84"
       "b"},
      {"other U+20xx stay",
       "a\xE2\x80\xA7\xE2\x80\xAA"
       "b",
       "a\xE2\x80\xA7\xE2\x80\xAA"
       "b"},
      {"cut sequences stay", "a\xC2", "a\xC2"},
      {"cut U+2028 stays", "a\xE2\x80", "a\xE2\x80"},
      {"invalid bytes stay", "\xFF\xC2\xE2", "\xFF\xC2\xE2"},
  };
  for (const Case& c : cases) {
    const notify::Message message{
        .Title = c.in, .Message = c.in, .Tags = {c.in, c.in}};
    EXPECT_EQ(notify::Format(message), "1970-01-01 00:00:00 (" + c.want + ") " +
                                           c.want + "  #" + c.want + " #" +
                                           c.want)
        << c.name;
  }
}

// Long texts are scanned 16 bytes at a time: a break, or a byte that only
// looks like one, is found wherever it stands in a block, and in a text's
// last bytes that fill no whole block.
TEST_F(FormatTest, FindsBreaksAtEveryOffsetOfALongText) {
  const std::string mark = " \xE2\x8F\x8E ";
  struct Case {
    const char* name;
    std::string in;
    bool isBreak;
  };
  const Case cases[] = {
      {"LF", "\n", true},
      {"CR LF", "\r\n", true},
      {"CR", "\r", true},
      {"VT", "\v", true},
      {"FF", "\f", true},
      {"0x1C", "\x1C", true},
      {"0x1E", "\x1E", true},
      {"NEL", "\xC2\x85", true},
      {"U+2028", "\xE2\x80\xA8", true},
      {"U+2029", "\xE2\x80\xA9", true},
      {"0x1F", "\x1F", false},
      {"tab", "\t", false},
      {"DEL", "\x7F", false},
      {"tilde", "~", false},
      {"U+0084", "\xC2\x84", false},
      {"U+00E9", "\xC3\xA9", false},
      {"U+20AC", "\xE2\x82\xAC", false},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      const notify::Message message{.Message = before + c.in + after};
      const std::string want =
          "1970-01-01 00:00:00 " + before + (c.isBreak ? mark : c.in) + after;
      EXPECT_EQ(notify::Format(message), want) << c.name << " at " << at;
    }
  }
}

TEST_F(FormatTest, EachTimeInTurnShowsItsOwnMinute) {
  // Times one after another, each differing from the one before in one
  // field only, as a line writer that reuses the last minute's text meets
  // them: none may show the minute of the time before it.
  struct Case {
    std::int64_t time;
    std::string want;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},
      {59, "1970-01-01 00:00:59"},
      {60, "1970-01-01 00:01:00"},
      {3660, "1970-01-01 01:01:00"},
      {90060, "1970-01-02 01:01:00"},
      {2768460, "1970-02-02 01:01:00"},
      {34304460, "1971-02-02 01:01:00"},
      {34304461, "1971-02-02 01:01:01"},
      {0, "1970-01-01 00:00:00"},
      {253402300800, "10000-01-01 00:00:00"},
      {253402300801, "10000-01-01 00:00:01"},
      {-62198755200, "-0001-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notify::Format(notify::Message{.Time = c.time, .Message = "m"}),
              c.want + " m")
        << c.time;
  }
  // The same second in another zone is another minute of text.
  zone("Asia/Kathmandu");
  EXPECT_EQ(notify::Format(notify::Message{.Time = 0, .Message = "m"}),
            "1970-01-01 05:30:00 m");
}

TEST_F(FormatTest, FollowsTheLocalZone) {
  const notify::Message message{.Time = 0, .Message = "m"};
  zone("EET-2");
  EXPECT_EQ(notify::Format(message), "1970-01-01 02:00:00 m");
  zone("America/New_York");
  EXPECT_EQ(notify::Format(notify::Message{.Time = 1741071909, .Message = "m"}),
            "2025-03-04 02:05:09 m");
  zone("UTC");
  EXPECT_EQ(notify::Format(message), "1970-01-01 00:00:00 m");
}

}  // namespace
