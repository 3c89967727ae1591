#include "notify/line.h"

#include <cstring>

#include "platform/local_time.h"
#include "platform/scan.h"

namespace notify {
namespace {

// The most bytes putTime writes: a 64-bit year, a sign and the rest.
constexpr std::size_t kMaxTimeBytes = 40;

// Every field of a time but the year is below 100: written from a table of
// pairs.
constexpr std::string_view kPairs =
    "00010203040506070809101112131415161718192021222324252627282930313233"
    "34353637383940414243444546474849505152535455565758596061626364656667"
    "6869707172737475767778798081828384858687888990919293949596979899";

// Writes the last two digits of `value`, 0 or more; the fields of a time
// are below 100, so the remainder is seldom needed.
char* putPair(char* out, int value) {
  auto pair = static_cast<unsigned>(value);
  if (pair >= 100) pair %= 100;
  std::memcpy(out, kPairs.data() + 2 * pair, 2);
  return out + 2;
}

// Writes `year` at `out` with at least four digits and returns the end.
char* putYear(char* out, std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    out = putPair(out, static_cast<int>(year / 100));
    return putPair(out, static_cast<int>(year % 100));
  }
  char text[kMaxTimeBytes];
  char* end = text + sizeof text;
  char* p = end;
  // Work in unsigned so that the most negative year does not overflow.
  bool negative = year < 0;
  std::uint64_t digits = negative ? 0 - static_cast<std::uint64_t>(year)
                                  : static_cast<std::uint64_t>(year);
  for (int count = 0; count < 4 || digits != 0; ++count) {
    *--p = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
  if (negative) *--p = '-';
  const auto size = static_cast<std::size_t>(end - p);
  std::memcpy(out, p, size);
  return out + size;
}

// "YYYY-MM-DD HH:MM:" of the last local minute written, for the next time
// in the same minute: a poll's lines come in time order, most of them in a
// minute already written. Each thread keeps its own.
struct MinuteText {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = -1;
  char text[kMaxTimeBytes];
  std::size_t size = 0;
};
thread_local MinuteText lastMinute;

// The size of the minute's text with a year of four digits.
constexpr std::size_t kMinuteText = sizeof "YYYY-MM-DD HH:MM:" - 1;

// Writes "YYYY-MM-DD HH:MM:SS" at `out` and returns its end; years beyond
// four digits are written whole.
[[gnu::always_inline]] inline char* putTime(char* out,
                                            const platform::LocalTime& t) {
  MinuteText& m = lastMinute;
  if (t.minute != m.minute || t.hour != m.hour || t.day != m.day ||
      t.month != m.month || t.year != m.year) {
    char* end = putYear(m.text, t.year);
    *end++ = '-';
    end = putPair(end, t.month);
    *end++ = '-';
    end = putPair(end, t.day);
    *end++ = ' ';
    end = putPair(end, t.hour);
    *end++ = ':';
    end = putPair(end, t.minute);
    *end++ = ':';
    m.year = t.year;
    m.month = t.month;
    m.day = t.day;
    m.hour = t.hour;
    m.minute = t.minute;
    m.size = static_cast<std::size_t>(end - m.text);
  }
  // A copy of a size known here costs a few moves instead of a call.
  if (m.size == kMinuteText) {
    std::memcpy(out, m.text, kMinuteText);
  } else {
    std::memcpy(out, m.text, m.size);
  }
  return putPair(out + m.size, t.second);
}

// The length of the line break at the start of `s`, or 0 if none starts
// there. Every character a common reader takes as a line end counts: CR LF
// (one break), LF, CR, VT, FF, the separators 0x1C-0x1E, NEL (U+0085) and
// U+2028 and U+2029.
std::size_t breakAt(std::string_view s) {
  switch (static_cast<unsigned char>(s[0])) {
    case '\r':
      return s.size() > 1 && s[1] == '\n' ? 2 : 1;
    case '\n':
    case '\v':
    case '\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
      return 1;
    case 0xC2:
      return s.size() > 1 && static_cast<unsigned char>(s[1]) == 0x85 ? 2 : 0;
    case 0xE2:
      return s.size() > 2 && static_cast<unsigned char>(s[1]) == 0x80 &&
                     (static_cast<unsigned char>(s[2]) == 0xA8 ||
                      static_cast<unsigned char>(s[2]) == 0xA9)
                 ? 3
                 : 0;
    default:
      return 0;
  }
}

// The bytes that may start a line break (CR, LF, VT, FF, 0x1C-0x1E, and
// the first bytes of NEL, U+2028 and U+2029), with the other controls below
// 0x1F, which cost nothing more to find: breakAt has the last word.
constexpr platform::ByteSet kBreakStart =
    platform::ByteSet::Range(0x00, 0x1E) | platform::ByteSet::Of("\xC2\xE2");

// The offset of the first byte at or after `i` in `text` that is in
// kBreakStart, or the size of `text`. Texts are mostly runs of other bytes.
[[gnu::always_inline]] inline std::size_t nextBreakCandidate(
    std::string_view text, std::size_t i) {
  return platform::FindByte<kBreakStart>(text, i);
}

char* put(char* out, std::string_view text) {
  // A text read in place may be an empty view without bytes behind it.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// What a line break becomes: a symbol between spaces, so that a
// publisher's text can never start a line of its own in the output.
constexpr std::string_view kShownBreak = " \u23CE ";

// The most bytes putOneLine writes for each byte of its text: a one-byte
// break becomes kShownBreak whole.
constexpr std::size_t kOneLineGrowth = kShownBreak.size();

// Writes `text` at `out` with each line break replaced by kShownBreak, and
// returns the end.
char* putOneLine(char* out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = nextBreakCandidate(text, 0); i < text.size();
       i = nextBreakCandidate(text, i)) {
    std::size_t size = breakAt(text.substr(i));
    if (size == 0) {
      ++i;
      continue;
    }
    out = put(out, text.substr(start, i - start));
    out = put(out, kShownBreak);
    i += size;
    start = i;
  }
  return put(out, text.substr(start));
}

// The texts of a record as the line shows them: an owned text may hold
// anything, a text read in place may be known to be plain.
std::string_view textOf(const std::string& text) { return text; }
std::string_view textOf(const platform::json::TextView& text) {
  return text.text;
}
char* putText(char* out, const std::string& text) {
  return putOneLine(out, text);
}
char* putText(char* out, const platform::json::TextView& text) {
  // Every line break is a control character or a separator, so a plain
  // text holds none: copied as it is.
  return text.plain ? put(out, text.text) : putOneLine(out, text.text);
}

// The most bytes the line of a Message or a MessageView (both have the
// same fields) can take: each byte of a text may become kShownBreak.
template <typename Record>
std::size_t mostBytes(const Record& message) {
  std::size_t texts =
      textOf(message.Title).size() + textOf(message.Message).size();
  for (const auto& tag : message.Tags) texts += textOf(tag).size() + 3;
  return kMaxTimeBytes + sizeof " [high] ()" + kOneLineGrowth * texts;
}

// Writes the line of `message` at `out` and returns its end.
template <typename Record>
char* formatAt(char* out, const Record& message) {
  out = putTime(out, platform::ToLocalTime(message.Time));
  if (message.Priority >= 4) {
    out = put(out, " [high]");
  } else if (message.Priority == 1 || message.Priority == 2) {
    out = put(out, " [low]");
  }
  if (!textOf(message.Title).empty()) {
    out = put(out, " (");
    out = putText(out, message.Title);
    *out++ = ')';
  }
  *out++ = ' ';
  out = putText(out, message.Message);
  std::string_view separator = "  #";
  for (const auto& tag : message.Tags) {
    out = put(out, separator);
    out = putText(out, tag);
    separator = " #";
  }
  return out;
}

template <typename Record>
void formatTo(std::string& line, const Record& message) {
  // The line is written in place into room for its longest form, then cut
  // to what was written: one allocation at most, and no append per piece.
  const std::size_t start = line.size();
  line.resize_and_overwrite(start + mostBytes(message),
                            [&](char* data, std::size_t) {
                              char* end = formatAt(data + start, message);
                              return static_cast<std::size_t>(end - data);
                            });
}

}  // namespace

std::string Format(const Message& message) {
  std::string line;
  FormatTo(line, message);
  return line;
}

void FormatTo(std::string& line, const Message& message) {
  formatTo(line, message);
}

void FormatTo(std::string& line, const MessageView& message) {
  formatTo(line, message);
}

void FormatTo(platform::LineStore& lines, const MessageView& message) {
  lines.AddWritten(mostBytes(message),
                   [&](char* at) { return formatAt(at, message); });
}

}  // namespace notify
