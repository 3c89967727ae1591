#include "platform/json.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// A record with one field of each kind the decoder fills.
struct Record {
  std::string name = "default";
  std::int64_t count = 7;
  std::vector<std::string> list = {"d"};
  std::map<std::string, std::string> table = {{"keep", "k"}};
};

std::array<platform::json::Field, 4> fieldsOf(Record& r) {
  return {{{"name", &r.name},
           {"count", &r.count},
           {"list", &r.list},
           {"table", &r.table}}};
}

std::string show(const Record& r) {
  std::string out = r.name + "|" + std::to_string(r.count) + "|";
  for (const auto& item : r.list) out += "[" + item + "]";
  out += "|";
  for (const auto& [k, v] : r.table) out += k + "=" + v + ";";
  return out;
}

TEST(JsonDecoderTest, FillsFieldsOnTopOfWhatIsThere) {
  struct Case {
    const char* json;
    std::string want;  // the record shown, or the whole error
  };
  const Case cases[] = {
      {"{}", "default|7|[d]|keep=k;"},
      {"null", "default|7|[d]|keep=k;"},
      {R"({"name":"x","count":-3,"list":["a","","b"],"table":{"t":"v"}})",
       "x|-3|[a][][b]|keep=k;t=v;"},
      // Nulls: texts and integers keep their value, lists and tables empty.
      {R"({"name":null,"count":null})", "default|7|[d]|keep=k;"},
      {R"({"list":null,"table":null})", "default|7||"},
      {R"({"list":[null,"a"]})", "default|7|[][a]|keep=k;"},
      {R"({"table":{"keep":null,"n":null}})", "default|7|[d]|keep=;n=;"},
      {R"({"table":{"keep":"new"}})", "default|7|[d]|keep=new;"},
      // A null table followed by another table starts afresh.
      {R"({"table":null,"table":{"a":"1"}})", "default|7|[d]|a=1;"},
      // Case folding, exact match first, last value wins, unknown ignored.
      {R"({"NAME":"upper"})", "upper|7|[d]|keep=k;"},
      {"{\"n\xC3\x81me\":\"no\"}", "default|7|[d]|keep=k;"},
      {"{\"\xE2\x84\xAA\":1,\"COUNT\":2}", "default|2|[d]|keep=k;"},
      {R"({"name":"a","Name":"b","name":"c"})", "c|7|[d]|keep=k;"},
      {R"({"other":{"deep":[1,2]},"name":"x"})", "x|7|[d]|keep=k;"},
      {R"({"n\u0061me":"escaped key"})", "escaped key|7|[d]|keep=k;"},
      {R"({"name":"line\nfeed \u00e5 \ud83d\ude00"})",
       "line\nfeed \xC3\xA5 \xF0\x9F\x98\x80|7|[d]|keep=k;"},
      // Integers must be plain.
      {R"({"count":9223372036854775807})",
       "default|9223372036854775807|[d]|keep=k;"},
      {R"({"count":3.0})", R"(value of "count" is a number, not an integer)"},
      {R"({"count":1e3})", R"(value of "count" is a number, not an integer)"},
      {R"({"count":9223372036854775808})",
       R"(value of "count" is a number, not an integer)"},
      {R"({"count":"3"})", R"(value of "count" is a string, not an integer)"},
      // Wrong kinds.
      {R"({"name":5})", R"(value of "name" is a number, not a string)"},
      {R"({"name":true})", R"(value of "name" is a boolean, not a string)"},
      {R"({"list":"a,b"})", R"(value of "list" is a string, not an array)"},
      {R"({"list":["a",1]})", R"(value of "list" is a number, not a string)"},
      {R"({"table":[]})", R"(value of "table" is an array, not an object)"},
      {R"({"table":{"x":1}})", R"(value of "x" is a number, not a string)"},
      // Not an object at all.
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[]", "the JSON value is an array, not an object"},
      {"\"text\"", "the JSON value is a string, not an object"},
  };
  platform::json::Decoder decoder;
  for (const Case& c : cases) {
    Record record;
    platform::Status decoded = decoder.Decode(c.json, fieldsOf(record));
    EXPECT_EQ(decoded ? show(record) : decoded.error().message, c.want)
        << c.json;
  }
}

TEST(JsonDecoderTest, RefusesInvalidJson) {
  const char* cases[] = {
      "{", "{\"name\":}", "{\"name\":\"x\",}", "{name:1}", "{} {}",
      "{\"name\":\"unterminated}",
  };
  platform::json::Decoder decoder;
  for (const char* json : cases) {
    Record record;
    platform::Status decoded = decoder.Decode(json, fieldsOf(record));
    ASSERT_FALSE(decoded) << json;
    EXPECT_TRUE(decoded.error().message.starts_with("invalid JSON: ")) << json;
    EXPECT_EQ(decoded.error().message.find('\n'), std::string::npos) << json;
  }
}

TEST(JsonDecoderTest, ReusedDecoderDoesNotSeeEarlierText) {
  // The decoder keeps one buffer; a short text after a long one must not
  // read the long one's leftover bytes.
  platform::json::Decoder decoder;
  Record first;
  ASSERT_TRUE(decoder.Decode(R"({"name":"a long name indeed"})",
                             fieldsOf(first)));
  Record second;
  platform::Status decoded = decoder.Decode(R"({"name":"b"})", fieldsOf(second));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(second.name, "b");
  Record third;
  EXPECT_FALSE(decoder.Decode(std::string_view(R"({"name":"b"})", 5),
                              fieldsOf(third)));
}

TEST(JsonWriterTest, EscapesExactly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")"},
      {"\xC3\xA5\xE2\x8F\x8E\xF0\x9F\x98\x80", "\"\xC3\xA5\xE2\x8F\x8E\xF0\x9F\x98\x80\""},
      {"bad \xFF byte", R"("bad \ufffd byte")"},
      {"cut \xE2\x80", R"("cut \ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    platform::json::AppendString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want) << c.in;
  }
}

}  // namespace
