#include "notify/notify.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>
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

// Whether a 2xx answer is a web page (a login portal, a proxy's notice, the
// wrong URL) rather than the server's JSON lines.
bool isHTML(const Head& head) {
  const std::string* type = head.Find("Content-Type");
  if (type == nullptr) return false;
  std::string_view value = platform::TrimBlanks(*type);
  return value.size() >= 9 &&
         platform::EqualASCIIFold(value.substr(0, 9), "text/html");
}

std::unexpected<platform::Error> htmlAnswer(const Head& head) {
  return Fail("server answered " + platform::EscapeControls(head.statusText) +
              " with an HTML page, not JSON lines: is the server URL right?");
}

// The wait a Retry-After field asks for, when it gives whole seconds.
std::optional<std::chrono::milliseconds> retryAfter(const Head& head) {
  const std::string* field = head.Find("Retry-After");
  if (field == nullptr) return std::nullopt;
  std::string_view value = platform::TrimBlanks(*field);
  if (value.empty() || value.size() > 9) return std::nullopt;
  long long seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds);
}

// Statuses that say "not now" rather than "no".
bool retryable(int status) {
  return status == 408 || status == 429 || (status >= 500 && status < 600);
}

// The messages a follow has handed out, as far as telling a repeat needs:
// the newest time among them and the last kRemembered ids. A server lists
// and streams oldest first, so a message older than the newest handed out
// has been seen, or lies before what was asked for.
class Seen {
 public:
  bool Fresh(const Message& m) const {
    if (m.Time < newest_) return false;
    return m.ID.empty() || !ids_.contains(m.ID);
  }

  void Add(const Message& m) {
    newest_ = std::max(newest_, m.Time);
    if (m.ID.empty()) return;
    ids_.insert(m.ID);
    if (ring_.size() < kRemembered) {
      ring_.push_back(m.ID);
      return;
    }
    ids_.erase(ring_[next_]);
    ring_[next_] = m.ID;
    next_ = (next_ + 1) % kRemembered;
  }

 private:
  static constexpr std::size_t kRemembered = 4096;
  std::int64_t newest_ = std::numeric_limits<std::int64_t>::min();
  std::vector<std::string> ring_;  // when full, ring_[next_] is the oldest
  std::size_t next_ = 0;
  std::unordered_set<std::string> ids_;
};

// How one request of a follow ended.
struct Attempt {
  enum class End {
    Done,   // the backlog poll has been read whole
    Stop,   // a hook said stop
    Retry,  // worth trying again: `error` says why
    Final,  // `error` ends the follow
  };
  End end = End::Done;
  platform::Error error;
  std::optional<std::chrono::milliseconds> retryAfter;
};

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

  Request request{.method = "POST",
                  .url = BaseURL + "/" + platform::EscapePathSegment(topic),
                  .headers = {},
                  .body = message};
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

  Request request{.method = "GET",
                  .url = BaseURL + "/" + platform::EscapePathSegment(topic) +
                         "/json?poll=1&since=" + platform::EscapeQuery(since),
                  .headers = {},
                  .body = {}};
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
  std::string context =
      "GET " + platform::Quote(platform::http::Redact(request.url));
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
    line += message.Title;
    line += ')';
  }
  line += ' ';
  std::string_view text = message.Message;
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;) {
    line.append(text.substr(0, end));
    line += " \u23CE ";
    text.remove_prefix(end + 1);
  }
  line.append(text);
  const char* separator = "  #";
  for (const std::string& tag : message.Tags) {
    line += separator;
    line += tag;
    separator = " #";
  }
}

