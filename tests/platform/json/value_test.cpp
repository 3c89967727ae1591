#include "platform/json/value.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::json::AppendValue;
using platform::json::ParseValue;
using platform::json::Value;

std::string rewritten(const std::string& text) {
  platform::Result<Value> value = ParseValue(text);
  if (!value) return "error: " + value.error().message;
  std::string out;
  AppendValue(out, *value);
  return out;
}

TEST(JsonValueTest, ReadsAndWritesBackEachKind) {
  struct Case {
    std::string label, text, want;
  };
  const Case cases[] = {
      {"an object in order, white space dropped",
       " { \"b\" : [1, true, null], \"a\" : {\"x\":\"y\"} } ",
       R"({"b":[1,true,null],"a":{"x":"y"}})"},
      {"integers as written", "[0,-7,9223372036854775807,18446744073709551615]",
       "[0,-7,9223372036854775807,18446744073709551615]"},
      {"other numbers in their shortest form", "[1.50,1e3,-0.25,2E-2]",
       "[1.5,1000,-0.25,0.02]"},
      {"escapes decoded and written again", R"("a\u00e9\n\"\/")",
       R"("aé\n\"/")"},
      {"an empty object and array", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
      {"a repeated member kept", R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewritten(c.text), c.want) << c.label;
  }
}

TEST(JsonValueTest, RefusesWhatIsNotOneJSONValue) {
  const std::string texts[] = {
      "",         "{",
      "[1,]",     "{\"a\":1} x",
      "\"\xff\"", "1e400",
      "nul",      std::string(2000, '[') + std::string(2000, ']')};
  for (const std::string& text : texts) {
    platform::Result<Value> value = ParseValue(text);
    EXPECT_FALSE(value) << text.substr(0, 20);
    if (!value) {
      EXPECT_FALSE(value.error().message.empty());
      EXPECT_EQ(value.error().message.find('\n'), std::string::npos);
    }
  }
}

TEST(JsonValueTest, FindTakesTheLastOfARepeatedMember) {
  platform::Result<Value> value = ParseValue(R"({"a":1,"b":"x","a":2})");
  ASSERT_TRUE(value);
  ASSERT_NE(value->Find("a"), nullptr);
  EXPECT_EQ(value->Find("a")->text, "2");
  EXPECT_TRUE(value->Find("a")->IsInteger());
  EXPECT_EQ(value->Find("b")->text, "x");
  EXPECT_EQ(value->Find("A"), nullptr);
  EXPECT_EQ(value->Find("b")->Find("x"), nullptr);  // not an object
  platform::Result<Value> number = ParseValue("2.5");
  ASSERT_TRUE(number);
  EXPECT_TRUE(number->IsNumber());
  EXPECT_FALSE(number->IsInteger());
}

}  // namespace
