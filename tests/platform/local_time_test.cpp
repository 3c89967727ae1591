#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "support.h"

namespace {

using testing_support::ZoneGuard;

// A local time as its six numbers, for comparing and showing in one go.
std::vector<std::int64_t> fields(const platform::LocalTime& t) {
  return {t.year, t.month, t.day, t.hour, t.minute, t.second};
}

// The C library's own conversion of `t`, fresh, in the same form.
std::vector<std::int64_t> libraryFields(std::int64_t t) {
  std::time_t raw = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::localtime_r(&raw, &tm) == nullptr) return {};
  return {tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday,
          tm.tm_hour,          tm.tm_min,     tm.tm_sec};
}

TEST(LocalTimeTest, FollowsTheZone) {
  struct Case {
    const char* zone;
    std::int64_t seconds;
    platform::LocalTime want;
  };
  const Case cases[] = {
      {"UTC", 0, {1970, 1, 1, 0, 0, 0}},
      {"EET-2", 0, {1970, 1, 1, 2, 0, 0}},
      {"UTC", 1741071909, {2025, 3, 4, 7, 5, 9}},
      {"UTC", -1, {1969, 12, 31, 23, 59, 59}},
      {"EST5", 0, {1969, 12, 31, 19, 0, 0}},
      // Past what the C library converts, the date is still counted right.
      {"UTC", 9223372036854775807, {292277026596, 12, 4, 15, 30, 7}},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(fields(platform::ToLocalTime(c.seconds)), fields(c.want))
        << c.zone << " " << c.seconds;
  }
}

TEST(LocalTimeTest, AgreesWithTheCLibraryAcrossOffsetChanges) {
  // Times are converted second by second across a change of offset, as a
  // stream of messages would be, forward in time and then backward (a reader
  // may meet an older message after a newer one); each must match a fresh
  // conversion by the C library.
  struct Case {
    const char* zone;
    std::int64_t change;  // a moment the zone's offset changes
  };
  const Case cases[] = {
      {"America/New_York", 1741503600},     // 2025-03-09 07:00:00 UTC, ahead
      {"Europe/Stockholm", 1761440400},     // 2025-10-26 01:00:00 UTC, back
      {"Africa/Monrovia", 63593070},        // -0:44:30 to UTC, mid-minute
      {"Europe/Amsterdam", -1025745572},    // +1:19:32 to +1:20, 28 s ahead
      {"Europe/Amsterdam", -1049062772},    // +1:19:32 summer time ends
      {"Australia/Lord_Howe", 1743865200},  // a half-hour shift
  };
  constexpr std::int64_t kAround = 150;
  for (const Case& c : cases) {
    ZoneGuard zone(c.zone);
    // The C library's answers come first: converting a time with it also
    // changes the zone names the conversions between would see.
    std::vector<std::vector<std::int64_t>> want;
    for (std::int64_t t = c.change - kAround; t <= c.change + kAround; ++t) {
      want.push_back(libraryFields(t));
    }
    for (std::int64_t t = c.change - kAround; t <= c.change + kAround; ++t) {
      ASSERT_EQ(fields(platform::ToLocalTime(t)),
                want[static_cast<std::size_t>(t - c.change + kAround)])
          << c.zone << " " << t << " forward";
    }
    for (std::int64_t t = c.change + kAround; t >= c.change - kAround; --t) {
      ASSERT_EQ(fields(platform::ToLocalTime(t)),
                want[static_cast<std::size_t>(t - c.change + kAround)])
          << c.zone << " " << t << " backward";
    }
  }
}

TEST(LocalTimeTest, AMinuteSplitByAChangeIsNotReusedForItsEarlierSeconds) {
  // In Monrovia the offset went from -0:44:30 to 0 at 00:44:30 UTC on
  // 1972-01-07, in the middle of a minute: the seconds before that are still
  // the evening before.
  ZoneGuard zone("Africa/Monrovia");
  struct Case {
    std::int64_t seconds;
    platform::LocalTime want;
  };
  const Case cases[] = {
      {63593090, {1972, 1, 7, 0, 44, 50}},
      {63593060, {1972, 1, 6, 23, 59, 50}},
      {63593069, {1972, 1, 6, 23, 59, 59}},
      {63593070, {1972, 1, 7, 0, 44, 30}},
      {63593040, {1972, 1, 6, 23, 59, 30}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fields(platform::ToLocalTime(c.seconds)), fields(c.want))
        << c.seconds;
  }
}

TEST(ZoneGuardTest, PutsBackTheZoneTheCLibraryUses) {
  // The zone in force after a guard ends is the one before it, both in TZ
  // and in what the C library converts with.
  ZoneGuard outer("EET-2");
  {
    ZoneGuard inner("EST5");
    inner.Set("UTC");
  }
  EXPECT_STREQ(std::getenv("TZ"), "EET-2");
  std::time_t zero = 0;
  std::tm tm{};
  ASSERT_NE(::localtime_r(&zero, &tm), nullptr);
  EXPECT_EQ(tm.tm_hour, 2);
  EXPECT_EQ(::timezone, -7200);
}

}  // namespace
