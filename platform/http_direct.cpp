#include "platform/http_direct.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/http_framing.h"
#include "platform/text.h"

namespace platform::http {
namespace {

using Clock = ExchangeState::Clock;
using std::chrono::milliseconds;

// Characters a path or query may hold as they are (RFC 3986 pchar, "/" and
// "?"), besides "%" and two hex digits.
bool isURLChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) !=
         std::string_view::npos;
}

bool plainTarget(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%') {
      if (i + 2 >= target.size() || !IsHexDigit(target[i + 1]) ||
          !IsHexDigit(target[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!isURLChar(target[i])) {
      return false;
    }
  }
  return true;
}

// `text` as an address of `family` written the way inet_ntop writes it.
bool canonicalAddress(int family, const std::string& text, void* out) {
  if (::inet_pton(family, text.c_str(), out) != 1) return false;
  char again[INET6_ADDRSTRLEN];
  return ::inet_ntop(family, out, again, sizeof again) != nullptr &&
         text == again;
}

// libcurl's "Failed to connect to <host> port <port> after <n> ms" for an
// attempt that began at `since`.
std::string connectFailure(const Destination& to, Clock::time_point since) {
  auto elapsed =
      std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
  return "failed to connect to " + to.address + " port " +
         std::to_string(to.port) + " after " + std::to_string(elapsed) +
         " ms: couldn't connect to server";
}

// An error text in libcurl's form, "<what>: <strerror>".
std::string systemFailure(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

enum class Wait { Ready, TimedOut, Stopped };

// The request as it goes out on one hop.
struct Outgoing {
  std::string method;
  std::string url;
  Destination to;
  std::vector<Header> headers;
  bool hasBody = false;                // POST and PUT send one, with its length
  const BodySource* source = nullptr;  // else the body is request.body
};

// What one hop came to.
struct HopResult {
  Ended ended;
  bool redirect = false;    // a 3xx head with a location ended
  std::string sendProblem;  // the body source failed
};

// What libcurl says of a status line it does not take, or "" for one it
// takes: "HTTP/1.0", "HTTP/1.1", "HTTP/2" or "HTTP/3", a space and a
// three-digit code of 100 or more.
std::string statusLineProblem(std::string_view line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view rest = line.substr(5);  // after "HTTP/"
  if (rest.size() >= 5 && (rest[0] == '2' || rest[0] == '3') &&
      rest[1] == ' ' && digit(rest[2]) && digit(rest[3]) && digit(rest[4])) {
    return "";
  }
  if (rest.size() >= 7 && digit(rest[0]) && rest[1] == '.' && digit(rest[2]) &&
      rest[3] == ' ' && digit(rest[4]) && digit(rest[5]) && digit(rest[6])) {
    if ((rest.size() > 7 && digit(rest[7])) || rest[4] == '0') {
      return "unsupported response code in HTTP response";
    }
    if (rest[0] != '1' || (rest[2] != '0' && rest[2] != '1')) {
      return "unsupported HTTP version (" + std::string(1, rest[0]) + "." +
             std::string(1, rest[2]) + ") in response";
    }
    return "";
  }
  return "unsupported HTTP version in response";
}

// The bytes of the request head, as libcurl writes them.
std::string requestHead(const Outgoing& out, const Client& client,
                        const Request& request, std::uint64_t bodySize) {
  std::string head = out.method + " " + out.to.target + " HTTP/1.1\r\nHost: ";
  head += out.to.host;
  if (out.to.port != 80) head += ":" + std::to_string(out.to.port);
  head += "\r\n";
  if (!client.userAgent.empty()) {
    head += "User-Agent: " + client.userAgent + "\r\n";
  }
  head += "Accept: */*\r\n";
  if (!request.stream) head += "Accept-Encoding: gzip\r\n";
  for (const Header& h : SentHeaders(out.headers)) {
    head += h.name + ":";
    if (!h.value.empty()) head += " " + h.value;
    head += "\r\n";
  }
  if (out.hasBody) {
    head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  }
  return head + "\r\n";
}

// Large pieces mean fewer system calls on a poll's long answer; the other
// answers are short, or come a line at a time.
constexpr std::size_t kPollBuffer = 512 * 1024;
constexpr std::size_t kReceiveBuffer = 64 * 1024;

// One request and its response over a connection of its own.
class Hop {
 public:
  Hop(const Client& client, const Request& request, const Outgoing& out,
      ExchangeState& state)
      : client_(client), request_(request), out_(out), state_(state) {}
  ~Hop() {
    if (fd_ >= 0) ::close(fd_);
  }
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  HopResult Run() {
    hopStart_ = Clock::now();
    if (std::string cause = connect(); !cause.empty()) return failed(cause);
    if (aborted_) return aborted();
    if (std::optional<HopResult> early = send()) return *early;
    return receive();
  }

 private:
  HopResult failed(std::string cause) {
    HopResult r;
    r.ended = {Ended::Kind::Failed, std::move(cause)};
    return r;
  }
  HopResult aborted() {
    HopResult r;
    r.ended.kind = Ended::Kind::Aborted;
    return r;
  }

  // When the exchange must have come this far: connecting, for a stream,
  // is bounded by the client's timeout; a stream's head and data are
  // watched by Progress.
  Clock::time_point limit() const {
    if (request_.stream && !connected_) return state_.start + client_.timeout;
    return state_.deadline;
  }

  // libcurl's words for the limit met now.
  std::string timedOut() const {
    if (!connected_) {
      auto elapsed =
          std::chrono::duration_cast<milliseconds>(Clock::now() - state_.start);
      return "connection timed out after " + std::to_string(elapsed.count()) +
             " milliseconds";
    }
    return TimedOut(state_);
  }

  // Waits for `events` on the socket, asking Progress at least once a
  // second and at every wake-up, as libcurl does.
  Wait wait(short events) {
    for (;;) {
      const auto now = Clock::now();
      const auto until = limit();
      if (now >= until) return Wait::TimedOut;
      auto next = std::min(until, now + std::chrono::seconds(1));
      const int ms =
          static_cast<int>(std::chrono::ceil<milliseconds>(next - now).count());
      pollfd p{fd_, events, 0};
      const int n = ::poll(&p, 1, ms);
      if (!Progress(state_)) {
        aborted_ = true;
        return Wait::Stopped;
      }
      if (n > 0) return Wait::Ready;
    }
  }

  std::string connect() {
    const int fd = ::socket(out_.to.socket.ss_family,
                            SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemFailure("socket", errno);
    fd_ = fd;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&out_.to.socket),
                  out_.to.socketLength) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) {
        return connectFailure(out_.to, hopStart_);
      }
      switch (wait(POLLOUT)) {
        case Wait::TimedOut:
          return timedOut();
        case Wait::Stopped:
          return "";
        case Wait::Ready:
          break;
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
          error != 0) {
        return connectFailure(out_.to, hopStart_);
      }
    }
    connected_ = true;
    return "";
  }

  // Sends the head and the body; what the hop came to when that ends it.
  // A server that answers before the body is all sent has refused it:
  // sending stops and its answer is read.
  std::optional<HopResult> send() {
    HopResult result;
    const std::uint64_t size =
        out_.source != nullptr ? out_.source->size : request_.body.size();
    std::string pending = requestHead(out_, client_, request_, size);
    std::uint64_t offset = 0;  // of the body, next to go into `pending`
    if (out_.hasBody && out_.source == nullptr) {
      pending += request_.body;
      offset = size;
    } else if (!out_.hasBody) {
      offset = size;
    }
    std::size_t sentOfPending = 0;
    std::vector<char> chunk;
    for (;;) {
      if (sentOfPending == pending.size()) {
        if (offset == size) return std::nullopt;
        // The next piece of a body read from its source.
        if (chunk.empty()) chunk.resize(64 * 1024);
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(chunk.size(), size - offset));
        Result<std::size_t> n = out_.source->read(offset, chunk.data(), want);
        if (!n) {
          result.sendProblem = n.error().message;
          return result;
        }
        if (*n == 0 || *n > want) {
          result.sendProblem = "it ended after " + std::to_string(offset) +
                               " of its " + std::to_string(size) + " bytes";
          return result;
        }
        offset += *n;
        pending.assign(chunk.data(), *n);
        sentOfPending = 0;
      }
      const ssize_t n = ::send(fd_, pending.data() + sentOfPending,
                               pending.size() - sentOfPending, MSG_NOSIGNAL);
      if (n > 0) {
        sentOfPending += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // The answer, if one came, says more than the failure.
        sendFailure_ = systemFailure("send failure", errno);
        return std::nullopt;
      }
      const Wait waited = wait(POLLOUT | POLLIN);
      if (waited == Wait::TimedOut) return failed(timedOut());
      if (waited == Wait::Stopped) return aborted();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
        return std::nullopt;
      }
    }
  }

  // Receives the response: its head, line by line, then its body as its
  // framing says.
  HopResult receive() {
    // Not cleared first: only what recv writes is read.
    const std::size_t size =
        state_.queue != nullptr ? kPollBuffer : kReceiveBuffer;
    auto buffer = std::make_unique_for_overwrite<char[]>(size);
    for (;;) {
      // A body received aside without framing between its bytes goes
      // straight into the queue the reading side takes it from.
      const bool inPlace =
          inBody_ && state_.queue != nullptr && framing_.Contiguous();
      int error = 0;
      bool refused = false;
      const long n = inPlace ? receiveInPlace(error, refused)
                             : receiveInto(buffer.get(), size, error);
      if (refused) return refusedHop();
      if (n < 0 && error == EINTR) continue;
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        switch (wait(POLLIN)) {
          case Wait::TimedOut:
            return failed(timedOut());
          case Wait::Stopped:
            return aborted();
          case Wait::Ready:
            continue;
        }
      }
      if (n < 0) {
        if (!sendFailure_.empty() && !anyByte_) return failed(sendFailure_);
        return failed(systemFailure("recv failure", error));
      }
      if (n == 0) return closed();
      anyByte_ = true;
      if (!Progress(state_)) return aborted();
      if (inPlace) {
        framing_.Took(static_cast<std::size_t>(n));
        if (framing_.Done()) return {};
        continue;
      }
      std::string_view data(buffer.get(), static_cast<std::size_t>(n));
      if (!inBody_) {
        if (std::optional<HopResult> ended = takeHead(data)) return *ended;
        if (!inBody_) continue;
      }
      std::string problem;
      auto piece = [this](std::string_view part) {
        return BodyPiece(state_, part);
      };
      if (!framing_.Feed(data, piece, problem)) return refusedHop();
      if (!problem.empty()) return failed(problem);
      if (framing_.Done()) return {};
    }
  }

  long receiveInto(char* buffer, std::size_t size, int& error) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0) error = errno;
    return n;
  }

  long receiveInPlace(int& error, bool& refused) {
    return ReceiveInPlace(
        state_, framing_.Room(),
        [this, &error](char* into, std::size_t most) {
          return receiveInto(into, most, error);
        },
        refused);
  }

  HopResult refusedHop() {
    HopResult r;
    r.ended.kind = Ended::Kind::Refused;
    return r;
  }

  // What the connection's end means where the response has got to.
  HopResult closed() {
    if (!anyByte_) {
      return failed(sendFailure_.empty() ? "empty reply from server"
                                         : sendFailure_);
    }
    // Before a whole head, the exchange concludes that none came.
    if (!inBody_) return {};
    if (std::string cause = framing_.ClosedEarly(); !cause.empty()) {
      return failed(cause);
    }
    return {};
  }

  // Takes the head lines at the start of `data`, leaving in it what
  // follows the head. What the hop came to when the head ends it (a
  // redirect, a head it refuses); nothing when more must be read or the
  // body has begun (inBody_).
  std::optional<HopResult> takeHead(std::string_view& data) {
    while (!inBody_ && !data.empty()) {
      const std::size_t end = data.find('\n');
      const std::size_t take =
          end == std::string_view::npos ? data.size() : end + 1;
      line_.append(data.substr(0, take));
      data.remove_prefix(take);
      // A response starts "HTTP/"; anything else would be HTTP/0.9.
      if (state_.atHeadStart &&
          (line_.size() >= 5 || end != std::string_view::npos) &&
          (line_.size() < 5 ||
           !EqualASCIIFold(std::string_view(line_).substr(0, 5), "HTTP/"))) {
        return failed("received HTTP/0.9 when not allowed");
      }
      if (line_.size() > kMaxHeadBytes) {
        state_.headTooLarge = true;
        return failed("");
      }
      if (end == std::string_view::npos) break;
      if (state_.atHeadStart) {
        std::string cause = statusLineProblem(line_);
        if (!cause.empty()) return failed(cause);
      }
      const bool ending = line_ == "\n" || line_ == "\r\n";
      if (!HeadLine(state_, line_)) return failed("");
      line_.clear();
      if (state_.badContentLength) {
        return failed("invalid Content-Length: value");
      }
      if (!ending) continue;
      if (state_.headDone) {
        inBody_ = true;
        framing_.Start(state_.head.status, state_.chunked,
                       state_.contentLength);
      } else if (state_.atHeadStart && state_.hasLocation &&
                 state_.head.status >= 300 && state_.head.status < 400) {
        HopResult r;
        r.redirect = true;
        return r;
      }
    }
    return std::nullopt;
  }

  const Client& client_;
  const Request& request_;
  const Outgoing& out_;
  ExchangeState& state_;
  int fd_ = -1;
  Clock::time_point hopStart_;
  bool connected_ = false;
  bool aborted_ = false;
  std::string sendFailure_;  // why sending failed, said if no answer came
  std::string line_;         // a head line not yet ended
  bool anyByte_ = false;     // the response has begun
  bool inBody_ = false;      // the head has ended and the body begun
  BodyFraming framing_;
};

