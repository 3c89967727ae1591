#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// HTTP and HTTPS requests. The HTTP library is loaded on the first request,
// so a program that makes none does not pay for loading it.
namespace platform::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<Header> headers;  // a later header of the same name wins
  // Sent as the body with its length and no content type; GET sends none.
  std::string_view body;
  // An answer meant to stay open (a subscription): the client's timeout
  // then bounds connecting, sending and the response head only, and the
  // body may last as long as it keeps arriving.
  bool stream = false;
  // When above zero, a body that brings no byte for this long fails with
  // "no data for <idle>".
  std::chrono::milliseconds idle{0};
  // When set, asked at least about once a second while the exchange runs,
  // and whenever data arrives; false ends the exchange at once. Once the
  // head has arrived that is not a failure, as when the reader stops;
  // before, the exchange fails with the cause "stopped".
  std::function<bool()> proceed = nullptr;
};

// The head of the final response (after redirects).
struct Head {
  int status = 0;
  // The code, a space and the reason phrase exactly as the server sent it,
  // blanks included ("404 Not Found", "306  Weird"), or the standard phrase
  // where it sent none. The phrase is the server's text: escape it before
  // showing it.
  std::string statusText;
  // The header fields of the final response, values without surrounding
  // blanks, in order.
  std::vector<Header> headers;

  // The value of the first field named `name` (in any case), or nothing.
  const std::string* Find(std::string_view name) const;
};

// Receives the body of the final response piece by piece, as it arrives;
// returns false to stop reading, which is not an error.
using BodyReader = std::function<bool(const Head&, std::string_view piece)>;

// What an exchange that got as far as the response head produced.
struct Exchange {
  Head head;
  // Set when reading the body failed after the head (the time limit, a
  // broken connection); stopping by the reader is not a failure.
  std::optional<Error> bodyError;
};

// A client whose `timeout` bounds a whole exchange: connecting, sending,
// redirects, and reading the body. It follows up to 10 redirects, keeping
// the method, body and headers on 301, 302, 307 and 308 and turning into a
// GET on 303; an "Authorization" header never goes to another origin
// (scheme, host or port). TLS trusts the system's certificates plus
// SSL_CERT_FILE and SSL_CERT_DIR; proxies come from the usual environment
// variables. Requests offer gzip, and a gzip-compressed body reaches the
// reader undone; one that is invalid or ends before its gzip data does is a
// body error.
struct Client {
  std::chrono::milliseconds timeout{30000};

  // Sends `request` and hands the body to `reader`. Fails, before anything
  // is sent, on a URL that does not parse or a header value holding a
  // control character (below 0x20 other than tab, or 0x7F); fails when no
  // response head arrives (name resolution, connection, TLS, the time
  // limit). A failure before sending carries the code Unsendable. Errors
  // read `<METHOD> "<url>": <cause>` with any password in the URL shown as
  // "xxxxx". Leading and trailing spaces and tabs of header
  // values are dropped; a value left empty is still sent.
  Result<Exchange> Do(const Request& request, const BodyReader& reader) const;
};

// `url` with the password of its user information, if any, replaced by
// "xxxxx"; everything else stays as written.
std::string Redact(std::string_view url);

// The standard reason phrase for an HTTP status code, or "" if unknown.
std::string_view ReasonPhrase(int status);

}  // namespace platform::http
