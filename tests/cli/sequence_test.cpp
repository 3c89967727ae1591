// Runs the built pelmark against the test server for what sequence ids,
// the no-cache and no-firebase options and the read filters do: the
// requests they make, what reads back, and what is refused before any.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using testing_support::Ran;
using testing_support::TempDir;
using testing_support::WriteAll;

const std::string kHint =
    " (updating, clearing and deleting notifications need ntfy server 2.16 "
    "or later)";

class SequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "conf");
    WriteAll(config_, "{\"server\": \"" + server_.URL() + "\"}");
  }

  Ran run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PELMARK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::RunProcess(argv, env_);
  }

  // The id of the message in a JSON line, or "".
  static std::string idOf(const std::string& line) {
    const std::string key = "\"id\":\"";
    std::size_t at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return line.substr(at, line.find('"', at) - at);
  }

  testserver::Server server_;
  TempDir dir_;
  std::string config_ = dir_ / "conf/config.json";
  std::map<std::string, std::string> env_ =
      testing_support::PelmarkEnvironment(dir_ / "home", config_);
};

TEST_F(SequenceTest, EachOptionMakesItsRequest) {
  WriteAll(dir_ / "log", "x");
  struct Case {
    std::vector<std::string> args;
    std::string out, method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // must be there
  };
  const std::string url = server_.URL();
  const Case cases[] = {
      {{"send", "--msg", "40%", "--sequence-id", "job-7_A"},
       "sent to " + url + "/claude\n",
       "POST",
       "/claude/job-7_A",
       {}},
      {{"send", "--msg", "m", "--no-cache", "--no-firebase", "--topic", "a b"},
       "sent to " + url + "/a b\n",
       "POST",
       "/a%20b",
       {{"Cache", "no"}, {"Firebase", "no"}}},
      {{"send", "--file", dir_ / "log", "--sequence-id", "s"},
       "sent to " + url + "/claude\n",
       "PUT",
       "/claude/s",
       {{"Filename", "log"}}},
      {{"clear", "--topic", "ci", "job-7"},
       "cleared " + url + "/ci/job-7\n",
       "PUT",
       "/ci/job-7/clear",
       {}},
      {{"delete", "job-7"},
       "deleted " + url + "/claude/job-7\n",
       "DELETE",
       "/claude/job-7",
       {}},
      // An id may begin with a dash: "--" ends the options.
      {{"delete", "--", "-x"},
       "deleted " + url + "/claude/-x\n",
       "DELETE",
       "/claude/-x",
       {}},
      {{"read", "--priority", "high,5", "--tags=a,b", "--title", "Build failed",
        "--message", "x&y=1"},
       "no messages on claude since 12h\n",
       "GET",
       "/claude/json?poll=1&since=12h&priority=high%2C5&tags=a%2Cb&title="
       "Build+failed&message=x%26y%3D1",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const std::size_t before = server_.Requests().size();
    Ran ran = run(c.args);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.status, 0);
    std::vector<testserver::Recorded> got = server_.Requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().method, c.method);
    EXPECT_EQ(got.back().target, c.target);
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(got.back().Header(name), value) << name;
    }
    // Without the options, none of their headers.
    if (c.headers.empty()) {
      EXPECT_FALSE(got.back().HasHeader("Cache"));
      EXPECT_FALSE(got.back().HasHeader("Firebase"));
    }
  }
}

