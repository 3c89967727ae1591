#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "platform/json.h"

namespace testserver {
namespace {

// How long a message stays in ntfy's cache; only used for "expires".
constexpr long long kCacheSeconds = 12 * 60 * 60;
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr std::size_t kMaxHeaders = 1000;
constexpr long long kMaxBodyBytes = 256 * 1024 * 1024;
constexpr std::size_t kChunkBytes = 8;
// How long a closing connection waits for the client to close its side, so
// that unread bytes from it do not turn the close into a reset.
constexpr int kLingerMillis = 2000;

using Fields = std::vector<std::pair<std::string, std::string>>;

// A line a topic keeps: a message, or an event that changes the
// notification of a sequence ("message_clear", "message_delete").
struct StoredMessage {
  std::string id;
  long long time = 0;
  std::string event = "message";
  std::string topic;
  std::string sequenceID;  // "" when none was given
  std::string title;
  std::string message;
  int priority = 0;
  std::vector<std::string> tags;
  std::string actions;  // a JSON array as published in JSON form, or ""
};

// What a poll or a subscription asks for besides its window; an empty
// field asks for nothing.
struct Filter {
  std::vector<int> priorities;                // any of
  std::vector<std::string> tags;              // all of
  std::optional<std::string> title, message;  // exactly
};

// An open subscription: what the serving thread still has to send, and
// what the test asked of it. Guarded by the server's mutex, except `wake`.
struct Subscriber {
  std::string topic;
  Filter filter;
  int wake = -1;  // an eventfd, written when there is news
  std::deque<std::string> lines;
  bool silent = false;  // sends nothing more, keepalives included
  bool drop = false;    // ends the connection without finishing the body
  long long flood = 0;  // generated messages still to send
  long long flooded = 0;
};

struct Response {
  int status = 200;
  std::string reason;
  Fields headers;
  std::string body;
  // Set for a subscription: after the head, `body` goes out as chunks and
  // the connection stays a stream.
  std::shared_ptr<Subscriber> stream = nullptr;
};

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

const std::string* findField(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (equalFold(key, name)) return &value;
  }
  return nullptr;
}

// Whether the comma-separated list in `value` holds `token`.
bool hasToken(std::string_view value, std::string_view token) {
  while (true) {
    std::size_t comma = value.find(',');
    if (equalFold(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The elements of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
        hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

Fields parseQuery(std::string_view query) {
  Fields params;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view value =
        eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    params.emplace_back(percentDecode(pair.substr(0, eq), true),
                        percentDecode(value, true));
  }
  return params;
}

std::string_view reasonPhrase(int status) {
  static const std::map<int, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kPhrases.find(status);
  return it == kPhrases.end() ? "" : it->second;
}

std::string statusLine(int status, const std::string& reason) {
  std::string phrase = reason == "-"    ? ""
                       : reason.empty() ? std::string(reasonPhrase(status))
                                        : reason;
  return "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n";
}

// `body` as chunks of kChunkBytes; the zero chunk only when `last`.
std::string encodeChunks(std::string_view body, bool last) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += kChunkBytes) {
    std::string_view piece = body.substr(at, kChunkBytes);
    std::string size;
    for (std::size_t n = piece.size(); n > 0; n /= 16) {
      size.insert(size.begin(), kHex[n % 16]);
    }
    out += size + "\r\n";
    out += piece;
    out += "\r\n";
  }
  if (last) out += "0\r\n\r\n";
  return out;
}

std::string jsonString(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// An event line has the members of the documented examples of
// message_clear and message_delete: id, time, event, topic, sequence_id.
std::string messageJSON(const StoredMessage& m) {
  if (m.event != "message") {
    return "{\"id\":" + jsonString(m.id) +
           ",\"time\":" + std::to_string(m.time) +
           ",\"event\":" + jsonString(m.event) +
           ",\"topic\":" + jsonString(m.topic) +
           ",\"sequence_id\":" + jsonString(m.sequenceID) + "}\n";
  }
  std::string out = "{\"id\":" + jsonString(m.id) +
                    ",\"time\":" + std::to_string(m.time) +
                    ",\"expires\":" + std::to_string(m.time + kCacheSeconds) +
                    ",\"event\":\"message\",\"topic\":" + jsonString(m.topic);
  // As the server does, only a sequence id other than the message's own.
  if (!m.sequenceID.empty() && m.sequenceID != m.id) {
    out += ",\"sequence_id\":" + jsonString(m.sequenceID);
  }
  if (!m.title.empty()) out += ",\"title\":" + jsonString(m.title);
  out += ",\"message\":" + jsonString(m.message);
  if (m.priority != 0) out += ",\"priority\":" + std::to_string(m.priority);
  if (!m.tags.empty()) {
    out += ",\"tags\":[";
    for (std::size_t i = 0; i < m.tags.size(); ++i) {
      if (i > 0) out += ',';
      out += jsonString(m.tags[i]);
    }
    out += ']';
  }
  if (!m.actions.empty()) out += ",\"actions\":" + m.actions;
  out += "}\n";
  return out;
}

// Where the JSON value that starts at `at` in `text` ends: past a string,
// or past the bracket that closes an array or object; skips over strings
// inside. Good enough for the JSON pelmark and the tests write.
std::size_t valueEnd(std::string_view text, std::size_t at) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

// The text of the array that member `name` of the JSON object `object`
// holds, or "" when it holds none.
std::string arrayMember(std::string_view object, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\"";
  std::size_t at = object.find(key);
  if (at == std::string_view::npos) return "";
  at = object.find_first_not_of(" \t\r\n:", at + key.size());
  if (at == std::string_view::npos || object[at] != '[') return "";
  return std::string(object.substr(at, valueEnd(object, at) - at));
}

// The objects of the JSON array `array`, each as its text.
std::vector<std::string> arrayObjects(std::string_view array) {
  std::vector<std::string> objects;
  for (std::size_t at = array.find('{'); at != std::string_view::npos;) {
    std::size_t end = valueEnd(array, at);
    objects.emplace_back(array.substr(at, end - at));
    at = array.find('{', end);
  }
  return objects;
}

Response jsonAnswer(int status, std::string body) {
  return {status, "", {{"Content-Type", "application/json"}}, std::move(body)};
}

Response ntfyError(int http, int code, std::string_view error,
                   std::string_view link) {
  return jsonAnswer(http, "{\"code\":" + std::to_string(code) +
                              ",\"http\":" + std::to_string(http) +
                              ",\"error\":" + jsonString(error) +
                              ",\"link\":" + jsonString(link) + "}\n");
}

Response notFound() {
  return ntfyError(404, 40401, "page not found", "https://ntfy.sh/docs/");
}

// 1-5 or a name; 0 when `value` is empty, -1 when it is not a priority.
int parsePriority(std::string_view value) {
  static const std::map<std::string, int, std::less<>> kPriorities = {
      {"1", 1},    {"2", 2},   {"3", 3},     {"4", 4},
      {"5", 5},    {"min", 1}, {"low", 2},   {"default", 3},
      {"high", 4}, {"max", 5}, {"urgent", 5}};
  if (value.empty()) return 0;
  auto it = kPriorities.find(lower(value));
  return it == kPriorities.end() ? -1 : it->second;
}

// Parses a non-empty run of decimal digits; nullopt on anything else or on
// overflow.
std::optional<long long> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (std::numeric_limits<long long>::max() - (c - '0')) / 10) {
      return std::nullopt;
    }
    n = n * 10 + (c - '0');
  }
  return n;
}

