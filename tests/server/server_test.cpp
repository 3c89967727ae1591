#include "server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "process.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Bounds every read so that a server that never answers fails the test
// instead of hanging it.
constexpr std::chrono::milliseconds kSafetyLimit = 10s;
// How long a stalled connection is watched to see that nothing arrives.
constexpr std::chrono::milliseconds kQuietSpell = 300ms;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isWord(char c) { return isAlnum(c) || c == '_'; }

// Reads a text piece by piece from an offset, for matching the few shapes
// these tests look for in the server's output.
struct Scan {
  std::string_view text;
  std::size_t at = 0;

  // Steps over `piece` when the text goes on with it.
  bool Skip(std::string_view piece) {
    if (!text.substr(at).starts_with(piece)) return false;
    at += piece.size();
    return true;
  }
  // The longest run of characters that `is` accepts, when it is `min` to
  // `max` of them long.
  std::optional<std::string_view> Run(bool (*is)(char), std::size_t min = 1,
                                      std::size_t max = std::string::npos) {
    std::size_t end = at;
    while (end < text.size() && is(text[end])) ++end;
    if (end - at < min || end - at > max) return std::nullopt;
    std::string_view run = text.substr(at, end - at);
    at = end;
    return run;
  }
};

// A match of a shape at an offset: where it ends and what replaces it.
struct Match {
  std::size_t end;
  std::string replacement;
};
using Matcher =
    std::function<std::optional<Match>(std::string_view text, std::size_t at)>;

// `text` with each match replaced, tried at every offset from left to right
// and going on after the end of each one.
std::string replaceEach(std::string_view text, const Matcher& match) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (std::optional<Match> m = match(text, at)) {
      out += m->replacement;
      at = m->end;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// The end of a response whose body is framed by Content-Length.
bool completeResponse(const std::string& data) {
  std::size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string_view head = std::string_view(data).substr(0, end);
  const std::string_view key = "\r\nContent-Length: ";
  for (std::size_t at = head.find(key); at != std::string::npos;
       at = head.find(key, at + 1)) {
    Scan scan{head, at + key.size()};
    if (std::optional<std::string_view> length = scan.Run(isDigit)) {
      return data.size() >= end + 4 + std::stoul(std::string(*length));
    }
  }
  return true;
}

// A plain TCP connection to the server, so that these tests see the bytes
// on the wire and rely on no HTTP client.
class Wire {
 public:
  explicit Wire(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Whether the server has closed its side.
  bool Closed() const { return closed_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The bytes that arrive until `enough` holds for them, the server closes,
  // or `limit` passes.
  std::string Read(std::chrono::milliseconds limit,
                   const std::function<bool(const std::string&)>& enough) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_ && !enough(data)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd pfd = {fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
      } else {
        data.append(buf, static_cast<std::size_t>(n));
      }
    }
    return data;
  }

  std::string ReadUntilClosed() {
    return Read(kSafetyLimit, [](const std::string&) { return false; });
  }
  std::string ReadResponse() { return Read(kSafetyLimit, completeResponse); }
  std::string ReadBytes(std::size_t n) {
    return Read(kSafetyLimit,
                [n](const std::string& data) { return data.size() >= n; });
  }
  std::string ReadQuietSpell() {
    return Read(kQuietSpell, [](const std::string&) { return false; });
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// Sends `request` on a new connection and returns everything the server
// sends until it closes the connection.
std::string roundTrip(int port, std::string_view request) {
  Wire wire(port);
  EXPECT_TRUE(wire.Connected());
  EXPECT_TRUE(wire.Send(request));
  std::string response = wire.ReadUntilClosed();
  EXPECT_TRUE(wire.Closed()) << "no close after " << response;
  return response;
}

std::string get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Connection: close\r\n\r\n";
}

std::string post(const std::string& target, const std::string& headers,
                 const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A whole response from the ntfy behaviour; `closing` when the client asked
// to close the connection.
std::string ntfyResponse(const std::string& status, const std::string& type,
                         const std::string& body, bool closing = true) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         (closing ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

std::pair<std::string, std::string> splitResponse(const std::string& raw) {
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end + 4), raw.substr(end + 4)};
}

// `body` with each message id, which is random, replaced by "ID".
std::string maskIDs(const std::string& body) {
  return replaceEach(body, [](std::string_view text, std::size_t at) {
    Scan scan{text, at};
    if (scan.Skip(R"("id":")") && scan.Run(isAlnum, 12, 12) &&
        scan.Skip("\"")) {
      return std::optional<Match>({scan.at, R"("id":"ID")"});
    }
    return std::optional<Match>();
  });
}

// `body` with ids masked and with each time between `from` and `to` (and
// its expiry 12 hours later) replaced by "NOW" and "NOW+12h"; other times
// stay, so that a comparison shows them.
std::string maskNow(const std::string& body, long long from, long long to) {
  return replaceEach(maskIDs(body), [&](std::string_view text, std::size_t at) {
    Scan scan{text, at};
    std::optional<std::string_view> time, expires;
    if (!scan.Skip(R"("time":)") || !(time = scan.Run(isDigit)) ||
        !scan.Skip(R"(,"expires":)") || !(expires = scan.Run(isDigit))) {
      return std::optional<Match>();
    }
    long long t = std::stoll(std::string(*time));
    long long e = std::stoll(std::string(*expires));
    if (t >= from && t <= to && e == t + 12 * 60 * 60) {
      return std::optional<Match>({scan.at, R"("time":NOW,"expires":NOW+12h)"});
    }
    return std::optional<Match>(
        {scan.at, std::string(text.substr(at, scan.at - at))});
  });
}

// One stored message as a poll lists it, with the id masked.
std::string line(const std::string& topic, long long time,
                 const std::string& tail) {
  return R"({"id":"ID","time":)" + std::to_string(time) + R"(,"expires":)" +
         std::to_string(time + 12 * 60 * 60) +
         R"(,"event":"message","topic":")" + topic + "\"," + tail + "}\n";
}

long long now() { return static_cast<long long>(std::time(nullptr)); }

// Destroys `server` on another thread and reports whether that finished
// within the safety limit, so that a destructor that hangs fails the test.
bool destroyInTime(std::unique_ptr<testserver::Server> server) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([server = std::move(server), done]() mutable {
    server.reset();
    done->set_value();
  }).detach();
  return finished.wait_for(kSafetyLimit) == std::future_status::ready;
}

