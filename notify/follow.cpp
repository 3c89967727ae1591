#include "notify/follow.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "notify/names.h"
#include "platform/http/date.h"
#include "platform/json/json.h"
#include "platform/lines.h"
#include "platform/signals.h"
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
  if (end == std::string_view::npos) return "";
  std::string_view id = head.substr(0, end);
  return ValidName(id) ? std::string(id) : "";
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

RecentIds::RecentIds() : slots_(kSlots, kEmpty) {
  static_assert((kSlots & (kSlots - 1)) == 0 && kRemembered < kEmpty);
  ring_.reserve(kRemembered);
  hashes_.reserve(kRemembered);
}

namespace {

// A hash of an id, eight bytes at a time: ids are short (ntfy's have 12
// characters), and this takes a few instructions where the standard
// library's takes some seventy.
std::size_t hashOf(std::string_view id) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ id.size();
  const char* p = id.data();
  std::size_t left = id.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (left > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, left);
    h = (h ^ word) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace

std::size_t RecentIds::find(std::string_view id, std::size_t hash) const {
  std::size_t slot = hash & (kSlots - 1);
  for (; slots_[slot] != kEmpty; slot = (slot + 1) & (kSlots - 1)) {
    const std::uint16_t at = slots_[slot];
    if (hashes_[at] == hash && ring_[at] == id) break;
  }
  return slot;
}

void RecentIds::erase(std::size_t slot) {
  // Linear probing: an entry after the gap moves into it when the gap lies
  // between its home slot and where it is, or it could no longer be found.
  std::size_t gap = slot;
  for (std::size_t at = (gap + 1) & (kSlots - 1); slots_[at] != kEmpty;
       at = (at + 1) & (kSlots - 1)) {
    const std::size_t home = hashes_[slots_[at]] & (kSlots - 1);
    const std::size_t fromHome = (at - home) & (kSlots - 1);
    const std::size_t fromGap = (at - gap) & (kSlots - 1);
    if (fromHome >= fromGap) {
      slots_[gap] = slots_[at];
      gap = at;
    }
  }
  slots_[gap] = kEmpty;
}

bool RecentIds::Has(std::string_view id) const {
  return slots_[find(id, hashOf(id))] != kEmpty;
}

bool RecentIds::Add(std::string_view id) {
  if (id.empty()) return false;
  const std::size_t hash = hashOf(id);
  std::size_t slot = find(id, hash);
  if (slots_[slot] != kEmpty) return false;
  std::size_t index = ring_.size();
  if (index < kRemembered) {
    ring_.emplace_back(id);
    hashes_.push_back(hash);
  } else {
    index = next_;
    next_ = (next_ + 1) % kRemembered;
    erase(find(ring_[index], hashes_[index]));
    ring_[index].assign(id);
    hashes_[index] = hash;
    // The gap may have moved the slot that was free for `id`.
    slot = find(id, hash);
  }
  slots_[slot] = static_cast<std::uint16_t>(index);
  return true;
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
  if (since == "latest") return {Kind::Latest, "latest", 0};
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

platform::Status Follower::Run() { return run(false); }

platform::Status Follower::RunBacklog() { return run(true); }

void Follower::backlogTaken() {
  phase_ = Phase::FirstStream;
  if (hooks_.started) {
    hooks_.started(bookmark_.empty ? std::string_view("all")
                                   : std::string_view(bookmark_.id));
  }
}

platform::Status Follower::run(bool backlogOnly) {
  if (topic_.empty()) {
    return platform::Fail(std::string(kNoTopic));
  }
  while (proceed()) {
    if (backlogOnly && phase_ != Phase::Backlog) break;
    Step step = phase_ == Phase::Backlog ? takeBacklog() : readStream();
    if (step == Step::Done) {
      if (phase_ == Phase::Backlog) backlogTaken();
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
  if (!connected()) {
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
  if (takeLatest(Newest::Bookmark) == Step::Done) {
    backlogTaken();
    return {};
  }
  if (failure_) return std::unexpected(failure_->error);
  return platform::Fail("stopped");
}

platform::Status Follower::TakeBookmarkRetrying() {
  if (topic_.empty()) return platform::Fail(std::string(kNoTopic));
  while (proceed()) {
    Step step = takeLatest(Newest::Bookmark);
    if (step == Step::Done) {
      backlogTaken();
      return {};
    }
    if (step == Step::Fail) return std::unexpected(failure_->error);
    if (step != Step::Retry) break;
    waitToRetry();
  }
  if (failure_) {
    return platform::Fail(connected() ? failure_->error.message
                                      : "could not reach the server: " +
                                            failure_->error.message);
  }
  return platform::Fail("stopped");
}

Follower::Step Follower::takeBacklog() {
  if (window_.kind == Window::Kind::None) {
    Step step = takeLatest(Newest::Bookmark);
    // The server could not say what it held at the start: from now on,
    // what it holds from the start's second on is new.
    if (step == Step::Retry) {
      window_ = {Window::Kind::Time, std::to_string(start_), start_};
      serverStart_ = true;
    }
    return step;
  }
  if (serverStart_) {
    if (Step step = takeServerStart(); step != Step::Done) return step;
  }
  std::optional<Bookmark> last;
  // With a limit, the poll holds the lines until it has ended, so that only
  // the newest `limit` are printed.
  LinesStatus polled = client_.Poll(
      topic_, window_.query, limit_,
      {.to =
           MessageLines{
               .message = [&](const Message& m,
                              std::string_view line) { deliver(m, line); },
               .decoded =
                   [&](const Message& m) {
                     if (std::optional<Bookmark> at = bookmarkAt(m)) {
                       last = at;
                     }
                   }},
       .proceed = [this] { return proceed(); },
       .longLine =
           [&](std::uint64_t size, std::string_view head) {
             std::string id = skip(size, head);
             if (!id.empty()) {
               last = Bookmark{false, id, last ? last->time : std::nullopt};
             }
           }},
      filter_);
  if (polled) markConnected();
  if (stopped() || !proceed()) return Step::Stop;
  if (!polled) return stepAfter(std::move(polled.error()));
  if (stopped()) return Step::Stop;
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
  const bool windowed =
      window_.kind == Window::Kind::All || window_.kind == Window::Kind::Time;
  return takeLatest(windowed ? Newest::PrintIfWithin : Newest::Bookmark);
}

// Takes the newest id the server holds as the bookmark, and prints the
// newest message as `newest` tells.
Follower::Step Follower::takeLatest(Newest newest) {
  std::optional<Bookmark> last;
  std::string lastLine;
  Message lastMessage;
  // A server too old to know "latest" lists everything instead; only the
  // last line is kept.
  LinesStatus polled = client_.Poll(
      topic_, latestRefused_ ? "all" : "latest", 1,
      {.to = MessageLines{.message =
                              [&](const Message& m, std::string_view line) {
                                lastMessage = m;
                                lastLine.assign(line);
                              },
                          .decoded =
                              [&](const Message& m) {
                                if (std::optional<Bookmark> at =
                                        bookmarkAt(m)) {
                                  last = at;
                                }
                              }},
       .proceed = [this] { return proceed(); },
       .longLine = [this](std::uint64_t size,
                          std::string_view head) { skip(size, head); }});
  if (polled) markConnected();
  if (stopped() || !proceed()) return Step::Stop;
  if (!polled && !latestRefused_ &&
      polled.error().kind == LinesFailure::Kind::Refused &&
      polled.error().status == 400) {
    latestRefused_ = true;
    return takeLatest(newest);
  }
  if (!polled) return stepAfter(std::move(polled.error()));
  backoff_ = timing_.firstRetry;
  if (!last) {
    bookmark_ = {true, "", std::nullopt};
    return Step::Done;
  }
  bookmark_ = std::move(*last);
  const bool within =
      window_.kind == Window::Kind::All || lastMessage.Time >= window_.time;
  if (newest == Newest::PrintIfWithin && lastMessage.ID == bookmark_.id &&
      within) {
    // The newest message need not match the filter: what matched of those
    // that came since the backlog is asked for again.
    if (!filter_.empty()) return takeArrivals();
    deliver(lastMessage, lastLine);
  }
  return stopped() ? Step::Stop : Step::Done;
}

// Asks the server for nothing but its clock, and moves the window's start
// to the start of the follow on that clock: a client clock an hour behind
// would take an old message as new, one ahead lose a new one.
Follower::Step Follower::takeServerStart() {
  std::optional<std::int64_t> date;
  std::chrono::steady_clock::time_point answered;
  LinesStatus got = client_.GetLines(
      topic_,
      {.query = "poll=1&since=none",
       .proceed = [this] { return proceed(); },
       .longLine = {},
       .head =
           [&](const platform::http::Head& head) {
             answered = std::chrono::steady_clock::now();
             if (const std::string* field = head.Find("Date")) {
               date = platform::http::ParseDate(platform::TrimBlanks(*field));
             }
           }},
      [](platform::PaddedView) { return true; });
  if (got) markConnected();
  if (stopped() || !proceed()) return Step::Stop;
  if (!got) return stepAfter(std::move(got.error()));
  serverStart_ = false;
  if (date) {
    // Whole seconds, rounded up: a message of the start's second is new.
    const auto ran = std::chrono::ceil<std::chrono::seconds>(answered - began_);
    const std::int64_t from = std::max<std::int64_t>(*date - ran.count(), 0);
    window_ = {Window::Kind::Time, std::to_string(from), from};
  }
  return Step::Done;
}

// Polls the backlog's window again, filtered, printing what was not
// printed; the bookmark stays, since what came after it comes by stream.
Follower::Step Follower::takeArrivals() {
  LinesStatus polled = client_.Poll(
      topic_, window_.query, 0,
      {.to = MessageLines{.message =
                              [this](const Message& m, std::string_view line) {
                                deliver(m, line);
                              },
                          .decoded = {}},
       .proceed = [this] { return proceed(); },
       .longLine = [this](std::uint64_t size,
                          std::string_view head) { skip(size, head); }},
      filter_);
  if (stopped() || !proceed()) return Step::Stop;
  if (!polled) return stepAfter(std::move(polled.error()));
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
  bool head = phase_ == Phase::Reopening && bookmark_.time.has_value();
  phase_ = Phase::Reopening;
  const std::string query =
      "since=" +
      (bookmark_.empty ? std::string("all")
                       : platform::EscapeQuery(bookmark_.id)) +
      filter_;
  Message message;
  MessageReader reader;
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
                          std::string_view line) { skip(size, line); },
       .head = {}},
      [&](platform::PaddedView line) {
        sawLine = true;
        markConnected();
        const bool isMessage = ReadMessage(line, reader, decoder, message);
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
  if (stopped() || !proceed()) return Step::Stop;
  if (held) return pollHeldStream();
  if (delivered || std::chrono::steady_clock::now() - opened >= timing_.idle) {
    backoff_ = timing_.firstRetry;
  }
  if (!got) return stepAfter(std::move(got.error()));
  // A stream that ends is Broken: one that did not was stopped here.
  return Step::Stop;
}

Follower::Step Follower::pollHeldStream() {
  std::optional<Bookmark> last;
  LinesStatus polled = client_.Poll(
      topic_, bookmark_.empty ? std::string("all") : bookmark_.id, 0,
      {.to = MessageLines{.message =
                              [this](const Message& m, std::string_view line) {
                                if (m.ID != bookmark_.id) deliver(m, line);
                              },
                          .decoded =
                              [&](const Message& m) {
                                if (std::optional<Bookmark> at =
                                        bookmarkAt(m)) {
                                  last = at;
                                }
                              }},
       .proceed = [this] { return proceed(); },
       .longLine = [this](std::uint64_t size,
                          std::string_view head) { skip(size, head); }},
      filter_);
  if (polled) {
    // The poll got through where the stream did not.
    markConnected();
    if (!heldReported_ && hooks_.held) hooks_.held();
    heldReported_ = true;
  }
  if (stopped() || !proceed()) return Step::Stop;
  if (!polled) return stepAfter(std::move(polled.error()));
  if (last) bookmark_ = std::move(*last);
  return Step::Done;
}

Follower::Step Follower::stepAfter(LinesFailure failure) {
  using Kind = LinesFailure::Kind;
  Step step = Step::Retry;
  if (failure.kind == Kind::Final ||
      (failure.kind == Kind::Refused && !retryable(failure.status))) {
    step = Step::Fail;
  }
  // An answer that broke off after its head still reached the server.
  if (failure.kind == Kind::Broken) markConnected();
  link_ = connected() ? Link::Failing : Link::Unreached;
  failure_ = std::move(failure);
  return step;
}

void Follower::markConnected() {
  const bool failing = link_ == Link::Unreached || link_ == Link::Failing;
  if (failing && hooks_.recovered) hooks_.recovered(link_ == Link::Unreached);
  link_ = Link::Working;
}

void Follower::waitToRetry() {
  if (!proceed()) return;
  // One for each thread: several topics are followed at once.
  thread_local std::minstd_rand random(std::random_device{}());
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
  if (hooks_.retrying) hooks_.retrying(failure_->error, wait, connected());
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
  if (!stopped() && hooks_.proceed && !hooks_.proceed()) {
    phase_ = Phase::Stopped;
  }
  return !stopped();
}

bool Follower::deliver(const Message& message, std::string_view line) {
  if (stopped()) return false;
  if (!message.ID.empty() && !printed_.Add(message.ID)) return true;
  if (!hooks_.message(message, line)) phase_ = Phase::Stopped;
  return !stopped();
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

namespace {

// The shared state of FollowTopics: one lock for every hook, the message a
// topic's thread hands to the caller's thread, and whether all must stop.
class Together {
 public:
  explicit Together(const TopicHooks& hooks) : hooks_(hooks) {}

  // The hooks of topic `index`'s Follower. Each runs under the lock; a
  // message is handed to the thread in Serve, and its Follower waits until
  // it is handled.
  FollowHooks HooksFor(std::size_t index) {
    FollowHooks hooks;
    hooks.message = [this, index](const Message& m, std::string_view line) {
      return handOver(index, m, line);
    };
    // Told once the backlogs are handed out, since the bookmark is past
    // them.
    hooks.started = [this, index](std::string_view resume) {
      std::lock_guard lock(mutex_);
      if (collecting_) {
        started_.emplace_back(index, resume);
      } else if (hooks_.started) {
        hooks_.started(index, resume);
      }
    };
    hooks.retrying = [this](const platform::Error& cause,
                            std::chrono::milliseconds wait, bool connected) {
      std::lock_guard lock(mutex_);
      if (hooks_.hooks.retrying) hooks_.hooks.retrying(cause, wait, connected);
    };
    hooks.recovered = [this](bool first) {
      std::lock_guard lock(mutex_);
      if (hooks_.hooks.recovered) hooks_.hooks.recovered(first);
    };
    hooks.skipped = [this](std::uint64_t size, std::string_view id) {
      std::lock_guard lock(mutex_);
      if (hooks_.hooks.skipped) hooks_.hooks.skipped(size, id);
    };
    hooks.proceed = [this] { return Proceed(); };
    // Sliced, so that a stop of another topic's follow is seen at once.
    hooks.pause = [this](std::chrono::milliseconds wait) {
      const auto until = std::chrono::steady_clock::now() + wait;
      while (Proceed() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<milliseconds>(
            milliseconds(50), std::chrono::duration_cast<milliseconds>(
                                  until - std::chrono::steady_clock::now())));
      }
    };
    return hooks;
  }

  bool Proceed() {
    std::lock_guard lock(mutex_);
    if (!stopAll_ && hooks_.hooks.proceed && !hooks_.hooks.proceed()) {
      stopAll_ = true;
      changed_.notify_all();
    }
    return !stopAll_;
  }

  // Hands out the backlogs collected so far, merged in time order, the
  // newest `limit` of them when `limit` > 0; from now on each message is
  // handed over as it comes.
  void HandOutBacklog(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    collecting_ = false;
    std::stable_sort(backlog_.begin(), backlog_.end(),
                     [](const Held& a, const Held& b) {
                       return a.message.Time < b.message.Time;
                     });
    std::size_t from = 0;
    if (limit > 0 && backlog_.size() > static_cast<std::uint64_t>(limit)) {
      from = backlog_.size() - static_cast<std::size_t>(limit);
    }
    for (std::size_t i = from; i < backlog_.size() && !stopAll_; ++i) {
      const Held& held = backlog_[i];
      if (!hooks_.message(held.topic, held.message, held.line)) stopAll_ = true;
    }
    backlog_.clear();
    for (const auto& [index, resume] : started_) {
      if (!stopAll_ && hooks_.started) hooks_.started(index, resume);
    }
    started_.clear();
  }

  // Runs `run` for each of `followers` on a thread of its own, and hands
  // their messages to the hook on this thread, until all have ended. The
  // first to fail stops the others.
  void Serve(std::vector<std::unique_ptr<Follower>>& followers) {
    std::vector<std::thread> threads;
    running_ = followers.size();
    for (std::unique_ptr<Follower>& follower : followers) {
      threads.emplace_back([this, &follower] {
        // Signals for the process go to the thread that runs programs.
        platform::LeaveSignalsToOtherThreads();
        platform::Status ran = follower->Run();
        std::lock_guard lock(mutex_);
        if (!ran) {
          stopAll_ = true;
          if (!failure_) failure_ = std::move(ran.error());
        }
        --running_;
        changed_.notify_all();
      });
    }
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        changed_.wait(lock,
                      [this] { return pending_ != nullptr || running_ == 0; });
        if (pending_ == nullptr) break;
        Pending* handed = pending_;
        const bool go =
            !stopAll_ &&
            hooks_.message(handed->topic, *handed->message, handed->line);
        if (!go) stopAll_ = true;
        handed->handled = true;
        handed->go = go;
        pending_ = nullptr;
        changed_.notify_all();
      }
    }
    for (std::thread& thread : threads) thread.join();
  }

  std::optional<platform::Error> Failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  struct Held {
    Message message;
    std::string line;
    std::size_t topic;
  };
  // A message a topic's thread waits to see handled.
  struct Pending {
    std::size_t topic;
    const Message* message;
    std::string_view line;
    bool handled = false;
    bool go = false;  // the hook's answer
  };

  bool handOver(std::size_t index, const Message& m, std::string_view line) {
    std::unique_lock lock(mutex_);
    if (stopAll_) return false;
    if (collecting_) {
      backlog_.push_back({m, std::string(line), index});
      return true;
    }
    changed_.wait(lock, [this] { return stopAll_ || pending_ == nullptr; });
    if (stopAll_) return false;
    Pending mine{index, &m, line};
    pending_ = &mine;
    changed_.notify_all();
    changed_.wait(lock, [&] { return mine.handled || stopAll_; });
    if (!mine.handled) {
      pending_ = nullptr;
      return false;
    }
    return mine.go;
  }

  const TopicHooks& hooks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopAll_ = false;
  bool collecting_ = true;  // the backlogs are being taken
  std::vector<Held> backlog_;
  std::vector<std::pair<std::size_t, std::string>> started_;
  Pending* pending_ = nullptr;
  std::size_t running_ = 0;  // the threads still following
  std::optional<platform::Error> failure_;
};

}  // namespace

platform::Status FollowTopics(const Client& client,
                              const std::vector<TopicStart>& topics,
                              std::int64_t limit, const TopicHooks& hooks,
                              const FollowTiming& timing,
                              std::string_view filter) {
  if (topics.size() == 1) {
    FollowHooks one = hooks.hooks;
    one.message = [&hooks](const Message& m, std::string_view line) {
      return hooks.message(0, m, line);
    };
    if (hooks.started) {
      one.started = [&hooks](std::string_view resume) {
        hooks.started(0, resume);
      };
    }
    return Follower(client, topics[0].topic, topics[0].since, limit, one,
                    timing, 0, std::string(filter))
        .Run();
  }
  const auto start = static_cast<std::int64_t>(std::time(nullptr));
  Together together(hooks);
  std::vector<std::unique_ptr<Follower>> followers;
  for (std::size_t i = 0; i < topics.size(); ++i) {
    followers.push_back(std::make_unique<Follower>(
        client, topics[i].topic, topics[i].since, limit, together.HooksFor(i),
        timing, start, std::string(filter)));
  }
  for (std::unique_ptr<Follower>& follower : followers) {
    if (!together.Proceed()) break;
    if (platform::Status taken = follower->RunBacklog(); !taken) {
      return taken;
    }
  }
  together.HandOutBacklog(limit);
  if (!together.Proceed()) return {};
  together.Serve(followers);
  if (std::optional<platform::Error> failure = together.Failure()) {
    return std::unexpected(std::move(*failure));
  }
  return {};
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
