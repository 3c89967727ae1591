#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/http_exchange.h"

// HTTP/1.1 straight over a TCP socket, for the requests that need nothing
// libcurl brings: plain http:// to an IP address, with no proxy set in the
// environment. Loading libcurl and the libraries it needs takes several
// milliseconds, most of the time a publish takes; these requests skip it.
// What they send and how their failures read is what libcurl would send
// and say.
namespace platform::http {

// Where a direct request goes.
struct Destination {
  std::string host;     // as the URL writes it: "127.0.0.1", "[::1]"
  std::string address;  // as errors name it: "127.0.0.1", "::1"
  int port = 80;
  std::string target;  // the path and query as sent, "/" at least
  sockaddr_storage socket{};
  socklen_t socketLength = 0;
};

// The destination of `url` when it can be requested directly: scheme http,
// an IPv4 address or a bracketed IPv6 one written the usual short way, an
// optional port, no user information or fragment, and a path and query of
// plain URL characters and whole escapes. Anything else is nothing, and
// goes through libcurl.
std::optional<Destination> DirectDestination(std::string_view url);

// Whether the environment names a proxy libcurl would use for http://.
bool ProxyInEnvironment();

// Where a redirect leads when it cannot go on directly: the request as it
// is to be sent next, its URL the location as the server wrote it, to be
// read against `base`; and how many more redirects and how much time it
// may take.
struct Onward {
  Request request;
  std::string base;  // the URL that answered with the redirect
  int redirectsLeft = 0;
  std::chrono::milliseconds timeLeft{0};
};
using Continue = std::function<Result<Exchange>(const Onward&)>;

// Sends `request` with `method` to `destination`, following redirects while
// they stay direct and handing the rest to `onward`; the same contract as
// Client::Do, whose checks `request` has passed.
Result<Exchange> SendDirect(const Client& client, const Request& request,
                            const std::string& method, Destination destination,
                            const BodyReader& reader, const Failure& fail,
                            const Continue& onward);

}  // namespace platform::http
