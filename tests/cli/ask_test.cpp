// `pelmark ask`, run as a built binary against the test server, whose Tap
// plays a person tapping a button of the question.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "asking.h"
#include "messages.h"
#include "notify/client.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using testing_support::Ran;

class AskTest : public asking::AskingTest {
 protected:
  Ran Run(const std::vector<std::string>& args) {
    return RunPelmark(asking::Words("ask", args));
  }

  // Starts `pelmark ask ARGS` in the background.
  void Start(const std::vector<std::string>& args) {
    StartPelmark(asking::Words("ask", args));
  }

  // The id of the question once the server holds it, or "".
  std::string QuestionID() {
    testing_support::Messages held = asking::Held(server_, "t");
    return held.empty() ? "" : held.back().ID;
  }

  // The JSON publish of the latest question, as the server received it.
  std::string PublishedBody() { return asking::QuestionBody(server_); }

  // The text of the JSON string member `name` in the question's publish.
  std::string PublishedMember(const std::string& name) {
    return asking::StringMember(PublishedBody(), name);
  }
};

TEST_F(AskTest, TheFirstReplyThatIsAChoiceIsTheAnswer) {
  struct Case {
    std::string label, choices;
    std::vector<std::string> before;   // published on the reply topic first
    std::vector<std::string> replies;  // published after the question
    std::string out, err;
  };
  const Case cases[] = {
      {"a tap", "yes,no", {}, {"yes"}, "yes\n", ""},
      // Compared trimmed and without ASCII case; printed as offered.
      {"case and blanks", "Deploy,Hold", {}, {"  dEPLOY \n"}, "Deploy\n", ""},
      {"something else first",
       "yes,no",
       {},
       {"maybe later", "no"},
       "no\n",
       "pelmark: ignoring a reply that is none of the choices: \"maybe "
       "later\"\n"},
      // What the reply topic held before the question never counts.
      {"an old yes", "yes,no", {"yes"}, {"no"}, "no\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Restart();
    for (const std::string& text : c.before) server_.Publish("rt", text);
    Start({"--msg", "Deploy corvane?", "--choices", c.choices, "--reply-topic",
           "rt"});
    ASSERT_FALSE(QuestionID().empty());
    ASSERT_TRUE(WaitForStream());
    // A reply counts when it carries the question's marker, as a tap's does.
    const std::string marker = PublishedMember("X-Tags");
    ASSERT_FALSE(marker.empty());
    for (const std::string& text : c.replies) {
      server_.Publish("rt", text, "", 0, {marker});
    }
    Ran ran = Finish();
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.status, 0);
  }
}

TEST_F(AskTest, TheQuestionCarriesOneButtonPerChoiceAndNoSecret) {
  // A password in the configured URL and the token stay off the phone.
  Configure("http://someone:s3cret@127.0.0.1:" + std::to_string(server_.Port()),
            "");
  Start({"--msg", "Deploy?", "--title", "corvane", "--priority", "high",
         "--tags", "rocket", "--choices", "ship it,wait"});
  const std::string id = QuestionID();
  ASSERT_FALSE(id.empty());
  const std::string body = PublishedBody();
  EXPECT_EQ(body.find("s3cret"), std::string::npos) << body;
  EXPECT_EQ(body.find("someone"), std::string::npos) << body;
  // The reply topic is new and random: "reply-" and 22 characters.
  const std::size_t at = body.find("\"url\":\"" + server_.URL() + "/reply-");
  ASSERT_NE(at, std::string::npos) << body;
  const std::string topic = body.substr(at + 8 + server_.URL().size(), 6 + 22);
  // A random sequence id and marker: "ask-" and 22, "ask" and 20.
  const std::string sequence = PublishedMember("sequence_id");
  const std::string marker = PublishedMember("X-Tags");
  EXPECT_EQ(sequence.size(), 4u + 22) << body;
  EXPECT_EQ(marker.size(), 3u + 20) << body;
  EXPECT_EQ(body,
            "{\"topic\":\"t\",\"message\":\"Deploy?\",\"title\":\"corvane\","
            "\"priority\":4,\"tags\":[\"rocket\"],\"sequence_id\":\"" +
                sequence +
                "\",\"actions\":["
                "{\"action\":\"http\",\"label\":\"ship it\",\"url\":\"" +
                server_.URL() + "/" + topic +
                "\",\"method\":\"POST\",\"body\":\"ship it\",\"headers\":{"
                "\"X-Tags\":\"" +
                marker +
                "\"},\"clear\":true},"
                "{\"action\":\"http\",\"label\":\"wait\",\"url\":\"" +
                server_.URL() + "/" + topic +
                "\",\"method\":\"POST\",\"body\":\"wait\",\"headers\":{"
                "\"X-Tags\":\"" +
                marker + "\"},\"clear\":true}]}");
  ASSERT_TRUE(WaitForStream());
  ASSERT_TRUE(server_.Tap(id, 1));
  Ran ran = Finish();
  EXPECT_EQ(ran.out, "wait\n");
  EXPECT_EQ(ran.status, 0);
}

