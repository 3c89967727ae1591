#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/message.h"
#include "notify/poll.h"
#include "notify/publish.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/scan.h"

namespace notify {

using platform::Result;
using platform::Status;

// The error for a request without a topic.
constexpr std::string_view kNoTopic =
    "no topic given (flag --topic or default_topic in the config)";

// What a command needs to reach the server, for one run.
struct Client {
  std::string BaseURL;  // the server URL without trailing "/"
  std::string Token;    // bearer token; empty means no Authorization header
  // Without a token, a user name (not empty) and password sent as Basic
  // credentials.
  std::string User, Password;
  platform::http::Client HTTP;
  std::uint64_t MaxPollBytes = kMaxPollBytes;
  // When set, asked at least about once a second while a request without a
  // `proceed` of its own runs (a publish); false abandons it, which then
  // fails with the cause "stopped".
  std::function<bool()> Proceed;

  // Publishes `message` to `topic` with the title, priority and tags that
  // are set and `options`, each as its header; with File, a PUT of the file
  // with the message in a header. Fails before sending on what CheckSend
  // refuses, a header value with a control character, or a File that cannot
  // be opened or named; then with the HTTP layer's error, or "server
  // answered <status>: <explanation>". With `answer`, a success's body is
  // stored there, or "" when it is longer than kMaxAnswer bytes.
  Status Send(std::string_view topic, std::string_view title,
              std::string_view message, std::string_view priority,
              const std::vector<std::string>& tags,
              const SendOptions& options = {},
              std::string* answer = nullptr) const;

  // Publishes the JSON object `json` (topic and all inside) to the server's
  // root URL; `answer` and the failures as for Send once the request is
  // made.
  Status PublishJSON(std::string_view json,
                     std::string* answer = nullptr) const;

  // Poll, for a command: the messages (and the lines read in place, when
  // `sink` takes views) handed to `sink` as their lines arrive. `limit`
  // counts the messages `filter` (FilterQuery's parameters) lets through.
  // Fails as Poll does, with its error alone; what was handed out before a
  // failure must then be discarded.
  Status Read(std::string_view topic, std::string_view since,
              std::int64_t limit, const PollSink& sink,
              std::string_view filter = {}) const;

  // One poll of `topic` since `since` ("" means all), `filter` added to
  // the query: the message lines, handed to `sink` in the server's order.
  // Fails as GetLines does, and once the newest `limit` lines (all when
  // `limit` <= 0) hold more than MaxPollBytes.
  LinesStatus Poll(std::string_view topic, std::string_view since,
                   std::int64_t limit, const PollSink& sink,
                   std::string_view filter = {}) const;

  // Sends `request` for `topic` and hands each non-empty line of a 2xx
  // answer, trimmed, to `onLine`, which returns false to stop. Fails on an
  // empty topic, no answer, a refusal, an HTML page, a coding that cannot
  // be undone, a line over 1 MiB (unless `longLine` takes it) or a body
  // that breaks off.
  LinesStatus GetLines(
      std::string_view topic, const LinesRequest& request,
      const std::function<bool(platform::PaddedView line)>& onLine) const;

  // Marks the notification of sequence `id` on `topic` as read and takes it
  // off the subscribers' screens. Fails on an empty topic or an id
  // ValidSequenceID refuses, then as Send does, with kSequenceHint added to
  // a refusal an old server may give.
  Status Clear(std::string_view topic, std::string_view id) const;

  // Removes the notification of sequence `id` from the subscribers of
  // `topic`, or cancels it while it is scheduled. Fails as Clear does.
  Status Delete(std::string_view topic, std::string_view id) const;

 private:
  // Adds "Authorization: Bearer <token>" to `request` when there is a token,
  // else "Authorization: Basic <user:password in base64>" when there is a
  // user name; and Proceed, when the request has no proceed of its own.
  // Every request goes through Send, change or GetLines, which call it.
  void auth(platform::http::Request& request) const;

  // Sends a publish and reads the answer, as Send describes; `sequenced`
  // adds the hint about servers too old for sequences to a refusal that
  // may mean that.
  Status post(const platform::http::Request& request, std::string* answer,
              bool sequenced = false) const;

  // Sends `method` with no body to "<topic>/<id><suffix>", for Clear and
  // Delete.
  Status change(std::string_view method, std::string_view topic,
                std::string_view id, std::string_view suffix) const;
  // GetLines for a handler of any type, so that a poll calls its own for
  // each line without going through a std::function.
  template <typename OnLine>
  LinesStatus getLines(std::string_view topic, const LinesRequest& request,
                       OnLine& onLine) const;
};

// A client for the server at `server` (trailing "/" removed) with `token`,
// whose exchanges are limited to 30 seconds each.
Client New(std::string_view server, std::string_view token);

// Where `topic` lives under a server's base URL: "/" and the topic written
// as one path segment (EscapePathSegment).
std::string TopicPath(std::string_view topic);

// `url` with any user name and password taken out of its authority, so
// that it can be shown to whoever reads a notification.
std::string WithoutUserInfo(std::string_view url);

// The server URL's fingerprint, which tells two servers apart without
// holding the URL: 16 lower-case hexadecimal digits of the FNV-1a 64-bit
// hash of the URL with its user information and trailing "/" removed and
// its scheme and host in lower case. It does not hide one that is guessed.
std::string ServerFingerprint(std::string_view server);

// Where `topic` is, as a person is told: `server` as configured, with its
// password hidden (RedactServer) and any trailing "/" kept, then "/" and
// the topic as written.
std::string ShownTopicURL(std::string_view server, std::string_view topic);

}  // namespace notify
