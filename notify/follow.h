#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/client.h"
#include "platform/error.h"

namespace notify {

// The last kRemembered ids added, oldest forgotten first. Ids are kept in
// a ring of strings that keep their memory and found through a table of
// open addressing twice the ring's size, so that adding one, the oldest
// then forgotten, allocates nothing once the ring is full.
class RecentIds {
 public:
  static constexpr std::size_t kRemembered = 4096;

  RecentIds();

  bool Has(std::string_view id) const;

  // Adds `id` unless it is empty or there already: whether it was added.
  bool Add(std::string_view id);

 private:
  static constexpr std::size_t kSlots = 2 * kRemembered;  // a power of two
  static constexpr std::uint16_t kEmpty = 0xFFFF;

  // The slot that holds `id`, or the empty one where it would go.
  std::size_t find(std::string_view id, std::size_t hash) const;
  // Empties `slot`, moving up the entries after it that it would hide.
  void erase(std::size_t slot);

  std::vector<std::string> ring_;     // when full, ring_[next_] is the oldest
  std::vector<std::size_t> hashes_;   // each ring entry's hash
  std::vector<std::uint16_t> slots_;  // ring indexes, or kEmpty
  std::size_t next_ = 0;
};

// How long a follow waits, for what. Only tests shorten these.
struct FollowTiming {
  // A stream that brings nothing, not even a keepalive, for this long is
  // taken as dead and opened again. ntfy sends a keepalive every 45 s by
  // default: this is two of them missed, and a margin. A stream that lived
  // this long was worth its connection, even if it brought no message.
  std::chrono::milliseconds idle{100000};
  // The first wait before trying again, doubled after each failure in a
  // row up to `maxRetry`; each wait is spread by a quarter either way.
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds maxRetry{60000};
  // A server's Retry-After is followed within these bounds.
  std::chrono::milliseconds minRetryAfter{1000};
  std::chrono::milliseconds maxRetryAfter{3600000};
  // A stream that brings no line within this long, not even the server's
  // "open" event (which ntfy sends at once), is taken as held back by a
  // proxy that buffers answers: what it holds is polled instead, and the
  // next stream opened.
  std::chrono::milliseconds firstLine{5000};
};

// What a follow reports to its caller, and asks of it. Only `message` is
// required.
struct FollowHooks {
  // Each message once, in the server's order, with the line it came in
  // (white space at both ends removed). The record is reused. Returns false
  // to stop following.
  std::function<bool(const Message&, std::string_view line)> message;
  // A failure about to be tried again after `wait`; `connected` tells
  // whether any exchange with the server has worked before it.
  std::function<void(const platform::Error& cause,
                     std::chrono::milliseconds wait, bool connected)>
      retrying;
  // An exchange worked after one or more failures; `first` when no
  // exchange had worked before.
  std::function<void(bool first)> recovered;
  // A line longer than 1 MiB was skipped: its size in bytes, and the id
  // found in its first bytes ("" when none was).
  std::function<void(std::uint64_t size, std::string_view id)> skipped;
  // Called once, the first time a stream brought no line within
  // `timing.firstLine` while the poll after it got through: a proxy seems
  // to hold the stream back.
  std::function<void()> held;
  // Asked at least about once a second; false stops following at once.
  std::function<bool()> proceed;
  // Waits for `wait`, or less when following must stop. Without it, the
  // follow sleeps and asks `proceed` every 50 ms.
  std::function<void(std::chrono::milliseconds wait)> pause;
  // The backlog is handed out and the bookmark set: told once, with the
  // `since` from which a follow started again would miss nothing that came
  // after it (the bookmark's id, or "all" for a topic that was empty).
  std::function<void(std::string_view resume)> started;
};

// Prints what a topic has and then what it receives, each message exactly
// once, until a hook says stop.
//
// It first polls the backlog (`since` and `limit` as Read takes them), then
// keeps a bookmark: the id of the newest line the server stored (a message,
// or an event that updates one), or, when the backlog held nothing, the
// newest id the server holds ("latest"), or "the topic was empty". Every
// stream asks for what came after the bookmark, and each line moves it on;
// a time taken from the server's "open" event is never used, so a
// reconnection cannot reach back before the start. A duration in `since`
// is turned into a Unix time once, at `start`, and when the first request
// of `since` "none" fails, what the server holds from the start on counts
// as new: the start on the server's clock, its Date less the time since
// the follow began, once it answers (`start` when it sends no Date).
//
// A stream is opened again after a drop, a silence longer than
// `timing.idle`, a transport error or an answer 408, 429 or 5xx, after a
// wait that grows unless the connection was worth keeping (it brought a
// message, or lived `timing.idle`); a Retry-After of the server's is
// followed instead, within its bounds. A line longer than 1 MiB is skipped
// and reported. A server that forgot the bookmark sends all it holds: what
// was printed is skipped by id, and at the head of such an answer, lines
// older than the bookmark's time, when it is known.
//
// `filter` (FilterQuery's parameters) goes with the backlog poll and every
// stream, so that only matching messages come. The poll for the newest id
// goes without it: any message is a point in the topic's history after
// which a filtered stream can start, while the newest matching one may lie
// before the window the backlog asked for, and a server may also take
// "latest" as the newest message, matching or not, and filter that.
class Follower {
 public:
  Follower(const Client& client, std::string topic, std::string since,
           std::int64_t limit, FollowHooks hooks, FollowTiming timing = {},
           std::int64_t start = 0,  // 0: now, in Unix seconds
           std::string filter = "");