// Waits until the server has recorded `n` requests; a stalled request gives
// no answer to wait for.
bool waitForRequests(const testserver::Server& server, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
  while (server.Requests().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

const std::string kNotFound =
    R"({"code":40401,"http":404,"error":"page not found",)"
    R"("link":"https://ntfy.sh/docs/"})"
    "\n";

TEST(TestServerRecord, KeepsRequestsAsSent) {
  struct Case {
    std::string label;
    std::string request;
    std::string method, target;
    Fields headers;
    std::string body;
  };
  const Case cases[] = {
      {"escaped slash and query stay encoded",
       "GET /a%2Fb/json?since=1%68+x&poll=1 HTTP/1.1\r\nHost: h\r\n"
       "Connection: close\r\n\r\n",
       "GET",
       "/a%2Fb/json?since=1%68+x&poll=1",
       {{"Host", "h"}, {"Connection", "close"}},
       ""},
      {"dot segments are not resolved",
       "GET /../x/./y HTTP/1.1\r\nConnection: close\r\n\r\n",
       "GET",
       "/../x/./y",
       {{"Connection", "close"}},
       ""},
      {"header order, name case and inner spaces kept",
       "POST /t HTTP/1.1\r\nX-B: 2\r\nx-a:\t two  words \r\nTitle:\r\n"
       "X-B: again\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       "POST",
       "/t",
       {{"X-B", "2"},
        {"x-a", "two  words"},
        {"Title", ""},
        {"X-B", "again"},
        {"Content-Length", "5"},
        {"Connection", "close"}},
       "hello"},
      {"body bytes by Content-Length",
       "PUT /t HTTP/1.1\r\nContent-Length: 6\r\nConnection: close\r\n\r\n"
       "a\0\r\n\xff"
       "b"s,
       "PUT",
       "/t",
       {{"Content-Length", "6"}, {"Connection", "close"}},
       "a\0\r\n\xff"
       "b"s},
      {"chunked body decoded, extensions and trailers dropped",
       "POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n5\r\nhello\r\n2;x=1\r\n\0!\r\n"
       "0\r\nTrailer-Field: z\r\n\r\n"s,
       "POST",
       "/t",
       {{"Transfer-Encoding", "chunked"}, {"Connection", "close"}},
       "hello\0!"s},
      {"bare line feeds",
       "DELETE /t HTTP/1.1\nConnection: close\n\n",
       "DELETE",
       "/t",
       {{"Connection", "close"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testserver::Server server;
    roundTrip(server.Port(), c.request);
    std::vector<testserver::Recorded> got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].headers, c.headers);
    EXPECT_EQ(got[0].body, c.body);
  }
}

TEST(TestServerRecord, HeaderFindsTheFirstOfAnyCase) {
  testserver::Recorded request;
  request.headers = {{"x-token", "first"}, {"X-Token", "second"}, {"E", ""}};
  EXPECT_EQ(request.Header("X-TOKEN"), "first");
  EXPECT_TRUE(request.HasHeader("e"));
  EXPECT_EQ(request.Header("e"), "");
  EXPECT_FALSE(request.HasHeader("X-Tok"));
  EXPECT_EQ(request.Header("X-Tok"), "");
}

TEST(TestServerRecord, MalformedRequestGets400AndClose) {
  testserver::Server server;
  EXPECT_EQ(roundTrip(server.Port(), "GARBAGE\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(TestServerNtfy, PublishAnswersWithTheStoredMessage) {
  testserver::Server server;
  long long before = now();
  std::string raw = roundTrip(
      server.Port(),
      post("/alerts", "Title: Disk\r\nPriority: high\r\nTags:  a, ,b ,\r\n",
           "disk \"full\"\n"));
  long long after = now();
  auto [head, body] = splitResponse(raw);
  const std::string want =
      R"({"id":"ID","time":NOW,"expires":NOW+12h,"event":"message",)"
      R"("topic":"alerts","title":"Disk","message":"disk \"full\"\u000a",)"
      R"("priority":4,"tags":["a","b"]})"
      "\n";
  EXPECT_EQ(
      head,
      splitResponse(ntfyResponse("200 OK", "application/json", body)).first);
  EXPECT_EQ(maskNow(body, before, after), want);

  std::string polled =
      roundTrip(server.Port(), get("/alerts/json?poll=1&since=all"));
  EXPECT_EQ(polled, ntfyResponse("200 OK", "application/x-ndjson", body));
}

TEST(TestServerNtfy, PublishTakesFieldsFromHeadersOrQuery) {
  struct Case {
    std::string label, method, target, headers;
    std::string want;  // the answer after the topic, or a whole error
  };
  const std::string badPriority =
      R"({"code":40007,"http":400,"error":"invalid priority",)"
      R"("link":"https://ntfy.sh/docs/publish/#message-priority"})"
      "\n";
  const Case cases[] = {
      {"nothing but the body", "POST", "/t", "", R"("message":"m"})"},
      {"PUT publishes too", "PUT", "/t", "", R"("message":"m"})"},
      {"X-Title before Title", "POST", "/t", "Title: B\r\nX-Title: A\r\n",
       R"("title":"A","message":"m"})"},
      {"short title name", "POST", "/t", "t: short\r\n",
       R"("title":"short","message":"m"})"},
      {"empty header falls back to the next name", "POST", "/t",
       "X-Title: \r\nTitle: B\r\n", R"("title":"B","message":"m"})"},
      {"query parameters", "POST", "/t?title=Q+1%21&p=2&tags=x,y", "",
       R"("title":"Q 1!","message":"m","priority":2,"tags":["x","y"]})"},
      {"header before query", "POST", "/t?title=Q", "Title: H\r\n",
       R"("title":"H","message":"m"})"},
      {"priority 1", "POST", "/t", "Priority: 1\r\n",
       R"("message":"m","priority":1})"},
      {"priority 5", "POST", "/t", "X-Priority: 5\r\n",
       R"("message":"m","priority":5})"},
      {"priority min", "POST", "/t", "p: min\r\n",
       R"("message":"m","priority":1})"},
      {"priority low", "POST", "/t", "prio: low\r\n",
       R"("message":"m","priority":2})"},
      {"priority default", "POST", "/t", "Priority: default\r\n",
       R"("message":"m","priority":3})"},
      {"priority HIGH", "POST", "/t", "Priority: HIGH\r\n",
       R"("message":"m","priority":4})"},
      {"priority max", "POST", "/t", "Priority: max\r\n",
       R"("message":"m","priority":5})"},
      {"priority urgent", "POST", "/t", "Priority: urgent\r\n",
       R"("message":"m","priority":5})"},
      {"tags trimmed, empty ones dropped", "POST", "/t",
       "X-Tags: x, y ,,z,\r\n", R"("message":"m","tags":["x","y","z"]})"},
      {"short tags name", "POST", "/t", "ta: one\r\n",
       R"("message":"m","tags":["one"]})"},
      {"priority 0", "POST", "/t", "Priority: 0\r\n", badPriority},
      {"priority 6", "POST", "/t", "Priority: 6\r\n", badPriority},
      {"priority word", "POST", "/t", "Priority: loud\r\n", badPriority},
      {"priority in query", "POST", "/t?priority=9", "", badPriority},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testserver::Server server;
    std::string request = post(c.target, c.headers, "m");
    request.replace(0, 4, c.method);
    long long before = now();
    auto [head, body] = splitResponse(roundTrip(server.Port(), request));
    long long after = now();
    if (c.want == badPriority) {
      EXPECT_EQ(head + body,
                ntfyResponse("400 Bad Request", "application/json", c.want));
      EXPECT_EQ(roundTrip(server.Port(), get("/t/json?poll=1")),
                ntfyResponse("200 OK", "application/x-ndjson", ""));
      continue;
    }
    EXPECT_EQ(maskNow(body, before, after),
              R"({"id":"ID","time":NOW,"expires":NOW+12h,"event":"message",)"
              R"("topic":"t",)" +
                  c.want + "\n");
    EXPECT_EQ(
        splitResponse(roundTrip(server.Port(), get("/t/json?poll=1"))).second,
        body);
  }
}

TEST(TestServerNtfy, PollListsATopicOldestFirst) {
  testserver::Server server;
  server.Publish("alerts", "second", "", 0, {}, 1700000200);
  server.Publish("other", "elsewhere", "", 0, {}, 1700000150);
  server.Publish("alerts", "first", "T", 5, {"x", "y"}, 1700000100);
  server.Publish("alerts", "third", "", 3, {}, 1700000200);
  const std::string want =
      line("alerts", 1700000100,
           R"("title":"T","message":"first","priority":5,"tags":["x","y"])") +
      line("alerts", 1700000200, R"("message":"second")") +
      line("alerts", 1700000200, R"("message":"third","priority":3)");

  auto [head, body] =
      splitResponse(roundTrip(server.Port(), get("/alerts/json?poll=1")));
  EXPECT_EQ(head,
            splitResponse(ntfyResponse("200 OK", "application/x-ndjson", body))
                .first);
  EXPECT_EQ(maskIDs(body), want);
  EXPECT_EQ(roundTrip(server.Port(), get("/nothing/json?poll=1")),
            ntfyResponse("200 OK", "application/x-ndjson", ""));
}

TEST(TestServerNtfy, PublishWithoutTimeUsesNow) {
  testserver::Server server;
  long long before = now();
  server.Publish("t", "m");
  long long after = now();
  std::string body =
      splitResponse(roundTrip(server.Port(), get("/t/json?poll=1"))).second;
  EXPECT_EQ(maskNow(body, before, after),
            R"({"id":"ID","time":NOW,"expires":NOW+12h,"event":"message",)"
            R"("topic":"t","message":"m"})"
            "\n");
}

TEST(TestServerNtfy, MessageIDsAreTwelveDistinctAlphanumerics) {
  testserver::Server server;
  for (int i = 0; i < 20; ++i) server.Publish("t", "m", "", 0, {}, 1);
  std::string body =
      splitResponse(roundTrip(server.Port(), get("/t/json?poll=1"))).second;
  std::vector<std::string> ids;
  replaceEach(body, [&](std::string_view text, std::size_t at) {
    Scan scan{text, at};
    std::optional<std::string_view> id;
    if (scan.Skip(R"("id":")") && (id = scan.Run(isAlnum, 12, 12)) &&
        scan.Skip("\"")) {
      ids.emplace_back(*id);
      return std::optional<Match>({scan.at, ""});
    }
    return std::optional<Match>();
  });
  ASSERT_EQ(ids.size(), 20u) << body;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << body;
}

TEST(TestServerNtfy, StringsAreEscapedForJSON) {
  testserver::Server server;
  server.Publish("t", "q\"b\\s\0\x01\x1f\n\t\x7fé\xff"s, "ti\"tle", 0,
                 {"a\\b", "c\nd"}, 5);
  std::string body =
      splitResponse(roundTrip(server.Port(), get("/t/json?poll=1"))).second;
  EXPECT_EQ(maskIDs(body),
            line("t", 5,
                 "\"title\":\"ti\\\"tle\","
                 "\"message\":\"q\\\"b\\\\s\\u0000\\u0001\\u001f\\u000a"
                 "\\u0009\x7f"
                 "é\xff\",\"tags\":[\"a\\\\b\",\"c\\u000ad\"]"));
}

TEST(TestServerNtfy, TopicIsThePercentDecodedSegment) {
  testserver::Server server;
  long long before = now();
  std::string published =
      splitResponse(roundTrip(server.Port(), post("/a%2Fb%20c", "", "m")))
          .second;
  long long after = now();
  const std::string want =
      R"({"id":"ID","time":NOW,"expires":NOW+12h,"event":"message",)"
      R"("topic":"a/b c","message":"m"})"
      "\n";
  EXPECT_EQ(maskNow(published, before, after), want);
  server.Publish("a/b c", "direct", "", 0, {}, 9999999999);
  std::string body =
      splitResponse(roundTrip(server.Port(), get("/a%2fb%20c/json?poll=1")))
          .second;
  EXPECT_EQ(maskNow(body, before, after),
            want + line("a/b c", 9999999999, R"("message":"direct")"));
  // A plus sign in a path is itself, not a space.
  EXPECT_EQ(roundTrip(server.Port(), get("/a%2Fb+c/json?poll=1")),
            ntfyResponse("200 OK", "application/x-ndjson", ""));
}

TEST(TestServerNtfy, SinceAnIdListsWhatCameAfterIt) {
  testserver::Server server;
  server.Publish("t", "first", "", 0, {}, 100);
  server.Publish("t", "second", "", 0, {}, 100);
  server.Publish("u", "elsewhere", "", 0, {}, 100);
  std::string all =
      splitResponse(roundTrip(server.Port(), get("/t/json?poll=1"))).second;
  std::vector<std::string> ids;
  for (std::size_t at = 0; (at = all.find(R"({"id":")", at)) != all.npos;) {
    ids.push_back(all.substr(at + 7, 12));
    at += 7;
  }
  ASSERT_EQ(ids.size(), 2u) << all;
  std::string second = all.substr(all.find('\n') + 1);
  EXPECT_EQ(splitResponse(
                roundTrip(server.Port(), get("/t/json?poll=1&since=" + ids[0])))
                .second,
            second);
  EXPECT_EQ(splitResponse(
                roundTrip(server.Port(), get("/t/json?poll=1&since=" + ids[1])))
                .second,
            "");
  // An id of another topic is no id here: as ntfy does, the server answers
  // an id it does not hold with every message it has.
  std::string other =
      splitResponse(roundTrip(server.Port(), get("/u/json?poll=1"))).second;
  EXPECT_EQ(splitResponse(roundTrip(server.Port(), get("/t/json?poll=1&since=" +
                                                       other.substr(7, 12))))
                .second,
            all);
}

TEST(TestServerNtfy, SinceFiltersByAgeOrTimestamp) {
  testserver::Server server;
  long long t = now();
  server.Publish("t", "old", "", 0, {}, t - 7200);
  server.Publish("t", "mid", "", 0, {}, t - 1800);
  server.Publish("t", "new", "", 0, {}, t - 10);
  const std::string old = line("t", t - 7200, R"("message":"old")");
  const std::string mid = line("t", t - 1800, R"("message":"mid")");
  const std::string neu = line("t", t - 10, R"("message":"new")");
  const std::string bad =
      R"({"code":40008,"http":400,"error":"invalid since parameter",)"
      R"("link":"https://ntfy.sh/docs/subscribe/api/#fetch-cached-messages"})"
      "\n";
  struct Case {
    std::string query;
    std::string want;  // the listed messages, or the whole error body
  };
  const Case cases[] = {
      {"", old + mid + neu},
      {"&since=", old + mid + neu},
      {"&since=all", old + mid + neu},
      {"&since=3h", old + mid + neu},
      {"&since=1d", old + mid + neu},
      {"&since=1h", mid + neu},
      {"&since=1%68", mid + neu},  // "1h" escaped
      {"&since=5m", neu},
      {"&since=0s", ""},
      {"&since=" + std::to_string(t - 1800), mid + neu},  // the boundary counts
      {"&since=" + std::to_string(t - 1799), neu},
      {"&since=0", old + mid + neu},
      {"&since=10x", bad},
      {"&since=1.5h", bad},
      {"&since=-1h", bad},
      {"&since=h", bad},
      {"&since=1+h", bad},  // "1 h"
      {"&since=latest", neu},
      {"&since=none", ""},
      {"&since=99999999999999999999", bad},
  };
  for (const Case& c : cases) {
    std::string raw = roundTrip(server.Port(), get("/t/json?poll=1" + c.query));
    if (c.want == bad) {
      EXPECT_EQ(raw, ntfyResponse("400 Bad Request", "application/json", bad))
          << c.query;
      continue;
    }
    auto [head, body] = splitResponse(raw);
    EXPECT_EQ(head, splitResponse(
                        ntfyResponse("200 OK", "application/x-ndjson", body))
                        .first)
        << c.query;
    EXPECT_EQ(maskIDs(body), c.want) << c.query;
  }
}

TEST(TestServerNtfy, OtherRoutesAnswer404) {
  testserver::Server server;
  server.Publish("t", "m", "", 0, {}, 7);
  const std::string requests[] = {
      get("/t"),
      get("/t/raw"),
      get("/t/json/"),
      get("/t/json/x"),
      get("/"),
      post("/", "", "m"),
      post("/t/json", "", "m"),
      // A sequence id is one path segment of a topic's alphabet.
      post("/a/b/c", "", "m"),
      post("/a/b.c", "", "m"),
      post("/a/" + std::string(65, 'b'), "", "m"),
      "PUT /t/s/json HTTP/1.1\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n",
      "DELETE /t HTTP/1.1\r\nConnection: close\r\n\r\n",
  };
  for (const std::string& request : requests) {
    EXPECT_EQ(roundTrip(server.Port(), request),
              ntfyResponse("404 Not Found", "application/json", kNotFound))
        << request;
  }
  EXPECT_EQ(
      maskIDs(splitResponse(roundTrip(server.Port(), get("/t/json?poll=1")))
                  .second),
      line("t", 7, R"("message":"m")"));
}

TEST(TestServerAuth, RefusesMissingOrWrongToken) {
  const std::string unauthorized =
      R"({"code":40101,"http":401,"error":"unauthorized",)"
      R"("link":"https://ntfy.sh/docs/publish/#authentication"})"
      "\n";
  const std::string forbidden =
      R"({"code":40301,"http":403,"error":"forbidden",)"
      R"("link":"https://ntfy.sh/docs/publish/#authentication"})"
      "\n";
  struct Case {
    std::string label, target, headers, want;
  };
  const Case cases[] = {
      {"none", "/t/json", "",
       ntfyResponse("401 Unauthorized", "application/json", unauthorized)},
      {"other token", "/t/json", "Authorization: Bearer tk_2\r\n",
       ntfyResponse("403 Forbidden", "application/json", forbidden)},
      {"token without scheme", "/t/json", "Authorization: tk_1\r\n",
       ntfyResponse("403 Forbidden", "application/json", forbidden)},
      {"empty", "/t/json", "Authorization:\r\n",
       ntfyResponse("403 Forbidden", "application/json", forbidden)},
      {"right token", "/t/json?poll=1", "Authorization: Bearer tk_1\r\n",
       ntfyResponse("200 OK", "application/x-ndjson", "")},
      {"right token, unknown route", "/t/nope",
       "Authorization: Bearer tk_1\r\n",
       ntfyResponse("404 Not Found", "application/json", kNotFound)},
  };
  testserver::Server server("tk_1");
  for (const Case& c : cases) {
    EXPECT_EQ(roundTrip(server.Port(), get(c.target, c.headers)), c.want)
        << c.label;
  }
  EXPECT_EQ(server.Requests().size(), std::size(cases));
}

TEST(TestServerAuth, RefusedPublishStoresNothing) {
  testserver::Server server("tk_1");
  roundTrip(server.Port(), post("/t", "Authorization: Bearer no\r\n", "m"));
  EXPECT_EQ(roundTrip(server.Port(),
                      get("/t/json?poll=1", "Authorization: Bearer tk_1\r\n")),
            ntfyResponse("200 OK", "application/x-ndjson", ""));
}

TEST(TestServerScript, AnswerSendsTheScriptedResponse) {
  auto with = [](auto change) {
    testserver::Script script;
    change(script);
    return script;
  };
  struct Case {
    std::string label;
    testserver::Script script;
    std::string want;
  };
  const Case cases[] = {
      {"standard reason", with([](auto& s) {
         s.status = 429;
         s.body = "slow down\n";
       }),
       "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 10\r\n"
       "Connection: close\r\n\r\nslow down\n"},
      {"no reason", with([](auto& s) {
         s.status = 429;
         s.reason = "-";
       }),
       "HTTP/1.1 429 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"own reason", with([](auto& s) {
         s.status = 503;
         s.reason = "Back Soon";
         s.body = "x";
       }),
       "HTTP/1.1 503 Back Soon\r\nContent-Length: 1\r\n"
       "Connection: close\r\n\r\nx"},
      {"code without a standard phrase", with([](auto& s) { s.status = 299; }),
       "HTTP/1.1 299 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"headers in order", with([](auto& s) {
         s.headers = {
             {"X-Z", "1"}, {"Content-Type", "text/plain"}, {"X-A", ""}};
         s.body = "ok";
       }),
       "HTTP/1.1 200 OK\r\nX-Z: 1\r\nContent-Type: text/plain\r\nX-A: \r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"own Content-Length replaces the server's", with([](auto& s) {
         s.headers = {{"Content-Length", "3"}};
         s.body = "abc";
       }),
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
      {"chunked", with([](auto& s) {
         s.chunked = true;
         s.body = "0123456789abcdefghij";
       }),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n"
       "8\r\n01234567\r\n8\r\n89abcdef\r\n4\r\nghij\r\n0\r\n\r\n"},
      {"chunked, empty", with([](auto& s) { s.chunked = true; }),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    testserver::Server server;
    server.Push(c.script);
    EXPECT_EQ(roundTrip(server.Port(), get("/t/json?poll=1")), c.want)
        << c.label;
  }
}

TEST(TestServerScript, Shorthands) {
  testserver::Server server;
  server.Answer(404, "gone\n", "Nope");
  server.Redirect(307, "http://127.0.0.1:1/else");
  EXPECT_EQ(roundTrip(server.Port(), get("/t/json?poll=1")),
            "HTTP/1.1 404 Nope\r\nContent-Length: 5\r\nConnection: close\r\n"
            "\r\ngone\n");
  EXPECT_EQ(roundTrip(server.Port(), get("/t/json?poll=1")),
            "HTTP/1.1 307 Temporary Redirect\r\n"
            "Location: http://127.0.0.1:1/else\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

TEST(TestServerScript, ScriptsRunInOrderThenNtfyResumes) {
  testserver::Server server("tk_1");
  server.Answer(500, "a");
  server.Answer(201, "b");
  const std::string request = post("/t", "", "m");
  EXPECT_EQ(roundTrip(server.Port(), request),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1\r\n"
            "Connection: close\r\n\r\na");
  EXPECT_EQ(roundTrip(server.Port(), request),
            "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n"
            "Connection: close\r\n\r\nb");
  EXPECT_EQ(splitResponse(roundTrip(server.Port(), request)).second,
            R"({"code":40101,"http":401,"error":"unauthorized",)"
            R"("link":"https://ntfy.sh/docs/publish/#authentication"})"
            "\n");
  EXPECT_EQ(roundTrip(server.Port(),
                      get("/t/json?poll=1", "Authorization: Bearer tk_1\r\n")),
            ntfyResponse("200 OK", "application/x-ndjson", ""));
  std::vector<testserver::Recorded> got = server.Requests();
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].method + " " + got[i].target + " " + got[i].body,
              "POST /t m")
        << i;
  }
}

