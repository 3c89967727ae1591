#include "notify/names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every byte is checked against the rule (letters, digits, "-" and "_"),
// and the length against its bounds.
TEST(ValidNameTest, TakesTheAlphabetAndUpTo64Characters) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool want = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '_';
    EXPECT_EQ(notify::ValidName(std::string("a") + c + "b"), want)
        << "byte " << byte;
  }
  EXPECT_FALSE(notify::ValidName(""));
  EXPECT_TRUE(notify::ValidName(std::string(64, 'x')));
  EXPECT_FALSE(notify::ValidName(std::string(65, 'x')));
  EXPECT_EQ(notify::kNameAlphabet.size(), 64u);  // six random bits pick one
}

}  // namespace
