#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/line.h"
#include "notify/message.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"

namespace notify {

using platform::Result;
using platform::Status;

// The error for a request without a topic.
constexpr std::string_view kNoTopic =
    "no topic given (flag --topic or default_topic in the config)";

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
  // Publishes as part of this sequence, to "<topic>/<SequenceID>": the
  // notification of that sequence is updated instead of a new one shown.
  std::string SequenceID;
  bool NoCache = false;     // "Cache: no": not kept for polls
  bool NoFirebase = false;  // "Firebase: no": not forwarded to Firebase
};

// Next to an uploaded file the text travels in a header; this is the most
// it may hold, in bytes.
constexpr std::size_t kMaxHeaderMessage = 4096;

// The most bytes of message lines, as the server sent them, that one poll
// keeps: far above a real answer (a server keeps 12 hours of messages of at
// most 4 KiB each), low enough that a hostile answer fails long before it
// takes the machine's memory. With a limit, only the newest messages count.
constexpr std::uint64_t kMaxPollBytes = std::uint64_t{256} << 20;

// The most of a successful publish's answer that Send hands back. The
// answer is the stored message as one JSON line, as a poll carries it, and
// a poll refuses lines this long, so no usable answer is longer.
constexpr std::size_t kMaxAnswer = 1024 * 1024;

// One GET of a topic's JSON lines ("<server>/<topic>/json?<query>"): the
// one way both a poll and a stream reach the server.
struct LinesRequest {
  std::string query;  // after "json?", already escaped
  // A subscription: the answer stays open (see http::Request::stream).
  bool stream = false;
  // For a stream: an answer that brings nothing for this long has died.
  std::chrono::milliseconds idle{0};
  // Asked while the exchange runs; false ends it at once.
  std::function<bool()> proceed;
  // When set, a line longer than 1 MiB is skipped and reported here, with
  // its size and first bytes, instead of ending the read.
  std::function<void(std::uint64_t size, std::string_view head)> longLine;
};

// Why a GET of JSON lines ended early, told so that a caller that tries
// again can tell what is worth another try.
struct LinesFailure {
  enum class Kind {
    Unreached,  // no answer came (name, connection, TLS, the time limit)
    Refused,    // a status of 300 or more: `status`, maybe `retryAfter`
    Broken,     // the answer broke off after a 2xx head
    Final,      // trying again cannot help: a request that cannot be sent,
                // an HTML page, a coding that cannot be undone, a line too
                // long, an answer over the byte cap
  };
  Kind kind = Kind::Final;
  platform::Error error;
  int status = 0;
  // The wait a Retry-After field asked for, in whole seconds.
  std::optional<std::chrono::milliseconds> retryAfter;
};
using LinesStatus = std::expected<void, LinesFailure>;

// What a poll hands out, in the server's order.
struct PollSink {
  // Each message within the byte cap, with its line (white space at both
  // ends removed; valid during the call). Required.
  MessageLineSink message;
  // Every line that decodes as the message layout, whatever its event,
  // before `message` sees it; the record is reused.
  std::function<void(const Message&)> decoded;
  // As LinesRequest::proceed and LinesRequest::longLine.
  std::function<bool()> proceed;
  std::function<void(std::uint64_t size, std::string_view head)> longLine;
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
  // --delay: control character", a sequence id ValidSequenceID refuses) or
  // a File that cannot be opened or is not a regular file, or whose name,
  // sent when Filename is empty, holds a control character. Then it fails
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

  // Publishes the JSON object `json` as the server's JSON form takes it (a
  // POST to the server's root URL, the topic and everything else inside),
  // with `answer` as Send takes it. Fails like Send once the request is
  // made.
  Status PublishJSON(std::string_view json,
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
  //
  // `filter` is added to the query as it is: FilterQuery's parameters, so
  // that only matching messages come, and `limit` counts those.
  Status Read(std::string_view topic, std::string_view since,
              std::int64_t limit, const MessageLineSink& onMessage,
              std::string_view filter = {}) const;

  // Read with no limit, handing out the records alone.
  Status Read(std::string_view topic, std::string_view since,
              const MessageSink& onMessage) const;

  // One poll with `since` as the server takes it ("" means all): the
  // message lines, through `sink`, within MaxPollBytes for the newest
  // `limit` (all when `limit` <= 0). Read and a follow's backlog both take
  // this path. `filter` is added to the query as Read adds it.
  LinesStatus Poll(std::string_view topic, std::string_view since,
                   std::int64_t limit, const PollSink& sink,
                   std::string_view filter = {}) const;

  // Sends `request` for `topic` and hands each line of a 2xx answer, white
  // space at both ends removed and empty ones left out, to `onLine`, which
  // returns false to stop (no failure). Fails on an empty topic, when no
  // answer comes, on a refusal ("server answered <status>: <explanation>"),
  // an HTML page, a coding that cannot be undone, a line longer than 1 MiB
  // (unless `longLine` takes it), and a body that breaks off.
  LinesStatus GetLines(
      std::string_view topic, const LinesRequest& request,
      const std::function<bool(std::string_view line)>& onLine) const;

  // Marks the notification of sequence `id` on `topic` as read and takes
  // it off the screens of the topic's subscribers ("PUT <topic>/<id>/clear").
  // Fails before sending anything on an empty topic or an id
  // ValidSequenceID refuses; then like Send, a refusal that may come from a
  // server too old for sequence ids (MayBeOldServer) with kSequenceHint
  // added.
  Status Clear(std::string_view topic, std::string_view id) const;

  // Removes the notification of sequence `id` from the subscribers of
  // `topic` ("DELETE <topic>/<id>"), or cancels it while it is scheduled.
  // Fails as Clear does.
  Status Delete(std::string_view topic, std::string_view id) const;

 private:
  // Adds "Authorization: Bearer <token>" to `request` when there is a token.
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
};

// A client for the server at `server` (trailing "/" removed) with `token`,
// whose exchanges are limited to 30 seconds each.
Client New(std::string_view server, std::string_view token);

// Whether `url` is an absolute http:// or https:// URL with a host part.
bool IsWebURL(std::string_view url);

// Whether `uri` is an absolute URI: a scheme (a letter, then letters,
// digits, "+", "-" or "."), a colon and something after it. The apps open
// more than web links ("mailto:", "geo:"), so any scheme will do.
bool IsAbsoluteURI(std::string_view uri);
// The checks Send makes before anything is sent, in the same order and
// with the same errors: topic, message, priority, the values of `options`,
// and the message that travels next to a file. Lets a caller refuse a
// notification that could never go out before it starts on what it will
// tell.
Status CheckSend(std::string_view topic, std::string_view message,
                 std::string_view priority, const SendOptions& options);

// Whether the server accepts `priority`: "" (none), "1" to "5", "min",
// "low", "default", "high", "max" or "urgent", exactly as written.
bool ValidPriority(std::string_view priority);

}  // namespace notify
