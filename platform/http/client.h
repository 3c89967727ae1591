#pragma once

#include <chrono>
#include <cstdint>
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

// A body read piece by piece while it is sent, so that a large one (a file)
// is never held in memory whole.
struct BodySource {
  // The length declared for the body; exactly this many bytes are sent.
  std::uint64_t size = 0;
  // Copies up to `count` bytes of the body, starting at `offset`, into
  // `buffer` and returns how many. It may be asked for the same bytes again
  // when a redirect sends the body anew. Returning 0 before `size` bytes
  // have been read fails the exchange, as a body that got shorter.
  std::function<Result<std::size_t>(std::uint64_t offset, char* buffer,
                                    std::size_t count)>
      read;
};

struct Request {
  std::string method;  // "GET", "POST", "PUT" or "DELETE" (no body)
  std::string url;
  std::vector<Header> headers;  // a later header of the same name wins
  // Sent as the body with its length and no content type; GET sends none.
  std::string_view body;
  // When set, the body comes from here instead of `body`, with its length
  // declared; it must outlive the exchange.
  const BodySource* source = nullptr;
  // The URL as errors show it, built by the caller from text whose password
  // is already hidden (RedactServer); empty means Redact(url).
  std::string shownURL;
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
  // The Content-Type value as the server sent it, or "" when it sent none.
  std::string contentType;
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
  // broken connection, data that does not decode); stopping by the reader
  // is not a failure.
  std::optional<Error> bodyError;
  // The coding the body came in, as the server named it, when it is one
  // that cannot be undone ("br", or a sixth layer): the reader then got none
  // of the body, and bodyError reads `<METHOD> "<url>": unsupported content
  // encoding "br"` (or "more than 5 content encodings").
  std::string undecodedCoding;
};

// A client whose `timeout` bounds a whole exchange: connecting, sending,
// redirects, and reading the body. It follows up to 10 redirects, keeping
// the method, body and headers on 301, 302, 307 and 308 and turning into a
// GET on 303; an "Authorization" header never goes to another origin
// (scheme, host or port). TLS trusts the system's certificates plus
// SSL_CERT_FILE and SSL_CERT_DIR; proxies come from the usual environment
// variables. Requests other than streams offer gzip; a body reaches the reader
// with its codings undone (see gzip::Decoder: gzip, deflate, identity, in
// layers, from Content-Encoding and from Transfer-Encoding); data that does not
// decode or ends before its compressed data does is a body error. The time
// limit holds while decoding too, however much a piece inflates to, and ends
// the exchange with the same body error as a slow transfer.
struct Client {
  std::chrono::milliseconds timeout{30000};
  // Sent as the User-Agent header of every request, redirects included,
  // when not empty; otherwise no User-Agent is sent. A value holding a
  // control character fails each request before anything is sent.
  std::string userAgent;

  // Sends `request` and hands the body to `reader`. Fails, before anything
  // is sent, on a URL that does not parse or a header value holding a
  // control character (below 0x20 other than tab, or 0x7F); fails when no
  // response head arrives (name resolution, connection, TLS, the time
  // limit) or the body source fails ("sending the body: <cause>"). A
  // failure before sending carries the code Unsendable. The time limit
  // covers sending the body too, so a large body on a slow link can meet it
  // before the server has answered. Errors read `<METHOD> "<url>": <cause>`,
  // the URL being `shownURL`, or `url` with any password shown as "xxxxx".
  // A host name outside ASCII is requested in its ASCII form
  // (idn::HostToASCII); one that has none fails as an invalid URL. Leading
  // and trailing spaces and tabs of header values are dropped; a value left
  // empty is still sent. The body of a GET that is not a stream is received
  // on a thread of its own while the caller's reads it; `reader` and
  // `proceed` are always called on the caller's thread.
  Result<Exchange> Do(const Request& request, const BodyReader& reader) const;
};

// `url` with the password of its user information, if any, replaced by
// "xxxxx"; everything else stays as written.
std::string Redact(std::string_view url);

// `server`, the text of a server's base URL as someone configured it, with
// everything between the first ":" after "://" (or after the start, when
// there is no "://") and the text's last "@" replaced by "xxxxx". A
// password may hold any character, "#", "/", "?" and "@" included, so the
// text's own parts are not looked at: whatever stands there is hidden, even
// where the text is no valid URL.
std::string RedactServer(std::string_view server);

// `product`, then "/" and `version` when `version` is an HTTP token (one
// or more letters, digits and !#$%&'*+-.^_`|~), as a User-Agent names a
// program: ProductToken("tool", "1.2.0") is "tool/1.2.0", and a version
// holding a space or a parenthesis, or none, gives "tool" alone.
std::string ProductToken(std::string_view product, std::string_view version);

// The standard reason phrase for an HTTP status code, or "" if unknown.
std::string_view ReasonPhrase(int status);

}  // namespace platform::http
