#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/gzip.h"

// What an exchange does with the bytes libcurl moves: choosing the
// request's headers, reading response heads, undoing the body's codings,
// handing it to the reader (on another thread for a poll) and saying how
// the exchange ended.
namespace platform::http {

// The largest response head taken; a server sending more is misbehaving.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// The maximum number of redirects followed.
constexpr int kMaxRedirects = 10;

// Builds the errors of one exchange: `<METHOD> "<url>": <cause>`, with the
// URL's password hidden and both shown escaped.
class Failure {
 public:
  Failure(const std::string& method, const Request& request);

  std::unexpected<Error> operator()(
      std::string_view cause, Error::Code code = Error::Code::Other) const;

 private:
  std::string prefix_;
};

// The headers a request sends: each name once, with the value of its last
// header, leading and trailing blanks dropped (a value left empty is still
// sent), in the order of those last ones.
std::vector<Header> SentHeaders(const std::vector<Header>& headers);

class BodyQueue;

// The state of one exchange, redirects included: what the heads said and
// how the body is going.
struct ExchangeState {
  using Clock = std::chrono::steady_clock;

  Head head;
  bool atHeadStart = true;  // the next header line starts a response
  bool hasLocation = false;
  bool headDone = false;      // the final response's head has arrived whole
  bool stopped = false;       // the reader asked to stop
  std::size_t headBytes = 0;  // the size of the head being received
  bool headTooLarge = false;
  // The codings of the response being received, in the order applied:
  // those of Content-Encoding, then the transfer codings but chunked.
  std::vector<std::string> codings;
  std::vector<std::string> transferCodings;
  std::optional<std::uint64_t> contentLength;
  Clock::time_point start;
  Clock::time_point deadline;
  std::optional<gzip::Decoder> decoder;  // set up when the body starts
  std::string undecodedCoding;           // a coding the decoder cannot undo
  std::string codingProblem;             // and the decoder's reason
  // Body bytes as they came, before decoding; counted by the receiving
  // thread, read for an error on the other.
  std::atomic<std::uint64_t> received = 0;
  std::string bodyProblem;  // why the body could not be read, in full
  const BodyReader* reader = nullptr;
  const Request* request = nullptr;
  // 0: no limit of its own; a stream's head must come within it.
  std::chrono::milliseconds headLimit{0};
  Clock::time_point lastData;  // when the last byte arrived
  bool callerStopped = false;  // Request::proceed said no
  std::string abortCause;      // why Progress ended the transfer
  // For a poll received on a thread of its own: where the body goes.
  BodyQueue* queue = nullptr;
};

// Takes one line of a response head, its line end included: status lines
// start a response, an empty line ends one. False when the head has grown
// past kMaxHeadBytes (headTooLarge is then set).
bool HeadLine(ExchangeState& state, std::string_view line);

// Takes a piece of the final response's body as it came: undoes its
// codings and hands it to the reader, or to the queue. False to end the
// transfer: the reader stopped, the piece does not decode, or the body is
// in a coding that cannot be undone.
bool BodyPiece(ExchangeState& state, std::string_view piece);

// Asked at least once a second while a transfer runs and whenever data
// moves; false ends it: the caller or the reading side stopped it, or a
// stream's head or data is late (abortCause).
bool Progress(ExchangeState& state);

// libcurl's words for a transfer that ran out of time:
// "operation timed out after <n> milliseconds with <n> [out of <n>] bytes
// received".
std::string TimedOut(const ExchangeState& state);

// Runs `receive`, a transfer whose body goes to BodyPiece, on a thread of its
// own, and reads the body here as it comes; `receive` then finds
// Progress false once this side has stopped. False, with nothing run,
// when no thread can be made. Afterwards `stopped`, `bodyProblem` and
// `callerStopped` tell how this side ended.
bool ReceiveAside(ExchangeState& state, const std::function<void()>& receive);

// How a transfer ended, in the exchange's own terms.
struct Ended {
  enum class Kind {
    Finished,       // the response ended as its framing says
    ReaderStopped,  // BodyPiece said to stop
    Aborted,        // Progress said to stop
    Failed,         // anything else
  };
  Kind kind = Kind::Finished;
  // Why it failed, in the project's words, where nothing in `state` says.
  std::string cause;
};

// What the exchange amounts to: the exchange, with a body error when the
// body broke off after the head or came in a coding that cannot be undone,
// or the error when no whole head arrived.
Result<Exchange> Conclude(ExchangeState& state, const Ended& ended,
                          const Failure& fail);

}  // namespace platform::http
