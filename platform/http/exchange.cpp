#include "platform/http/exchange.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/copy.h"
#include "platform/text.h"

namespace platform::http {
// The received body of a poll on its way from the thread that runs the
// transfer to the one that reads it: kQueueBuffers buffers of kQueueBytes,
// filled in turn. The receiving side waits while all are full, the reading
// side while all are empty, so the two cores work side by side and memory
// stays bounded.
constexpr std::size_t kQueueBuffers = 8;
constexpr std::size_t kQueueBytes = 256 * 1024;

class BodyQueue {
 public:
  BodyQueue() {
    for (std::string& buffer : buffers_) buffer.reserve(kQueueBytes);
  }

  // Receiving side: copies `piece` in, waiting for room. False once the
  // reading side has stopped.
  bool Put(std::string_view piece) {
    while (!piece.empty()) {
      std::unique_lock lock(mutex_);
      notFull_.wait(lock, [this] { return stopped_ || full_ < kQueueBuffers; });
      if (stopped_) return false;
      std::string& buffer = buffers_[(oldest_ + full_) % kQueueBuffers];
      lock.unlock();
      // Only this side touches the buffer after the full ones.
      const std::size_t n = std::min(piece.size(), kQueueBytes - buffer.size());
      const std::size_t held = buffer.size();
      buffer.resize_and_overwrite(held + n, [&](char* data, std::size_t) {
        CopyBlocks(data + held, piece.data(), n);
        return held + n;
      });
      piece.remove_prefix(n);
      // A buffer not yet full goes at once when the reading side waits, so
      // a body that comes slowly is read as it comes.
      if (buffer.size() == kQueueBytes ||
          waiting_.load(std::memory_order_relaxed)) {
        lock.lock();
        ++full_;
        notEmpty_.notify_one();
      }
    }
    return true;
  }

  // Receiving side: hands on what is left; nothing more comes.
  void Close() {
    std::lock_guard lock(mutex_);
    if (full_ < kQueueBuffers &&
        !buffers_[(oldest_ + full_) % kQueueBuffers].empty()) {
      ++full_;
    }
    closed_ = true;
    notEmpty_.notify_one();
  }

  // Reading side: the oldest full buffer, waiting at most `wait` for one;
  // null when none came in time or when the body has ended (`ended`).
  std::string* Take(std::chrono::milliseconds wait, bool& ended) {
    std::unique_lock lock(mutex_);
    waiting_.store(true, std::memory_order_relaxed);
    notEmpty_.wait_for(lock, wait, [this] { return closed_ || full_ > 0; });
    waiting_.store(false, std::memory_order_relaxed);
    ended = closed_ && full_ == 0;
    return full_ > 0 ? &buffers_[oldest_] : nullptr;
  }

  // Reading side: gives back the buffer Take returned.
  void Release() {
    std::lock_guard lock(mutex_);
    buffers_[oldest_].clear();
    oldest_ = (oldest_ + 1) % kQueueBuffers;
    --full_;
    notFull_.notify_one();
  }

  // Reading side: the receiving side is to stop.
  void Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stopSeen_.store(true, std::memory_order_relaxed);
    notFull_.notify_one();
  }

  // Whether Stop was called; for a receiving side that waits for data.
  bool Stopped() const { return stopSeen_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::string buffers_[kQueueBuffers];
  std::size_t oldest_ = 0;  // the oldest full buffer
  std::size_t full_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
  std::atomic<bool> waiting_ = false;  // the reading side waits in Take
  std::atomic<bool> stopSeen_ = false;
};

namespace {

// A thread that runs `work` once, from its start to Join. A thread the
// system will not make is told by Started, never thrown.
class Thread {
 public:
  explicit Thread(std::function<void()> work) : work_(std::move(work)) {
    started_ = ::pthread_create(&id_, nullptr, &Thread::run, this) == 0;
  }
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool Started() const { return started_; }

  void Join() {
    if (started_) ::pthread_join(id_, nullptr);
    started_ = false;
  }

 private:
  static void* run(void* self) {
    static_cast<Thread*>(self)->work_();
    return nullptr;
  }

