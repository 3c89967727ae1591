#include "notify/state.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerFingerprintTest, TellsServersApartButNotTheirUsersOrSpelling) {
  const std::string base = notify::ServerFingerprint("https://ntfy.example/x");
  EXPECT_TRUE(base.starts_with("fnv1a64:")) << base;
  EXPECT_EQ(base.size(), 24u);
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
  EXPECT_EQ(notify::ServerFingerprint(""), "fnv1a64:cbf29ce484222325");
}

}  // namespace
