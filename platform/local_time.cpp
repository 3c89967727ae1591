#include "platform/local_time.h"

#include <ctime>
#include <optional>

namespace platform {
namespace {

// One local minute whose conversion is kept for the times inside it. It is
// kept only when the zone's offset is the same at its first and at its last
// second, so that every second in it is its first one plus a count.
struct LocalMinute {
  std::int64_t start = 1, end = 0;  // the Unix seconds it covers
  LocalTime first{};                // its first second
  const char* zone[2] = {nullptr, nullptr};
  long offset = 0;
};

// `t` from the minute kept, when `t` lies in it and the zone is still the
// one it was converted in.
std::optional<LocalTime> fromMinute(const LocalMinute& minute, std::int64_t t) {
  if (t < minute.start || t >= minute.end || minute.zone[0] != ::tzname[0] ||
      minute.zone[1] != ::tzname[1] || minute.offset != ::timezone) {
    return std::nullopt;
  }
  LocalTime local = minute.first;
  local.second += static_cast<int>(t - minute.start);
  return local;
}

// Whether the C library puts the Unix second `t` in the local minute of
// `tm` with the same offset.
bool sameMinute(std::time_t t, const std::tm& tm) {
  std::tm other{};
  return ::localtime_r(&t, &other) != nullptr &&
         other.tm_gmtoff == tm.tm_gmtoff && other.tm_min == tm.tm_min &&
         other.tm_hour == tm.tm_hour && other.tm_mday == tm.tm_mday;
}

// `t` converted by the C library, which fails past the years it can hold.
// Its minute is kept in `minute` when the offset holds across all of it: an
// offset may change inside a minute (Monrovia's went from -0:44:30 to 0 at
// 00:44:30 UTC), and then the seconds on either side of the change belong
// to different local minutes.
std::optional<LocalTime> fromLibrary(std::int64_t t, LocalMinute& minute) {
  std::time_t raw = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::localtime_r(&raw, &tm) == nullptr) return std::nullopt;
  LocalTime local{tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour,          tm.tm_min,     0};
  const std::int64_t start = t - tm.tm_sec;
  if (tm.tm_sec < 60 && sameMinute(static_cast<std::time_t>(start), tm) &&
      sameMinute(static_cast<std::time_t>(start + 59), tm)) {
    minute = LocalMinute{
        start, start + 60, local, {::tzname[0], ::tzname[1]}, ::timezone};
  }
  local.second = tm.tm_sec;
  return local;
}

// `t` as the civil date and time in UTC, counted from days since
// 1970-01-01, for any 64-bit time.
LocalTime civilUTC(std::int64_t t) {
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return LocalTime{year,
                   month,
                   day,
                   static_cast<int>(secs / 3600),
                   static_cast<int>(secs / 60 % 60),
                   static_cast<int>(secs % 60)};
}

}  // namespace

LocalTime ToLocalTime(std::int64_t unixSeconds) {
  static const bool zoneRead = (::tzset(), true);
  (void)zoneRead;
  // Messages come in time order, many within one minute: the C library
  // converts once per local minute and the seconds are counted on from
  // there. Beyond what the C library converts (years past 2^31), the time
  // is given in UTC.
  // One thread only converts: nothing guards this cache.
  static LocalMinute minute;
  if (std::optional<LocalTime> kept = fromMinute(minute, unixSeconds)) {
    return *kept;
  }
  if (std::optional<LocalTime> local = fromLibrary(unixSeconds, minute)) {
    return *local;
  }
  return civilUTC(unixSeconds);
}

}  // namespace platform