  std::function<void()> work_;
  pthread_t id_{};
  bool started_ = false;
};

// "HTTP/1.1 404 Not Found" as a Head; false if `line` is not a status line.
bool parseStatusLine(std::string_view line, Head& head) {
  if (line.size() < 5 || !EqualASCIIFold(line.substr(0, 5), "HTTP/")) {
    return false;
  }
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view rest = line.substr(space + 1);
  if (rest.size() < 3 || rest[0] < '1' || rest[0] > '9' || rest[1] < '0' ||
      rest[1] > '9' || rest[2] < '0' || rest[2] > '9') {
    return false;
  }
  std::string_view code = rest.substr(0, 3);
  // The reason phrase is everything after the one space that ends the code,
  // blanks included; libcurl writes an HTTP/2 or HTTP/3 head as
  // "HTTP/2 200 ", with none.
  std::string_view reason = rest.substr(3);
  if (!reason.empty() && reason[0] == ' ') reason.remove_prefix(1);
  head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (reason.empty()) reason = ReasonPhrase(head.status);
  head.statusText = std::string(code);
  if (!reason.empty()) head.statusText += " " + std::string(reason);
  return true;
}

// Appends the non-empty items of the comma-separated `list` to `out`.
void appendItems(std::string_view list, std::vector<std::string>& out) {
  for (const std::string& item : Split(list, ',')) {
    std::string_view name = TrimBlanks(item);
    if (!name.empty()) out.emplace_back(name);
  }
}

// Sets up the decoder for the final response once, when its body starts
// or the exchange ends; a coding it cannot undo is kept for the outcome.
void prepareBody(ExchangeState& state) {
  if (state.decoder) return;
  state.decoder.emplace(state.deadline);
  // Transfer codings were applied over the content codings.
  std::vector<std::string> all = state.codings;
  all.insert(all.end(), state.transferCodings.begin(),
             state.transferCodings.end());
  for (const std::string& coding : all) {
    if (Status added = state.decoder->Add(coding); !added) {
      state.undecodedCoding = coding;
      state.codingProblem = added.error().message;
      return;
    }
  }
}

}  // namespace

std::string TimedOut(const ExchangeState& state) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      ExchangeState::Clock::now() - state.start);
  std::string text = "operation timed out after " +
                     std::to_string(elapsed.count()) + " milliseconds with " +
                     std::to_string(state.received);
  if (state.contentLength) {
    text += " out of " + std::to_string(*state.contentLength);
  }
  return text + " bytes received";
}

namespace {

// Undoes the codings of `piece` of the body and hands what it decodes to
// the reader; a reader that says stop sets `stopped`, a piece that cannot
// be decoded sets `bodyProblem`.
void readPiece(ExchangeState& state, std::string_view piece) {
  auto read = [&state](std::string_view decoded) {
    if (!*state.reader || (*state.reader)(state.head, decoded)) return true;
    state.stopped = true;
    return false;
  };
  if (state.decoder->Empty()) {
    read(piece);
  } else if (Status fed = state.decoder->Feed(piece, read); !fed) {
    state.bodyProblem =
        "reading the body: " +
        (state.decoder->Expired() ? TimedOut(state) : fed.error().message);
  }
}

}  // namespace

Failure::Failure(const std::string& method, const Request& request) {
  std::string shownMethod = Quote(method);
  prefix_ =
      shownMethod.substr(1, shownMethod.size() - 2) + " " +
      Quote(request.shownURL.empty() ? Redact(request.url) : request.shownURL) +
      ": ";
}

std::unexpected<Error> Failure::operator()(std::string_view cause,
                                           Error::Code code) const {
  return Fail(prefix_ + std::string(cause), code);
}

std::vector<Header> SentHeaders(const std::vector<Header>& headers) {
  std::vector<Header> sent;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const Header& h = headers[i];
    bool overridden = false;
    for (std::size_t j = i + 1; j < headers.size(); ++j) {
      if (EqualASCIIFold(headers[j].name, h.name)) overridden = true;
    }
    if (!overridden) sent.push_back({h.name, std::string(TrimBlanks(h.value))});
  }
  return sent;
}

bool HeadLine(ExchangeState& state, std::string_view line) {
  state.lastData = ExchangeState::Clock::now();
  if (state.headDone) return true;  // trailers
  const std::size_t size = line.size();
  // Each line comes with its line end, which is not part of it.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (state.atHeadStart) {
    if (parseStatusLine(line, state.head)) {
      state.atHeadStart = false;
      state.hasLocation = false;
      state.head.contentType.clear();
      state.codings.clear();
      state.transferCodings.clear();
      state.contentLength.reset();
      state.headBytes = 0;
      state.head.headers.clear();
    }
    return true;
  }
  state.headBytes += size;
  if (state.headBytes > kMaxHeadBytes) {
    state.headTooLarge = true;
    return false;
  }
  if (line.empty()) {
    state.atHeadStart = true;
    int status = state.head.status;
    // Every 3xx response that names a location is followed; its body is
    // skipped and another response follows.
    bool followed = status >= 300 && status < 400 && state.hasLocation;
    if (status >= 200 && !followed) state.headDone = true;
    return true;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (EqualASCIIFold(name, "location") && !value.empty()) {
    state.hasLocation = true;
  } else if (EqualASCIIFold(name, "content-encoding")) {
    // Several headers make one list.
    appendItems(value, state.codings);
  } else if (EqualASCIIFold(name, "transfer-encoding")) {
    // Chunked is the framing, undone by libcurl; any other transfer coding
    // is passed on as it came.
    std::vector<std::string> items;
    appendItems(value, items);
    for (std::string& item : items) {
      if (!EqualASCIIFold(item, "chunked")) {
        state.transferCodings.push_back(std::move(item));
      }
    }
  } else if (EqualASCIIFold(name, "content-type")) {
    state.head.contentType = value;
  } else if (EqualASCIIFold(name, "content-length")) {
    // As libcurl reads it: the digits it starts with, and a number too
    // large to hold an unknown length.
    DigitRun run = ParseDigits(value);
    state.contentLength.reset();
    if (run.digits > 0 && !run.overflow &&
        run.value <= static_cast<std::uint64_t>(INT64_MAX)) {
      state.contentLength = run.value;
    }
  }
  state.head.headers.push_back({std::string(name), std::string(value)});
  return true;
}

