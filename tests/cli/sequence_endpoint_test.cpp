// Sequence ids that are the names of the server's own endpoints under a
// topic (<topic>/json, /sse, ...) would reach those endpoints, not the
// sequence: they are refused before any request, saying why.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "notify/sequence.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using testing_support::Ran;

const char* const kEndpoints[] = {"json", "sse",     "raw",  "ws",
                                  "auth", "publish", "send", "trigger"};

TEST(SequenceEndpointTest, EndpointNamesAreRefused) {
  for (const char* name : kEndpoints) {
    EXPECT_FALSE(notify::ValidSequenceID(name)) << name;
    platform::Status checked = notify::CheckSequenceID(name);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().message,
              "invalid sequence id \"" + std::string(name) +
                  "\" (the server reads <topic>/" + name +
                  " as an endpoint of its own)");
  }
  // Only the exact names: the server's paths are case-sensitive.
  for (const char* fine : {"JSON", "json2", "wss", "sse-1", "raw_"}) {
    EXPECT_TRUE(notify::ValidSequenceID(fine)) << fine;
  }
}

TEST(SequenceEndpointTest, CommandsRefuseThemBeforeAnyRequest) {
  testserver::Server server;
  testing_support::TempDir dir;
  const std::string config = dir / "config.json";
  testing_support::WriteAll(config, "{\"server\": \"" + server.URL() + "\"}");
  const std::map<std::string, std::string> env =
      testing_support::PelmarkEnvironment(dir / "home", config);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"clear", "json"},
           {"delete", "sse"},
           {"send", "--msg", "m", "--sequence-id", "raw"}}) {
    std::vector<std::string> argv = {PELMARK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran ran = testing_support::RunProcess(argv, env);
    const std::string& id = args.back();
    EXPECT_EQ(ran.err, "pelmark: invalid sequence id \"" + id +
                           "\" (the server reads <topic>/" + id +
                           " as an endpoint of its own)\n")
        << args[0];
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.status, 1);
  }
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