// The oldest time a poll with `since` lists, or nullopt when `since` is not
// understood.
std::optional<long long> sinceThreshold(std::string_view since, long long now) {
  if (since.empty() || since == "all") {
    return std::numeric_limits<long long>::min();
  }
  if (std::optional<long long> stamp = parseDigits(since)) return stamp;
  static const std::map<char, long long> kUnits = {
      {'s', 1}, {'m', 60}, {'h', 60 * 60}, {'d', 24 * 60 * 60}};
  auto unit = kUnits.find(since.back());
  if (unit == kUnits.end()) return std::nullopt;
  std::optional<long long> count =
      parseDigits(since.substr(0, since.size() - 1));
  if (!count || *count > now / unit->second) return std::nullopt;
  return now - *count * unit->second;
}

long long unixNow() { return static_cast<long long>(std::time(nullptr)); }

// Whether `id` can name a sequence: 1 to 64 characters of a topic's
// alphabet, [-_A-Za-z0-9].
bool isSequenceID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Whether `m` passes `filter`. A message without a priority counts as
// priority 3, the default; an event line has no title, text or tags.
bool matches(const StoredMessage& m, const Filter& filter) {
  if (!filter.priorities.empty()) {
    int priority = m.priority == 0 ? 3 : m.priority;
    if (std::find(filter.priorities.begin(), filter.priorities.end(),
                  priority) == filter.priorities.end()) {
      return false;
    }
  }
  for (const std::string& tag : filter.tags) {
    if (std::find(m.tags.begin(), m.tags.end(), tag) == m.tags.end()) {
      return false;
    }
  }
  if (filter.title && m.title != *filter.title) return false;
  if (filter.message && m.message != *filter.message) return false;
  return true;
}

// Whether `since` has the form of a message id: 12 letters, digits, "-"
// or "_".
bool isMessageID(std::string_view since) {
  if (since.size() != 12) return false;
  for (char c : since) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// `data` (a line with its line feed, or any piece) as one chunk of a
// chunked body.
std::string chunk(std::string_view line) {
  static const char kHex[] = "0123456789abcdef";
  std::string size;
  for (std::size_t n = line.size(); n > 0; n /= 16) {
    size.insert(size.begin(), kHex[n % 16]);
  }
  std::string out = size + "\r\n";
  out += line;
  out += "\r\n";
  return out;
}

// One accepted connection. Every wait also watches the server's wake pipe,
// so that destroying the server ends reads, writes and stalls alike.
class Connection {
 public:
  Connection(int fd, int wakeFd) : fd_(fd), wake_(wakeFd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next line without its "\n" and a "\r" before it; false when the
  // connection ended, the server stopped, or the line is too long.
  bool ReadLine(std::string* line) {
    while (true) {
      std::size_t end = buf_.find('\n', pos_);
      if (end != std::string::npos) {
        std::size_t stop = end > pos_ && buf_[end - 1] == '\r' ? end - 1 : end;
        line->assign(buf_, pos_, stop - pos_);
        pos_ = end + 1;
        return true;
      }
      if (buf_.size() - pos_ > kMaxLineBytes) return false;
      if (!fill()) return false;
    }
  }

  bool ReadBytes(std::size_t n, std::string* out) {
    while (buf_.size() - pos_ < n) {
      if (!fill()) return false;
    }
    out->append(buf_, pos_, n);
    pos_ += n;
    return true;
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      if (!wait(POLLOUT, -1)) return false;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int Fd() const { return fd_; }
  int WakeFd() const { return wake_; }

  // Returns once the server stops or the client closes the connection,
  // throwing away whatever the client sends meanwhile.
  void Stall() {
    while (wait(POLLIN, -1)) {
      char scratch[4096];
      ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }

  // Sends `data` one byte every `gapMillis`, from the start again when it
  // runs out, until the server stops or the client closes the connection.
  void Drip(std::string_view data, int gapMillis) {
    if (data.empty()) return Stall();
    std::size_t next = 0;
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, gapMillis);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        char scratch[4096];
        ssize_t got = ::recv(fd_, scratch, sizeof scratch, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
        continue;
      }
      if (::send(fd_, &data[next], 1, MSG_NOSIGNAL) <= 0) return;
      next = (next + 1) % data.size();
    }
  }

  // Ends the sending side, then reads until the client closes too (or a
  // while passes), so that the client gets every byte sent.
  void Finish() {
    ::shutdown(fd_, SHUT_WR);
    long long deadline = nowMillis() + kLingerMillis;
    while (true) {
      long long left = deadline - nowMillis();
      if (left <= 0 || !wait(POLLIN, static_cast<int>(left))) return;
      char scratch[4096];
      ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }

 private:
  static long long nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Waits for `events` on the socket; false when the server stops or the
  // time runs out.
  bool wait(short events, int timeoutMillis) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, timeoutMillis);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fds[1].revents != 0) return false;
      return true;
    }
  }

  bool fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    while (true) {
      if (!wait(POLLIN, -1)) return false;
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  int wake_;
  std::string buf_;
  std::size_t pos_ = 0;
};

