#include "notify/follow.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <thread>
#include <utility>

#include "platform/json.h"
#include "platform/lines.h"
#include "platform/text.h"

namespace notify {
namespace {

using std::chrono::milliseconds;

// Statuses that say "not now" rather than "no".
bool retryable(int status) {
  return status == 408 || status == 429 || (status >= 500 && status < 600);
}

// The message id in the first bytes of a line too long to decode, or "".
std::string idIn(std::string_view head) {
  constexpr std::string_view kKey = "\"id\":\"";
  std::size_t at = head.find(kKey);
  if (at == std::string_view::npos) return "";
  head.remove_prefix(at + kKey.size());
  std::size_t end = head.find('"');
  if (end == std::string_view::npos || end == 0 || end > 64) return "";
  std::string_view id = head.substr(0, end);
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                    (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return "";
  }
  return std::string(id);
}

// A duration as the server takes it in `since`: ParseDuration's forms, and
// whole days ("2d").
std::optional<std::int64_t> sinceSeconds(std::string_view since) {
  if (since.size() > 1 && since.back() == 'd' && since.size() <= 8 &&
      std::all_of(since.begin(), since.end() - 1,
                  [](char c) { return c >= '0' && c <= '9'; })) {
    return std::stoll(std::string(since.substr(0, since.size() - 1))) * 86400;
  }
  std::optional<milliseconds> d = platform::ParseDuration(since);
  if (!d) return std::nullopt;
  return d->count() / 1000;
}

}  // namespace

void Follower::Printed::Add(const std::string& id) {
  if (id.empty() || ids_.contains(id)) return;
  ids_.insert(id);
  if (ring_.size() < kRemembered) {
    ring_.push_back(id);
    return;
  }
  ids_.erase(ring_[next_]);
  ring_[next_] = id;
  next_ = (next_ + 1) % kRemembered;
}

std::optional<Follower::Bookmark> Follower::bookmarkAt(const Message& m) {
  // Lines the server stores, so that their ids can be asked for again: a
  // message, or an event that changes one. An "open" or a "keepalive"
  // carries an id the server does not keep.
  const bool stored = m.Event == "message" || m.Event == "message_delete" ||
                      m.Event == "message_clear";
  if (!stored || m.ID.empty()) return std::nullopt;
  return Bookmark{false, m.ID, m.Time};
}

Follower::Window Follower::windowOf(std::string_view since,
                                    std::int64_t start) {
  using Kind = Window::Kind;
  if (since.empty() || since == "all") return {Kind::All, "all", 0};
  if (since == "none") return {Kind::None, "none", 0};
  if (since == "latest") return {Kind::Other, "latest", 0};
  if (since.size() <= 18 && std::all_of(since.begin(), since.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return {Kind::Time, std::string(since), std::stoll(std::string(since))};
  }
  if (std::optional<std::int64_t> back = sinceSeconds(since)) {
    // The user's window, measured once from the start, so that a request
    // sent again later does not measure it from its own moment.
    const std::int64_t from = start - std::min(*back, start);
    return {Kind::Time, std::to_string(from), from};
  }
  return {Kind::ID, std::string(since), 0};
}

Follower::Follower(const Client& client, std::string topic, std::string since,
                   std::int64_t limit, FollowHooks hooks, FollowTiming timing,
                   std::int64_t start, std::string filter)
    : client_(client),
      topic_(std::move(topic)),
      limit_(limit),
      hooks_(std::move(hooks)),
      timing_(timing),
      start_(start != 0 ? start
                        : static_cast<std::int64_t>(std::time(nullptr))),
      filter_(std::move(filter)),
      window_(windowOf(since, start_)),
      backoff_(timing.firstRetry) {}

platform::Status Follower::Run() {
  if (topic_.empty()) {
    return platform::Fail(std::string(kNoTopic));
  }
  while (proceed()) {
    Step step = backlogTaken_ ? readStream() : takeBacklog();
    if (step == Step::Done) {
      backlogTaken_ = true;
    } else if (step == Step::Retry) {
      waitToRetry();
    } else if (step == Step::Fail) {
      return std::unexpected(failure_->error);
    } else {
      break;
    }
  }
  // Stopped (by the time limit) before the server ever answered: that is
  // not the same as a quiet topic.
  if (!connected_) {
    return platform::Fail(
        "could not reach the server: " +
        (failure_ ? failure_->error.message : std::string("no answer yet")));
  }
  return {};
}

platform::Status Follower::TakeBookmark() {
  if (topic_.empty()) {
    return platform::Fail(std::string(kNoTopic));
  }
  if (takeLatest(false) == Step::Done) {
    backlogTaken_ = true;
    return {};
  }
  if (failure_) return std::unexpected(failure_->error);
  return platform::Fail("stopped");
}

platform::Status Follower::TakeBookmarkRetrying() {
  if (topic_.empty()) return platform::Fail(std::string(kNoTopic));
  while (proceed()) {
    Step step = takeLatest(false);
    if (step == Step::Done) {
      backlogTaken_ = true;
      return {};
    }
    if (step == Step::Fail) return std::unexpected(failure_->error);
    if (step != Step::Retry) break;
    waitToRetry();
  }
  if (failure_) {
    return platform::Fail(connected_ ? failure_->error.message
                                     : "could not reach the server: " +
                                           failure_->error.message);
  }
  return platform::Fail("stopped");
}

Follower::Step Follower::takeBacklog() {
  if (window_.kind == Window::Kind::None) {
    Step step = takeLatest(false);
    // The server could not say what it held at the start: from now on,
    // what it holds from the start's second on is new.
    if (step == Step::Retry) {
      window_ = {Window::Kind::Time, std::to_string(start_), start_};
    }
    return step;
  }
  std::optional<Bookmark> last;
  // With a limit, the lines are held until the poll has ended, so that
  // only the newest `limit` are printed.
  platform::LineStore held(limit_ > 0 ? static_cast<std::uint64_t>(limit_) : 0);
  LinesStatus polled = client_.Poll(
      topic_, window_.query, limit_,
      {.message =
           [&](const Message& m, std::string_view line) {
             if (limit_ > 0) {
               held.Add(line);
             } else {
               deliver(m, line);
             }
           },
       .decoded =
           [&](const Message& m) {
             if (std::optional<Bookmark> at = bookmarkAt(m)) last = at;
           },
       .proceed = [this] { return proceed(); },
       .longLine =
           [&](std::uint64_t size, std::string_view head) {
             std::string id = skip(size, head);
             if (!id.empty()) {
               last = Bookmark{false, id, last ? last->time : std::nullopt};
             }
           },
       .view = {}},
      filter_);
  if (polled) markConnected();
  if (stopped_ || !proceed()) return Step::Stop;
  if (!polled) return failed(std::move(polled.error()));
  if (limit_ > 0) {
    platform::json::Decoder decoder;
    Message message;
    held.ForEachLine([&](std::string_view line) {
      if (ParseMessage(line, decoder, message)) deliver(message, line);
      return !stopped_;
    });
  }
  if (stopped_) return Step::Stop;
  backoff_ = timing_.firstRetry;
  if (last) {
    bookmark_ = std::move(*last);
    return Step::Done;
  }
  if (window_.kind == Window::Kind::ID) {
    // The server holds nothing after that message: it is the bookmark.
    bookmark_ = {false, window_.query, std::nullopt};
    return Step::Done;
  }
  return takeLatest(window_.kind == Window::Kind::All ||
                    window_.kind == Window::Kind::Time);
}

// Takes the newest id the server holds as the bookmark. With `printNew`,
// the backlog just came back empty: a newest message within the window
// arrived since, and is printed.
Follower::Step Follower::takeLatest(bool printNew) {
  std::optional<Bookmark> last;
  std::string lastLine;
  Message lastMessage;
  // A server too old to know "latest" lists everything instead; only the
  // last line is kept.
  LinesStatus polled = client_.Poll(
      topic_, latestRefused_ ? "all" : "latest", 1,
      {.message =
           [&](const Message& m, std::string_view line) {
             lastMessage = m;
             lastLine.assign(line);
           },
       .decoded =
           [&](const Message& m) {
             if (std::optional<Bookmark> at = bookmarkAt(m)) last = at;
           },
       .proceed = [this] { return proceed(); },
       .longLine = [this](std::uint64_t size,
                          std::string_view head) { skip(size, head); },
       .view = {}});
  if (polled) markConnected();
  if (stopped_ || !proceed()) return Step::Stop;
  if (!polled && !latestRefused_ &&
      polled.error().kind == LinesFailure::Kind::Refused &&
      polled.error().status == 400) {
    latestRefused_ = true;
    return takeLatest(printNew);
  }
  if (!polled) return failed(std::move(polled.error()));
  backoff_ = timing_.firstRetry;
  if (!last) {
    bookmark_ = {true, "", std::nullopt};
    return Step::Done;
  }
  bookmark_ = std::move(*last);
  const bool within =
      window_.kind == Window::Kind::All || lastMessage.Time >= window_.time;
  if (printNew && lastMessage.ID == bookmark_.id && within) {
    // The newest message need not match the filter: what matched of those
    // that came since the backlog is asked for again.
    if (!filter_.empty()) return takeArrivals();
    deliver(lastMessage, lastLine);
  }
  return stopped_ ? Step::Stop : Step::Done;
}

// Polls the backlog's window again, filtered, printing what was not
// printed; the bookmark stays, since what came after it comes by stream.
Follower::Step Follower::takeArrivals() {
  LinesStatus polled = client_.Poll(
      topic_, window_.query, 0,
      {.message = [this](const Message& m,
                         std::string_view line) { deliver(m, line); },
       .decoded = {},
       .proceed = [this] { return proceed(); },
       .longLine = [this](std::uint64_t size,
                          std::string_view head) { skip(size, head); },
       .view = {}},
      filter_);
  if (stopped_ || !proceed()) return Step::Stop;
  if (!polled) return failed(std::move(polled.error()));
  return Step::Done;
}

Follower::Step Follower::readStream() {
  const auto opened = std::chrono::steady_clock::now();
  bool delivered = false;
  // Only at the head of a reopened answer, and only against a time that is
  // known, is a line older than the bookmark taken as one seen before: a
  // live message may carry an older time (a clock stepped back, a race at
  // a second's boundary) and is new all the same. The first stream starts
  // from an id the backlog just came with, which the server knows.
  bool head = reopened_ && bookmark_.time.has_value();
  reopened_ = true;
  const std::string query =
      "since=" +
      (bookmark_.empty ? std::string("all")
                       : platform::EscapeQuery(bookmark_.id)) +
      filter_;
  Message message;
  platform::json::Decoder decoder;
  bool sawLine = false, held = false;
  LinesStatus got = client_.GetLines(
      topic_,
      {.query = query,
       .stream = true,
       .idle = timing_.idle,
       .proceed =
           [&] {
             if (!sawLine && std::chrono::steady_clock::now() - opened >=
                                 timing_.firstLine) {
               held = true;
               return false;
             }
             return proceed();
           },
       .longLine = [this](std::uint64_t size,
                          std::string_view line) { skip(size, line); }},
      [&](std::string_view line) {
        sawLine = true;
        markConnected();
        const bool isMessage = ParseMessage(line, decoder, message);
        std::optional<Bookmark> at = bookmarkAt(message);
        if (!at) return true;
        // A server that forgot the bookmark sends what it holds: the
        // bookmark itself and what was printed are no news.
        if (at->id == bookmark_.id || printed_.Has(at->id)) return true;
        if (head && message.Time < *bookmark_.time) return true;
        head = false;
        bookmark_ = std::move(*at);
        if (!isMessage) return true;
        delivered = true;
        return deliver(message, line);
      });
  if (stopped_ || !proceed()) return Step::Stop;
  if (held) return pollHeldStream();
  if (delivered || std::chrono::steady_clock::now() - opened >= timing_.idle) {
    backoff_ = timing_.firstRetry;
  }
  if (!got) return failed(std::move(got.error()));
  // A stream that ends is Broken: one that did not was stopped here.
  return Step::Stop;
}

Follower::Step Follower::pollHeldStream() {
  std::optional<Bookmark> last;
  LinesStatus polled = client_.Poll(
      topic_, bookmark_.empty ? std::string("all") : bookmark_.id, 0,
      {.message =
           [this](const Message& m, std::string_view line) {
             if (m.ID != bookmark_.id) deliver(m, line);
           },
       .decoded =
           [&](const Message& m) {
             if (std::optional<Bookmark> at = bookmarkAt(m)) last = at;
           },
       .proceed = [this] { return proceed(); },
       .longLine = [this](std::uint64_t size,
                          std::string_view head) { skip(size, head); },
       .view = {}},
      filter_);
  if (polled) {
    // The poll got through where the stream did not.
    markConnected();
    if (!heldReported_ && hooks_.held) hooks_.held();
    heldReported_ = true;
  }
  if (stopped_ || !proceed()) return Step::Stop;
  if (!polled) return failed(std::move(polled.error()));
  if (last) bookmark_ = std::move(*last);
  return Step::Done;
}

Follower::Step Follower::failed(LinesFailure failure) {
  using Kind = LinesFailure::Kind;
  Step step = Step::Retry;
  if (failure.kind == Kind::Final ||
      (failure.kind == Kind::Refused && !retryable(failure.status))) {
    step = Step::Fail;
  }
  // An answer that broke off after its head still reached the server.
  if (failure.kind == Kind::Broken) markConnected();
  failing_ = true;
  failure_ = std::move(failure);
  return step;
}

void Follower::markConnected() {
  if (failing_ && hooks_.recovered) hooks_.recovered(!connected_);
  failing_ = false;
  connected_ = true;
}

void Follower::waitToRetry() {
  if (!proceed()) return;
  static std::minstd_rand random(std::random_device{}());
  std::uniform_real_distribution<double> spread(0.75, 1.25);
  milliseconds wait;
  if (failure_->retryAfter) {
    wait = std::clamp(*failure_->retryAfter, timing_.minRetryAfter,
                      timing_.maxRetryAfter);
  } else {
    wait = milliseconds(static_cast<std::int64_t>(
        static_cast<double>(backoff_.count()) * spread(random)));
  }
  backoff_ = std::min(backoff_ * 2, timing_.maxRetry);
  if (hooks_.retrying) hooks_.retrying(failure_->error, wait, connected_);
  if (hooks_.pause) {
    hooks_.pause(wait);
    return;
  }
  auto until = std::chrono::steady_clock::now() + wait;
  while (proceed() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<milliseconds>(
        milliseconds(50), std::chrono::duration_cast<milliseconds>(
                              until - std::chrono::steady_clock::now())));
  }
}

bool Follower::proceed() {
  if (!stopped_ && hooks_.proceed && !hooks_.proceed()) stopped_ = true;
  return !stopped_;
}

bool Follower::deliver(const Message& message, std::string_view line) {
  if (stopped_) return false;
  if (!message.ID.empty()) {
    if (printed_.Has(message.ID)) return true;
    printed_.Add(message.ID);
  }
  if (!hooks_.message(message, line)) stopped_ = true;
  return !stopped_;
}

std::string Follower::skip(std::uint64_t size, std::string_view head) {
  std::string id = idIn(head);
  if (!id.empty()) {
    if (printed_.Has(id)) return id;
    // Printed in the sense that counts here: it is not to come again, and
    // a reconnection starts after it.
    printed_.Add(id);
    bookmark_ = {false, id, bookmark_.time};
  }
  if (hooks_.skipped) hooks_.skipped(size, id);
  return id;
}

platform::Status Follow(const Client& client, std::string_view topic,
                        std::string_view since, std::int64_t limit,
                        const FollowHooks& hooks, const FollowTiming& timing,
                        std::string_view filter) {
  return Follower(client, std::string(topic), std::string(since), limit, hooks,
                  timing, 0, std::string(filter))
      .Run();
}

}  // namespace notify