TEST_F(SequenceTest,
       ProgressUpdatedThreeTimesThenClearedReadsBackEachRevision) {
  Ran first = run({"send", "--json", "--topic", "build", "--msg", "0%"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string id = idOf(first.out);
  ASSERT_EQ(id.size(), 12u) << first.out;
  for (const char* text : {"40%", "80%", "done"}) {
    Ran update =
        run({"send", "--topic", "build", "--sequence-id", id, "--msg", text});
    EXPECT_EQ(update.status, 0) << update.err;
  }
  Ran cleared = run({"clear", "--topic", "build", id});
  EXPECT_EQ(cleared.out, "cleared " + server_.URL() + "/build/" + id + "\n");
  EXPECT_EQ(cleared.status, 0);

  // The clear is stored as an event, which reads leave out; every
  // revision is a line of its own, as the server lists it.
  Ran json = run({"read", "--json", "--topic", "build", "--since", "all"});
  EXPECT_EQ(json.status, 0);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < json.out.size();) {
    std::size_t end = json.out.find('\n', start);
    lines.push_back(json.out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << json.out;
  EXPECT_EQ(idOf(lines[0]), id);
  EXPECT_EQ(lines[0].find("sequence_id"), std::string::npos);
  const char* texts[] = {"0%", "40%", "80%", "done"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find("\"message\":\"" + std::string(texts[i]) + "\""),
              std::string::npos)
        << lines[i];
    if (i > 0) {
      EXPECT_NE(lines[i].find("\"sequence_id\":\"" + id + "\""),
                std::string::npos)
          << lines[i];
    }
  }
  Ran plain =
      run({"read", "--topic", "build", "--since", "all", "--limit", "2"});
  EXPECT_NE(plain.out.find(" 80%\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find(" done\n"), std::string::npos) << plain.out;
  EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 2);
}

TEST_F(SequenceTest, DeleteOfAnUnknownIdIsTheServersToJudge) {
  // The server checks nothing: the delete is stored as an event, and a
  // read of the topic still has no message.
  Ran deleted = run({"delete", "--topic", "t", "never-sent"});
  EXPECT_EQ(deleted.out, "deleted " + server_.URL() + "/t/never-sent\n");
  EXPECT_EQ(deleted.err, "");
  EXPECT_EQ(deleted.status, 0);
  Ran read = run({"read", "--topic", "t", "--since", "all"});
  EXPECT_EQ(read.out, "no messages on t since all\n");
}

TEST_F(SequenceTest, RefusalsOfAnOlderServerCarryAHint) {
  const std::string body =
      R"({"code":40401,"http":404,"error":"page not found"})";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool hinted;
  };
  const Case cases[] = {
      {{"clear", "s"}, 404, true},
      {{"delete", "s"}, 405, true},
      {{"delete", "s"}, 400, true},
      {{"send", "--msg", "m", "--sequence-id", "s"}, 404, true},
      {{"send", "--msg", "m", "--sequence-id", "s"}, 405, true},
      // A publish meets 400 for reasons of its own.
      {{"send", "--msg", "m", "--sequence-id", "s"}, 400, false},
      {{"send", "--msg", "m"}, 404, false},
      // These say something else: a hint would mislead.
      {{"clear", "s"}, 401, false},
      {{"delete", "s"}, 403, false},
      {{"clear", "s"}, 429, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.status));
    server_.Answer(c.status, body + "\n", "Refused");
    Ran ran = run(c.args);
    EXPECT_EQ(ran.err, "pelmark: server answered " + std::to_string(c.status) +
                           " Refused: " + body + (c.hinted ? kHint : "") +
                           "\n");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.status, 1);
  }
}