TEST_F(AskTest, ATapAtOnceOrAfterADropIsNotMissed) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "after a drop" : "at once");
    server_.Restart();
    Start({"--msg", "Deploy?", "--reply-topic", "rt", "--json"});
    const std::string id = QuestionID();
    ASSERT_FALSE(id.empty());
    if (drop) {
      ASSERT_TRUE(WaitForStream());
      server_.DropStreams();
    }
    // At once: likely before the wait's subscription is open.
    ASSERT_TRUE(server_.Tap(id, 0));
    Ran ran = Finish();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ran.out.starts_with("{\"question\":\"" + id +
                                    "\",\"sequence_id\":\"" +
                                    PublishedMember("sequence_id") +
                                    "\",\"choice\":\"yes\",\"reply\":{\"id\":"))
        << ran.out;
    EXPECT_TRUE(ran.out.ends_with(
        ",\"event\":\"message\",\"topic\":\"rt\",\"message\":\"yes\",\"tags\":"
        "[\"" +
        PublishedMember("X-Tags") + "\"]}}\n"))
        << ran.out;
  }
}

TEST_F(AskTest, NoAnswerInTimeIs124) {
  Ran ran = Run({"--msg", "Deploy corvane to production?", "--timeout", "300ms",
                 "--reply-topic", "rt"});
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err,
            "pelmark: no answer to \"Deploy corvane to production?\" within "
            "300ms\n");
  EXPECT_EQ(ran.status, 124);
}

TEST_F(AskTest, RefusalsEndItBeforeAButtonOrAWait) {
  struct Case {
    std::string label;
    std::vector<testserver::Script> scripts;
    bool published;
  };
  testserver::Script empty;  // an empty topic's "latest"
  testserver::Script forbidden;
  forbidden.status = 403;
  forbidden.body = "no";
  const Case cases[] = {
      {"the reply topic", {forbidden}, false},
      {"the question", {empty, forbidden}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Restart();
    const std::size_t before = server_.Requests().size();
    for (const testserver::Script& script : c.scripts) server_.Push(script);
    Ran ran = Run({"--msg", "Deploy?", "--reply-topic", "rt"});
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "pelmark: server answered 403 Forbidden: no\n");
    EXPECT_EQ(ran.status, 1);
    std::vector<testserver::Recorded> got = server_.Requests();
    ASSERT_EQ(got.size() - before, c.published ? 2u : 1u);
    EXPECT_EQ(got[before].target, "/rt/json?poll=1&since=latest");
  }
}

TEST_F(AskTest, BadChoicesAndClashingOptionsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line on standard error
  };
  const Case cases[] = {
      {{"--choices", "a,b,c,d"},
       "invalid -choices \"a,b,c,d\": at most 3 choices (a notification "
       "shows three buttons)"},
      {{"--choices", ""}, "invalid -choices \"\": a choice is empty"},
      {{"--choices", "yes, "}, "invalid -choices \"yes, \": a choice is empty"},
      {{"--choices", "Yes,yes"},
       "invalid -choices \"Yes,yes\": two choices are the same: \"Yes\" and "
       "\"yes\""},
      {{"--reply-topic", "a/b"},
       "invalid -reply-topic \"a/b\": use 1 to 64 letters, digits, - and _"},
      {{"--reply-topic", std::string(65, 'a')},
       "invalid -reply-topic \"" + std::string(65, 'a') +
           "\": use 1 to 64 letters, digits, - and _"},
      {{"--reply-url", "ftp://x"},
       "invalid -reply-url \"ftp://x\": use an absolute http:// or https:// "
       "URL"},
      {{"--click", ""}, "empty value for flag -click"},
      {{"--actions", "view, x, https://x"},
       "flag provided but not defined: -actions"},
      {{"--file", "x"}, "flag provided but not defined: -file"},
      {{"--attach", "x"}, "flag provided but not defined: -attach"},
      {{"--delay", "1m"}, "flag provided but not defined: -delay"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--msg", "Deploy?"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran ran = Run(args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), c.error) << label;
    EXPECT_NE(ran.err.find("\nUsage of ask:\n"), std::string::npos) << label;
    EXPECT_EQ(ran.status, 2) << label;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
