#include "notify/follow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notify/filter.h"
#include "server/server.h"
#include "support.h"

namespace {

using std::chrono::milliseconds;

// The line of a message event the test server would send, for scripts.
std::string messageLine(const std::string& id, long long time,
                        const std::string& text) {
  return R"({"id":")" + id + R"(","time":)" + std::to_string(time) +
         R"(,"event":"message","topic":"t","message":")" + text + "\"}\n";
}

// Runs a Follower on a thread of its own against a test server, with short
// waits, and keeps what it reports. Waits are recorded, not slept.
class FollowTest : public ::testing::Test {
 protected:
  FollowTest() {
    client_.HTTP.timeout = milliseconds(2000);
    timing_.idle = milliseconds(300);
    timing_.firstRetry = milliseconds(40);
    timing_.maxRetry = milliseconds(100);
  }
  ~FollowTest() override { Stop(); }

  // Starts following; it stops after `count` messages when `count` > 0.
  void Start(std::string since, std::int64_t limit = 0, int count = 0) {
    notify::FollowHooks hooks;
    hooks.message = [this, count](const notify::Message& m,
                                  std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(m.Message + " | " + std::string(line.substr(0, 7)));
      return count <= 0 || static_cast<int>(lines_.size()) < count;
    };
    hooks.retrying = [this](const platform::Error& cause, milliseconds wait,
                            bool connected) {
      std::lock_guard<std::mutex> lock(mu_);
      causes_.push_back((connected ? "lost: " : "cannot: ") + cause.message);
      waits_.push_back(wait);
    };
    hooks.recovered = [this](bool first) {
      std::lock_guard<std::mutex> lock(mu_);
      recovered_.push_back(first ? "connected" : "connected again");
    };
    hooks.skipped = [this](std::uint64_t size, std::string_view id) {
      std::lock_guard<std::mutex> lock(mu_);
      skipped_.push_back(std::string(id));
      skippedSizes_.push_back(size);
    };
    hooks.proceed = [this] { return !stop_; };
    hooks.pause = [](milliseconds) {
      // A short real pause, so that a failing server is not hammered.
      std::this_thread::sleep_for(milliseconds(20));
    };
    done_ = false;
    thread_ = std::thread([this, since, limit, hooks] {
      result_ =
          notify::Follower(client_, "t", since, limit, hooks, timing_).Run();
      done_ = true;
    });
  }