// The origin of a destination, for deciding where Authorization may go.
std::string origin(const Destination& d) {
  return d.address + ":" + std::to_string(d.port);
}

// `location` made absolute against `current`, for the forms that need no
// more than the current origin; "" for the others.
std::string absoluteLocation(std::string_view location,
                             const Destination& current) {
  std::size_t hash = location.find('#');
  location = location.substr(0, hash);
  if (location.size() >= 7 &&
      EqualASCIIFold(location.substr(0, 7), "http://")) {
    return std::string(location);
  }
  if (location.size() >= 8 &&
      EqualASCIIFold(location.substr(0, 8), "https://")) {
    return std::string(location);
  }
  if (location.starts_with("//")) return "http:" + std::string(location);
  if (location.starts_with("/")) {
    std::string out = "http://" + current.host;
    if (current.port != 80) out += ":" + std::to_string(current.port);
    return out + std::string(location);
  }
  return "";
}

// Whether the absolute `url` is on the origin of `current`, written as
// absoluteLocation writes it.
bool sameOrigin(std::string_view url, const Destination& current) {
  std::string prefix = "http://" + current.host;
  if (current.port != 80) prefix += ":" + std::to_string(current.port);
  if (url.size() < prefix.size() ||
      !EqualASCIIFold(url.substr(0, prefix.size()), prefix)) {
    return false;
  }
  std::string_view after = url.substr(prefix.size());
  return after.empty() || after[0] == '/' || after[0] == '?';
}

