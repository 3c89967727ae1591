#include "notify/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

TEST(NewTest, DropsEveryTrailingSlash) {
  struct Case {
    std::string server, want;
  };
  const Case cases[] = {
      {"https://h", "https://h"},
      {"https://h/", "https://h"},
      {"https://h/prefix//", "https://h/prefix"},
      {"", ""},
  };
  for (const Case& c : cases) {
    notify::Client client = notify::New(c.server, "tk");
    EXPECT_EQ(client.BaseURL, c.want) << c.server;
    EXPECT_EQ(client.Token, "tk");
    EXPECT_EQ(client.HTTP.timeout, std::chrono::seconds(30));
  }
}

}  // namespace
