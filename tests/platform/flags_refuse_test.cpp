#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/flags.h"

namespace {

// An option a command refuses fails with the command's own reason in every
// form it can be written in, and only that option; it has no usage entry.
TEST(FlagSetRefuseTest, RefusedOptionFailsWithItsReason) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string want;  // "" when Parse succeeds
  };
  const Case cases[] = {
      {"one dash", {"-json"}, "--json cannot be used here"},
      {"two dashes", {"--json"}, "--json cannot be used here"},
      {"with a value", {"--json=true"}, "--json cannot be used here"},
      {"after a good option",
       {"--name", "x", "--delay", "1m"},
       "--delay makes no sense here"},
      {"another undefined option",
       {"--jsonl"},
       "flag provided but not defined: -jsonl"},
      {"after the stopping point", {"cmd", "--json"}, ""},
      {"help still asks for help", {"-h"}, ""},
  };
  for (const Case& c : cases) {
    std::string name;
    platform::FlagSet flags("test");
    flags.String(&name, "name", "", "a name");
    flags.Refuse("json", "--json cannot be used here");
    flags.Refuse("delay", "--delay makes no sense here");
    platform::Status parsed = flags.Parse(c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(parsed || parsed.error().code == platform::Error::Code::Help)
          << c.label;
    } else {
      ASSERT_FALSE(parsed) << c.label;
      EXPECT_EQ(parsed.error().message, c.want) << c.label;
    }
    EXPECT_FALSE(flags.Given("json")) << c.label;
    EXPECT_EQ(flags.Usage().find("json"), std::string::npos) << c.label;
  }
}

}  // namespace