TEST(TestServerScript, RawIsSentVerbatimThenClosed) {
  testserver::Server server;
  const std::string raw =
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort\0\xff"s;
  testserver::Script script;
  script.kind = testserver::Script::Kind::Raw;
  script.body = raw;
  server.Push(script);
  Wire wire(server.Port());
  // The client asks to keep the connection; the server closes it anyway.
  ASSERT_TRUE(wire.Send("GET /t/json HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(wire.ReadUntilClosed(), raw);
  EXPECT_TRUE(wire.Closed());
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(TestServerScript, StallHeadAnswersNothingUntilDestroyed) {
  auto server = std::make_unique<testserver::Server>();
  testserver::Script script;
  script.kind = testserver::Script::Kind::StallHead;
  server->Push(script);
  Wire wire(server->Port());
  ASSERT_TRUE(wire.Send(post("/t", "", "body")));
  ASSERT_TRUE(waitForRequests(*server, 1));
  EXPECT_EQ(server->Requests()[0].body, "body");
  EXPECT_EQ(wire.ReadQuietSpell(), "");
  EXPECT_FALSE(wire.Closed());
  ASSERT_TRUE(destroyInTime(std::move(server)));
  EXPECT_EQ(wire.ReadUntilClosed(), "");
  EXPECT_TRUE(wire.Closed());
}

TEST(TestServerScript, StallBodySendsHeadAndBodyThenStalls) {
  struct Case {
    std::string label;
    Fields headers;
    bool chunked;
    std::string want;
  };
  const Case cases[] = {
      {"no length", {}, false, "HTTP/1.1 200 OK\r\n\r\n{\"id\":\"a\""},
      {"own length",
       {{"Content-Length", "1000"}},
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"id\":\"a\""},
      {"chunked",
       {{"Content-Type", "application/x-ndjson"}},
       true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
       "Transfer-Encoding: chunked\r\n\r\n8\r\n{\"id\":\"a\r\n1\r\n\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto server = std::make_unique<testserver::Server>();
    testserver::Script script;
    script.kind = testserver::Script::Kind::StallBody;
    script.headers = c.headers;
    script.chunked = c.chunked;
    script.body = "{\"id\":\"a\"";
    server->Push(script);
    Wire wire(server->Port());
    ASSERT_TRUE(wire.Send(get("/t/json?poll=1")));
    std::string got = wire.ReadBytes(c.want.size());
    got += wire.ReadQuietSpell();
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(wire.Closed());
    ASSERT_TRUE(destroyInTime(std::move(server)));
    EXPECT_EQ(wire.ReadUntilClosed(), "");
    EXPECT_TRUE(wire.Closed());
  }
}

TEST(TestServerScript, StalledConnectionDoesNotBlockOthers) {
  testserver::Server server;
  testserver::Script script;
  script.kind = testserver::Script::Kind::StallHead;
  server.Push(script);
  Wire stalled(server.Port());
  ASSERT_TRUE(stalled.Send(get("/t/json?poll=1")));
  ASSERT_TRUE(waitForRequests(server, 1));
  EXPECT_EQ(roundTrip(server.Port(), get("/t/json?poll=1")),
            ntfyResponse("200 OK", "application/x-ndjson", ""));
}

TEST(TestServerConnection, KeepAliveServesSeveralRequests) {
  testserver::Server server;
  server.Redirect(302, "/t/json");
  Wire wire(server.Port());
  ASSERT_TRUE(wire.Send("POST /t HTTP/1.1\r\nContent-Length: 1\r\n\r\nm"));
  EXPECT_EQ(wire.ReadResponse(),
            "HTTP/1.1 302 Found\r\nLocation: /t/json\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_FALSE(wire.Closed());

  // An idle keep-alive connection does not hold up a new one.
  server.Publish("t", "m", "", 0, {}, 7);
  std::string other = roundTrip(server.Port(), get("/t/json?poll=1"));
  EXPECT_EQ(maskIDs(splitResponse(other).second),
            line("t", 7, R"("message":"m")"));

  ASSERT_TRUE(wire.Send("GET /t/json?poll=1 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(wire.ReadResponse(),
            ntfyResponse("200 OK", "application/x-ndjson",
                         splitResponse(other).second, false));
  EXPECT_FALSE(wire.Closed());
  std::vector<testserver::Recorded> got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method + " " + got[0].target, "POST /t");
  EXPECT_EQ(got[1].method + " " + got[1].target, "GET /t/json?poll=1");
  EXPECT_EQ(got[2].method + " " + got[2].target, "GET /t/json?poll=1");
}

TEST(TestServerConnection, PipelinedRequestsAreAnsweredInOrder) {
  testserver::Server server;
  server.Answer(200, "one");
  server.Answer(201, "two");
  EXPECT_EQ(roundTrip(server.Port(),
                      "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n"
                      "Connection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
            "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\ntwo");
}

TEST(TestServerConnection, HTTP10ClosesUnlessKeptAlive) {
  testserver::Server server;
  server.Answer(200, "a");
  EXPECT_EQ(roundTrip(server.Port(), "GET /a HTTP/1.0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n"
            "\r\na");
}

TEST(TestServerConnection, ExpectContinueGetsInterimResponse) {
  testserver::Server server;
  server.Answer(200, "");
  Wire wire(server.Port());
  ASSERT_TRUE(
      wire.Send("POST /t HTTP/1.1\r\nExpect: 100-continue\r\n"
                "Content-Length: 2\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(wire.ReadBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(wire.Send("hi"));
  EXPECT_EQ(
      wire.ReadUntilClosed(),
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, "hi");
}

// A scripted "100 Continue" goes out before the body is read, though the
// client did not ask for it.
TEST(TestServerConnection, ContinueFirstComesBeforeTheBodyIsRead) {
  testserver::Server server;
  testserver::Script script;
  script.continueFirst = true;
  script.body = "ok";
  server.Push(script);
  Wire wire(server.Port());
  ASSERT_TRUE(
      wire.Send("POST /t HTTP/1.1\r\nContent-Length: 2\r\n"
                "Connection: close\r\n\r\n"));
  EXPECT_EQ(wire.ReadBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(wire.Send("hi"));
  EXPECT_EQ(wire.ReadUntilClosed(),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: "
            "close\r\n\r\nok");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, "hi");
}

// Flood sends its head, then the body over and over; Repeat the body alone.
// Either goes on until the server is destroyed.
TEST(TestServerScript, FloodAndRepeatSendWithoutEnd) {
  struct Case {
    testserver::Script::Kind kind;
    std::string start;  // what comes before the repeated body
  };
  const Case cases[] = {
      {testserver::Script::Kind::Flood, "HTTP/1.1 200 OK\r\n\r\n"},
      {testserver::Script::Kind::Repeat, ""},
  };
  for (const Case& c : cases) {
    auto server = std::make_unique<testserver::Server>();
    testserver::Script script;
    script.kind = c.kind;
    script.body = "abc\n";
    server->Push(script);
    Wire wire(server->Port());
    ASSERT_TRUE(wire.Send("GET /t/json HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string want = c.start;
    for (int i = 0; i < 100000; ++i) want += "abc\n";
    EXPECT_EQ(wire.ReadBytes(want.size()).substr(0, want.size()), want);
    EXPECT_FALSE(wire.Closed());
    ASSERT_TRUE(destroyInTime(std::move(server)));
  }
}

// A server can listen on another loopback address.
TEST(TestServerConnection, ListensOnTheAddressGiven) {
  testserver::Server server("", 0, "127.0.0.2");
  ASSERT_EQ(server.StartError(), "");
  EXPECT_EQ(server.URL(), "http://127.0.0.2:" + std::to_string(server.Port()));
  testserver::Server bad("", 0, "localhost");
  EXPECT_EQ(bad.StartError(),
            "cannot listen on localhost:0: not an IPv4 address");
  EXPECT_EQ(bad.Port(), 0);
}

// Runs the standalone server with `args` and returns its pid, with its
// standard output and error readable from `*out` and `*err`.
pid_t spawnServer(std::vector<std::string> args, int* out, int* err) {
  args.insert(args.begin(), TESTSERVER_BINARY);
  testing_support::Child child =
      testing_support::Spawn(args, testing_support::InheritedEnvironment());
  *out = child.out;
  *err = child.err;
  return child.pid;
}

std::string readLine(int fd) {
  std::string text;
  char c;
  while (::read(fd, &c, 1) == 1) {
    text += c;
    if (c == '\n') break;
  }
  return text;
}

std::string readAll(int fd) {
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  return text;
}

TEST(TestServerMain, ServesUntilTerminated) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    int out = -1, err = -1;
    pid_t pid = spawnServer({"--port", "0", "--token=tk_1"}, &out, &err);
    ASSERT_GT(pid, 0);
    std::string listening = readLine(out);
    Scan scan{listening};
    std::optional<std::string_view> digits;
    ASSERT_TRUE(scan.Skip("listening on http://127.0.0.1:") &&
                (digits = scan.Run(isDigit)) && scan.Skip("\n") &&
                scan.at == listening.size())
        << listening;
    int port = std::stoi(std::string(*digits));
    EXPECT_EQ(splitResponse(roundTrip(port, get("/t/json?poll=1"))).first,
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
              "Content-Length: 103\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(roundTrip(port, get("/t/json?poll=1",
                                  "Authorization: Bearer tk_1\r\n")),
              ntfyResponse("200 OK", "application/x-ndjson", ""));
    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readAll(out), "");
    EXPECT_EQ(readAll(err), "");
    ::close(out);
    ::close(err);
  }
}

TEST(TestServerMain, RejectsBadArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--port", "x"}, "pelmark-testserver: invalid port x\n"},
      {{"--port=70000"}, "pelmark-testserver: invalid port 70000\n"},
      {{"--token"}, "pelmark-testserver: missing value for --token\n"},
      {{"--verbose"},
       "pelmark-testserver: unknown argument --verbose\n"
       "usage: pelmark-testserver [--port N] [--token T] "
       "[--writer TOKEN:PREFIX]\n"},
      {{"--writer", "tk"},
       "pelmark-testserver: invalid writer tk: use TOKEN:PREFIX\n"},
  };
  for (const Case& c : cases) {
    int out = -1, err = -1;
    pid_t pid = spawnServer(c.args, &out, &err);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
        << c.args[0] << " " << status;
    EXPECT_EQ(readAll(err), c.want) << c.args[0];
    EXPECT_EQ(readAll(out), "") << c.args[0];
    ::close(out);
    ::close(err);
  }
}

TEST(TestServerMain, ReportsAPortInUse) {
  testserver::Server taken;
  int out = -1, err = -1;
  pid_t pid = spawnServer({"--port", std::to_string(taken.Port())}, &out, &err);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(readAll(err), "pelmark-testserver: cannot listen on 127.0.0.1:" +
                              std::to_string(taken.Port()) +
                              ": Address already in use\n");
  ::close(out);
  ::close(err);
}

}  // namespace

namespace {

// The chunk payloads of a chunked stream after its head, with the ids and
// times of open and keepalive events masked; "|" marks a body that ended
// with the zero chunk.
std::string streamLines(const std::string& raw) {
  std::size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return "no head: " + raw;
  at += 4;
  std::string out;
  while (at < raw.size()) {
    std::size_t end = raw.find("\r\n", at);
    if (end == std::string::npos) break;
    std::size_t size = std::stoul(raw.substr(at, end - at), nullptr, 16);
    if (size == 0) return out + "|";
    out += raw.substr(end + 2, size);
    at = end + 2 + size + 2;
  }
  return replaceEach(maskIDs(out), [](std::string_view text, std::size_t at) {
    Scan scan{text, at};
    std::optional<std::string_view> event;
    if (scan.Skip(R"({"id":")") && scan.Run(isAlnum, 10, 10) &&
        scan.Skip(R"(","time":)") && scan.Run(isDigit) &&
        scan.Skip(R"(,"event":")") && (event = scan.Run(isWord)) &&
        scan.Skip("\"")) {
      return std::optional<Match>({scan.at, R"({"id":"E","time":T,"event":")" +
                                                std::string(*event) + "\""});
    }
    return std::optional<Match>();
  });
}

TEST(TestServerStream, SubscriptionStreamsFromSinceThenLive) {
  testserver::Server server;
  server.Publish("t", "a", "", 0, {}, 7);
  server.Publish("t", "b", "", 0, {}, 8);
  server.Publish("t", "c", "", 0, {}, 9);
  std::string listed =
      splitResponse(roundTrip(server.Port(), get("/t/json?poll=1"))).second;
  std::string bID;
  replaceEach(listed, [&](std::string_view text, std::size_t at) {
    Scan scan{text, at};
    std::optional<std::string_view> id;
    if (bID.empty() && scan.Skip(R"("id":")") &&
        (id = scan.Run(isWord, 12, 12)) && scan.Skip(R"(","time":8)")) {
      bID = *id;
    }
    return std::optional<Match>();
  });
  ASSERT_FALSE(bID.empty()) << listed;
  const std::string open = R"({"id":"E","time":T,"event":"open","topic":"t"})"
                           "\n";
  const std::string a = line("t", 7, R"("message":"a")");
  const std::string b = line("t", 8, R"("message":"b")");
  const std::string c = line("t", 9, R"("message":"c")");
  struct Case {
    std::string since, want;
  };
  const Case cases[] = {
      {"", open + a + b + c},
      {"all", open + a + b + c},
      {"latest", open + c},
      {"none", open},
      {"8", open + b + c},
      {bID, open + c},
      // An id the server does not hold gets every message it holds.
      {"AAAAAAAAAAAA", open + a + b + c},
  };
  for (const Case& k : cases) {
    Wire wire(server.Port());
    ASSERT_TRUE(wire.Send(get("/t/json?since=" + k.since)));
    std::string raw =
        wire.Read(kQuietSpell, [](const std::string&) { return false; });
    EXPECT_TRUE(
        raw.starts_with("HTTP/1.1 200 OK\r\nContent-Type: "
                        "application/x-ndjson\r\nTransfer-Encoding: "
                        "chunked\r\n\r\n"))
        << raw;
    EXPECT_EQ(streamLines(raw), k.want) << "since=" << k.since;
    EXPECT_FALSE(wire.Closed()) << "since=" << k.since;
  }
}

TEST(TestServerStream, LiveMessagesKeepalivesAndTestControls) {
  testserver::Server server;
  server.KeepaliveEvery(150ms);
  Wire wire(server.Port());
  ASSERT_TRUE(wire.Send(get("/t/json?since=none")));
  const std::string open = R"({"id":"E","time":T,"event":"open","topic":"t"})"
                           "\n";
  const std::string keepalive =
      R"({"id":"E","time":T,"event":"keepalive","topic":"t"})"
      "\n";
  std::string raw = wire.Read(kSafetyLimit, [&](const std::string& data) {
    return streamLines(data) == open;
  });
  ASSERT_EQ(server.Streams(), 1);
  server.Publish("other", "elsewhere", "", 0, {}, 5);
  server.Publish("t", "live", "", 0, {}, 6);
  const std::string live = line("t", 6, R"("message":"live")");
  raw += wire.Read(kSafetyLimit, [&](const std::string& data) {
    return streamLines(raw + data).size() > open.size() + live.size();
  });
  // The message comes at once; a keepalive follows within its interval.
  EXPECT_EQ(streamLines(raw), open + live + keepalive);

  server.SilenceStreams();
  server.Publish("t", "unheard", "", 0, {}, 7);
  std::string quiet =
      wire.Read(500ms, [](const std::string&) { return false; });
  EXPECT_EQ(quiet, "");

  // Dropped: the connection ends without the zero chunk.
  server.DropStreams();
  std::string rest = wire.ReadUntilClosed();
  EXPECT_TRUE(wire.Closed());
  EXPECT_EQ(rest, "");
  for (int i = 0; i < 100 && server.Streams() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.Streams(), 0);

  // A restart forgets every message and drops every subscription.
  Wire again(server.Port());
  ASSERT_TRUE(again.Send(get("/t/json?since=all")));
  again.Read(kSafetyLimit, [&](const std::string& data) {
    return streamLines(data).find("unheard") != std::string::npos;
  });
  server.Restart();
  again.ReadUntilClosed();
  EXPECT_TRUE(again.Closed());
  EXPECT_EQ(
      splitResponse(roundTrip(server.Port(), get("/t/json?poll=1"))).second,
      "");

  // Refusals with Retry-After, then the ntfy behaviour again.
  server.Refuse(429, 2, "3");
  const std::string refusal =
      "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n"
      "Retry-After: 3\r\nContent-Length: 52\r\nConnection: close\r\n\r\n"
      R"({"code":42900,"http":429,"error":"try again later"})"
      "\n";
  EXPECT_EQ(roundTrip(server.Port(), get("/t/json?poll=1")), refusal);
  EXPECT_EQ(roundTrip(server.Port(), get("/t/json?poll=1")), refusal);
  EXPECT_EQ(roundTrip(server.Port(), get("/t/json?poll=1")),
            ntfyResponse("200 OK", "application/x-ndjson", ""));
}

}  // namespace

namespace {

// The body of a request's answer, ids and times that are "now" masked.
std::string bodyOf(int port, const std::string& request) {
  long long from = now();
  std::string body = splitResponse(roundTrip(port, request)).second;
  // An event line has no expiry: its time is masked on its own.
  body = replaceEach(body, [](std::string_view text, std::size_t at) {
    Scan scan{text, at};
    if (scan.Skip(R"("time":)") && scan.Run(isDigit) &&
        scan.Skip(R"(,"event")")) {
      return std::optional<Match>({scan.at, R"("time":NOW,"event")"});
    }
    return std::optional<Match>();
  });
  return maskNow(body, from, now());
}

TEST(TestServerSequence, ClearDeleteCacheAndFilters) {
  testserver::Server server;
  const int port = server.Port();
  const std::string event = R"({"id":"ID","time":NOW,"event":)";
  struct Case {
    std::string label, request, body;
  };
  const Case cases[] = {
      {"publish within a sequence", post("/t/job-1", "Priority: 4\r\n", "40%"),
       R"({"id":"ID","time":NOW,"expires":NOW+12h,"event":"message",)"
       R"("topic":"t","sequence_id":"job-1","message":"40%","priority":4})"
       "\n"},
      {"the sequence by header",
       post("/t", "X-Sequence-ID: job-1\r\nTags: a,b\r\n", "80%"),
       R"({"id":"ID","time":NOW,"expires":NOW+12h,"event":"message",)"
       R"("topic":"t","sequence_id":"job-1","message":"80%","tags":["a","b"]})"
       "\n"},
      {"not kept", post("/t", "Cache: no\r\nFirebase: no\r\n", "gone"),
       R"({"id":"ID","time":NOW,"expires":NOW+12h,"event":"message",)"
       R"("topic":"t","message":"gone"})"
       "\n"},
      {"clear",
       "PUT /t/job-1/clear HTTP/1.1\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n",
       event + R"("message_clear","topic":"t","sequence_id":"job-1"})"
               "\n"},
      {"delete", "DELETE /t/job-2 HTTP/1.1\r\nConnection: close\r\n\r\n",
       event + R"("message_delete","topic":"t","sequence_id":"job-2"})"
               "\n"},
      {"delete by GET", get("/t/job-3/delete"),
       event + R"("message_delete","topic":"t","sequence_id":"job-3"})"
               "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bodyOf(port, c.request), c.body) << c.label;
  }
  // Polls list what was kept, events included, and filter it.
  struct Filtered {
    std::string query;
    std::vector<std::string> kinds;  // the "message" or event of each line
  };
  const Filtered filtered[] = {
      {"", {"40%", "80%", "message_clear", "message_delete", "message_delete"}},
      {"&priority=high,1", {"40%"}},
      {"&p=3", {"80%", "message_clear", "message_delete", "message_delete"}},
      {"&tags=b,a", {"80%"}},
      {"&tags=a,c", {}},
      {"&message=80%25", {"80%"}},
      {"&title=x", {}},
  };
  for (const Filtered& f : filtered) {
    std::string body = bodyOf(port, get("/t/json?poll=1" + f.query));
    // Each line's text, or the kind of event it is when it has none.
    std::vector<std::string> kinds;
    auto notQuote = [](char c) { return c != '"'; };
    replaceEach(body, [&](std::string_view text, std::size_t at) {
      Scan scan{text, at};
      std::optional<std::string_view> found;
      if ((scan.Skip(R"("message":")") && (found = scan.Run(notQuote, 0))) ||
          (scan = Scan{text, at},
           scan.Skip(R"("event":"message_)") && (found = scan.Run(isWord)))) {
        kinds.emplace_back(
            text.substr(at, scan.at - at).starts_with(R"("event")")
                ? "message_" + std::string(*found)
                : std::string(*found));
        return std::optional<Match>({scan.at, ""});
      }
      return std::optional<Match>();
    });
    EXPECT_EQ(kinds, f.kinds) << f.query;
  }
}

}  // namespace