enum class ReadOutcome { Ok, Ended, Malformed };

bool readChunkedBody(Connection& conn, std::string* body) {
  while (true) {
    std::string line;
    if (!conn.ReadLine(&line)) return false;
    std::string_view size =
        trim(std::string_view(line).substr(0, line.find(';')));
    if (size.empty() || size.size() > 15) return false;
    std::size_t n = 0;
    for (char c : size) {
      if (hexDigit(c) < 0) return false;
      n = n * 16 + static_cast<std::size_t>(hexDigit(c));
    }
    if (n == 0) break;
    if (!conn.ReadBytes(n, body)) return false;
    std::string end;
    if (!conn.ReadLine(&end) || !end.empty()) return false;
  }
  // Trailer fields are read and dropped.
  std::string trailer;
  do {
    if (!conn.ReadLine(&trailer)) return false;
  } while (!trailer.empty());
  return true;
}

// Reads one request; `keepAlive` tells whether the client expects the
// connection to stay open after the answer.
ReadOutcome readRequest(Connection& conn, Recorded* request, bool* keepAlive) {
  std::string line;
  // Empty lines before a request line are allowed and skipped.
  do {
    if (!conn.ReadLine(&line)) return ReadOutcome::Ended;
  } while (line.empty());
  std::size_t first = line.find(' ');
  std::size_t second =
      first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos || first == 0 || second == first + 1) {
    return ReadOutcome::Malformed;
  }
  std::string version = line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return ReadOutcome::Malformed;
  }
  request->method = line.substr(0, first);
  request->target = line.substr(first + 1, second - first - 1);

  while (true) {
    if (!conn.ReadLine(&line)) return ReadOutcome::Malformed;
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 ||
        request->headers.size() >= kMaxHeaders) {
      return ReadOutcome::Malformed;
    }
    std::string_view name = std::string_view(line).substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) {
      return ReadOutcome::Malformed;
    }
    request->headers.emplace_back(
        std::string(name),
        std::string(trim(std::string_view(line).substr(colon + 1))));
  }

  const Fields& headers = request->headers;
  const std::string* connection = findField(headers, "Connection");
  if (version == "HTTP/1.1") {
    *keepAlive = connection == nullptr || !hasToken(*connection, "close");
  } else {
    *keepAlive = connection != nullptr && hasToken(*connection, "keep-alive");
  }

  const std::string* expect = findField(headers, "Expect");
  if (expect != nullptr && equalFold(*expect, "100-continue")) {
    if (!conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) return ReadOutcome::Ended;
  }
  const std::string* encoding = findField(headers, "Transfer-Encoding");
  if (encoding != nullptr && hasToken(*encoding, "chunked")) {
    return readChunkedBody(conn, &request->body) ? ReadOutcome::Ok
                                                 : ReadOutcome::Malformed;
  }
  if (const std::string* length = findField(headers, "Content-Length")) {
    std::optional<long long> n = parseDigits(*length);
    if (!n || *n > kMaxBodyBytes) return ReadOutcome::Malformed;
    if (!conn.ReadBytes(static_cast<std::size_t>(*n), &request->body)) {
      return ReadOutcome::Malformed;
    }
  }
  return ReadOutcome::Ok;
}

// The head of an answer: status line, the given headers, then a framing
// header unless the given ones name one. `length` is nullopt for none.
std::string head(int status, const std::string& reason, const Fields& headers,
                 bool chunked, std::optional<std::size_t> length,
                 bool closing) {
  std::string out = statusLine(status, reason);
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  bool framed = findField(headers, "Content-Length") != nullptr ||
                findField(headers, "Transfer-Encoding") != nullptr;
  if (!framed && chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!framed && length) {
    out += "Content-Length: " + std::to_string(*length) + "\r\n";
  }
  const std::string* connection = findField(headers, "Connection");
  if (closing && (connection == nullptr || !hasToken(*connection, "close"))) {
    out += "Connection: close\r\n";
  }
  return out + "\r\n";
}