  // Waits until `ready` holds (or 10 s pass); true if it did.
  bool WaitFor(const std::function<bool()>& ready) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (ready()) return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  bool WaitForLines(std::size_t n) {
    return WaitFor([&] { return lines_.size() >= n; });
  }
  bool WaitForStream() {
    for (int i = 0; i < 1000 && server_.Streams() == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return server_.Streams() > 0;
  }

  // Stops following, and waits until the server has seen its stream end,
  // so that the next case starts with none open.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int i = 0; i < 1000 && server_.Streams() > 0; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  // Forgets what the last case saw, and the server what it held.
  void Reset() {
    Stop();
    lines_.clear();
    causes_.clear();
    recovered_.clear();
    skipped_.clear();
    waits_.clear();
    stop_ = false;
    server_.Restart();
    seenRequests_ = server_.Requests().size();
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The targets of the GET requests, "<text>" for each id Publish made.
  std::vector<std::string> Gets() {
    std::vector<std::string> out;
    std::vector<testserver::Recorded> requests = server_.Requests();
    for (std::size_t i = seenRequests_; i < requests.size(); ++i) {
      const testserver::Recorded& r = requests[i];
      if (r.method != "GET") continue;
      std::string target = r.target;
      for (const auto& [id, name] : ids_) {
        for (std::size_t at; (at = target.find(id)) != std::string::npos;) {
          target.replace(at, id.size(), name);
        }
      }
      out.push_back(target);
    }
    return out;
  }
  // Publishes `text` now (or at `time`) and returns its id, remembered
  // under "<text>".
  std::string Publish(const std::string& text, long long time = 0) {
    std::string id = server_.Publish("t", text, "", 0, {}, time);
    ids_[id] = "<" + text + ">";
    return id;
  }
  static std::vector<std::string> Want(std::vector<std::string> texts) {
    for (std::string& text : texts) text += " | {\"id\":\"";
    return texts;
  }

  testserver::Server server_;
  notify::Client client_ = notify::New(server_.URL(), "");
  notify::FollowTiming timing_;
  std::mutex mu_;
  std::vector<std::string> lines_, causes_, recovered_, skipped_;
  std::vector<milliseconds> waits_;
  std::vector<std::uint64_t> skippedSizes_;
  std::atomic<bool> stop_{false}, done_{false};
  platform::Status result_;
  std::map<std::string, std::string> ids_;
  std::size_t seenRequests_ = 0;  // requests of earlier cases
  std::thread thread_;
};

TEST_F(FollowTest, BacklogThenLiveFromTheLastID) {
  Publish("a", 100);
  Publish("b", 200);
  Start("all", 0, 3);
  ASSERT_TRUE(WaitForLines(2));
  ASSERT_TRUE(WaitForStream());
  Publish("c");
  ASSERT_TRUE(WaitForLines(3));
  ASSERT_TRUE(WaitFor([&] { return done_.load(); }));
  EXPECT_TRUE(result_) << result_.error().message;
  // The raw line reaches the hook with the record.
  EXPECT_EQ(Lines(), Want({"a", "b", "c"}));
  EXPECT_EQ(Gets(), (std::vector<std::string>{"/t/json?poll=1&since=all",
                                              "/t/json?since=<b>"}));
  // A poll may come compressed; a stream must not ask for that, or a
  // compressing proxy holds it back.
  std::vector<testserver::Recorded> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(requests[1].HasHeader("Accept-Encoding"));
}

TEST_F(FollowTest, LimitBoundsTheBacklogOnly) {
  for (const char* text : {"1", "2", "3", "4"}) Publish(text, 100);
  Start("all", 2);
  ASSERT_TRUE(WaitForStream());
  Publish("5");
  Publish("6");
  ASSERT_TRUE(WaitForLines(4));
  Stop();
  EXPECT_TRUE(result_);
  EXPECT_EQ(Lines(), Want({"3", "4", "5", "6"}));
}

// The stream breaks before anything was printed: whatever `since` was, the
// reconnection asks for what came after the bookmark, so a message from
// before the start (here "question", published just before it) is never
// taken for the answer, and the answer is not lost.
TEST_F(FollowTest, DropBeforeTheFirstMessageNeverReachesBack) {
  struct Case {
    std::string label;
    std::function<std::string(const std::string& questionID)> since;
    std::vector<std::string> want;
    std::vector<std::string> gets;
  };
  const std::string now = std::to_string(std::time(nullptr));
  const Case cases[] = {
      {"the question's id",
       [](const std::string& id) { return id; },
       {"reply"},
       {"/t/json?poll=1&since=<question>", "/t/json?since=<question>",
        "/t/json?since=<question>"}},
      {"none",
       [](const std::string&) { return std::string("none"); },
       {"reply"},
       {"/t/json?poll=1&since=latest", "/t/json?since=<question>",
        "/t/json?since=<question>"}},
      // A window that holds the question prints it, once.
      {"a duration",
       [](const std::string&) { return std::string("10m"); },
       {"question", "reply"},
       {"", "/t/json?since=<question>", "/t/json?since=<question>"}},
      {"a Unix time",
       [now](const std::string&) { return now; },
       {"question", "reply"},
       {"/t/json?poll=1&since=" + now, "/t/json?since=<question>",
        "/t/json?since=<question>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    Publish("old", 100);
    const std::string question = Publish("question");
    Start(c.since(question));
    ASSERT_TRUE(WaitForStream());
    server_.DropStreams();
    ASSERT_TRUE(WaitFor([&] { return !causes_.empty(); }));
    ASSERT_TRUE(WaitForStream());
    Publish("reply");
    ASSERT_TRUE(WaitForLines(c.want.size()));
    // Nothing more comes, however often it reconnects.
    std::this_thread::sleep_for(milliseconds(100));
    Stop();
    EXPECT_TRUE(result_);
    EXPECT_EQ(Lines(), Want(c.want));
    std::vector<std::string> gets = Gets();
    ASSERT_EQ(gets.size(), c.gets.size());
    for (std::size_t i = 0; i < gets.size(); ++i) {
      // The duration is sent as a Unix time, measured once at the start.
      if (c.gets[i].empty()) {
        EXPECT_TRUE(gets[i].starts_with("/t/json?poll=1&since=17") ||
                    gets[i].starts_with("/t/json?poll=1&since=18"))
            << gets[i];
      } else {
        EXPECT_EQ(gets[i], c.gets[i]) << i;
      }
    }
  }
}

TEST_F(FollowTest, OutageBeforeTheFirstAnswerLosesNothing) {
  // Nothing answers at first: what is published meanwhile is new, since
  // it came after the start.
  server_.Refuse(503, 3);
  Publish("before", 100);
  Start("none");
  ASSERT_TRUE(WaitFor([&] { return !causes_.empty(); }));
  Publish("during");
  ASSERT_TRUE(WaitForLines(1));
  ASSERT_TRUE(WaitForStream());
  Publish("after");
  ASSERT_TRUE(WaitForLines(2));
  Stop();
  EXPECT_TRUE(result_);
  EXPECT_EQ(Lines(), Want({"during", "after"}));
  ASSERT_EQ(causes_.size(), 3u);
  EXPECT_TRUE(causes_[0].starts_with("cannot: server answered 503"))
      << causes_[0];
  EXPECT_EQ(recovered_, std::vector<std::string>{"connected"});
  std::vector<std::string> gets = Gets();
  // Then the server's clock is asked for until it answers (this server
  // sends no Date) ...
  ASSERT_GE(gets.size(), 5u);
  EXPECT_EQ(gets[0], "/t/json?poll=1&since=latest");
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(gets[i], "/t/json?poll=1&since=none");
  }
  // ... and the window polled from the second the follow started in, not
  // "none" again.
  EXPECT_TRUE(gets[4].starts_with("/t/json?poll=1&since=1")) << gets[4];
}

TEST_F(FollowTest, ServersThatForgetOrNeverKnew) {
  struct Case {
    std::string label, since;
    std::function<void(testserver::Server&)> fault;  // once the stream is open
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The cache is gone, so the last id is unknown and the server sends
      // all it holds: one message older than what was printed, and "b".
      {"restart losing the cache",
       "all",
       [](testserver::Server& s) {
         s.Restart();
         s.Publish("t", "older", "", 0, {}, 50);
       },
       {"a", "b"}},
      {"dropped mid-stream",
       "all",
       [](testserver::Server& s) { s.DropStreams(); },
       {"a", "b"}},
      {"silent stream",
       "all",
       [](testserver::Server& s) { s.SilenceStreams(); },
       {"a", "b"}},
      // An id the server does not hold gets all it has, as a read does.
      {"an unknown id", "nosuchid0000", [](testserver::Server&) {}, {"a", "b"}},
      // A live message older than the newest printed is news all the same:
      // a clock stepped back, or publishers racing at a second's boundary.
      {"a clock stepped back",
       "all",
       [](testserver::Server& s) { s.Publish("t", "back", "", 0, {}, 99); },
       {"a", "back", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    Publish("a", 100);
    Start(c.since);
    ASSERT_TRUE(WaitForLines(1));
    ASSERT_TRUE(WaitForStream());
    c.fault(server_);
    ASSERT_TRUE(WaitForStream());
    Publish("b");
    ASSERT_TRUE(WaitForLines(c.want.size()));
    std::this_thread::sleep_for(milliseconds(400));
    Stop();
    EXPECT_TRUE(result_);
    EXPECT_EQ(Lines(), Want(c.want));
  }
}

TEST_F(FollowTest, AServerWithoutLatestListsAllForTheBookmark) {
  Publish("old", 100);
  server_.Refuse(400, 1);  // since=latest, unknown before 2.12
  Start("none");
  ASSERT_TRUE(WaitForStream());
  Publish("new");
  ASSERT_TRUE(WaitForLines(1));
  Stop();
  EXPECT_EQ(Lines(), Want({"new"}));
  EXPECT_EQ(Gets(), (std::vector<std::string>{"/t/json?poll=1&since=latest",
                                              "/t/json?poll=1&since=all",
                                              "/t/json?since=<old>"}));
}

TEST_F(FollowTest, RetriesNotNowAnswersAndStopsAtOthers) {
  struct Case {
    std::string label;
    int status, times;
    std::string retryAfter;
    std::vector<std::pair<long long, long long>> waits;  // bounds in ms
    std::string error;  // the final error, "" for none
  };
  const Case cases[] = {
      {"503 twice", 503, 2, "", {{30, 50}, {60, 100}}, ""},
      {"408", 408, 1, "", {{30, 50}}, ""},
      // The server's Retry-After is followed as given, from one second on.
      {"429 with Retry-After", 429, 1, "2", {{2000, 2000}}, ""},
      {"503 with Retry-After 0", 503, 1, "0", {{1000, 1000}}, ""},
      {"401 ends it",
       401,
       1,
       "",
       {},
       R"(server answered 401 Unauthorized: {"code":40100,"http":401,)"
       R"("error":"try again later"})"},
      {"404 ends it",
       404,
       1,
       "",
       {},
       R"(server answered 404 Not Found: {"code":40400,"http":404,)"
       R"("error":"try again later"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    server_.Refuse(c.status, c.times, c.retryAfter);
    Start("all");
    if (c.error.empty()) {
      ASSERT_TRUE(WaitForStream());
      Stop();
      EXPECT_TRUE(result_);
      EXPECT_EQ(recovered_, std::vector<std::string>{"connected"});
    } else {
      ASSERT_TRUE(WaitFor([&] { return done_.load(); }));
      Stop();
      ASSERT_FALSE(result_);
      EXPECT_EQ(result_.error().message, c.error);
    }
    ASSERT_EQ(waits_.size(), c.waits.size());
    for (std::size_t i = 0; i < waits_.size(); ++i) {
      EXPECT_GE(waits_[i].count(), c.waits[i].first) << i;
      EXPECT_LE(waits_[i].count(), c.waits[i].second) << i;
    }
  }
}

TEST_F(FollowTest, AStreamThatBringsNothingIsRetriedEverLessOften) {
  // An empty backlog, an empty "latest", then streams that end right after
  // their "open" line.
  server_.Answer(200, "");
  server_.Answer(200, "");
  testserver::Script openOnly;
  openOnly.headers = {{"Content-Type", "application/x-ndjson"}};
  openOnly.body = R"({"id":"o1","time":1,"event":"open","topic":"t"})"
                  "\n";
  for (int i = 0; i < 4; ++i) server_.Push(openOnly);
  Start("all");
  ASSERT_TRUE(WaitFor([&] { return waits_.size() >= 4; }));
  Stop();
  // The doubling goes on up to its cap: a connection that brought nothing
  // does not count as one that worked.
  const std::pair<long long, long long> bounds[] = {
      {30, 50}, {60, 100}, {75, 125}, {75, 125}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GE(waits_[i].count(), bounds[i].first) << i;
    EXPECT_LE(waits_[i].count(), bounds[i].second) << i;
  }
  EXPECT_TRUE(causes_[0].ends_with(": the stream ended")) << causes_[0];
  EXPECT_TRUE(causes_[0].starts_with("lost: ")) << causes_[0];
}

TEST_F(FollowTest, LinesTooLongAreSkippedWithANote) {
  const std::string big(1536 * 1024, 'x');
  Publish("a", 100);
  const std::string bigID = Publish(big, 100);
  Publish("c", 100);
  Start("all");
  ASSERT_TRUE(WaitForLines(2));
  ASSERT_TRUE(WaitForStream());
  const std::string liveID = Publish(big);
  Publish("d");
  ASSERT_TRUE(WaitForLines(3));
  // The bookmark moved past the skipped line: a reconnection neither
  // repeats its note nor the messages.
  server_.DropStreams();
  ASSERT_TRUE(WaitFor([&] { return !causes_.empty(); }));
  ASSERT_TRUE(WaitForStream());
  Publish("e");
  ASSERT_TRUE(WaitForLines(4));
  Stop();
  EXPECT_TRUE(result_);
  EXPECT_EQ(Lines(), Want({"a", "c", "d", "e"}));
  EXPECT_EQ(skipped_, (std::vector<std::string>{bigID, liveID}));
  // The whole line, its JSON around the text included.
  for (std::uint64_t size : skippedSizes_) {
    EXPECT_GT(size, big.size());
    EXPECT_LT(size, big.size() + 200);
  }
}

TEST_F(FollowTest, WhatTryingAgainCannotMendEndsTheFollow) {
  testserver::Script page;
  page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  page.body = "<html>sign in</html>";
  testserver::Script brotli;
  brotli.headers = {{"Content-Encoding", "br"}};
  brotli.body = "\x1b\x03";
  testserver::Script refusedBrotli = brotli;
  refusedBrotli.status = 403;
  const std::string url =
      "GET \"" + server_.URL() + "/t/json?poll=1&since=all\"";
  struct Case {
    std::string label;
    testserver::Script script;
    std::uint64_t cap;
    std::string error;
  };
  const Case cases[] = {
      // The same errors a plain read gives.
      {"a web page", page, notify::kMaxPollBytes,
       url + ": the answer is an HTML page, not a list of messages; the "
             "server URL or the topic may be wrong"},
      {"a coding that cannot be undone", brotli, notify::kMaxPollBytes,
       url + ": unsupported content encoding \"br\""},
      {"a refusal in such a coding", refusedBrotli, notify::kMaxPollBytes,
       "server answered 403 Forbidden: (explanation in unsupported content "
       "encoding \"br\")"},
      {"a backlog over the cap",
       {.body = messageLine("i1", 1, "aaaaaaaa") +
                messageLine("i2", 2, "bbbbbbbb")},
       100,
       url + ": the answer holds more than 100 bytes of messages; ask "
             "for fewer with --since or --limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    client_.MaxPollBytes = c.cap;
    server_.Push(c.script);
    Start("all");
    ASSERT_TRUE(WaitFor([&] { return done_.load(); }));
    ASSERT_FALSE(result_);
    EXPECT_EQ(result_.error().message, c.error);
    EXPECT_TRUE(causes_.empty());
  }

  notify::Client bad = notify::New(server_.URL() + "/%zz", "");
  platform::Status got =
      notify::Follow(bad, "t", "all", 0,
                     {.message = [](const notify::Message&, std::string_view) {
                       return true;
                     }});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "GET \"" + server_.URL() +
                "/%zz/t/json?poll=1&since=all\": invalid URL: \"%\" not "
                "followed by two hex digits");
}

TEST_F(FollowTest, AServerNeverReachedIsAnErrorOnceStopped) {
  testing_support::ClosedPort closed;
  const int port = closed.Port();
  client_ = notify::New("http://127.0.0.1:" + std::to_string(port), "");
  Start("all");
  ASSERT_TRUE(WaitFor([&] { return causes_.size() >= 3; }));
  Stop();
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(recovered_.empty());
  // A connection that never existed was not lost.
  EXPECT_TRUE(causes_[0].starts_with("cannot: GET \"")) << causes_[0];
  ASSERT_FALSE(result_);
  EXPECT_TRUE(result_.error().message.starts_with(
      "could not reach the server: GET \"http://127.0.0.1:" +
      std::to_string(port) + "/t/json?poll=1&since=all\": "))
      << result_.error().message;
}

// A follow whose backlog poll came back empty asks for the newest id
// without the filter; when that finds a message published since, the
// window is polled again with the filter, so that a matching message of
// that moment is printed and a message that does not match is not.
TEST(FilteredFollowTest, WhatCameBetweenTheTwoPollsIsAskedForFiltered) {
  testserver::Server server;
  notify::Client client = notify::New(server.URL(), "");
  client.HTTP.timeout = std::chrono::milliseconds(2000);
  server.Publish("t", "wanted", "", 4);
  server.Publish("t", "other", "", 1);
  // The backlog poll finds nothing, as if both came just after it.
  server.Answer(200, "");
  std::vector<std::string> printed;
  notify::FollowHooks hooks;
  hooks.message = [&](const notify::Message& m, std::string_view) {
    printed.push_back(m.Message);
    return false;
  };
  platform::Status followed =
      notify::Follow(client, "t", "all", 0, hooks, {},
                     notify::FilterQuery({.Priority = "high"}));
  EXPECT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(printed, std::vector<std::string>{"wanted"});
  std::vector<std::string> targets;
  for (const testserver::Recorded& r : server.Requests()) {
    targets.push_back(r.target);
  }
  const std::vector<std::string> want = {
      "/t/json?poll=1&since=all&priority=high",
      "/t/json?poll=1&since=latest",
      "/t/json?poll=1&since=all&priority=high",
  };
  EXPECT_EQ(targets, want);
}

}  // namespace