bool BodyPiece(ExchangeState& state, std::string_view piece) {
  state.headDone = true;
  state.lastData = ExchangeState::Clock::now();
  prepareBody(state);
  if (!state.undecodedCoding.empty()) return false;
  state.received += piece.size();
  if (state.queue != nullptr) return state.queue->Put(piece);
  readPiece(state, piece);
  return !state.stopped && state.bodyProblem.empty();
}

bool Progress(ExchangeState& state) {
  const Request& request = *state.request;
  if (state.queue != nullptr) {
    // On the receiving thread the reading side asks the caller, and says
    // when to stop.
    if (state.queue->Stopped()) return false;
  } else if (request.proceed && !request.proceed()) {
    state.callerStopped = true;
    return false;
  }
  auto now = ExchangeState::Clock::now();
  if (state.headLimit.count() > 0 && !state.headDone &&
      now - state.start > state.headLimit) {
    state.abortCause =
        "no response head within " + FormatDuration(state.headLimit);
    return false;
  }
  if (request.idle.count() > 0 && state.headDone &&
      now - state.lastData > request.idle) {
    state.abortCause = "no data for " + FormatDuration(request.idle);
    return false;
  }
  return true;
}

// How long the reading side of a poll waits for the body before it asks
// the caller again whether to go on.
constexpr std::chrono::milliseconds kAskAgain{100};

bool ReceiveAside(ExchangeState& state, const std::function<void()>& receive) {
  BodyQueue queue;
  state.queue = &queue;
  Thread transfer([&] {
    receive();
    queue.Close();
  });
  if (!transfer.Started()) {
    state.queue = nullptr;
    return false;
  }
  const Request& request = *state.request;
  for (;;) {
    bool ended = false;
    std::string* piece = queue.Take(kAskAgain, ended);
    if (request.proceed && !request.proceed()) {
      state.callerStopped = true;
      queue.Stop();
      break;
    }
    if (piece == nullptr) {
      if (ended) break;
      continue;
    }
    // The decoder was set up before the first piece was handed on.
    readPiece(state, *piece);
    queue.Release();
    if (state.stopped || !state.bodyProblem.empty()) {
      queue.Stop();
      break;
    }
  }
  transfer.Join();
  state.queue = nullptr;
  return true;
}

Result<Exchange> Conclude(ExchangeState& state, const Ended& ended,
                          const Failure& fail) {
  using Kind = Ended::Kind;
  Exchange exchange;
  exchange.head = state.head;
  bool finished = ended.kind == Kind::Finished ||
                  (ended.kind == Kind::ReaderStopped && state.stopped);
  // A head that the connection cut off midway says nothing about the
  // outcome.
  if (finished && !state.headDone) {
    return fail("connection closed before the response head ended");
  }
  if (state.headDone) prepareBody(state);
  if (!state.undecodedCoding.empty()) {
    exchange.undecodedCoding = state.undecodedCoding;
    exchange.bodyError = fail(state.codingProblem).error();
    return exchange;
  }
  if (finished) {
    if (Status complete = state.decoder->Finish(); !complete) {
      exchange.bodyError = fail("reading the body: " + complete.error().message,
                                Error::Code::Undecodable)
                               .error();
    }
    return exchange;
  }
  if (ended.kind == Kind::Aborted && state.callerStopped) {
    if (!state.headDone) return fail("stopped");
    return exchange;
  }
  if (ended.kind == Kind::Aborted && !state.abortCause.empty()) {
    if (!state.headDone) return fail(state.abortCause);
    exchange.bodyError = fail("reading the body: " + state.abortCause).error();
    return exchange;
  }
  if (ended.kind == Kind::ReaderStopped && !state.bodyProblem.empty()) {
    // Bytes that do not decode, unless decoding them ran out of time.
    exchange.bodyError = fail(state.bodyProblem, state.decoder->Expired()
                                                     ? Error::Code::Other
                                                     : Error::Code::Undecodable)
                             .error();
    return exchange;
  }
  std::string cause = state.headTooLarge
                          ? "response head larger than " +
                                std::to_string(kMaxHeadBytes) + " bytes"
                          : ended.cause;
  if (!state.headDone) return fail(cause);
  exchange.bodyError = fail("reading the body: " + cause).error();
  return exchange;
}

}  // namespace platform::http