// The method that follows a redirect of `status`: a 303 turns a request
// with a body into a GET; the other codes keep it (a POST included).
std::string methodAfter(int status, const std::string& method) {
  if (status == 303 && (method == "POST" || method == "PUT")) return "GET";
  return method;
}

// Turns `out` into the request that follows the redirect `state` holds,
// when that can go directly; otherwise the request for libcurl to go on
// with from there.
std::optional<Onward> follow(Outgoing& out, ExchangeState& state,
                             const std::string& firstOrigin, int redirects,
                             const Client& client, const Request& request) {
  const std::string* location = state.head.Find("location");
  const std::string next = absoluteLocation(*location, out.to);
  out.method = methodAfter(state.head.status, out.method);
  if (out.method == "GET") {
    out.hasBody = false;
    out.source = nullptr;
  }
  // Authorization goes to the first origin only.
  auto dropAuthorization = [&out] {
    std::erase_if(out.headers, [](const Header& h) {
      return EqualASCIIFold(h.name, "Authorization");
    });
  };
  std::optional<Destination> direct =
      next.empty() ? std::nullopt : DirectDestination(next);
  if (direct) {
    if (origin(*direct) != firstOrigin) dropAuthorization();
    out.url = next;
    out.to = std::move(*direct);
    state.atHeadStart = true;
    return std::nullopt;
  }
  // Elsewhere (https, a name, an unusual path): libcurl goes on from
  // here, reading the location as it reads those it follows. A relative
  // location stays on this origin; an absolute one leads elsewhere unless
  // it names this origin.
  if (!next.empty() && !sameOrigin(next, out.to)) dropAuthorization();
  Onward rest{.request = request,
              .base = out.url,
              .redirectsLeft = kMaxRedirects - redirects - 1};
  rest.request.method = out.method;
  rest.request.url = *location;
  rest.request.headers = out.headers;
  if (!out.hasBody) {
    rest.request.body = {};
    rest.request.source = nullptr;
  }
  const auto left = std::chrono::duration_cast<milliseconds>(
      state.deadline == Clock::time_point::max()
          ? client.timeout
          : state.deadline - Clock::now());
  rest.timeLeft = std::max(left, milliseconds(1));
  return rest;
}

}  // namespace

