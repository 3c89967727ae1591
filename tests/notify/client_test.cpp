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

TEST(ServerFingerprintTest, TellsServersApartButNotTheirUsersOrSpelling) {
  const std::string base = notify::ServerFingerprint("https://ntfy.example/x");
  EXPECT_EQ(base.size(), 16u);
  for (const char* same :
       {"https://ntfy.example/x/", "HTTPS://NTFY.Example/x",
        "https://user:pass@ntfy.example/x", "https://a@b@ntfy.example/x//"}) {
    EXPECT_EQ(notify::ServerFingerprint(same), base) << same;
  }
  for (const char* other :
       {"http://ntfy.example/x", "https://ntfy.example:8443/x",
        "https://ntfy.example/X", "https://ntfy.example", "https://other/x"}) {
    EXPECT_NE(notify::ServerFingerprint(other), base) << other;
  }
  // FNV-1a 64 of the normal form, as documented: a known value.
  EXPECT_EQ(notify::ServerFingerprint(""), "cbf29ce484222325");
}

}  // namespace