// Raw deflate data for `data` that ends on a byte boundary with no reference
// to what came before it (a full flush), so that copies of it can follow
// one another inside one stream.
std::string flushedBlock(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FULL_FLUSH) != Z_OK || z.avail_in != 0) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Writes a gzip member of `pattern` repeated to `size` bytes to `write`,
// piece by piece: one compressed block is made once and sent as often as
// needed, the checksum combined arithmetically. False when `write` fails.
template <typename Write>
bool writeGzipBomb(std::string_view pattern, std::uint64_t size,
                   Write&& write) {
  constexpr std::size_t kBlockTarget = 1 << 20;
  std::string block;
  while (block.size() < kBlockTarget) block += pattern;
  const std::string packed = flushedBlock(block);
  const std::uint64_t whole = size / block.size();
  const std::string_view tail(block.data(), size % block.size());
  const std::string packedTail = tail.empty() ? "" : flushedBlock(tail);
  // A last, empty block that ends the deflate data.
  const std::string end("\x03\x00", 2);
  const uLong blockCRC = crc32(0, reinterpret_cast<const Bytef*>(block.data()),
                               static_cast<uInt>(block.size()));
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t i = 0; i < whole; ++i) {
    crc = crc32_combine(crc, blockCRC, static_cast<z_off_t>(block.size()));
  }
  crc = crc32_combine(crc,
                      crc32(0, reinterpret_cast<const Bytef*>(tail.data()),
                            static_cast<uInt>(tail.size())),
                      static_cast<z_off_t>(tail.size()));
  std::string trailer;
  for (std::uint64_t value : {std::uint64_t{crc}, size}) {
    for (int i = 0; i < 4; ++i) {
      trailer += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  }
  if (!write(std::string_view("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10))) {
    return false;
  }
  for (std::uint64_t i = 0; i < whole; ++i) {
    if (!write(packed)) return false;
  }
  return write(packedTail) && write(end) && write(trailer);
}

// The size writeGzipBomb writes for `pattern` and `size`.
std::uint64_t gzipBombSize(std::string_view pattern, std::uint64_t size) {
  std::uint64_t total = 0;
  writeGzipBomb(pattern, size, [&](std::string_view piece) {
    total += piece.size();
    return true;
  });
  return total;
}

// Compresses what it is given into one gzip member as it goes, handing the
// compressed bytes on to `next`.
class GzipStream {
 public:
  explicit GzipStream(std::function<bool(std::string_view)> next)
      : next_(std::move(next)), out_(256 * 1024, '\0') {
    if (deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      std::abort();
    }
  }
  ~GzipStream() { deflateEnd(&z_); }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  bool Write(std::string_view data) { return run(data, Z_NO_FLUSH); }
  bool Finish() { return run("", Z_FINISH); }

 private:
  bool run(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    while (true) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&z_, flush);
      std::size_t made = out_.size() - z_.avail_out;
      if (made > 0 && !next_(std::string_view(out_.data(), made))) {
        return false;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END
                            : z_.avail_in == 0 && z_.avail_out > 0) {
        return true;
      }
    }
  }

  std::function<bool(std::string_view)> next_;
  z_stream z_{};
  std::string out_;
};

}  // namespace

std::string Recorded::Header(const std::string& name) const {
  const std::string* value = findField(headers, name);
  return value == nullptr ? "" : *value;
}

bool Recorded::HasHeader(const std::string& name) const {
  return findField(headers, name) != nullptr;
}

struct Server::Impl {
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  std::string token;
  // Tokens besides `token` that may only publish to topics starting with
  // their prefix.
  std::vector<std::pair<std::string, std::string>> writers;
  bool ignoreJSONSequence = false;
  bool holdStreams = false;
  int port = 0;
  std::string startError;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread acceptor;
  // Only the acceptor thread touches the workers until it has been joined.
  std::list<Worker> workers;

  mutable std::mutex mu;
  std::vector<Recorded> requests;
  std::deque<Script> scripts;
  std::map<std::string, std::vector<StoredMessage>> topics;
  std::mt19937 random{std::random_device{}()};
  bool compressPolls = false;
  std::list<std::shared_ptr<Subscriber>> subscribers;
  std::chrono::milliseconds keepalive{45000};

  bool listen(int wantPort);
  void acceptLoop();
  void serve(int fd);
  bool runScript(Connection& conn, const Script& script, bool isHead,
                 bool keepAlive);
  void runGzipBomb(Connection& conn, const Script& script);
  Response ntfy(const Recorded& request);
  Response publish(const std::string& topic, const Recorded& request,
                   const Fields& query, std::string sequence);
  Response change(const std::string& topic, std::string sequence,
                  std::string_view kind);
  Response poll(const std::string& topic, const Recorded& request,
                const Fields& query, bool stream);
  Response publishJSON(const Recorded& request);
  void stream(Connection& conn, const Response& answer);
  std::string event(const std::string& topic, std::string_view kind);
  StoredMessage store(StoredMessage message, bool keep = true);
};

bool Server::Impl::listen(int wantPort) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    startError = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  wakeRead = pipeFds[0];
  wakeWrite = pipeFds[1];
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd < 0) {
    startError = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(wantPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string where = "127.0.0.1:" + std::to_string(wantPort);
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    startError = "cannot listen on " + where + ": " + std::strerror(errno);
    return false;
  }
  if (::listen(listenFd, 64) != 0) {
    startError = "cannot listen on " + where + ": " + std::strerror(errno);
    return false;
  }
  socklen_t size = sizeof addr;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &size);
  port = ntohs(addr.sin_port);
  return true;
}

void Server::Impl::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    int fd =
        ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Threads of connections that have ended are joined here, so that a
    // long-running server does not collect them.
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    Worker& worker = workers.emplace_back();
    worker.thread = std::thread([this, fd, &worker] {
      serve(fd);
      worker.done = true;
    });
  }
}

void Server::Impl::serve(int fd) {
  Connection conn(fd, wakeRead);
  while (true) {
    Recorded request;
    bool keepAlive = true;
    ReadOutcome read = readRequest(conn, &request, &keepAlive);
    if (read == ReadOutcome::Ended) return;
    if (read == ReadOutcome::Malformed) {
      conn.Write(
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n");
      conn.Finish();
      return;
    }
    std::optional<Script> script;
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(request);
      if (!scripts.empty()) {
        script = std::move(scripts.front());
        scripts.pop_front();
      }
    }
    bool isHead = request.method == "HEAD";
    if (script) {
      if (!runScript(conn, *script, isHead, keepAlive)) return;
      continue;
    }
    Response answer = ntfy(request);
    if (answer.stream) {
      if (!isHead) stream(conn, answer);
      std::lock_guard<std::mutex> lock(mu);
      subscribers.remove(answer.stream);
      return;
    }
    std::string out = head(answer.status, answer.reason, answer.headers, false,
                           answer.body.size(), !keepAlive);
    if (!isHead) out += answer.body;
    if (!conn.Write(out)) return;
    if (!keepAlive) {
      conn.Finish();
      return;
    }
  }
}