  // Follows until a hook says stop. Fails on an empty topic, a request
  // that cannot be sent, an answer of 300 or more other than 408, 429 and
  // 5xx ("server answered ..."), an HTML page where JSON lines belong, a
  // coding that cannot be undone, a backlog over the byte cap, and, when
  // stopped before any exchange worked, with "could not reach the server:
  // <the last cause>".
  platform::Status Run();

  // Takes the backlog as Run does first, trying again as Run does, and
  // returns once the bookmark is set or a hook says stop; Run then goes on
  // from there. Fails as Run does.
  platform::Status RunBacklog();

  // Takes the bookmark at once, as for `since` "none" (the newest id the
  // topic holds, or "empty"), printing nothing and trying nothing again,
  // for a caller that must know where a topic stands before it publishes
  // there. Fails as that one request fails. Run then starts from it.
  platform::Status TakeBookmark();

  // TakeBookmark, trying again after a failure as Run does (408, 429, 5xx,
  // no answer), until a hook says stop; fails as Run does.
  platform::Status TakeBookmarkRetrying();

  // The id after which the next stream starts once a bookmark is taken;
  // "" when the topic was empty (or no bookmark is taken yet).
  std::string BookmarkID() const {
    return bookmark_.empty ? std::string() : bookmark_.id;
  }

 private:
  // What the backlog poll asks for.
  struct Window {
    enum class Kind {
      All,     // everything the server holds
      None,    // nothing before the start
      Time,    // from the Unix time `time` on
      ID,      // after the message `query`
      Latest,  // the newest message the server holds ("latest")
    };
    Kind kind = Kind::All;
    std::string query;  // the since value as sent
    std::int64_t time = 0;
  };
  static Window windowOf(std::string_view since, std::int64_t start);

  // Where the next stream starts: after the message `id`, or at the start
  // of a topic that was empty.
  struct Bookmark {
    bool empty = false;
    std::string id;
    std::optional<std::int64_t> time;  // the message's time, when known
  };

  // The bookmark after the line decoded into `m`, when it is a line the
  // server stores with an id.
  static std::optional<Bookmark> bookmarkAt(const Message& m);

  enum class Step { Done, Retry, Stop, Fail };

  // Where the follow stands.
  enum class Phase {
    Backlog,      // the bookmark is not set yet
    FirstStream,  // the bookmark is set; no stream was opened
    Reopening,    // a stream was opened before
    Stopped,      // a hook said stop
  };

