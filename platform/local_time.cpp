#include "platform/local_time.h"

#include <ctime>
#include <optional>

namespace platform {
namespace {

// One local hour, hh:00:00 to hh:59:59 on the local clock, whose conversion
// is kept for the times inside it. It is kept only when the C library counts
// its first second as hh:00:00 and its last as hh:59:59 of the same day, with
// the same offset at both ends, so that every second in it is its first one
// plus a count of minutes and seconds. An offset that changes inside the
// hour (a summer time step, Monrovia's -0:44:30 going to 0 at 00:44:30 UTC, a
// :30 or :45 zone moving by a quarter or half hour) leaves the two ends with
// different offsets or clock readings, and the hour is not kept; no zone
// changes its offset twice within an hour, and a leap second inside the hour
// shifts one end's reading by a second.
struct LocalHour {
  std::int64_t start = 1, end = 0;  // the Unix seconds it covers
  LocalTime first{};                // its first second
  const char* zone[2] = {nullptr, nullptr};
  long offset = 0;
};

constexpr std::int64_t kHour = 3600;

// Whether `t` lies in the hour kept and the zone is still the one it was
// converted in.
bool covers(const LocalHour& hour, std::int64_t t) {
  return t >= hour.start && t < hour.end && hour.zone[0] == ::tzname[0] &&
         hour.zone[1] == ::tzname[1] && hour.offset == ::timezone;
}

// `t`, which the hour kept covers, counted on from the hour's first second.
LocalTime countedOn(const LocalHour& hour, std::int64_t t) {
  const auto into = static_cast<unsigned>(t - hour.start);
  LocalTime local = hour.first;
  local.minute = static_cast<int>(into / 60);
  local.second = static_cast<int>(into % 60);
  return local;
}

// Whether the C library reads the Unix second `t` as `minute`:`second` in
// the local hour of `tm`, with the same offset.
bool readsAs(std::time_t t, const std::tm& tm, int minute, int second) {
  std::tm other{};
  return ::localtime_r(&t, &other) != nullptr &&
         other.tm_gmtoff == tm.tm_gmtoff && other.tm_sec == second &&
         other.tm_min == minute && other.tm_hour == tm.tm_hour &&
         other.tm_mday == tm.tm_mday && other.tm_mon == tm.tm_mon &&
         other.tm_year == tm.tm_year;
}

// `t` converted by the C library, which fails past the years it can hold.
// Its local hour is kept in `hour` when the C library reads both its ends
// as that hour's first and last second with the offset `t` has.
std::optional<LocalTime> fromLibrary(std::int64_t t, LocalHour& hour) {
  std::time_t raw = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::localtime_r(&raw, &tm) == nullptr) return std::nullopt;
  LocalTime local{tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour,          tm.tm_min,     tm.tm_sec};
  const std::int64_t start = t - tm.tm_min * 60 - tm.tm_sec;
  if (tm.tm_sec < 60 && readsAs(static_cast<std::time_t>(start), tm, 0, 0) &&
      readsAs(static_cast<std::time_t>(start + kHour - 1), tm, 59, 59)) {
    LocalTime first = local;
    first.minute = 0;
    first.second = 0;
    hour = LocalHour{
        start, start + kHour, first, {::tzname[0], ::tzname[1]}, ::timezone};
  }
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

// The last local hour converted. Messages come mostly in time order, many
// within one hour: the C library converts once per local hour and the
// minutes and seconds are counted on from there. One thread only converts:
// nothing guards this cache.
LocalHour lastHour;

// `t` converted by the C library, its hour kept in `lastHour` when it can
// be; beyond what the C library converts (years past 2^31), the time is
// given in UTC. Kept out of line, so that a time inside the hour kept costs
// only the check and the count.
[[gnu::noinline]] LocalTime convert(std::int64_t t) {
  static const bool zoneRead = (::tzset(), true);
  (void)zoneRead;
  if (std::optional<LocalTime> local = fromLibrary(t, lastHour)) {
    return *local;
  }
  return civilUTC(t);
}

}  // namespace

LocalTime ToLocalTime(std::int64_t unixSeconds) {
  if (covers(lastHour, unixSeconds)) return countedOn(lastHour, unixSeconds);
  return convert(unixSeconds);
}

}  // namespace platform
