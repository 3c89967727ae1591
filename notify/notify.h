#pragma once

#include <array>
#include <chrono>
#include <cstddef>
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
// order the server writes them; "expires" is read past (Ignored).
std::array<platform::json::Field, 9> MessageFields(Message& message);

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

// What a notification can carry besides its text, title, priority and tags.
// Empty texts and a false Markdown send nothing.
struct SendOptions {
  std::string Click;     // opened when the notification is tapped: any
                         // absolute URI (https:, mailto:, geo:, ...)
  std::string Actions;   // action buttons in the server's short form
  std::string Attach;    // an http or https URL the server links to
  std::string File;      // a local file uploaded as the attachment
  std::string Filename;  // the name shown for Attach or File
  std::string Icon;      // an http or https URL
  std::string Delay;     // "30m", "9am", "tomorrow, 10am", a Unix time
  bool Markdown = false;
  std::string Email;  // also mailed to this address
};

// Next to an uploaded file the text travels in a header; this is the most
// it may hold, in bytes.
constexpr std::size_t kMaxHeaderMessage = 4096;

// The most bytes of message lines, as the server sent them, that one poll
// keeps: far above a real answer (a server keeps 12 hours of messages of at
// most 4 KiB each), low enough that a hostile answer fails long before it
// takes the machine's memory. With a limit, only the newest messages count.
constexpr std::uint64_t kMaxPollBytes = std::uint64_t{256} << 20;

// Like MessageSink, and also receives the line the record was decoded from:
// white space at both ends removed, its bytes otherwise as they arrived.
// The line is valid only during the call.
using MessageLineSink =
    std::function<void(const Message&, std::string_view line)>;

// The most of a successful publish's answer that Send hands back. The
// answer is the stored message as one JSON line, as a poll carries it, and
// a poll refuses lines this long, so no usable answer is longer.
constexpr std::size_t kMaxAnswer = 1024 * 1024;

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
  std::uint64_t MaxPollBytes = kMaxPollBytes;

  // Publishes `message` to `topic`, with the title, priority and tags when
  // they are not empty, and whatever `options` holds, each as its header.
  // Fails, before sending anything, on an empty topic, an empty message
  // (unless a file or an attachment URL goes with it) or a priority
  // ValidPriority refuses, in that order; then on a value of `options` that
  // cannot be sent (a URL of the wrong kind, File together with Attach,
  // Filename without either, a message that cannot travel next to a file, a
  // control character, which names the option: "invalid value ... for
  // --delay: control character") or a File that cannot be opened or is not
  // a regular file, or whose name, sent when Filename is empty, holds a
  // control character. Then it fails
  // with the HTTP layer's error, or with "server answered <status>:
  // <explanation>" when the server refuses.
  //
  // With File the request is a PUT whose body is the file, read from disk
  // as it is sent; the message then goes in the "Message" header with each
  // line feed written as the two characters \n, as the server expects.
  //
  // With `answer`, the body of a successful answer is stored there in place
  // of what it held, or "" when it is longer than kMaxAnswer bytes; it may
  // be cut short when reading it failed.
  Status Send(std::string_view topic, std::string_view title,
              std::string_view message, std::string_view priority,
              const std::vector<std::string>& tags,
              const SendOptions& options = {},
              std::string* answer = nullptr) const;

  // The messages `topic` received since `since` ("" means all), as the
  // server interprets it; with `limit` > 0 only the last `limit` of them.
  // Fails like Send, and when the stream breaks off or holds a line longer
  // than 1 MiB, in which case nothing read so far is returned.
  Result<Messages> Read(std::string_view topic, std::string_view since,
                        std::int64_t limit) const;

  // Reads like the Read above, but hands each message, with the line it was
  // decoded from, to `onMessage` as its line arrives instead of keeping a
  // list, so that a long stream costs no memory per message; a caller that
  // wants the newest `limit` keeps them. When it fails, the messages handed
  // out so far must be discarded. Also fails when a 2xx answer is an HTML
  // page (a wrong server URL or topic), when its encoding cannot be undone,
  // and once the messages kept (the newest `limit` when `limit` > 0) exceed
  // MaxPollBytes.
  Status Read(std::string_view topic, std::string_view since,
              std::int64_t limit, const MessageLineSink& onMessage) const;

  // Read with no limit, handing out the records alone.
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
