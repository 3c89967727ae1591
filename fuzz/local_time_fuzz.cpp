// ToLocalTime, which keeps the last local hour it converted and counts the
// times inside it on from the hour's first second: for times the input
// picks in one of a few zones, every field equals what localtime_r gives.
// Times are picked anywhere in 64 bits, near the zone's changes of offset
// (summer time, local mean time, quarter and half hour steps, Monrovia's
// -0:44:30), and as steps forward or backward from the time before, so that
// a kept hour is met from both sides.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform/local_time.h"

namespace {

// A zone and moments at which its offset changes.
struct Zone {
  const char* name;
  std::vector<std::int64_t> changes;
};

const Zone kZones[] = {
    {"UTC", {0, 2147483648}},
    // Local mean time to EST, summer time on and off.
    {"America/New_York", {-2717650800, 1741503600, 1762063200}},
    // -0:42:48 to -0:44:30 in 1919, to 0 mid-minute in 1972.
    {"Africa/Monrovia", {-1604359012, 63593070}},
    // +5:30 and +6:30 in the war years.
    {"Asia/Kolkata", {-891581400}},
    // +5:30 to +5:45.
    {"Asia/Kathmandu", {504901800}},
    // +8:45 and +9:45.
    {"Australia/Eucla", {1224954900, 1238260500}},
    // +12:45 and +13:45, changing at 2:45 and 3:45.
    {"Pacific/Chatham", {1743861600, 1758981600}},
    // +10:30 and +11, half an hour apart.
    {"Australia/Lord_Howe", {1743865200, 1759591800}},
    // +1:19:32, +0:19:32 and then +1:20, 28 seconds on.
    {"Europe/Amsterdam", {-1049062772, -1025745572}},
};

// A moment's local time as the C library gives it, in LocalTime's terms.
bool libraryTime(std::int64_t t, platform::LocalTime& out) {
  std::time_t raw = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::localtime_r(&raw, &tm) == nullptr) return false;
  out = {tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday,
         tm.tm_hour,          tm.tm_min,     tm.tm_sec};
  return true;
}

std::string shown(const char* zone, std::int64_t t,
                  const platform::LocalTime& l) {
  return std::string(zone) + " " + std::to_string(t) + ": " +
         std::to_string(l.year) + "-" + std::to_string(l.month) + "-" +
         std::to_string(l.day) + " " + std::to_string(l.hour) + ":" +
         std::to_string(l.minute) + ":" + std::to_string(l.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider input(data, size);
  const Zone& zone = input.PickValueInArray(kZones);
  ::setenv("TZ", zone.name, 1);
  ::tzset();

  std::int64_t t = 0;
  for (int i = 0; i < 64 && input.remaining_bytes() > 0; ++i) {
    const std::int64_t change =
        zone.changes[input.ConsumeIntegralInRange<std::size_t>(
            0, zone.changes.size() - 1)];
    std::int64_t step = 0;
    switch (input.ConsumeIntegralInRange(0, 5)) {
      case 0:  // anywhere
        t = input.ConsumeIntegral<std::int64_t>();
        break;
      case 1:  // within about nine hours of a change
        t = change + input.ConsumeIntegral<std::int16_t>();
        break;
      case 2:  // on a change or a second or two off it
        t = change + input.ConsumeIntegralInRange<std::int64_t>(-2, 2);
        break;
      case 3:  // up to an hour and a half on or back from the time before
        step = input.ConsumeIntegralInRange<std::int64_t>(-5400, 5400);
        break;
      case 4:  // a second or two on or back
        step = input.ConsumeIntegralInRange<std::int64_t>(-2, 2);
        break;
      default:  // anywhere the C library converts, before 1970 or after
        t = static_cast<std::int64_t>(input.ConsumeIntegral<std::int32_t>()) *
            input.ConsumeIntegralInRange<std::int64_t>(1, 4000);
        break;
    }
    if (__builtin_add_overflow(t, step, &t)) t = step;
    // The cached conversion first: the C library's own call changes the
    // zone names the cache is checked against, and would make it convert
    // afresh.
    const platform::LocalTime got = platform::ToLocalTime(t);
    platform::LocalTime want{};
    if (!libraryTime(t, want)) continue;
    fuzz::Check(got.year == want.year && got.month == want.month &&
                    got.day == want.day && got.hour == want.hour &&
                    got.minute == want.minute && got.second == want.second,
                "not the C library's local time", shown(zone.name, t, got),
                shown(zone.name, t, want));
  }
  return 0;
}
