#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "notify/message.h"
#include "platform/error.h"

namespace notify {

// The most bytes of message lines, as the server sent them, that one poll
// keeps: far above a real answer (a server keeps 12 hours of messages of at
// most 4 KiB each), low enough that a hostile answer fails long before it
// takes the machine's memory. With a limit, only the newest messages count.
constexpr std::uint64_t kMaxPollBytes = std::uint64_t{256} << 20;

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

// Message lines decoded into a record.
struct MessageLines {
  // Each message, with its line (white space at both ends removed; valid
  // during the call). Required.
  MessageLineSink message;
  // Every line that decodes as the message layout, whatever its event and
  // whether or not it is kept, as it arrives; the record is reused.
  MessageSink decoded;
};

// Message lines read in place (MessageReader) when laid out as servers
// write them: nothing of them is copied.
struct ViewLines {
  // Each message read in place, with its line. Required.
  MessageViewSink view;
  // Each message whose line is laid out otherwise, decoded. Required.
  MessageLineSink message;
  // Each view also tells MessageView::Written.
  bool written = false;
};

// What a poll hands out, in the server's order: each message within the
// byte cap, as a record or, where it can be, read in place. With a limit,
// the newest `limit` lines are held until the answer has ended, then
// decoded again and handed out; a poll that fails, or that `proceed` stops,
// hands none of them out.
struct PollSink {
  std::variant<MessageLines, ViewLines> to;
  // As LinesRequest::proceed and LinesRequest::longLine.
  std::function<bool()> proceed;
  std::function<void(std::uint64_t size, std::string_view head)> longLine;
};

}  // namespace notify