TEST_F(SequenceTest, FiltersHoldForPollsAndStreams) {
  server_.Publish("t", "disk full", "Alert", 5, {"disk", "ops"});
  server_.Publish("t", "disk fine", "Alert", 3, {"disk"});
  server_.Publish("t", "cpu hot", "Alert", 4, {"cpu", "ops"});
  server_.Publish("t", "disk full", "alert", 2, {"disk", "ops"});
  struct Case {
    std::vector<std::string> filter;
    std::vector<std::string> texts;  // what is printed, in order
  };
  const Case cases[] = {
      {{"--priority", "high,urgent"}, {"disk full", "cpu hot"}},
      {{"--priority", "3"}, {"disk fine"}},
      {{"--tags", "ops,disk"}, {"disk full", "disk full"}},
      {{"--title", "Alert", "--tags", "ops"}, {"disk full", "cpu hot"}},
      {{"--message", "disk full", "--title", "alert"}, {"disk full"}},
      // The limit counts matching messages: the newest of them.
      {{"--tags", "disk", "--limit", "1"}, {"disk full"}},
      {{"--message", "disk"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"read",    "--topic", "t",
                                     "--since", "all",     "--json"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    SCOPED_TRACE(c.filter[0] + " " + c.filter[1]);
    Ran ran = run(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::string got = ran.out;
    std::size_t lines = 0;
    for (const std::string& text : c.texts) {
      std::size_t at = got.find("\"message\":\"" + text + "\"");
      EXPECT_NE(at, std::string::npos) << ran.out;
      if (at != std::string::npos) got.erase(0, got.find('\n', at) + 1);
      ++lines;
    }
    EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'),
              static_cast<long>(lines))
        << ran.out;
  }

  // A follow: the backlog and the live stream are filtered alike, and the
  // poll for the newest id is not.
  std::thread publisher([this] {
    for (int i = 0; i < 1000 && server_.Streams() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_.Publish("t", "live low", "", 1, {"ops"});
    server_.Publish("t", "live high", "", 4, {"ops"});
  });
  Ran followed =
      run({"read", "--follow", "--topic", "t", "--since", "none", "--priority",
           "high", "--count", "1", "--timeout", "20s"});
  publisher.join();
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_NE(followed.out.find(" [high] live high  #ops\n"), std::string::npos)
      << followed.out;
  EXPECT_EQ(std::count(followed.out.begin(), followed.out.end(), '\n'), 1);
  std::vector<testserver::Recorded> got = server_.Requests();
  ASSERT_GE(got.size(), 2u);
  const testserver::Recorded& latest = got[got.size() - 2];
  const testserver::Recorded& stream = got.back();
  EXPECT_EQ(latest.target, "/t/json?poll=1&since=latest");
  EXPECT_EQ(stream.target.substr(0, 14), "/t/json?since=");
  EXPECT_TRUE(stream.target.ends_with("&priority=high")) << stream.target;
}

TEST_F(SequenceTest, BadValuesAreRefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the first line
    int status;
  };
  const Case cases[] = {
      {{"send", "--msg", "m", "--sequence-id", "a/b"},
       "pelmark: invalid sequence id \"a/b\" (use 1 to 64 letters, digits, - "
       "and _)",
       1},
      {{"send", "--msg", "m", "--sequence-id", std::string(65, 'x')},
       "pelmark: invalid sequence id \"" + std::string(65, 'x') +
           "\" (use 1 to 64 letters, digits, - and _)",
       1},
      {{"clear", "a\x1b[2J"},
       "pelmark: invalid sequence id \"a\\x1b[2J\" (use 1 to 64 letters, "
       "digits, - and _)",
       1},
      {{"delete", ""},
       "pelmark: invalid sequence id \"\" (use 1 to 64 letters, digits, - and "
       "_)",
       1},
      {{"read", "--priority", "high,loud"},
       "pelmark: invalid priority \"loud\" (use min|low|default|high|urgent or "
       "1-5)",
       1},
      {{"read", "--follow", "--priority", "high,"},
       "pelmark: invalid priority \"\" (use min|low|default|high|urgent or "
       "1-5)",
       1},
      {{"send", "--msg", "m", "--sequence-id="},
       "flag -sequence-id is empty: give the sequence to update",
       2},
      {{"read", "--tags", ""},
       "flag -tags is empty: a filter needs a value "
       "to match",
       2},
      {{"read", "--follow", "--title="},
       "flag -title is empty: a filter needs a value to match",
       2},
      {{"read", "--message", "", "--priority", "high"},
       "flag -message is empty: a filter needs a value to match",
       2},
      {{"clear"},
       "missing the sequence id (pelmark clear [--topic T] SEQUENCE_ID)",
       2},
      {{"delete", "--topic", "t"},
       "missing the sequence id (pelmark delete [--topic T] SEQUENCE_ID)",
       2},
      {{"delete", "a", "b"}, "one sequence id only: \"b\" is one too many", 2},
      {{"clear", "--tpoic", "t", "s"},
       "flag provided but not defined: -tpoic",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Ran ran = run(c.args);
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), c.err);
    if (c.status == 2) {
      EXPECT_NE(ran.err.find("\nUsage of " + c.args[0] + ":\n"),
                std::string::npos)
          << ran.err;
    } else {
      EXPECT_EQ(ran.err, c.err + "\n");
    }
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.status, c.status);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SequenceTest, HelpOfTheNewCommands) {
  for (const char* command : {"clear", "delete"}) {
    Ran ran = run({command, "-h"});
    EXPECT_EQ(ran.err, std::string("Usage of ") + command +
                           ":\n  -topic string\n    \ttopic (default: "
                           "default_topic from config)\n");
    EXPECT_EQ(ran.status, 0);
  }
}

}  // namespace
