#include "notify/notify.h"

#include <array>
#include <utility>

#include "platform/json.h"
#include "platform/lines.h"
#include "platform/os.h"
#include "platform/text.h"

namespace notify {
namespace {

using platform::Fail;
using platform::http::Head;
using platform::http::Request;

constexpr std::string_view kNoTopic =
    "no topic given (flag --topic or default_topic in the config)";
// How much of a refusal's explanation is read and passed on.
constexpr std::size_t kMaxExplanation = 4096;
constexpr std::size_t kFirstLineBuffer = 64 * 1024;
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Collects at most kMaxExplanation bytes; false once it has them all.
bool collect(std::string& text, std::string_view piece) {
  text.append(piece.substr(0, kMaxExplanation - text.size()));
  return text.size() < kMaxExplanation;
}

// The error for a status of 300 or more. The reason phrase and the
// explanation are the server's words: they are shown escaped, so that the
// error stays one line and cannot drive a terminal.
std::unexpected<platform::Error> refused(const Head& head,
                                         std::string_view text) {
  std::string message = "server answered ";
  message += platform::EscapeControls(head.statusText);
  message += ": ";
  message += platform::EscapeControls(platform::TrimSpace(text));
  return Fail(std::move(message));
}

// Makes `m` a fresh, zeroed record again, keeping the capacity of its
// texts for the next line.
void clear(Message& m) {
  m.ID.clear();
  m.Time = 0;
  m.Event.clear();
  m.Topic.clear();
  m.Title.clear();
  m.Message.clear();
  m.Priority = 0;
  m.Tags.clear();
}

// Appends "YYYY-MM-DD HH:MM:SS"; years beyond four digits are written whole.
void appendTime(std::string& out, const platform::LocalTime& t) {
  char text[40];
  char* end = text + sizeof text;
  char* p = end;
  auto two = [&p](int value) {
    *--p = static_cast<char>('0' + value % 10);
    *--p = static_cast<char>('0' + value / 10 % 10);
  };
  two(t.second);
  *--p = ':';
  two(t.minute);
  *--p = ':';
  two(t.hour);
  *--p = ' ';
  two(t.day);
  *--p = '-';
  two(t.month);
  *--p = '-';
  // Work in unsigned so that the most negative year does not overflow.
  bool negative = t.year < 0;
  std::uint64_t year = negative ? 0 - static_cast<std::uint64_t>(t.year)
                                : static_cast<std::uint64_t>(t.year);
  for (int digits = 0; digits < 4 || year != 0; ++digits) {
    *--p = static_cast<char>('0' + year % 10);
    year /= 10;
  }
  if (negative) *--p = '-';
  out.append(p, end);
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

// Whether byte `c` may start a line break; most bytes may not, and the
// scan skips them without a closer look.
constexpr bool mayStartBreak(unsigned char c) {
  return c == '\r' || c == '\n' || c == '\v' || c == '\f' ||
         (c >= 0x1C && c <= 0x1E) || c == 0xC2 || c == 0xE2;
}

// Appends `text` with each line break replaced by " ⏎ ", so that a
// publisher's text can never start a line of its own in the output.
void appendOneLine(std::string& line, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (!mayStartBreak(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t size = breakAt(text.substr(i));
    if (size == 0) {
      ++i;
      continue;
    }
    line.append(text.substr(start, i - start));
    line += " \u23CE ";
    i += size;
    start = i;
  }
  line.append(text.substr(start));
}

}  // namespace

std::array<platform::json::Field, 8> MessageFields(Message& m) {
  return {{
      {"id", &m.ID},
      {"time", &m.Time},
      {"event", &m.Event},
      {"topic", &m.Topic},
      {"title", &m.Title},
      {"message", &m.Message},
      {"priority", &m.Priority},
      {"tags", &m.Tags},
  }};
}

bool ParseMessage(std::string_view line, platform::json::Decoder& decoder,
                  Message& message) {
  clear(message);
  return decoder.Decode(line, MessageFields(message)) &&
         message.Event == "message";
}

Client New(std::string_view server, std::string_view token) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return Client{std::string(server), std::string(token), {}};
}

bool ValidPriority(std::string_view priority) {
  static constexpr std::string_view kAccepted[] = {
      "",    "1",   "2",       "3",    "4",   "5",
      "min", "low", "default", "high", "max", "urgent"};
  for (std::string_view word : kAccepted) {
    if (priority == word) return true;
  }
  return false;
}

void Client::auth(Request& request) const {
  if (Token.empty()) return;
  request.headers.push_back({"Authorization", "Bearer " + Token});
}

Status Client::Send(std::string_view topic, std::string_view title,
                    std::string_view message, std::string_view priority,
                    const std::vector<std::string>& tags) const {
  if (topic.empty()) return Fail(std::string(kNoTopic));
  if (message.empty()) return Fail("empty message");
  if (!ValidPriority(priority)) {
    return Fail("invalid priority " + platform::Quote(priority) +
                " (use min|low|default|high|urgent or 1-5)");
  }

  const std::string path = "/" + platform::EscapePathSegment(topic);
  Request request{.method = "POST",
                  .url = BaseURL + path,
                  .headers = {},
                  .body = message,
                  .shownURL = platform::http::RedactServer(BaseURL) + path};
  auth(request);
  if (!title.empty()) request.headers.push_back({"Title", std::string(title)});
  if (!priority.empty()) {
    request.headers.push_back({"Priority", std::string(priority)});
  }
  if (!tags.empty()) {
    std::string joined = tags.front();
    for (std::size_t i = 1; i < tags.size(); ++i) joined += "," + tags[i];
    request.headers.push_back({"Tags", std::move(joined)});
  }

  // The body is read, up to its limit, whatever the status: a success counts
  // only once the server has finished answering. A failure while reading it
  // only shortens the explanation.
  std::string text;
  auto exchange = HTTP.Do(request, [&](const Head&, std::string_view piece) {
    return collect(text, piece);
  });
  if (!exchange) return std::unexpected(exchange.error());
  if (exchange->head.status >= 300) return refused(exchange->head, text);
  return {};
}

Result<Messages> Client::Read(std::string_view topic, std::string_view since,
                              std::int64_t limit) const {
  Messages messages;
  Status read = Read(topic, since, [&](const Message& message) {
    messages.push_back(message);
    // The server lists oldest first, so the last `limit` are the newest.
    if (limit > 0 && messages.size() > static_cast<std::uint64_t>(limit)) {
      messages.pop_front();
    }
  });
  if (!read) return std::unexpected(read.error());
  return messages;
}

Status Client::Read(std::string_view topic, std::string_view since,
                    const MessageSink& onMessage) const {
  if (topic.empty()) return Fail(std::string(kNoTopic));
  if (since.empty()) since = "all";

  const std::string path = "/" + platform::EscapePathSegment(topic) +
                           "/json?poll=1&since=" + platform::EscapeQuery(since);
  Request request{.method = "GET",
                  .url = BaseURL + path,
                  .headers = {},
                  .body = {},
                  .shownURL = platform::http::RedactServer(BaseURL) + path};
  auth(request);

  // One record serves every line: its texts keep their capacity, so a long
  // stream is decoded without an allocation per message.
  Message message;
  platform::json::Decoder decoder;
  auto keep = [&](std::string_view line) {
    line = platform::TrimSpace(line);
    if (line.empty()) return;
    if (ParseMessage(line, decoder, message)) onMessage(message);
  };

  std::string text;
  platform::LineSplitter lines(kFirstLineBuffer, kMaxLineBytes);
  Status linesRead;
  auto exchange =
      HTTP.Do(request, [&](const Head& head, std::string_view piece) {
        if (head.status >= 300) return collect(text, piece);
        linesRead = lines.Feed(piece, keep);
        return linesRead.has_value();
      });
  if (!exchange) return std::unexpected(exchange.error());
  if (exchange->head.status >= 300) return refused(exchange->head, text);
  std::string context = "GET " + platform::Quote(request.shownURL);
  if (!linesRead) return platform::Wrap(context, linesRead.error());
  if (exchange->bodyError) return std::unexpected(*exchange->bodyError);
  lines.Finish(keep);
  return {};
}

std::string Format(const Message& message) {
  std::string line;
  FormatTo(line, message);
  return line;
}

void FormatTo(std::string& line, const Message& message) {
  platform::LocalTime t = platform::ToLocalTime(message.Time);
  line.reserve(line.size() + 32 + message.Title.size() +
               message.Message.size() + 8 * message.Tags.size());
  appendTime(line, t);

  if (message.Priority >= 4) {
    line += " [high]";
  } else if (message.Priority == 1 || message.Priority == 2) {
    line += " [low]";
  }
  if (!message.Title.empty()) {
    line += " (";
    appendOneLine(line, message.Title);
    line += ')';
  }
  line += ' ';
  appendOneLine(line, message.Message);
  const char* separator = "  #";
  for (const std::string& tag : message.Tags) {
    line += separator;
    appendOneLine(line, tag);
    separator = " #";
  }
}

}  // namespace notify
