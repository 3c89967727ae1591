// The life of a question asked with `pelmark ask`, run as a built binary
// against the test server: which replies answer it, how it is closed on the
// phone when it ends, detaching and resuming it by its handle, and its
// buttons on a server that refuses anonymous writes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "asking.h"
#include "messages.h"
#include "notify/client.h"
#include "notify/question.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using std::chrono::milliseconds;
using testing_support::Ran;

class AskLifeTest : public asking::AskingTest {
 protected:
  AskLifeTest() : AskLifeTest("") {}
  explicit AskLifeTest(const std::string& token) : AskingTest(token) {}
  ~AskLifeTest() override {
    for (testing_support::Child& child : children_) {
      testing_support::Kill(child);
    }
  }

  Ran Run(const std::vector<std::string>& args) {
    return RunPelmark(asking::Words("ask", args));
  }

  // Starts `pelmark ask ARGS` in the background, beside any started
  // before; returns its number.
  std::size_t Start(const std::vector<std::string>& args) {
    children_.push_back(testing_support::Spawn(
        asking::Words(PELMARK_BINARY, asking::Words("ask", args)), env_));
    EXPECT_GT(children_.back().pid, 0);
    return children_.size() - 1;
  }

  Ran Finish(std::size_t n) {
    return testing_support::Finish(children_[n], std::chrono::seconds(20));
  }

  // The ids of the questions on "t", oldest first, once there are `count`.
  std::vector<std::string> QuestionIDs(std::size_t count) {
    return asking::HeldIDs(server_, "t", count, token_);
  }

  bool WaitForStreams(int count) {
    return asking::WaitForStreams(server_, count);
  }

  // The requests that closed or changed a question: clears, and JSON
  // publishes without buttons, as "METHOD TARGET BODY".
  std::vector<std::string> Closings() {
    std::vector<std::string> out;
    for (const testserver::Recorded& r : server_.Requests()) {
      const bool clear = r.target.ends_with("/clear");
      const bool update =
          r.target == "/" && r.body.find("\"actions\"") == std::string::npos;
      if (clear || update)
        out.push_back(r.method + " " + r.target + " " + r.body);
    }
    return out;
  }

  // The member `name` of the last question's JSON publish.
  std::string Published(const std::string& name) {
    return asking::StringMember(asking::QuestionBody(server_), name);
  }

  std::string token_;
  std::vector<testing_support::Child> children_;
};

TEST_F(AskLifeTest, ATapAnswersItsOwnQuestionOnly) {
  const std::size_t first =
      Start({"--msg", "Deploy corvane?", "--reply-topic", "rt"});
  ASSERT_EQ(QuestionIDs(1).size(), 1u);
  const std::size_t second =
      Start({"--msg", "Deploy pelmark?", "--reply-topic", "rt"});
  const std::vector<std::string> ids = QuestionIDs(2);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(WaitForStreams(2));
  // The second question's "no": only the second takes it.
  ASSERT_TRUE(server_.Tap(ids[1], 1));
  Ran ran = Finish(second);
  EXPECT_EQ(ran.out, "no\n");
  EXPECT_EQ(ran.status, 0);
  ASSERT_TRUE(server_.Tap(ids[0], 0));
  ran = Finish(first);
  EXPECT_EQ(ran.out, "yes\n");
  EXPECT_EQ(ran.err, "");  // the other's reply passed over in silence
  EXPECT_EQ(ran.status, 0);
}

TEST_F(AskLifeTest, ALateTapOnAnEndedQuestionAnswersNoOther) {
  Ran expired =
      Run({"--msg", "Old?", "--timeout", "200ms", "--reply-topic", "rt"});
  EXPECT_EQ(expired.status, 124);
  const std::vector<std::string> old = QuestionIDs(2);  // and its update
  ASSERT_EQ(old.size(), 2u);
  const std::size_t asked = Start({"--msg", "New?", "--reply-topic", "rt"});
  const std::vector<std::string> ids = QuestionIDs(3);  // old, update, new
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_TRUE(WaitForStreams(1));
  ASSERT_TRUE(server_.Tap(old[0], 0));  // "yes" to the old question
  ASSERT_TRUE(server_.Tap(ids[2], 1));  // "no" to the new one
  Ran ran = Finish(asked);
  EXPECT_EQ(ran.out, "no\n");
  EXPECT_EQ(ran.status, 0);
}