// Answers with `script`; false when the connection is done with.
bool Server::Impl::runScript(Connection& conn, const Script& script,
                             bool isHead, bool keepAlive) {
  switch (script.kind) {
    case Script::Kind::Raw:
      if (conn.Write(script.body)) conn.Finish();
      return false;
    case Script::Kind::StallHead:
      conn.Stall();
      return false;
    case Script::Kind::StallBody: {
      std::string out = head(script.status, script.reason, script.headers,
                             script.chunked, std::nullopt, false);
      out += script.chunked ? encodeChunks(script.body, false) : script.body;
      if (conn.Write(out)) conn.Stall();
      return false;
    }
    case Script::Kind::Drip:
      if (conn.Write(head(script.status, script.reason, script.headers, false,
                          std::nullopt, false))) {
        conn.Drip(script.body, 100);
      }
      return false;
    case Script::Kind::GzipBomb:
      runGzipBomb(conn, script);
      return false;
    case Script::Kind::Answer:
      break;
  }
  const std::string* connection = findField(script.headers, "Connection");
  bool closing =
      !keepAlive || (connection != nullptr && hasToken(*connection, "close"));
  std::string out = head(script.status, script.reason, script.headers,
                         script.chunked, script.body.size(), closing);
  if (!isHead) {
    out += script.chunked ? encodeChunks(script.body, true) : script.body;
  }
  if (!conn.Write(out)) return false;
  if (closing) {
    conn.Finish();
    return false;
  }
  return true;
}

void Server::Impl::runGzipBomb(Connection& conn, const Script& script) {
  if (script.layers <= 1) {
    if (!conn.Write(head(script.status, script.reason, script.headers, false,
                         gzipBombSize(script.body, script.size), true))) {
      return;
    }
    if (writeGzipBomb(script.body, script.size, [&](std::string_view piece) {
          return conn.Write(piece);
        })) {
      conn.Finish();
    }
    return;
  }
  if (!conn.Write(head(script.status, script.reason, script.headers, true,
                       std::nullopt, true))) {
    return;
  }
  // Each outer layer compresses what the one inside it makes.
  std::vector<std::unique_ptr<GzipStream>> outer;
  std::function<bool(std::string_view)> send = [&](std::string_view piece) {
    return conn.Write(chunk(piece));
  };
  for (int i = 1; i < script.layers; ++i) {
    outer.push_back(std::make_unique<GzipStream>(send));
    GzipStream* layer = outer.back().get();
    send = [layer](std::string_view piece) { return layer->Write(piece); };
  }
  if (!writeGzipBomb(script.body, script.size, send)) return;
  for (auto it = outer.rbegin(); it != outer.rend(); ++it) {
    if (!(*it)->Finish()) return;
  }
  if (conn.Write("0\r\n\r\n")) conn.Finish();
}

Response Server::Impl::ntfy(const Recorded& request) {
  if (!token.empty()) {
    const std::string* auth = findField(request.headers, "Authorization");
    if (auth == nullptr) {
      return ntfyError(401, 40101, "unauthorized",
                       "https://ntfy.sh/docs/publish/#authentication");
    }
    bool allowed = *auth == "Bearer " + token;
    // A writer's token publishes to its topics, with no JSON body, and
    // does nothing else.
    for (const auto& [writer, prefix] : writers) {
      if (allowed || *auth != "Bearer " + writer) continue;
      std::string_view path = request.target;
      path = path.substr(0, path.find('?'));
      allowed = (request.method == "POST" || request.method == "PUT") &&
                path.size() > 1 && path.find('/', 1) == std::string::npos &&
                path.substr(1).starts_with(prefix);
    }
    if (!allowed) {
      return ntfyError(403, 40301, "forbidden",
                       "https://ntfy.sh/docs/publish/#authentication");
    }
  }
  std::string_view target = request.target;
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  Fields query = question == std::string_view::npos
                     ? Fields{}
                     : parseQuery(target.substr(question + 1));
  if (path == "/" && (request.method == "POST" || request.method == "PUT") &&
      request.body.starts_with('{')) {
    return publishJSON(request);
  }
  if (path.size() < 2 || path[0] != '/') return notFound();
  path.remove_prefix(1);
  std::size_t slash = path.find('/');
  std::string topic = percentDecode(path.substr(0, slash), false);
  if (topic.empty()) return notFound();
  if (slash == std::string_view::npos) {
    if (request.method == "POST" || request.method == "PUT") {
      return publish(topic, request, query, "");
    }
    return notFound();
  }
  if (path.substr(slash) == "/flood" && request.method == "POST") {
    const std::string* count = findField(query, "n");
    std::optional<long long> n = parseDigits(count == nullptr ? "" : *count);
    if (!n) return notFound();
    std::lock_guard<std::mutex> lock(mu);
    for (const std::shared_ptr<Subscriber>& sub : subscribers) {
      if (sub->topic != topic) continue;
      sub->flood += *n;
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(sub->wake, &one, sizeof one);
    }
    return jsonAnswer(200, "{\"flooding\":" + std::to_string(*n) + "}\n");
  }
  // Sequences, as the server's publishing documentation describes them
  // ("Updating + deleting notifications", ntfy 2.16): POST or PUT
  // /<topic>/<sequence_id> publishes within the sequence; PUT (or GET)
  // /<topic>/<sequence_id>/clear, or /read, stores a message_clear event;
  // DELETE /<topic>/<sequence_id>, or GET .../delete, a message_delete
  // event. The server does not check that the sequence has messages.
  std::string_view rest = path.substr(slash + 1);
  std::size_t second = rest.find('/');
  std::string_view sequence = rest.substr(0, second);
  std::string_view action =
      second == std::string_view::npos ? "" : rest.substr(second);
  // The names of the server's own endpoints under a topic are no sequence.
  static const std::set<std::string_view> kEndpoints = {
      "json", "sse", "raw", "ws", "auth", "publish", "send", "trigger"};
  if (!kEndpoints.contains(sequence) && isSequenceID(sequence)) {
    const std::string& m = request.method;
    if (action.empty() && (m == "POST" || m == "PUT")) {
      return publish(topic, request, query, std::string(sequence));
    }
    if ((action.empty() && m == "DELETE") ||
        (action == "/delete" && m == "GET")) {
      return change(topic, std::string(sequence), "message_delete");
    }
    if ((action == "/clear" || action == "/read") &&
        (m == "PUT" || m == "GET")) {
      return change(topic, std::string(sequence), "message_clear");
    }
  }
  if (path.substr(slash) == "/json" && request.method == "GET") {
    // As ntfy does, a subscription streams unless it asks for a poll.
    bool polled = false;
    const Fields* sources[] = {&request.headers, &query};
    for (const Fields* fields : sources) {
      for (std::string_view name : {"X-Poll", "poll", "po"}) {
        const std::string* value = findField(*fields, name);
        if (value != nullptr && (*value == "1" || equalFold(*value, "yes") ||
                                 equalFold(*value, "true"))) {
          polled = true;
        }
      }
    }
    Response answer = poll(topic, request, query, !polled);
    if (answer.stream) return answer;
    const std::string* accepted = findField(request.headers, "Accept-Encoding");
    bool compress;
    {
      std::lock_guard<std::mutex> lock(mu);
      compress = compressPolls;
    }
    if (compress && answer.status == 200 && accepted != nullptr &&
        hasToken(*accepted, "gzip")) {
      answer.headers.emplace_back("Content-Encoding", "gzip");
      answer.body = Gzip(answer.body);
    }
    return answer;
  }
  return notFound();
}

