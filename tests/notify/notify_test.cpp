#include "notify/notify.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support.h"

namespace {

using testing_support::EnvGuard;

TEST(NewTest, DropsEveryTrailingSlash) {
  struct Case {
    std::string server, want;
  };
  const Case cases[] = {
      {"https://h", "https://h"},
      {"https://h/", "https://h"},
      {"https://h/prefix//", "https://h/prefix"},
      {"", ""},
  };
  for (const Case& c : cases) {
    notify::Client client = notify::New(c.server, "tk");
    EXPECT_EQ(client.BaseURL, c.want) << c.server;
    EXPECT_EQ(client.Token, "tk");
    EXPECT_EQ(client.HTTP.timeout, std::chrono::seconds(30));
  }
}

TEST(ValidPriorityTest, AcceptsExactlyTheServerWords) {
  for (const char* word : {"", "1", "2", "3", "4", "5", "min", "low", "default",
                           "high", "max", "urgent"}) {
    EXPECT_TRUE(notify::ValidPriority(word)) << word;
  }
  for (const char* word : {"0", "6", "HIGH", "High", " high", "high ", "05", "+1",
                           "loud", "1.0"}) {
    EXPECT_FALSE(notify::ValidPriority(word)) << word;
  }
}

class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override { zone("UTC"); }
  void TearDown() override { ::tzset(); }
  void zone(const char* tz) {
    env_.Set("TZ", tz);
    ::tzset();
  }
  EnvGuard env_;
};

TEST_F(FormatTest, RendersOneLine) {
  struct Case {
    const char* name;
    notify::Message message;
    std::string want;
  };
  const Case cases[] = {
      {"every part",
       {.Time = 0, .Title = "Build failed", .Message = "arm64: FAIL",
        .Priority = 5, .Tags = {"warning", "ci"}},
       "1970-01-01 00:00:00 [high] (Build failed) arm64: FAIL  #warning #ci"},
      {"priority 3, no title", {.Time = 1741071909, .Message = "x", .Priority = 3},
       "2025-03-04 07:05:09 x"},
      {"priority 4 is high", {.Message = "x", .Priority = 4},
       "1970-01-01 00:00:00 [high] x"},
      {"priority 9 is high", {.Message = "x", .Priority = 9},
       "1970-01-01 00:00:00 [high] x"},
      {"priority 1 is low", {.Message = "x", .Priority = 1},
       "1970-01-01 00:00:00 [low] x"},
      {"priority 2 is low", {.Message = "x", .Priority = 2},
       "1970-01-01 00:00:00 [low] x"},
      {"priority 0 has no marker", {.Message = "x", .Priority = 0},
       "1970-01-01 00:00:00 x"},
      {"priority -1 has no marker", {.Message = "x", .Priority = -1},
       "1970-01-01 00:00:00 x"},
      {"line feeds in the text", {.Message = "a\nb\r\nc\n"},
       "1970-01-01 00:00:00 a \xE2\x8F\x8E b\r \xE2\x8F\x8E c \xE2\x8F\x8E "},
      {"empty text keeps its space", {.Title = "t"}, "1970-01-01 00:00:00 (t) "},
      {"empty everything", {}, "1970-01-01 00:00:00 "},
      {"line feeds in title and tags stay",
       {.Title = "a\nb", .Message = "m", .Tags = {"x\ny", ""}},
       "1970-01-01 00:00:00 (a\nb) m  #x\ny #"},
      {"id, event and topic are not shown",
       {.ID = "abc", .Event = "message", .Topic = "t", .Message = "m"},
       "1970-01-01 00:00:00 m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notify::Format(c.message), c.want) << c.name;
  }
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