  // How the exchanges with the server fare.
  enum class Link {
    Untried,    // none was sent yet
    Unreached,  // none got a 2xx answer; the last one failed
    Working,    // the last one worked
    Failing,    // some worked before; the last one failed
  };

  // What takeLatest makes of the newest message it finds.
  enum class Newest {
    Bookmark,       // only the bookmark
    PrintIfWithin,  // the backlog came back empty: the newest message, when
                    // within the window, came since and is printed
  };

  // Runs until a hook says stop, or, with `backlogOnly`, the bookmark is
  // set.
  platform::Status run(bool backlogOnly);
  // Moves the phase on from Backlog, telling hooks_.started.
  void backlogTaken();
  Step takeBacklog();
  Step takeLatest(Newest newest);
  Step takeArrivals();
  Step takeServerStart();
  Step readStream();
  // After a stream that brought nothing within timing_.firstLine: polls
  // from the bookmark, delivering what came and moving the bookmark on,
  // and reports the held stream once.
  Step pollHeldStream();
  // Records `failure` as the one to report, and tells the step after it.
  Step stepAfter(LinesFailure failure);
  bool connected() const {
    return link_ == Link::Working || link_ == Link::Failing;
  }
  bool stopped() const { return phase_ == Phase::Stopped; }
  void markConnected();
  void waitToRetry();
  bool proceed();
  bool deliver(const Message& message, std::string_view line);
  // Reports a line too long to take; returns the id found in its first
  // bytes, or "".
  std::string skip(std::uint64_t size, std::string_view head);

  const Client& client_;
  const std::string topic_;
  const std::int64_t limit_;
  const FollowHooks hooks_;
  const FollowTiming timing_;
  const std::int64_t start_;
  const std::string filter_;
  Window window_;
  Bookmark bookmark_;
  RecentIds printed_;  // the last ids printed, so that none is printed twice
  bool latestRefused_ = false;  // the server does not know since=latest
  Phase phase_ = Phase::Backlog;
  Link link_ = Link::Untried;
  // The window's start is to be taken from the server's clock.
  bool serverStart_ = false;
  const std::chrono::steady_clock::time_point began_ =
      std::chrono::steady_clock::now();
  bool heldReported_ = false;  // hooks_.held was called
  std::chrono::milliseconds backoff_;
  std::optional<LinesFailure> failure_;  // the last one
};

// One topic of FollowTopics and where its follow starts (`since` as
// Follower takes it).
struct TopicStart {
  std::string topic;
  std::string since;
};

// What FollowTopics reports: `each` hands every message with the index of
// its topic; of `hooks`, `message` and `started` are not used.
struct TopicHooks {
  std::function<bool(std::size_t topic, const Message&, std::string_view line)>
      message;
  // The topic's Follower took its bookmark (FollowHooks::started).
  std::function<void(std::size_t topic, std::string_view resume)> started;
  FollowHooks hooks;
};

// Follows several topics as one: a Follower for each, with its own
// subscription and bookmark. The backlogs are taken first, one topic after
// the other, and handed out merged in time order (a topic listed first
// goes first within a second), only the newest `limit` of them all when
// `limit` > 0; `started` is told for each topic after that. Then each
// topic is followed on a thread of its own, which leaves the stop signals
// to this one, and hands each message over to `message`, which runs here,
// one message at a time, in the order they arrive, while that thread
// waits. Every hook runs under one lock, so that no two run at once; a hook
// that says stop stops them all, within about a second. The first Follower
// to fail stops the others, and its failure is the result. A single topic
// is followed as Follower::Run follows it, on this thread.
platform::Status FollowTopics(const Client& client,
                              const std::vector<TopicStart>& topics,
                              std::int64_t limit, const TopicHooks& hooks,
                              const FollowTiming& timing = {},
                              std::string_view filter = {});

// Follower(client, topic, since, limit, hooks, timing, 0, filter).Run().
platform::Status Follow(const Client& client, std::string_view topic,
                        std::string_view since, std::int64_t limit,
                        const FollowHooks& hooks,
                        const FollowTiming& timing = {},
                        std::string_view filter = {});

}  // namespace notify