Response Server::Impl::publish(const std::string& topic,
                               const Recorded& request, const Fields& query,
                               std::string sequence) {
  // A parameter comes from the first of its header names that has a value,
  // else from the first of its query parameters that has one.
  auto param = [&](std::initializer_list<std::string_view> names) {
    for (const Fields* fields : {&request.headers, &query}) {
      for (std::string_view name : names) {
        const std::string* value = findField(*fields, name);
        if (value != nullptr && !trim(*value).empty()) {
          return std::string(trim(*value));
        }
      }
    }
    return std::string();
  };
  StoredMessage m;
  m.topic = topic;
  m.message = request.body;
  // With a file name the body is an attachment, and the text comes from
  // the message parameter, where each backslash-n stands for a line feed.
  std::string filename = param({"X-Filename", "Filename", "file", "f"});
  if (!filename.empty()) {
    std::string text = param({"X-Message", "Message", "m"});
    m.message.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
        m.message += '\n';
        ++i;
      } else {
        m.message += text[i];
      }
    }
    if (m.message.empty()) m.message = "You received a file: " + filename;
  }
  m.title = param({"X-Title", "Title", "t"});
  m.priority = parsePriority(param({"X-Priority", "Priority", "prio", "p"}));
  if (m.priority < 0) {
    return ntfyError(400, 40007, "invalid priority",
                     "https://ntfy.sh/docs/publish/#message-priority");
  }
  m.tags = splitList(param({"X-Tags", "Tags", "tag", "ta"}));
  if (sequence.empty()) {
    sequence = param({"X-Sequence-ID", "Sequence-ID", "SID", "sequence-id"});
    if (!sequence.empty() && !isSequenceID(sequence)) {
      return ntfyError(400, 40049, "invalid sequence ID",
                       "https://ntfy.sh/docs/publish/"
                       "#updating-deleting-notifications");
    }
  }
  m.sequenceID = std::move(sequence);
  // "Cache: no": subscribers get the message, polls never list it.
  // "Firebase: no" changes nothing here: there is no Firebase to skip.
  std::string cache = param({"X-Cache", "Cache"});
  const bool keep =
      !(equalFold(cache, "no") || cache == "0" || equalFold(cache, "false"));
  return jsonAnswer(200, messageJSON(store(std::move(m), keep)));
}

Response Server::Impl::publishJSON(const Recorded& request) {
  StoredMessage m;
  std::int64_t priority = 0;
  namespace json = platform::json;
  const json::Field fields[] = {
      {"topic", &m.topic},
      {"message", &m.message},
      {"title", &m.title},
      {"priority", &priority},
      {"tags", &m.tags},
      {"actions", json::Ignored{}},
      {"sequence_id", &m.sequenceID},
  };
  json::Decoder decoder;
  if (!decoder.Decode(request.body, fields) || m.topic.empty() ||
      priority < 0 || priority > 5) {
    return ntfyError(400, 40024, "invalid request: JSON publish",
                     "https://ntfy.sh/docs/publish/#publish-as-json");
  }
  if (ignoreJSONSequence) m.sequenceID.clear();
  if (!m.sequenceID.empty() && !isSequenceID(m.sequenceID)) {
    return ntfyError(400, 40049, "invalid sequence ID",
                     "https://ntfy.sh/docs/publish/"
                     "#updating-deleting-notifications");
  }
  m.priority = static_cast<int>(priority);
  m.actions = arrayMember(request.body, "actions");
  return jsonAnswer(200, messageJSON(store(std::move(m))));
}

Response Server::Impl::change(const std::string& topic, std::string sequence,
                              std::string_view kind) {
  StoredMessage m;
  m.event = kind;
  m.topic = topic;
  m.sequenceID = std::move(sequence);
  return jsonAnswer(200, messageJSON(store(std::move(m), true)));
}

