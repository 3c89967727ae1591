#include "platform/http/idn.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IdnTest, HostToASCII) {
  struct Case {
    const char* label;
    std::string host, want;  // want: the ASCII name, or "error: " and why
  };
  const Case cases[] = {
      {"umlaut",
       "b\xC3\xBC"
       "cher.test",
       "xn--bcher-kva.test"},
      {"capitals are mapped",
       "B\xC3\x9C"
       "CHER.Test",
       "xn--bcher-kva.test"},
      // Non-transitional: the sharp s stays, where transitional processing
      // would make it "fass.de".
      {"sharp s kept", "fa\xC3\x9F.de", "xn--fa-hia.de"},
      {"decomposed u and diaeresis composed first",
       "bu\xCC\x88"
       "cher.test",
       "xn--bcher-kva.test"},
      {"every label", "\xC3\xA5.\xC3\xA4.test", "xn--5ca.xn--4ca.test"},
      {"ascii labels stay",
       "www.b\xC3\xBC"
       "cher.test",
       "www.xn--bcher-kva.test"},
      {"invalid UTF-8",
       "b\xFF"
       "cher.test",
       "error: string encoding error"},
      {"disallowed character",
       "a\xE2\x80\xAE"
       "b.test",
       "error: string contains a disallowed character"},
  };
  for (const Case& c : cases) {
    platform::Result<std::string> got = platform::idn::HostToASCII(c.host);
    std::string shown = got ? *got : "error: " + got.error().message;
    EXPECT_EQ(shown, c.want) << c.label;
  }
}

TEST(IdnTest, NeedsConversionOnlyOutsideASCII) {
  EXPECT_FALSE(platform::idn::NeedsConversion("example.com"));
  EXPECT_FALSE(platform::idn::NeedsConversion("[::1]"));
  EXPECT_FALSE(platform::idn::NeedsConversion("xn--bcher-kva.test"));
  EXPECT_TRUE(
      platform::idn::NeedsConversion("b\xC3\xBC"
                                     "cher.test"));
  EXPECT_TRUE(platform::idn::NeedsConversion("\xFF"));
}

}  // namespace
