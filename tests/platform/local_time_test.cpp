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
      {"UTC", -62135596800, {1, 1, 1, 0, 0, 0}},
      // Zones a whole number of hours away from UTC and ones that are not.
      {"Asia/Kolkata", 1741071909, {2025, 3, 4, 12, 35, 9}},
      {"Asia/Kathmandu", 1741071909, {2025, 3, 4, 12, 50, 9}},
      {"Australia/Eucla", 1741071909, {2025, 3, 4, 15, 50, 9}},
      {"Pacific/Chatham", 1741071909, {2025, 3, 4, 20, 50, 9}},
      {"Pacific/Chatham", 1758981599, {2025, 9, 28, 2, 44, 59}},
      {"Pacific/Chatham", 1758981600, {2025, 9, 28, 3, 45, 0}},
      {"Asia/Kathmandu", 504901799, {1985, 12, 31, 23, 59, 59}},
      {"Asia/Kathmandu", 504901800, {1986, 1, 1, 0, 15, 0}},
      {"Africa/Monrovia", 0, {1969, 12, 31, 23, 15, 30}},
      // New York's local mean time, -4:56:02.
      {"America/New_York", -5000000000, {1811, 7, 23, 10, 10, 38}},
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
      {"Asia/Kolkata", -891581400},         // +5:30 to +6:30 at midnight
      {"Asia/Kathmandu", 504901800},        // +5:30 to +5:45
      {"Australia/Eucla", 1224954900},      // +8:45 to +9:45
      {"Australia/Eucla", 1238260500},      // +9:45 to +8:45
      {"Pacific/Chatham", 1743861600},      // +13:45 to +12:45 at 3:45
      {"Pacific/Chatham", 1758981600},      // +12:45 to +13:45 at 2:45
      {"right/UTC", 1483228826},            // the leap second 23:59:60
  };
  // More than an hour each side, so that whole local hours on both sides
  // of the change are met, as well as the one it splits.
  constexpr std::int64_t kAround = 3600 + 150;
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

TEST(LocalTimeTest, AnHourSplitByAChangeIsNotReusedAcrossIt) {
  // A time is converted, and then one on the other side of a change of
  // offset that lies within the local hour of the first (counted back and
  // on from the first time's minutes and seconds) or just past its end.
  // Were that hour kept without checking its first and last second, the
  // second time would be counted on from the first one's hour: forward
  // across a change that cuts an hour short (Chatham), backward into the
  // hour before a change from a later hour that began before it (the rest).
  struct Case {
    const char* label;
    const char* zone;
    std::int64_t first, then;
  };
  const Case cases[] = {
      // 23:59:59 -0:44:30 is followed by 00:44:30 GMT.
      {"Monrovia forward", "Africa/Monrovia", 63593040, 63593090},
      {"Monrovia backward", "Africa/Monrovia", 63593100, 63593040},
      // 23:59:59 +5:30 is followed by 00:15:00 +5:45.
      {"Kathmandu forward", "Asia/Kathmandu", 504901770, 504901810},
      {"Kathmandu backward", "Asia/Kathmandu", 504901830, 504901770},
      // 02:44:59 +12:45 is followed by 03:45:00 +13:45.
      {"Chatham ahead, forward", "Pacific/Chatham", 1758981540, 1758981660},
      {"Chatham ahead, backward", "Pacific/Chatham", 1758981660, 1758981540},
      // 03:44:59 +13:45 is followed by 02:45:00 +12:45.
      {"Chatham back, forward", "Pacific/Chatham", 1743861540, 1743861660},
      {"Chatham back, backward", "Pacific/Chatham", 1743861660, 1743861540},
      // 01:59:59 +11 is followed by 01:30:00 +10:30.
      {"Lord Howe forward", "Australia/Lord_Howe", 1743865170, 1743865230},
      {"Lord Howe backward", "Australia/Lord_Howe", 1743865230, 1743865170},
      // A change on the hour: the kept hour ends just before it.
      {"New York ahead, forward", "America/New_York", 1741503599, 1741503600},
      {"New York ahead, backward", "America/New_York", 1741503600, 1741503599},
      {"Stockholm back, forward", "Europe/Stockholm", 1761440399, 1761440400},
      {"Stockholm back, backward", "Europe/Stockholm", 1761440400, 1761440399},
      // 23:59:60 comes after the hour 23:00 to 23:59:59, and 00:00:00 after.
      {"leap second, forward", "right/UTC", 1483228825, 1483228826},
      {"leap second, backward", "right/UTC", 1483228827, 1483228826},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.zone);
    // Fresh answers first: the C library's own conversions change the zone
    // names the cache is checked against.
    const std::vector<std::int64_t> wantFirst = libraryFields(c.first);
    const std::vector<std::int64_t> wantThen = libraryFields(c.then);
    ASSERT_NE(wantFirst, wantThen) << c.label;
    EXPECT_EQ(fields(platform::ToLocalTime(c.first)), wantFirst) << c.label;
    EXPECT_EQ(fields(platform::ToLocalTime(c.then)), wantThen) << c.label;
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