Response Server::Impl::poll(const std::string& topic, const Recorded& request,
                            const Fields& query, bool streaming) {
  // Filters, as the subscription documentation's "Filter messages" lists
  // them: a header or a query parameter, by any of its names.
  auto param = [&](std::initializer_list<std::string_view> names)
      -> std::optional<std::string> {
    for (const Fields* fields : {&request.headers, &query}) {
      for (std::string_view name : names) {
        const std::string* value = findField(*fields, name);
        if (value != nullptr && !value->empty()) return *value;
      }
    }
    return std::nullopt;
  };
  Filter filter;
  if (auto list = param({"X-Priority", "Priority", "prio", "p"})) {
    for (const std::string& word : splitList(*list)) {
      int priority = parsePriority(word);
      if (priority <= 0) {
        return ntfyError(400, 40007, "invalid priority",
                         "https://ntfy.sh/docs/subscribe/api/#filter-messages");
      }
      filter.priorities.push_back(priority);
    }
  }
  if (auto list = param({"X-Tags", "Tags", "tag", "ta"})) {
    filter.tags = splitList(*list);
  }
  filter.title = param({"X-Title", "Title", "t"});
  filter.message = param({"X-Message", "Message", "m"});
  const std::string* sinceField = findField(query, "since");
  std::string_view since;
  if (sinceField != nullptr) since = *sinceField;
  long long now = unixNow();
  std::optional<long long> threshold = sinceThreshold(since, now);
  bool byID = !threshold && isMessageID(since);
  if (!threshold && !byID && since != "latest" && since != "none") {
    return ntfyError(
        400, 40008, "invalid since parameter",
        "https://ntfy.sh/docs/subscribe/api/#fetch-cached-messages");
  }
  Response answer{
      200, "", {{"Content-Type", "application/x-ndjson"}}, "", nullptr};
  if (streaming) answer.body = event(topic, "open");
  // Listing and subscribing happen under one lock, so that a message
  // published meanwhile is either listed or sent live, never lost.
  std::lock_guard<std::mutex> lock(mu);
  auto it = topics.find(topic);
  if (it != topics.end()) {
    const std::vector<StoredMessage>& list = it->second;
    std::size_t first = list.size();
    if (threshold) {
      first = 0;
      while (first < list.size() && list[first].time < *threshold) ++first;
    } else if (since == "latest") {
      // The newest line that passes the filter.
      first = list.size();
      while (first > 0 && !matches(list[first - 1], filter)) --first;
      if (first > 0) --first;
    } else if (byID) {
      // An id the cache does not hold gets every message it does hold.
      first = 0;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].id == since) first = i + 1;
      }
    }
    for (std::size_t i = first; i < list.size(); ++i) {
      if (matches(list[i], filter)) answer.body += messageJSON(list[i]);
    }
  }
  if (streaming) {
    answer.stream = std::make_shared<Subscriber>();
    answer.stream->topic = topic;
    answer.stream->filter = std::move(filter);
    answer.stream->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    subscribers.push_back(answer.stream);
  }
  return answer;
}

std::string Server::Impl::event(const std::string& topic,
                                std::string_view kind) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu);
    std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
    for (int i = 0; i < 10; ++i) id += kAlphabet[pick(random)];
  }
  return "{\"id\":\"" + id + "\",\"time\":" + std::to_string(unixNow()) +
         ",\"event\":\"" + std::string(kind) +
         "\",\"topic\":" + jsonString(topic) + "}\n";
}

// Sends a subscription's head and first lines, then each message published
// to its topic and a keepalive event every `keepalive`, until the client
// closes, the server stops, or the test drops the connection.
void Server::Impl::stream(Connection& conn, const Response& answer) {
  Subscriber& sub = *answer.stream;
  std::string out = head(answer.status, answer.reason, answer.headers, true,
                         std::nullopt, false);
  bool hold;
  {
    std::lock_guard<std::mutex> lock(mu);
    hold = holdStreams;
    if (hold) sub.silent = true;
  }
  // A proxy that buffers the answer passes its head on and holds the rest.
  if (!answer.body.empty() && !hold) out += chunk(answer.body);
  if (!conn.Write(out)) return;
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds interval;
  {
    std::lock_guard<std::mutex> lock(mu);
    interval = keepalive;
  }
  Clock::time_point nextKeepalive = Clock::now() + interval;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        nextKeepalive - Clock::now());
    pollfd fds[3] = {{conn.Fd(), POLLIN, 0},
                     {conn.WakeFd(), POLLIN, 0},
                     {sub.wake, POLLIN, 0}};
    bool flooding;
    {
      std::lock_guard<std::mutex> lock(mu);
      flooding = sub.flood > 0;
    }
    int wait =
        flooding ? 0 : static_cast<int>(std::max<long long>(0, left.count()));
    int n = ::poll(fds, 3, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      char scratch[4096];
      ssize_t got = ::recv(conn.Fd(), scratch, sizeof scratch, 0);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    std::deque<std::string> lines;
    bool silent, drop;
    long long generate = 0, first = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      lines.swap(sub.lines);
      silent = sub.silent;
      drop = sub.drop;
      generate = std::min<long long>(sub.flood, 4096);
      first = sub.flooded;
      sub.flood -= generate;
      sub.flooded += generate;
    }
    if (fds[2].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(sub.wake, &count, sizeof count);
    }
    if (drop) break;
    if (silent) {
      nextKeepalive = Clock::now() + interval;
      continue;
    }
    std::string batch;
    for (const std::string& line : lines) batch += chunk(line);
    if (generate > 0) {
      StoredMessage m;
      m.topic = sub.topic;
      m.time = unixNow();
      m.title = "flood";
      for (long long i = first; i < first + generate; ++i) {
        std::string number = std::to_string(i);
        m.id = "F" +
               std::string(11 - std::min<std::size_t>(11, number.size()), '0') +
               number;
        m.message = "generated message " + number;
        batch += chunk(messageJSON(m));
      }
    }
    if (Clock::now() >= nextKeepalive) {
      batch += chunk(event(sub.topic, "keepalive"));
      nextKeepalive = Clock::now() + interval;
    }
    if (!batch.empty() && !conn.Write(batch)) break;
  }
  ::close(sub.wake);
}

// Gives `message` an id (and the current time when it has none), files it
// under its topic when `keep`, keeping each topic ordered oldest first, and
// sends it to the topic's subscriptions whose filter it passes; returns it.
StoredMessage Server::Impl::store(StoredMessage message, bool keep) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (message.time == 0) message.time = unixNow();
  std::lock_guard<std::mutex> lock(mu);
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  for (int i = 0; i < 12; ++i) message.id += kAlphabet[pick(random)];
  StoredMessage unkept;
  const StoredMessage* kept = &unkept;
  if (keep) {
    std::vector<StoredMessage>& list = topics[message.topic];
    auto at = list.end();
    while (at != list.begin() && std::prev(at)->time > message.time) --at;
    kept = &*list.insert(at, std::move(message));
  } else {
    unkept = std::move(message);
  }
  const StoredMessage& stored = *kept;
  std::string json;
  for (const std::shared_ptr<Subscriber>& sub : subscribers) {
    if (sub->topic != stored.topic || sub->silent) continue;
    if (!matches(stored, sub->filter)) continue;
    if (json.empty()) json = messageJSON(stored);
    sub->lines.push_back(json);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(sub->wake, &one, sizeof one);
  }
  return stored;
}

