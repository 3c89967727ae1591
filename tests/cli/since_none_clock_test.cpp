// `read --follow --since none` started while the server does not answer:
// the window starts at the follow's start on the server's clock (its Date
// less the time since pelmark started), not on the client's, which may be
// an hour off either way.

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/http/date.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteAll;

TEST(HTTPDateTest, ReadsTheFormServersSend) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // the old forms
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"Sun, 0x Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::http::ParseDate(c.text), c.want) << c.text;
  }
}

class SinceNoneClockTest : public ::testing::TestWithParam<long long> {
 protected:
  void TearDown() override { testserver::Server::ShiftClock(0); }
};

TEST_P(SinceNoneClockTest, TheWindowStartsOnTheServersClock) {
  const long long shift = GetParam();
  testserver::Server::ShiftClock(shift);
  testserver::Server server;
  server.SendDate(true);
  TempDir dir;
  const std::string config = dir / "config.json";
  WriteAll(config, "{\"server\": \"" + server.URL() + "\"}");
  const long long serverNow =
      static_cast<long long>(std::time(nullptr)) + shift;
  server.Publish("t", "before-start", "", 0, {}, serverNow - 5);
  // The first request, for where the topic stands, meets a server that
  // cannot answer; the follow tries again after its first wait.
  server.Refuse(503, 1);
  testing_support::Child child = testing_support::Spawn(
      {PELMARK_BINARY, "read", "--follow", "--topic", "t", "--since", "none",
       "--count", "1", "--timeout", "8s"},
      testing_support::PelmarkEnvironment(dir / "home", config));
  ASSERT_GT(child.pid, 0);
  for (int i = 0; i < 400 && server.Requests().empty(); ++i) ::usleep(10000);
  ASSERT_FALSE(server.Requests().empty());
  server.Publish("t", "during-outage");
  std::string out, err;
  testing_support::Drain(child, out, err, std::chrono::seconds(20));
  const int status = testing_support::Wait(child.pid);
  EXPECT_NE(out.find("during-outage"), std::string::npos) << out << err;
  EXPECT_EQ(out.find("before-start"), std::string::npos) << out;
  EXPECT_EQ(status, 0) << err;
}

// The client's clock an hour behind the server's (an old message would
// look new), and an hour ahead (a new one would look old).
INSTANTIATE_TEST_SUITE_P(Shifts, SinceNoneClockTest,
                         ::testing::Values(3600LL, -3600LL),
                         [](const auto& info) {
                           return info.param > 0 ? std::string("ServerAhead")
                                                 : std::string("ServerBehind");
                         });

}  // namespace
