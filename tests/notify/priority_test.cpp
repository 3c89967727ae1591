#include "notify/priority.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PriorityTest, WordsAndNumbersTheServerTakes) {
  struct Case {
    std::string priority;
    int number;  // 0: refused
  };
  const Case cases[] = {
      {"", 3},      {"1", 1},      {"2", 2},    {"3", 3},       {"4", 4},
      {"5", 5},     {"min", 1},    {"low", 2},  {"default", 3}, {"high", 4},
      {"max", 5},   {"urgent", 5}, {"HIGH", 0}, {"0", 0},       {"6", 0},
      {" high", 0}, {"05", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("priority \"" + c.priority + "\"");
    EXPECT_EQ(notify::ValidPriority(c.priority), c.number != 0);
    platform::Status checked = notify::CheckPriority(c.priority);
    if (c.number == 0) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message,
                "invalid priority \"" + c.priority +
                    "\" (use min|low|default|high|urgent or 1-5)");
    } else {
      EXPECT_TRUE(checked);
      EXPECT_EQ(notify::PriorityNumber(c.priority), c.number);
    }
  }
}

}  // namespace