std::optional<Destination> DirectDestination(std::string_view url) {
  if (url.size() < 7 || !EqualASCIIFold(url.substr(0, 7), "http://")) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(7);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target =
      end == std::string_view::npos ? "" : rest.substr(end);
  if (target.find('#') != std::string_view::npos || !plainTarget(target)) {
    return std::nullopt;
  }
  Destination d;
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    d.address = std::string(authority.substr(1, close - 1));
    d.host = "[" + d.address + "]";
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::nullopt;
    port = after;
    auto* six = reinterpret_cast<sockaddr_in6*>(&d.socket);
    if (!canonicalAddress(AF_INET6, d.address, &six->sin6_addr)) {
      return std::nullopt;
    }
    six->sin6_family = AF_INET6;
    d.socketLength = sizeof(sockaddr_in6);
  } else {
    std::size_t colon = authority.find(':');
    d.address = std::string(authority.substr(0, colon));
    d.host = d.address;
    port = colon == std::string_view::npos ? "" : authority.substr(colon);
    auto* four = reinterpret_cast<sockaddr_in*>(&d.socket);
    if (!canonicalAddress(AF_INET, d.address, &four->sin_addr)) {
      return std::nullopt;
    }
    four->sin_family = AF_INET;
    d.socketLength = sizeof(sockaddr_in);
  }
  if (!port.empty()) {
    port.remove_prefix(1);  // ":"
    if (port.empty() || port.size() > 5 || port[0] == '0') return std::nullopt;
    DigitRun run = ParseDigits(port);
    if (run.digits != port.size() || run.value > 65535) return std::nullopt;
    d.port = static_cast<int>(run.value);
  }
  const auto networkPort = htons(static_cast<std::uint16_t>(d.port));
  if (d.socket.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&d.socket)->sin6_port = networkPort;
  } else {
    reinterpret_cast<sockaddr_in*>(&d.socket)->sin_port = networkPort;
  }
  d.target = target.empty() || target[0] == '?' ? "/" + std::string(target)
                                                : std::string(target);
  return d;
}