TEST_F(AskLifeTest, TheQuestionIsClosedOnThePhoneWhenItEnds) {
  enum class End { Tap, Timeout, Term };
  struct Case {
    std::string label;
    std::vector<std::string> args;
    End end;
    int status;
    std::string closing;  // "" for none; with <seq> for the sequence id
    std::vector<std::string> showing;
  };
  const std::string update =
      "POST / {\"topic\":\"t\",\"message\":\"No longer asked ";
  const Case cases[] = {
      {"answered", {}, End::Tap, 0, "PUT /t/<seq>/clear ", {}},
      {"expired",
       {"--timeout", "300ms"},
       End::Timeout,
       124,
       update + "(no answer in time): Deploy?\",\"priority\":1,"
                "\"sequence_id\":\"<seq>\"}",
       {"No longer asked (no answer in time): Deploy?"}},
      {"withdrawn by SIGTERM",
       {},
       End::Term,
       128 + SIGTERM,
       update + "(withdrawn): Deploy?\",\"priority\":1,\"sequence_id\":"
                "\"<seq>\"}",
       {"No longer asked (withdrawn): Deploy?"}},
      {"kept", {"--on-end", "keep"}, End::Tap, 0, "", {"Deploy?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Restart();
    const std::size_t before = Closings().size();
    std::vector<std::string> args = {"--msg", "Deploy?", "--reply-topic", "rt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::size_t n = Start(args);
    const std::vector<std::string> ids = QuestionIDs(1);
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(WaitForStreams(1));
    if (c.end == End::Tap) {
      ASSERT_TRUE(server_.Tap(ids[0], 0));
    }
    if (c.end == End::Term) ::kill(children_[n].pid, SIGTERM);
    Ran ran = Finish(n);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    std::vector<std::string> closings = Closings();
    closings.erase(closings.begin(), closings.begin() + before);
    std::string want = c.closing;
    const std::string seq = Published("sequence_id");
    for (std::size_t at; (at = want.find("<seq>")) != std::string::npos;) {
      want.replace(at, 5, seq);
    }
    EXPECT_EQ(closings, want.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{want});
    EXPECT_EQ(server_.Showing("t"), c.showing);
  }
}

TEST_F(AskLifeTest, AServerWithoutSequenceIDsGetsNoClosing) {
  server_.IgnoreJSONSequenceIDs(true);
  const std::size_t n = Start({"--msg", "Deploy?", "--json"});
  const std::vector<std::string> ids = QuestionIDs(1);
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(WaitForStreams(1));
  ASSERT_TRUE(server_.Tap(ids[0], 0));
  Ran ran = Finish(n);
  EXPECT_EQ(ran.status, 0);
  EXPECT_TRUE(ran.out.starts_with("{\"question\":\"" + ids[0] +
                                  "\",\"sequence_id\":null,\"choice\":\"yes\""))
      << ran.out;
  EXPECT_EQ(ran.err, "");  // not a terminal: nothing said
  EXPECT_TRUE(Closings().empty());
}

TEST_F(AskLifeTest, ADetachedQuestionIsResumedInAnotherProcess) {
  enum class When { Before, After, AfterADrop };
  for (When when : {When::Before, When::After, When::AfterADrop}) {
    SCOPED_TRACE(static_cast<int>(when));
    server_.Restart();
    Ran detached = Run({"--msg", "Deploy?", "--detach", "--json"});
    ASSERT_EQ(detached.status, 0) << detached.err;
    const std::vector<std::string> ids = QuestionIDs(1);
    ASSERT_EQ(ids.size(), 1u);
    const std::string prefix = "{\"handle\":\"pelmark-ask-1.";
    ASSERT_TRUE(detached.out.starts_with(prefix)) << detached.out;
    const std::string handle =
        detached.out.substr(11, detached.out.find('"', prefix.size()) - 11);
    EXPECT_TRUE(detached.out.ends_with("\",\"question\":\"" + ids[0] +
                                       "\",\"sequence_id\":\"" +
                                       Published("sequence_id") + "\"}\n"))
        << detached.out;
    testing_support::WriteAll(dir_.path() + "/handle", handle + "\n");
    if (when == When::Before) {
      ASSERT_TRUE(server_.Tap(ids[0], 1));
    }
    const std::size_t one = Start({"--resume", handle});
    const std::size_t two = Start({"--resume", "@" + dir_.path() + "/handle"});
    if (when != When::Before) {
      ASSERT_TRUE(WaitForStreams(2));
      if (when == When::AfterADrop) server_.DropStreams();
      ASSERT_TRUE(server_.Tap(ids[0], 1));
    }
    for (std::size_t n : {one, two}) {
      Ran ran = Finish(n);
      EXPECT_EQ(ran.out, "no\n");
      EXPECT_EQ(ran.status, 0) << ran.err;
    }
  }
}

TEST_F(AskLifeTest, AResumeThatEndsFirstLeavesTheQuestionOpen) {
  Ran detached = Run({"--msg", "Deploy?", "--detach"});
  ASSERT_EQ(detached.status, 0);
  const std::string handle = detached.out.substr(0, detached.out.size() - 1);
  Ran waited = Run({"--resume", handle, "--wait", "300ms"});
  EXPECT_EQ(waited.out, "");
  EXPECT_EQ(waited.err,
            "pelmark: no answer yet to \"Deploy?\"; the question stays open "
            "(ask again with --resume)\n");
  EXPECT_EQ(waited.status, 75);
  EXPECT_TRUE(Closings().empty());
  EXPECT_EQ(server_.Showing("t"), std::vector<std::string>{"Deploy?"});

  // A withdrawal ends a resume that waits, and every later one.
  const std::size_t n = Start({"--resume", handle});
  ASSERT_TRUE(WaitForStreams(1));
  Ran withdrawn = Run({"--resume", handle, "--withdraw"});
  EXPECT_EQ(withdrawn.status, 0) << withdrawn.err;
  EXPECT_EQ(server_.Showing("t"),
            std::vector<std::string>{"No longer asked (withdrawn): Deploy?"});
  Ran ran = Finish(n);
  EXPECT_EQ(ran.err, "pelmark: the question \"Deploy?\" was withdrawn\n");
  EXPECT_EQ(ran.status, 1);
}

TEST_F(AskLifeTest, AResumeSaysWhenTheServerForgotTheQuestion) {
  Ran detached = Run({"--msg", "Deploy?", "--detach"});
  ASSERT_EQ(detached.status, 0);
  const std::vector<std::string> ids = QuestionIDs(1);
  ASSERT_EQ(ids.size(), 1u);
  server_.Restart();  // as when the cache has dropped it
  Ran ran = Run({"--resume", detached.out, "--wait", "10s"});
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "pelmark: the server no longer holds the question \"" +
                         ids[0] +
                         "\" (a server keeps messages 12 hours by default): "
                         "its answer cannot be seen\n");
  EXPECT_EQ(ran.status, 1);
}

TEST_F(AskLifeTest, ADetachedQuestionExpiresAtItsDeadline) {
  Ran detached = Run({"--msg", "Deploy?", "--detach", "--timeout", "1s"});
  ASSERT_EQ(detached.status, 0);
  std::this_thread::sleep_for(milliseconds(2100));
  Ran ran = Run({"--resume", detached.out});
  EXPECT_EQ(ran.err, "pelmark: no answer to \"Deploy?\" before its deadline\n");
  EXPECT_EQ(ran.status, 124);
  EXPECT_EQ(
      server_.Showing("t"),
      std::vector<std::string>{"No longer asked (no answer in time): Deploy?"});
}

TEST_F(AskLifeTest, ABadHandleIsAUsageError) {
  notify::AskHandle other;
  other.Server = notify::ServerFingerprint("http://127.0.0.1:1");
  other.Topic = "t";
  other.ReplyTopic = "rt";
  other.Marker = "askx";
  other.Choices = {"yes"};
  other.Made = 1;
  struct Case {
    std::string label, handle, error;
  };
  const Case cases[] = {
      {"another kind", "hello", "invalid -resume: not a question handle"},
      {"a later version", "pelmark-ask-2.eyJ9",
       "invalid -resume: question handle of version \"2\"; this pelmark reads "
       "version 1"},
      {"cut base64", "pelmark-ask-1.eyJzZXJ2ZXIiOiJ",
       "invalid -resume: damaged question handle: not base64url after the "
       "version"},
      {"no members", "pelmark-ask-1.e30",
       "invalid -resume: damaged question handle: no server fingerprint"},
      {"another server", notify::EncodeHandle(other),
       "invalid -resume: the question handle was made for another server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Ran ran = Run({"--resume", c.handle});
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), c.error);
    EXPECT_EQ(ran.status, 2);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AskLifeTest, TheHandleComesBackAsItWasMade) {
  notify::AskHandle h;
  h.Server = notify::ServerFingerprint("https://User:pw@NTFY.example/");
  h.Topic = "t";
  h.ReplyTopic = "reply-x";
  h.Bookmark = "abc";
  h.QuestionID = "q1";
  h.SequenceID = "ask-1";
  h.Marker = "askm";
  h.Choices = {"ship it", "wait \"a\" bit", "n\u00e4h"};
  h.Deadline = 1700000000;
  h.Made = 1690000000;
  h.Shown = "Deploy?";
  const std::string text = notify::EncodeHandle(h);
  EXPECT_EQ(text.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                "0123456789-_."),
            std::string::npos);
  platform::Result<notify::AskHandle> back = notify::DecodeHandle(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Choices, h.Choices);
  EXPECT_EQ(back->Bookmark, "abc");
  EXPECT_EQ(back->Deadline, h.Deadline);
  EXPECT_TRUE(notify::CheckHandleServer(*back, "https://ntfy.example"));
  EXPECT_FALSE(notify::CheckHandleServer(*back, "https://ntfy.example:8443"));
}

TEST_F(AskLifeTest, TheReplyTokenGoesIntoTheButtonsOnly) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::string configExtra;
    std::string token;   // the configured one
    std::string header;  // "" when the question must be refused
  };
  testing_support::WriteAll(dir_.path() + "/reply-token", " rtok-file\n");
  const Case cases[] = {
      {"environment",
       {{"PELMARK_REPLY_TOKEN", "rtok-env"}},
       "",
       "",
       "Bearer rtok-env"},
      {"file",
       {{"PELMARK_REPLY_TOKEN_FILE", dir_.path() + "/reply-token"}},
       "",
       "",
       "Bearer rtok-file"},
      {"configuration",
       {},
       ", \"reply_token\": \"rtok-conf\"",
       "",
       "Bearer rtok-conf"},
      {"the configured token",
       {{"PELMARK_REPLY_TOKEN", "same"}},
       "",
       "same",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Restart();
    Configure(server_.URL(), c.token, c.configExtra);
    std::map<std::string, std::string> saved = env_;
    for (const auto& [name, value] : c.env) env_[name] = value;
    const std::size_t before = server_.Requests().size();
    Ran ran =
        Run({"--msg", "Deploy?", "--timeout", "100ms", "--on-end", "keep"});
    env_ = saved;
    if (c.header.empty()) {
      EXPECT_EQ(ran.err,
                "pelmark: the reply token is the configured token: give the "
                "buttons a token that may only write to the reply topics\n");
      EXPECT_EQ(ran.status, 1);
      EXPECT_EQ(server_.Requests().size(), before);
      continue;
    }
    EXPECT_EQ(ran.status, 124);
    EXPECT_NE(Published("Authorization"), "");
    EXPECT_EQ(Published("Authorization"), c.header);
    // Never anywhere but in the buttons: no request carries it.
    for (std::size_t i = before; i < server_.Requests().size(); ++i) {
      EXPECT_EQ(server_.Requests()[i].Header("Authorization"), "");
    }
  }
}