Server::Server(std::string token, int port) : impl_(std::make_unique<Impl>()) {
  impl_->token = std::move(token);
  if (!impl_->listen(port)) return;
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

Server::~Server() {
  if (impl_->wakeWrite >= 0) {
    // The byte is never read, so the pipe stays readable and every wait
    // that watches it returns.
    char byte = 0;
    while (::write(impl_->wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  for (Impl::Worker& worker : impl_->workers) worker.thread.join();
  for (int fd : {impl_->listenFd, impl_->wakeRead, impl_->wakeWrite}) {
    if (fd >= 0) ::close(fd);
  }
}

int Server::Port() const { return impl_->port; }

std::string Server::URL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::string Server::StartError() const { return impl_->startError; }

void Server::Push(Script script) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.push_back(std::move(script));
}

void Server::Answer(int status, std::string body, std::string reason) {
  Script script;
  script.status = status;
  script.reason = std::move(reason);
  script.body = std::move(body);
  Push(std::move(script));
}

void Server::Redirect(int status, std::string location) {
  Script script;
  script.status = status;
  script.headers.emplace_back("Location", std::move(location));
  Push(std::move(script));
}

void Server::KeepaliveEvery(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->keepalive = interval;
}

int Server::Streams() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->subscribers.size());
}

void Server::DropStreams() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const std::shared_ptr<Subscriber>& sub : impl_->subscribers) {
    sub->drop = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(sub->wake, &one, sizeof one);
  }
}

void Server::SilenceStreams() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const std::shared_ptr<Subscriber>& sub : impl_->subscribers) {
    sub->silent = true;
  }
}

void Server::Restart() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->topics.clear();
  for (const std::shared_ptr<Subscriber>& sub : impl_->subscribers) {
    sub->drop = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(sub->wake, &one, sizeof one);
  }
}

void Server::Refuse(int status, int times, std::string retryAfter) {
  for (int i = 0; i < times; ++i) {
    Script script;
    script.status = status;
    script.headers.emplace_back("Content-Type", "application/json");
    if (!retryAfter.empty())
      script.headers.emplace_back("Retry-After", retryAfter);
    script.body = "{\"code\":" + std::to_string(status * 100) +
                  ",\"http\":" + std::to_string(status) +
                  ",\"error\":\"try again later\"}\n";
    Push(std::move(script));
  }
}

void Server::CompressPolls(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->compressPolls = on;
}

std::vector<Recorded> Server::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

bool Server::Tap(const std::string& id, std::size_t index) {
  return TapStatus(id, index) / 100 == 2;
}

int Server::TapStatus(const std::string& id, std::size_t index) {
  std::string actions;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto& [topic, list] : impl_->topics) {
      for (const StoredMessage& m : list) {
        if (m.id == id) actions = m.actions;
      }
    }
  }
  std::vector<std::string> objects = arrayObjects(actions);
  if (index >= objects.size()) return 0;
  std::string action, url, method, body;
  std::map<std::string, std::string> headers;
  namespace json = platform::json;
  const json::Field fields[] = {{"action", &action},
                                {"url", &url},
                                {"method", &method},
                                {"body", &body},
                                {"headers", &headers}};
  json::Decoder decoder;
  if (!decoder.Decode(objects[index], fields) || action != "http") {
    return 0;
  }
  // Only a tap that reaches this server is played; the phone would reach
  // whatever the URL names.
  const std::string prefix = URL() + "/";
  if (!url.starts_with(prefix) ||
      (method != "" && method != "POST" && method != "PUT")) {
    return 0;
  }
  std::string topic = percentDecode(url.substr(prefix.size()), false);
  if (topic.empty() || topic.find_first_of("/?#") != std::string::npos) {
    return 0;
  }
  // The phone's request, with the button's headers, goes through the same
  // checks as any other.
  Recorded request;
  request.method = method.empty() ? "POST" : method;
  request.target = url.substr(URL().size());
  for (const auto& [name, value] : headers) {
    request.headers.push_back({name, value});
  }
  request.body = body;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->requests.push_back(request);
  }
  return impl_->ntfy(request).status;
}

void Server::AllowWriter(std::string token, std::string topicPrefix) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->writers.push_back({std::move(token), std::move(topicPrefix)});
}

void Server::HoldStreams(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->holdStreams = on;
}

void Server::IgnoreJSONSequenceIDs(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->ignoreJSONSequence = on;
}

std::vector<std::string> Server::Showing(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Each sequence (a message's own id when it names none) shows its newest
  // message until a clear or a delete takes it away.
  std::vector<std::pair<std::string, std::string>> shown;
  auto it = impl_->topics.find(topic);
  if (it == impl_->topics.end()) return {};
  for (const StoredMessage& m : it->second) {
    const std::string key = m.sequenceID.empty() ? m.id : m.sequenceID;
    std::erase_if(shown, [&](const auto& s) { return s.first == key; });
    if (m.event == "message") shown.push_back({key, m.message});
  }
  std::vector<std::string> out;
  for (const auto& s : shown) out.push_back(s.second);
  return out;
}

std::string Server::Publish(const std::string& topic,
                            const std::string& message,
                            const std::string& title, int priority,
                            std::vector<std::string> tags, long long time) {
  StoredMessage m;
  m.topic = topic;
  m.message = message;
  m.title = title;
  m.priority = priority;
  m.tags = std::move(tags);
  m.time = time;
  return impl_->store(std::move(m)).id;
}

}  // namespace testserver
