// Runs the built pelmark against a temporary folder (and a test server)
// for topics: the listing and its legend.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cli/cli_fixture.h"
#include "messages.h"
#include "notify/client.h"
#include "platform/http/client.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using namespace cli_test;
using testing_support::Mode;
using testing_support::ReadAll;

TEST_F(PelmarkTest, TopicsFirstRunCreatesTheConfigAndListsDefaults) {
  Ran first = run({"topics", "extra", "--words"});
  EXPECT_EQ(first.out, kDefaultListing);
  EXPECT_EQ(first.err, "pelmark: created " + config_ + "\n" + kLegend);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(Mode(config_), 0600u);
  EXPECT_TRUE(ReadAll(config_).starts_with("{\n  \"server\": \"" +
                                           std::string(PELMARK_DEFAULT_SERVER) +
                                           "\",\n  \"token\": \"\",\n"));

  Ran second = run({"topics"});
  EXPECT_EQ(second.out, kDefaultListing);
  EXPECT_EQ(second.err, kLegend);
  EXPECT_EQ(second.status, 0);
}

TEST_F(PelmarkTest, TopicsListsTheConfiguredTable) {
  struct Case {
    const char* name;
    std::string file, out;
  };
  const Case cases[] = {
      {"null topics", R"({"topics":null})", ""},
      {"twenty-character name and default not in table",
       R"({"topics":null,"default_topic":"none",)"
       R"("topics":{"abcdefghijklmnopqrst":"long","b":"short"}})",
       "  abcdefghijklmnopqrst long\n"
       "  b                  short\n"},
      {"padding counts code points",
       "{\"topics\":null,\"default_topic\":\"h\xC3\xA4mtning\",\"topics\":"
       "{\"h\xC3\xA4mtning\":\"d\",\"\xF0\x9F\x94\x94\":\"bell\"}}",
       "* h\xC3\xA4mtning           d\n"
       "  \xF0\x9F\x94\x94                  bell\n"},
  };
  std::filesystem::create_directories(dir_ / "conf");
  for (const Case& c : cases) {
    WriteAll(config_, c.file);
    Ran ran = run({"topics"});
    EXPECT_EQ(ran.out, c.out) << c.name;
    EXPECT_EQ(ran.err, kLegend) << c.name;
    EXPECT_EQ(ran.status, 0) << c.name;
  }
}

}  // namespace
