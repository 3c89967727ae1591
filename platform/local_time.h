#pragma once

#include <cstdint>

// Times on the local clock.
namespace platform {

// A moment on the local clock.
struct LocalTime {
  std::int64_t year;
  int month, day, hour, minute, second;
};

// `unixSeconds` in the local time zone, as TZ or the system sets it; a time
// too far out for the C library is given in UTC. Each field equals what
// localtime_r gives. It keeps the last local hour converted (when the offset
// holds across all of it) in a cache of its own, unguarded, and counts the
// times inside that hour on from its first second: call it from one thread
// only.
LocalTime ToLocalTime(std::int64_t unixSeconds);

}  // namespace platform