bool ProxyInEnvironment() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

Result<Exchange> SendDirect(const Client& client, const Request& request,
                            const std::string& method, Destination destination,
                            const BodyReader& reader, const Failure& fail,
                            const Continue& onward) {
  ExchangeState state;
  state.reader = &reader;
  state.request = &request;
  state.start = state.lastData = Clock::now();
  // A stream has no overall limit, so decoding it has no deadline either.
  state.deadline =
      request.stream ? Clock::time_point::max() : state.start + client.timeout;
  if (request.stream) state.headLimit = client.timeout;

  const std::string firstOrigin = origin(destination);
  Outgoing out{.method = method,
               .url = request.url,
               .to = std::move(destination),
               .headers = request.headers,
               .hasBody = method == "POST" || method == "PUT",
               .source = method != "GET" ? request.source : nullptr};
  // A poll's body is received on one core and read on another; a stream,
  // which comes as the server has it, and a publish are not worth a thread.
  const bool aside = method == "GET" && !request.stream;
  for (int redirects = 0;; ++redirects) {
    HopResult hop;
    Hop run(client, request, out, state);
    if (!aside || !ReceiveAside(state, [&] { hop = run.Run(); })) {
      hop = run.Run();
    } else if (state.stopped || !state.bodyProblem.empty()) {
      // The hop ends as it would have ended had the reader been called
      // from it.
      hop.ended.kind = Ended::Kind::Refused;
    } else if (state.callerStopped) {
      hop.ended.kind = Ended::Kind::Aborted;
    }
    if (!hop.sendProblem.empty()) {
      return fail("sending the body: " + hop.sendProblem);
    }
    if (!hop.redirect) return Conclude(state, hop.ended, fail);

    if (redirects == kMaxRedirects) {
      return fail("maximum (" + std::to_string(kMaxRedirects) +
                  ") redirects followed");
    }
    if (std::optional<Onward> rest =
            follow(out, state, firstOrigin, redirects, client, request)) {
      return onward(*rest);
    }
  }
}

}  // namespace platform::http
