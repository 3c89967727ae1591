#pragma once

#include <array>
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

// Like MessageSink, and also receives the line the record was decoded from:
// white space at both ends removed, its bytes otherwise as they arrived.
// The line is valid only during the call.
using MessageLineSink =
    std::function<void(const Message&, std::string_view line)>;

// The most of a successful publish's answer that Send hands back. The
// answer is the stored message as one JSON line, as a poll carries it, and
// a poll refuses lines this long, so no usable answer is longer.
constexpr std::size_t kMaxAnswer = 1024 * 1024;

// What a command needs to reach the server, for one run.
struct Client {
  std::string BaseURL;  // the server URL without trailing "/"
  std::string Token;    // bearer token; empty means no Authorization header
  platform::http::Client HTTP;

  // Publishes `message` to `topic`, with the title, priority and tags when
  // they are not empty. Fails, before sending anything, on an empty topic,
  // an empty message or a priority ValidPriority refuses; then with the HTTP
  // layer's error, or with "server answered <status>: <explanation>" when
  // the server refuses. With `answer`, the body of a successful answer is
  // stored there in place of what it held, or "" when it is longer than
  // kMaxAnswer bytes; it may be cut short when reading it failed.
  Status Send(std::string_view topic, std::string_view title,
              std::string_view message, std::string_view priority,
              const std::vector<std::string>& tags,
              std::string* answer = nullptr) const;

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

  // Reads like the Read above, and hands each message out with its line.
  Status Read(std::string_view topic, std::string_view since,
              const MessageLineSink& onMessage) const;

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