Status Client::Follow(std::string_view topic, std::string_view since,
                      std::int64_t limit, const FollowHooks& hooks,
                      const FollowTiming& timing) const {
  using std::chrono::milliseconds;
  using End = Attempt::End;
  if (topic.empty()) return Fail(std::string(kNoTopic));
  if (since.empty()) since = "all";
  const std::string base =
      BaseURL + "/" + platform::EscapePathSegment(topic) + "/json?";

  Seen seen;
  // What the next request asks for: the last message id seen, else
  // `resume`, which starts as `since` and becomes the server's time of
  // the last stream opened, so that a reconnection before the first
  // message loses nothing published in between.
  std::string lastID;
  std::string resume(since);
  int failures = 0;  // in a row
  milliseconds backoff = timing.firstRetry;
  bool stopped = false;
  auto proceed = [&] {
    if (!stopped && hooks.proceed && !hooks.proceed()) stopped = true;
    return !stopped;
  };
  auto worked = [&] {
    if (failures > 0 && hooks.recovered) hooks.recovered();
    failures = 0;
    backoff = timing.firstRetry;
  };
  auto deliver = [&](const Message& m, std::string_view line) {
    if (!m.ID.empty()) lastID = m.ID;
    if (!seen.Fresh(m)) return;
    seen.Add(m);
    if (!hooks.message(m, line)) stopped = true;
  };

  // One record and one decoder serve every line of every request.
  Message message;
  platform::json::Decoder decoder;

  auto attempt = [&](bool stream) -> Attempt {
    Request request;
    request.method = "GET";
    request.url = base + (stream ? "" : "poll=1&") + "since=" +
                  platform::EscapeQuery(lastID.empty() ? resume : lastID);
    auth(request);
    request.proceed = proceed;
    if (stream) {
      request.stream = true;
      request.idle = timing.idle;
    }
    // The backlog with a limit is held until the poll has ended, so that
    // only its newest `limit` messages are handed out.
    std::deque<std::pair<Message, std::string>> held;
    std::int64_t openTime = 0;
    auto onLine = [&](std::string_view line) {
      if (stopped) return;
      line = platform::TrimSpace(line);
      if (line.empty()) return;
      if (!ParseMessage(line, decoder, message)) {
        if (message.Event == "open" && message.Time > 0) {
          openTime = message.Time;
        }
        return;
      }
      if (!stream && limit > 0) {
        held.emplace_back(message, std::string(line));
        if (held.size() > static_cast<std::uint64_t>(limit)) held.pop_front();
        return;
      }
      deliver(message, line);
    };

    std::string text;
    platform::LineSplitter lines(kFirstLineBuffer, kMaxLineBytes);
    Status linesRead;
    bool html = false, started = false;
    auto exchange =
        HTTP.Do(request, [&](const Head& head, std::string_view piece) {
          if (head.status >= 300) return collect(text, piece);
          if (!started) {
            started = true;
            html = isHTML(head);
            if (html) return false;
            worked();
          }
          linesRead = lines.Feed(piece, onLine);
          return linesRead.has_value() && !stopped;
        });
    if (stream && openTime > 0) resume = std::to_string(openTime);
    if (!proceed()) return {End::Stop, {}, {}};
    if (!exchange) {
      End end = exchange.error().code == platform::Error::Code::Unsendable
                    ? End::Final
                    : End::Retry;
      return {end, exchange.error(), {}};
    }
    const Head& head = exchange->head;
    if (head.status >= 300) {
      platform::Error refusal = refused(head, text).error();
      if (!retryable(head.status)) return {End::Final, refusal, {}};
      return {End::Retry, refusal, retryAfter(head)};
    }
    if (html || isHTML(head)) return {End::Final, htmlAnswer(head).error(), {}};
    std::string context =
        "GET " + platform::Quote(platform::http::Redact(request.url));
    if (!linesRead) {
      return {
          End::Final, platform::Wrap(context, linesRead.error()).error(), {}};
    }
    if (exchange->bodyError) return {End::Retry, *exchange->bodyError, {}};
    lines.Finish(onLine);
    if (stream) {
      return {End::Retry, platform::Error{context + ": the stream ended"}, {}};
    }
    for (const auto& [m, line] : held) {
      if (stopped) break;
      deliver(m, line);
    }
    if (stopped) return {End::Stop, {}, {}};
    worked();
    return {End::Done, {}, {}};
  };

  std::minstd_rand random(std::random_device{}());
  std::uniform_real_distribution<double> spread(0.75, 1.25);
  bool backlogDone = false;
  while (proceed()) {
    Attempt a = attempt(backlogDone);
    if (a.end == End::Stop) break;
    if (a.end == End::Final) return std::unexpected(std::move(a.error));
    if (a.end == End::Done) {
      backlogDone = true;
      continue;
    }
    milliseconds wait =
        a.retryAfter
            ? std::min(*a.retryAfter, timing.maxRetryAfter)
            : milliseconds(static_cast<std::int64_t>(
                  static_cast<double>(backoff.count()) * spread(random)));
    backoff = std::min(backoff * 2, timing.maxRetry);
    ++failures;
    if (hooks.retrying) hooks.retrying(a.error, wait);
    if (hooks.pause) {
      hooks.pause(wait);
      continue;
    }
    auto until = std::chrono::steady_clock::now() + wait;
    while (proceed() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<milliseconds>(
          milliseconds(50), std::chrono::duration_cast<milliseconds>(
                                until - std::chrono::steady_clock::now())));
    }
  }
  return {};
}

}  // namespace notify
