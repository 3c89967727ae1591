// A message line as `pelmark read` prints it, from any field values: a
// server passes on whatever a publisher sent, and times of any size.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "notify/line.h"
#include "platform/text.h"

namespace {

// Zones with odd offsets, half hours, quarter hours and date-line jumps.
constexpr const char* kZones[] = {
    "UTC0",
    "America/St_Johns",
    "Asia/Kathmandu",
    "Pacific/Kiritimati",
    "Pacific/Apia",
    "Europe/Stockholm",
    "Australia/Lord_Howe",
    "America/Anchorage",
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `width` digits at `at` as a number within [low, high].
bool field(std::string_view s, std::size_t at, std::size_t width, int low,
           int high) {
  if (at + width > s.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (!isDigit(s[i])) return false;
    value = value * 10 + (s[i] - '0');
  }
  return value >= low && value <= high;
}

// Whether `line` starts "YYYY-MM-DD HH:MM:SS" with sensible values; the
// year has at least four digits and may be longer or negative. Returns the
// length of that part, or 0.
std::size_t stampLength(std::string_view line) {
  std::size_t i = 0;
  if (i < line.size() && line[i] == '-') ++i;
  std::size_t digits = i;
  while (digits < line.size() && isDigit(line[digits])) ++digits;
  if (digits - i < 4 || digits - i > 19) return 0;
  // No leading zeros beyond the four-digit padding.
  if (digits - i > 4 && line[i] == '0') return 0;
  std::string_view rest = line.substr(digits);
  if (rest.size() < 15) return 0;
  bool ok = rest[0] == '-' && field(rest, 1, 2, 1, 12) && rest[3] == '-' &&
            field(rest, 4, 2, 1, 31) && rest[6] == ' ' &&
            field(rest, 7, 2, 0, 23) && rest[9] == ':' &&
            field(rest, 10, 2, 0, 59) && rest[12] == ':' &&
            field(rest, 13, 2, 0, 60);
  return ok ? digits + 15 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::string recording(reinterpret_cast<const char*>(data), size);
  ::setenv("TZ", input.PickValueInArray(kZones), 1);
  ::tzset();

  notify::Message message;
  message.Time = input.ConsumeIntegral<std::int64_t>();
  message.Priority = input.ConsumeIntegral<std::int64_t>();
  message.Event = "message";
  message.Title = input.ConsumeRandomLengthString(256);
  std::size_t tags = input.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < tags; ++i) {
    message.Tags.push_back(input.ConsumeRandomLengthString(32));
  }
  message.Message = input.ConsumeRemainingBytesAsString();

  std::string line = notify::Format(message);
  fuzz::Check(stampLength(line) != 0, "line does not start with a time", line,
              recording);

  // No publisher's text can start a line of its own, whatever reads it.
  fuzz::Check(fuzz::CountLineBreaks(line) == 0, "line break left in the line",
              line, recording);

  // On a terminal the line goes through EscapeControls, after which nothing
  // in it can drive the terminal.
  std::string shown = platform::EscapeControls(line);
  fuzz::Check(!fuzz::HasRawControl(shown), "control left after escaping", shown,
              recording);
  return 0;
}
