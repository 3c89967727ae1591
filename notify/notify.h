#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"

namespace notify {

using platform::Result;
using platform::Status;

// One message as the server reports it.
struct Message {
  std::string ID;
  std::int64_t Time = 0;  // seconds since 1970-01-01 00:00:00 UTC
  std::string Event;      // only "message" lines become messages
  std::string Topic;
  std::string Title;
  std::string Message;  // may hold line feeds
  std::int64_t Priority = 0;
  std::vector<std::string> Tags;
};

// The members of a poll line and where each goes in `message`, in the
// order the server writes them.
std::array<platform::json::Field, 8> MessageFields(Message& message);

// Decodes one line of a poll answer into `message`, which is zeroed first;
// its texts keep their capacity, so a record reused line after line costs
// no allocation. False when the line is not a JSON object of the message
// layout (a value of the wrong kind included) or its event is not exactly
// "message".
bool ParseMessage(std::string_view line, platform::json::Decoder& decoder,
                  Message& message);

// Messages in the server's order, oldest first. A deque grows without
// moving what it already holds, so a long stream is never copied.
using Messages = std::deque<Message>;

// Receives the messages of a poll one at a time, in the server's order. The
// record is reused for the next message: copy what must outlive the call.
using MessageSink = std::function<void(const Message&)>;

// How long Follow waits, for what. Only tests shorten these.
struct FollowTiming {
  // A stream that brings nothing, not even a keepalive, for this long is
  // taken as dead and opened again. ntfy sends a keepalive every 45 s by
  // default: this is two of them missed, and a margin.
  std::chrono::milliseconds idle{100000};
  // The first wait before trying again, doubled after each failure in a
  // row up to `maxRetry`; each wait is spread by a quarter either way.
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds maxRetry{60000};
  // The longest wait a server's Retry-After is followed for.
  std::chrono::milliseconds maxRetryAfter{3600000};
};

// What Follow reports to its caller, and asks of it. Only `message` is
// required.
struct FollowHooks {
  // Each message once, in the server's order, with the line it came in
  // (white space at both ends removed). The record is reused. Returns false
  // to stop following.
  std::function<bool(const Message&, std::string_view line)> message;
  // A failure about to be tried again after `wait`.
  std::function<void(const platform::Error& cause,
                     std::chrono::milliseconds wait)>
      retrying;
  // The first exchange that worked after one or more failures.
  std::function<void()> recovered;
  // Asked at least about once a second; false stops following at once.
  std::function<bool()> proceed;
  // Waits for `wait`, or less when following must stop. Without it, Follow
  // sleeps and asks `proceed` every 50 ms.
  std::function<void(std::chrono::milliseconds wait)> pause;
};

// What a command needs to reach the server, for one run.
struct Client {
  std::string BaseURL;  // the server URL without trailing "/"
  std::string Token;    // bearer token; empty means no Authorization header
  platform::http::Client HTTP;

  // Publishes `message` to `topic`, with the title, priority and tags when
  // they are not empty. Fails, before sending anything, on an empty topic,
  // an empty message or a priority ValidPriority refuses; then with the HTTP
  // layer's error, or with "server answered <status>: <explanation>" when
  // the server refuses.
  Status Send(std::string_view topic, std::string_view title,
              std::string_view message, std::string_view priority,
              const std::vector<std::string>& tags) const;

  // The messages `topic` received since `since` ("" means all), as the
  // server interprets it; with `limit` > 0 only the last `limit` of them.
  // Fails like Send, and when the stream breaks off or holds a line longer
  // than 1 MiB, in which case nothing read so far is returned.
  Result<Messages> Read(std::string_view topic, std::string_view since,
                        std::int64_t limit) const;

  // Reads like the Read above, but hands each message to `onMessage` as
  // its line arrives instead of keeping a list, so that a long stream costs
  // no memory per message; a caller that wants the newest few keeps them.
  // When it fails, the messages handed out so far must be discarded.
  Status Read(std::string_view topic, std::string_view since,
              const MessageSink& onMessage) const;

  // Prints what `topic` has and then what it receives, through
  // `hooks.message`, until a hook says stop. First one poll with `since`
  // ("" means all) and `limit` as Read takes them, then a stream from the
  // last message seen (or from `since` while none was), opened again after
  // a drop, a silence longer than `timing.idle`, a transport error, or an
  // answer 408, 429 or 5xx, after a growing wait (a Retry-After of the
  // server's instead, when it gives one). No message is handed out twice:
  // one older than the newest handed out, or one of the last ids handed
  // out, is dropped, so a server that forgets the last id and sends all it
  // holds repeats nothing. Succeeds when stopped by a hook; fails on an
  // empty topic, a request that cannot be sent, any other answer of 300 or
  // more ("server answered ..."), an HTML page where JSON lines belong,
  // and a line longer than 1 MiB.
  Status Follow(std::string_view topic, std::string_view since,
                std::int64_t limit, const FollowHooks& hooks,
                const FollowTiming& timing = {}) const;

 private:
  // Adds "Authorization: Bearer <token>" to `request` when there is a token.
  // Every request goes through Send or Read, which call it.
  void auth(platform::http::Request& request) const;
};

// A client for the server at `server` (trailing "/" removed) with `token`,
// whose exchanges are limited to 30 seconds each.
Client New(std::string_view server, std::string_view token);

// Whether the server accepts `priority`: "" (none), "1" to "5", "min",
// "low", "default", "high", "max" or "urgent", exactly as written.
bool ValidPriority(std::string_view priority);

// `message` as one line without a line feed: local time, priority marker,
// title, text (its line feeds shown as " ⏎ ") and tags.
std::string Format(const Message& message);

// Appends Format(message) to `out`, so that many lines can share a buffer.
void FormatTo(std::string& out, const Message& message);

}  // namespace notify