class LockedAskTest : public AskLifeTest {
 protected:
  LockedAskTest() : AskLifeTest("tk_owner") { token_ = "tk_owner"; }
};

TEST_F(LockedAskTest, ATapWithTheReplyTokenAnswersOnALockedDownServer) {
  server_.AllowWriter("tk_replies", "reply-");
  env_["PELMARK_REPLY_TOKEN"] = "tk_replies";
  const std::size_t n = Start({"--msg", "Deploy?"});
  const std::vector<std::string> ids = QuestionIDs(1);
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(WaitForStreams(1));
  EXPECT_EQ(server_.TapStatus(ids[0], 0), 200);
  Ran ran = Finish(n);
  EXPECT_EQ(ran.out, "yes\n");
  EXPECT_EQ(ran.status, 0) << ran.err;

  // Without it the tap is refused, as anyone's anonymous write is.
  env_.erase("PELMARK_REPLY_TOKEN");
  const std::size_t m = Start({"--msg", "Again?", "--timeout", "2s"});
  const std::vector<std::string> again = QuestionIDs(2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(server_.TapStatus(again[1], 0), 401);
  EXPECT_EQ(Finish(m).status, 124);
}

TEST_F(AskLifeTest, TheClosingNeverChangesTheEnd) {
  struct Case {
    std::string label;
    testserver::Script closing;  // the answer to the closing request
    bool again;                  // a second SIGTERM while it is sent
    std::string err;
  };
  testserver::Script refused;
  refused.status = 500;
  refused.body = "no";
  testserver::Script stalled;
  stalled.kind = testserver::Script::Kind::StallHead;
  const Case cases[] = {
      {"refused", refused, false,
       "pelmark: warning: could not close the question on the phone: server "
       "answered 500 Internal Server Error: no\n"},
      {"skipped by a second signal", stalled, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Restart();
    const std::size_t n = Start({"--msg", "Deploy?", "--reply-topic", "rt"});
    ASSERT_EQ(QuestionIDs(1).size(), 1u);
    ASSERT_TRUE(WaitForStreams(1));
    const std::size_t before = server_.Requests().size();
    server_.Push(c.closing);
    ::kill(children_[n].pid, SIGTERM);
    if (c.again) {
      for (int i = 0; i < 1000 && server_.Requests().size() == before; ++i) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      ASSERT_GT(server_.Requests().size(), before);
      ::kill(children_[n].pid, SIGTERM);
    }
    Ran ran = Finish(n);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.status, 128 + SIGTERM);
  }
}

}  // namespace
