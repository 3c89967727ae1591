#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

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

// `json` decoded into a fresh record: the record shown, or the whole error.
std::string decodeOrError(platform::json::Decoder& decoder,
                          std::string_view json) {
  Record record;
  platform::Status decoded = decoder.Decode(json, fieldsOf(record));
  return decoded ? show(record) : decoded.error().message;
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
      // Long s (two bytes) folds to s: equal keys of different lengths.
      {"{\"LI\xC5\xBFT\":[\"s\"]}", "default|7|[s]|keep=k;"},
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
      {R"({"table":{"x":1}})",
       R"(value of "table.x" is a number, not a string)"},
      {R"({"TABLE":{"a":"1","name":[]}})",
       R"(value of "table.name" is an array, not a string)"},
      // Not an object at all.
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[]", "the JSON value is an array, not an object"},
      {"\"text\"", "the JSON value is a string, not an object"},
  };
  platform::json::Decoder decoder;
  for (const Case& c : cases) {
    EXPECT_EQ(decodeOrError(decoder, c.json), c.want) << c.json;
  }
}

TEST(JsonDecoderTest, RefusesInvalidJson) {
  const char* cases[] = {
      "{",        "{\"name\":}", "{\"name\":\"x\",}",
      "{name:1}", "{} {}",       "{\"name\":\"unterminated}",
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

// U+FFFD, the replacement character, as UTF-8.
const std::string kBad = "\xEF\xBF\xBD";

TEST(JsonDecoderTest, UnusedMembersOfAnyValidJsonChangeNothing) {
  // Valid JSON simdjson cannot hold on its own: numbers beyond a double or
  // a uint64, nesting beyond its depth limit, lone surrogate escapes.
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  const std::string deepObjects = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "{\"k\":";
    text += "1e999";
    for (int i = 0; i < 2000; ++i) text += "}";
    return text;
  }();
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"exponent beyond a double", "1e999"},
      {"negative exponent beyond a double", "-1E+999"},
      {"just beyond the largest double", "1.7976931348623159e308"},
      {"fraction with a huge exponent", "0.000001e400"},
      {"integer beyond uint64", "18446744073709551616"},
      {"thirty digits", "123456789012345678901234567890"},
      {"below int64", "-9223372036854775809"},
      {"thirty negative digits", "-123456789012345678901234567890"},
      {"huge numbers in arrays and objects",
       R"([1e999,{"y":[123456789012345678901234567890,{"z":-1e999}]},[]])"},
      {"lone surrogates of each kind",
       R"(["\ud800","\udc00","\uDBFF\u0041","\ud800\ud800","\udfff\ud800"])"},
      {"lone surrogate in a key", R"({"\ud800":1})"},
      {"arrays nested 3000 deep", deep},
      {"objects nested 2000 deep around a huge number", deepObjects},
      {"everything at once",
       R"({"a":[1e999,"\udc00",true,false,null,-0.0e-999,"\u0000"]})"},
  };
  const std::string want = "n|5|[a]|keep=k;t=v;";
  const std::string members =
      R"("name":"n","count":5,"list":["a"],"table":{"t":"v"})";
  platform::json::Decoder decoder;
  for (const Case& c : cases) {
    // Before, between and after the members that are used, and also with
    // the key an unused member would fold to.
    const std::string lines[] = {
        "{\"x\":" + c.value + "," + members + "}",
        "{\"name\":\"n\",\"x\":" + c.value + ",\"count\":5,\"list\":[\"a\"]," +
            "\"table\":{\"t\":\"v\"}}",
        "{" + members + ",\"x\":" + c.value + "}",
        "{" + members + ",\"n\\u00e4me\":" + c.value + "}",
    };
    for (const std::string& line : lines) {
      EXPECT_EQ(decodeOrError(decoder, line), want) << c.name << ": " << line;
    }
  }
}

TEST(JsonDecoderTest, BadTextInStringsBecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // the record shown, or the whole error
  };
  const Case cases[] = {
      // One U+FFFD per byte that is not part of valid UTF-8.
      {"Latin-1 byte", "{\"name\":\"caf\xE9\"}",
       "caf" + kBad + "|7|[d]|keep=k;"},
      {"truncated sequence", "{\"name\":\"a\xE2\x80\"}",
       "a" + kBad + kBad + "|7|[d]|keep=k;"},
      {"encoded surrogate", "{\"name\":\"\xED\xA0\x80\"}",
       kBad + kBad + kBad + "|7|[d]|keep=k;"},
      {"overlong slash", "{\"name\":\"\xC0\xAF\"}",
       kBad + kBad + "|7|[d]|keep=k;"},
      {"beyond U+10FFFF", "{\"name\":\"\xF4\x90\x80\x80\"}",
       kBad + kBad + kBad + kBad + "|7|[d]|keep=k;"},
      {"valid characters beside a bad byte",
       "{\"name\":\"\xC3\xA5\xFF\xF0\x9F\x98\x80\"}",
       "\xC3\xA5" + kBad + "\xF0\x9F\x98\x80|7|[d]|keep=k;"},
      {"bad bytes in a list and a table",
       "{\"list\":[\"\xFE\"],\"table\":{\"k\xFF\":\"v\x80\"}}",
       "default|7|[" + kBad + "]|keep=k;k" + kBad + "=v" + kBad + ";"},
      {"bad byte in a key: another key",
       "{\"n\xFFme\":\"x\",\"\xFF\":1,\"count\":2}", "default|2|[d]|keep=k;"},
      {"bad byte in an unused value", "{\"x\":\"\xFF\",\"name\":\"n\"}",
       "n|7|[d]|keep=k;"},
      // One U+FFFD per surrogate escape that is not half of a pair.
      {"lone high surrogate", R"({"name":"a\ud800b"})",
       "a" + kBad + "b|7|[d]|keep=k;"},
      {"lone low surrogate", R"({"name":"\udc00"})", kBad + "|7|[d]|keep=k;"},
      {"upper-case hex", R"({"name":"\uDBFF"})", kBad + "|7|[d]|keep=k;"},
      {"high surrogate then another escape", R"({"name":"\ud800\u0041\n"})",
       kBad + "A\n|7|[d]|keep=k;"},
      {"high surrogate at the end", R"({"name":"x\ud800"})",
       "x" + kBad + "|7|[d]|keep=k;"},
      {"two highs, then a low", R"({"name":"\ud800\ud800\udc00"})",
       kBad + "\xF0\x90\x80\x80|7|[d]|keep=k;"},
      {"low before high", R"({"name":"\udc00\ud800"})",
       kBad + kBad + "|7|[d]|keep=k;"},
      {"valid pair kept beside a lone one", R"({"name":"\ud83d\ude00\ud83d"})",
       "\xF0\x9F\x98\x80" + kBad + "|7|[d]|keep=k;"},
      {"escaped backslash is no escape", "{\"name\":\"\\\\ud800\xFF\"}",
       "\\ud800" + kBad + "|7|[d]|keep=k;"},
      {"lone surrogate in a table key", R"({"table":{"\udfff":"v"}})",
       "default|7|[d]|keep=k;" + kBad + "=v;"},
      // Used fields keep their rules when the text needed repair.
      {"int64 limits kept",
       "{\"count\":-9223372036854775808,\"name\":\"\xFF\"}",
       kBad + "|-9223372036854775808|[d]|keep=k;"},
      {"negative zero kept", R"({"count":-0,"x":1e999})",
       "default|0|[d]|keep=k;"},
  };
  platform::json::Decoder decoder;
  for (const Case& c : cases) {
    EXPECT_EQ(decodeOrError(decoder, c.json), c.want) << c.name;
  }
}

TEST(JsonDecoderTest, NumbersOutOfRangeForUsedFieldsAreWrongKinds) {
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {R"({"count":1e999})", R"(value of "count" is a number, not an integer)"},
      {R"({"count":-1e999})",
       R"(value of "count" is a number, not an integer)"},
      {R"({"count":9223372036854775808})",
       R"(value of "count" is a number, not an integer)"},
      {R"({"count":18446744073709551616})",
       R"(value of "count" is a number, not an integer)"},
      {R"({"count":-9223372036854775809})",
       R"(value of "count" is a number, not an integer)"},
      {R"({"count":123456789012345678901234567890,"x":"\ud800"})",
       R"(value of "count" is a number, not an integer)"},
      {R"({"name":1e999})", R"(value of "name" is a number, not a string)"},
      {R"({"name":123456789012345678901234567890})",
       R"(value of "name" is a number, not a string)"},
      {R"({"list":["a",1e999]})",
       R"(value of "list" is a number, not a string)"},
      {R"({"table":{"x":-1e999}})",
       R"(value of "table.x" is a number, not a string)"},
      {R"({"table":1e999})", R"(value of "table" is a number, not an object)"},
      {"1e999", "the JSON value is a number, not an object"},
  };
  platform::json::Decoder decoder;
  for (const Case& c : cases) {
    EXPECT_EQ(decodeOrError(decoder, c.json), c.want) << c.json;
  }
}

TEST(JsonDecoderTest, DescribesInvalidJsonInPlainWords) {
  const std::string misplaced =
      "invalid JSON: a comma, colon, bracket, brace or value is missing or "
      "out of place";
  const std::string endsInContainer =
      "invalid JSON: unexpected end of input inside an object or array";
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"{", endsInContainer},
      {R"({"name":)", endsInContainer},
      {R"({"list":["a",)", endsInContainer},
      {std::string(2000, '['), endsInContainer},
      {R"({"name":"x")", endsInContainer},
      {R"({"name":"unterminated})",
       "invalid JSON: unexpected end of input inside a string"},
      {R"({"name":})", misplaced},
      {R"({"name":"x",})", misplaced},
      {"{name:1}", misplaced},
      {"{} {}", misplaced},
      {R"({"list":[1}})", misplaced},
      {R"({"name":"x"}})", misplaced},
      {R"({"count":.5})", misplaced},
      {R"({"count":+1})", misplaced},
      // Invalid bytes are replaced, but outside a string they stay invalid.
      {"{\"name\":\"x\"\xFF}", misplaced},
      {"{\"name\":\xE9}", misplaced},
      {"\xEF\xBB\xBF{}", misplaced},
      {"{\"count\":1e999\xFF}", "invalid JSON: malformed number"},
      {"{\"name\":\"\x01\"}",
       "invalid JSON: unescaped control character in a string"},
      {R"({"name":"\x"})", "invalid JSON: malformed escape in a string"},
      {R"({"name":"\u12"})", "invalid JSON: malformed escape in a string"},
      {R"({"name":"\ud800\u12"})",
       "invalid JSON: malformed escape in a string"},
      {R"({"count":01})", "invalid JSON: malformed number"},
      {R"({"count":1.})", "invalid JSON: malformed number"},
      {R"({"count":1.e3})", "invalid JSON: malformed number"},
      {R"({"count":-})", "invalid JSON: malformed number"},
      {R"({"x":1e999x})", "invalid JSON: malformed number"},
      {R"({"x":123456789012345678901234567890e})",
       "invalid JSON: malformed number"},
      {R"({"x":tru})", "invalid JSON: misspelled true"},
      {R"({"x":falsy})", "invalid JSON: misspelled false"},
      {R"({"x":nul})", "invalid JSON: misspelled null"},
  };
  platform::json::Decoder decoder;
  for (const Case& c : cases) {
    EXPECT_EQ(decodeOrError(decoder, c.json), c.want) << c.json;
  }
}

TEST(JsonDecoderTest, ReusedDecoderDoesNotSeeEarlierText) {
  // The decoder keeps one buffer; a short text after a long one must not
  // read the long one's leftover bytes.
  platform::json::Decoder decoder;
  Record first;
  ASSERT_TRUE(
      decoder.Decode(R"({"name":"a long name indeed"})", fieldsOf(first)));
  Record second;
  platform::Status decoded =
      decoder.Decode(R"({"name":"b"})", fieldsOf(second));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(second.name, "b");
  Record third;
  EXPECT_FALSE(
      decoder.Decode(std::string_view(R"({"name":"b"})", 5), fieldsOf(third)));
}

TEST(JsonDecoderTest, IgnoredMembersTakeAnyValidValue) {
  struct Case {
    const char* json;
    std::string want;  // the name decoded, or the whole error
  };
  const Case cases[] = {
      {R"({"skip":1,"name":"a"})", "a"},
      {R"({"skip":"text","name":"b"})", "b"},
      {R"({"skip":[1,{"x":null}],"name":"c"})", "c"},
      {R"({"SKIP":1.5e400,"skip":-0,"name":"d"})", "d"},
      {"{\"skip\":\"\\ud800 \xFF\",\"name\":\"e\"}", "e"},
      {R"({"skip":[1,],"name":"f"})",
       "invalid JSON: a comma, colon, bracket, brace or value is missing or "
       "out of place"},
  };
  for (auto route : {platform::json::Decoder::Route::Quick,
                     platform::json::Decoder::Route::Full}) {
    platform::json::Decoder decoder(route);
    for (const Case& c : cases) {
      std::string name;
      const platform::json::Field fields[] = {
          {"name", &name}, {"skip", platform::json::Ignored{}}};
      platform::Status decoded = decoder.Decode(c.json, fields);
      EXPECT_EQ(decoded ? name : decoded.error().message, c.want) << c.json;
    }
  }
  // The writer leaves them out.
  std::string name = "n";
  const platform::json::Field fields[] = {{"skip", platform::json::Ignored{}},
                                          {"name", &name}};
  std::string out;
  platform::json::AppendObject(out, fields);
  EXPECT_EQ(out, "{\n  \"name\": \"n\"\n}");
  out.clear();
  platform::json::AppendObject(out, std::span(fields, 1));
  EXPECT_EQ(out, "{}");
}

TEST(JsonDecoderTest, QuickRouteDecodesLikeTheFullOne) {
  // Texts at and just past the edges of the plain shape the quick route
  // reads on its own: both routes must give the same record or the same
  // error, also when the quick one gives up halfway through a text.
  const std::string deep = "{\"x\":" + std::string(100, '[') +
                           std::string(100, ']') + ",\"name\":\"d\"}";
  const std::string cases[] = {
      R"({"name":"plain","count":42,"list":["a","b"]})",
      " \t{ \"name\" : \"x\" ,\n\"count\":\r-17 , \"list\" : [ ] } \n",
      R"({"name":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00<"})",
      R"({"name":"\ud83d x"})",
      R"({"name":"\ude00"})",
      R"({"name":"\ud83d\u0041"})",
      R"({"name":"\u12"})",
      R"({"name":"\x41"})",
      "{\"name\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\"}",
      "{\"name\":\"a\xFF b\"}",
      "{\"name\":\"\xE2\x82\"}",
      "{\"name\":\"\xC0\xAF\"}",
      "{\"name\":\"\xED\xA0\x80\"}",
      "{\"name\":\"a\x01\"}",
      std::string("{\"name\":\"a\0b\"}", 13),
      std::string("{\"name\":\"a\"}\0", 13),
      "{\"x\":\"\x7F\",\"name\":\"\x7F\"}",
      R"({"count":0})",
      R"({"count":-0})",
      R"({"count":01})",
      R"({"count":-01})",
      R"({"count":123456789012345678})",
      R"({"count":-123456789012345678})",
      R"({"count":1234567890123456789})",
      R"({"count":-9223372036854775808})",
      R"({"count":9223372036854775808})",
      R"({"count":1.0})",
      R"({"count":1e3})",
      R"({"count":-})",
      R"({"count":1x})",
      R"({"name":null,"count":null,"list":null})",
      R"({"list":[null,"a",""]})",
      R"({"list":["a",1]})",
      R"({"list":[["a"]]})",
      R"({"list":["a",]})",
      R"({"list":"a"})",
      R"({"name":5})",
      R"({"count":"5"})",
      R"({"x":{"a":[1,-2.5e-3,{"b":null}],"c":true},"y":false,"name":"n"})",
      R"({"x":[1,2,],"name":"n"})",
      R"({"x":{"a" 1},"name":"n"})",
      R"({"x":tru,"name":"n"})",
      R"({"x":01,"name":"n"})",
      R"({"x":1e400,"y":123456789012345678901234567890,"name":"n"})",
      deep,
      R"({"name":"a","name":"b","count":1,"count":null,"list":["x"],"list":[]})",
      R"({"NAME":"x","Count":2,"lIsT":["y"]})",
      R"({"n\u0061me":"x"})",
      "{\"\xE2\x84\xAA\":1,\"COUNT\":2}",
      "{\"LI\xC5\xBFT\":[\"s\"]}",
      R"({"table":{"a":"b"},"name":"t"})",
      R"({"name":"t","table":null})",
      R"({})",
      R"({ })",
      R"({"name":"x"})",
      R"({"name":"x"} x)",
      R"({"name":"x"}})",
      R"({"name":"x",})",
      R"({"name" "x"})",
      R"({"name":"x")",
      R"({"name":"x)",
      R"({,})",
      R"([])",
      "null",
      "",
  };
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  // Each stop of the string scan at every offset of a long string, where
  // it reads 16 bytes at a time.
  for (std::string_view stop :
       {"\\n", "\\u00e5", "\xC3\xA5", "\xFF", "\x01", "\"", "\\"}) {
    for (std::size_t at = 0; at <= 40; ++at) {
      texts.push_back("{\"name\":\"" + std::string(at, 'a') +
                      std::string(stop) + std::string(40 - at, 'b') + "\"}");
    }
  }
  platform::json::Decoder quick(platform::json::Decoder::Route::Quick);
  platform::json::Decoder full(platform::json::Decoder::Route::Full);
  for (const std::string& text : texts) {
    // Records that an earlier text filled: what the text leaves alone must
    // stay as it was on both routes.
    Record viaQuick{"stale", 9, {"s"}, {{"keep", "k"}}};
    Record viaFull = viaQuick;
    platform::Status a = quick.Decode(text, fieldsOf(viaQuick));
    platform::Status b = full.Decode(text, fieldsOf(viaFull));
    ASSERT_EQ(a.has_value(), b.has_value()) << text;
    if (a) {
      EXPECT_EQ(show(viaQuick), show(viaFull)) << text;
    } else {
      EXPECT_EQ(a.error().message, b.error().message) << text;
    }
  }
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
      {"<a href='x'>&amp;</a>",
       R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")"},
      {"\xC3\xA5\xE2\x8F\x8E\xF0\x9F\x98\x80",
       "\"\xC3\xA5\xE2\x8F\x8E\xF0\x9F\x98\x80\""},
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

// Every kind of field, written and read back: the layout is exact and the
// decoder takes it as it was.
// The writers cross plain text a word of 8 bytes at a time: a character
// that needs escaping, or one that only looks as if it might, is found
// wherever it stands in the word and in a text's last bytes.
TEST(JsonWriterTest, FindsEscapesAtEveryOffsetOfALongText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x1F", "\\u001f"},
      {"\x01", "\\u0001"},
      {" ", " "},
      {"~", "~"},
      {"!", "!"},
      {"=", "="},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\\ufffd"},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a'), after(20 - at, 'b');
      std::string out;
      platform::json::AppendString(out, before + c.in + after);
      EXPECT_EQ(out, "\"" + before + c.want + after + "\"")
          << c.want << " at " << at;
      // In a JSON text the character stands as it is where it may, escaped
      // where it must be.
      const bool mustEscape = c.in == "\"" || c.in == "\\" ||
                              static_cast<unsigned char>(c.in[0]) < 0x20;
      const std::string text =
          "[\"" + before + (mustEscape ? c.want : c.in) + after + "\"]";
      std::string compact;
      ASSERT_TRUE(platform::json::AppendCompact(compact, text)) << text;
      EXPECT_EQ(compact, "[\"" + before + c.want + after + "\"]")
          << c.want << " at " << at;
    }
  }
}

TEST(JsonWriterTest, ObjectLayoutAndRoundTrip) {
  std::string name = "n\"1";
  std::int64_t count = -42;
  std::vector<std::string> none, tags = {"a", ""};
  std::map<std::string, std::string> empty, table = {{"b", "2"}, {"B", "1"}};
  const platform::json::Field fields[] = {
      {"name", &name}, {"count", &count}, {"none", &none},
      {"tags", &tags}, {"empty", &empty}, {"table", &table},
  };
  std::string out = "prefix:";
  platform::json::AppendObject(out, fields);
  EXPECT_EQ(out,
            "prefix:{\n"
            "  \"name\": \"n\\\"1\",\n"
            "  \"count\": -42,\n"
            "  \"none\": [],\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    \"\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"table\": {\n"
            "    \"B\": \"1\",\n"
            "    \"b\": \"2\"\n"
            "  }\n"
            "}");

  std::string name2;
  std::int64_t count2 = 0;
  std::vector<std::string> none2 = {"x"}, tags2;
  std::map<std::string, std::string> empty2, table2;
  const platform::json::Field again[] = {
      {"name", &name2}, {"count", &count2}, {"none", &none2},
      {"tags", &tags2}, {"empty", &empty2}, {"table", &table2},
  };
  platform::json::Decoder decoder;
  platform::Status decoded = decoder.Decode(out.substr(7), again);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(name2, name);
  EXPECT_EQ(count2, count);
  EXPECT_EQ(none2, none);
  EXPECT_EQ(tags2, tags);
  EXPECT_EQ(empty2, empty);
  EXPECT_EQ(table2, table);

  out.clear();
  platform::json::AppendObject(out, {});
  EXPECT_EQ(out, "{}");
}

// Every character, written for a program and for a terminal: the terminal
// form differs exactly for DEL, the C1 controls and the bidirectional
// controls, each written as \u and four lower-case hexadecimal digits.
TEST(JsonWriterTest, TerminalEscapesExactlyItsCharacters) {
  auto forTerminal = [](char32_t r) {
    return r == 0x7F || (r >= 0x80 && r <= 0x9F) ||
           (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
  };
  int escaped = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string text;
    platform::AppendRune(text, r);
    std::string standard, terminal;
    platform::json::AppendString(standard, text);
    platform::json::AppendString(terminal, text,
                                 platform::json::Escaping::Terminal);
    if (!forTerminal(r)) {
      ASSERT_EQ(terminal, standard) << std::hex << static_cast<unsigned>(r);
      continue;
    }
    ++escaped;
    char want[16];
    std::snprintf(want, sizeof want, "\"\\u%04x\"", static_cast<unsigned>(r));
    ASSERT_EQ(terminal, want) << std::hex << static_cast<unsigned>(r);
    ASSERT_EQ(standard, "\"" + text + "\"")
        << std::hex << static_cast<unsigned>(r);
  }
  EXPECT_EQ(escaped, 1 + 32 + 5 + 4);
}

TEST(JsonCompactTest, RewritesOnOneLineWithTheSameValues) {
  using platform::json::Escaping;
  struct Case {
    const char* name;
    std::string in, want;
    std::string terminal = "";  // when it differs from `want`
  };
  const Case cases[] = {
      {"white space outside strings goes",
       " {\r\n\t\"a\" : 1 ,\n \"b\" : [ 1 , 2 ] , \"c\" : { } }\r\n",
       R"({"a":1,"b":[1,2],"c":{}})"},
      {"numbers keep their digits",
       R"({"n":1.50e+010,"m":-0,"big":123456789012345678901234567890,)"
       R"("f":1E-7,"i":-9223372036854775809})",
       R"({"n":1.50e+010,"m":-0,"big":123456789012345678901234567890,)"
       R"("f":1E-7,"i":-9223372036854775809})"},
      {"literals", R"({"t":true,"f":false,"z":null})",
       R"({"t":true,"f":false,"z":null})"},
      {"names as written, repeated and in order",
       R"({"ID":"x","id":"y","id":"z","Time":1})",
       R"({"ID":"x","id":"y","id":"z","Time":1})"},
      {"nesting", R"({"a":{"b":[{"c":[[],[{}]]},{"d":null}]}})",
       R"({"a":{"b":[{"c":[[],[{}]]},{"d":null}]}})"},
      {"white space inside strings stays", R"({" k ":" a \t b "})",
       R"({" k ":" a \t b "})"},
      {"escapes decoded and written again",
       R"({"s":"\u0041\/\"\\\b\f\n\r\t\u001B\u0000"})",
       R"({"s":"A/\"\\\b\f\n\r\t\u001b\u0000"})"},
      {"characters from escapes", R"({"s":"\u00E5\uD83D\uDE00","\u00e5":1})",
       "{\"s\":\"\xC3\xA5\xF0\x9F\x98\x80\",\"\xC3\xA5\":1}"},
      {"lone surrogates",
       R"({"s":"\uD800x\uDC00\uD800\uD800\uD800\u0041\uDBFF"})",
       "{\"s\":\"\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "A\xEF\xBF\xBD\"}"},
      {"invalid UTF-8, in names too",
       "{\"a\xFF\":\"b\xC3\",\"s\":\"\xED\xA0\x80\"}",
       R"({"a\ufffd":"b\ufffd","s":"\ufffd\ufffd\ufffd"})"},
      {"markup and separators", "{\"s\":\"<b>&\xE2\x80\xA8\"}",
       R"({"s":"\u003cb\u003e\u0026\u2028"})"},
      {"DEL and C1 controls, raw and escaped",
       "{\"s\":\"\x7F\\u007f\xC2\x9B\\u009B\xC2\x80\xC2\x9F\xC2\xA0\"}",
       "{\"s\":\"\x7F\x7F\xC2\x9B\xC2\x9B\xC2\x80\xC2\x9F\xC2\xA0\"}",
       R"({"s":"\u007f\u007f\u009b\u009b\u0080\u009f)"
       "\xC2\xA0\"}"},
      {"bidirectional controls, raw and escaped",
       "{\"s\":\"\xE2\x80\xAE\\u202A\xE2\x81\xA6\\u2069\xE2\x80\xAF\"}",
       "{\"s\":\"\xE2\x80\xAE\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9\xE2\x80"
       "\xAF\"}",
       R"({"s":"\u202e\u202a\u2066\u2069)"
       "\xE2\x80\xAF\"}"},
      {"a value at the top", R"( "x" )", R"("x")"},
  };
  platform::json::Decoder decoder;
  for (const Case& c : cases) {
    for (Escaping escaping : {Escaping::Standard, Escaping::Terminal}) {
      const std::string& want =
          escaping == Escaping::Terminal && !c.terminal.empty() ? c.terminal
                                                                : c.want;
      std::string out = "prefix:";
      platform::Status written =
          platform::json::AppendCompact(out, c.in, escaping);
      ASSERT_TRUE(written) << c.name << ": " << written.error().message;
      EXPECT_EQ(out, "prefix:" + want)
          << c.name << (escaping == Escaping::Terminal ? " (terminal)" : "");
      // The decoder reads the same record from both.
      EXPECT_EQ(decodeOrError(decoder, out.substr(7)),
                decodeOrError(decoder, c.in))
          << c.name;
    }
  }
}

// A record the decoder fills from the text, and from its compact form.
TEST(JsonCompactTest, RewritesAtEveryOffsetOfALongString) {
  // A changed piece at each offset, where the scan reads 16 bytes at a
  // time, between runs that are copied as they are.
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"<", "\\u003c"},         {"\\/", "/"},        {"\\u00e5", "\xC3\xA5"},
      {"\xC3\xA5", "\xC3\xA5"}, {"\xFF", "\\ufffd"}, {"\\n", "\\n"},
      {"\x7F", "\x7F"},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      const std::string in =
          "{ \"s\" :\"" + before + std::string(c.in) + after + "\" }";
      std::string out;
      ASSERT_TRUE(platform::json::AppendCompact(out, in)) << in;
      EXPECT_EQ(out, "{\"s\":\"" + before + std::string(c.want) + after + "\"}")
          << in;
    }
  }
}

TEST(JsonCompactTest, DecodesToTheSameRecord) {
  const std::string in =
      R"({ "name" : "\u00e5\uD800 \"x\"\n", "count": -12, "list": ["a", )"
      R"("\/", null], "table": {"k": "\u2028", "j": null}, "other": [1.5]})";
  std::string out;
  ASSERT_TRUE(platform::json::AppendCompact(out, in));
  platform::json::Decoder decoder;
  EXPECT_EQ(
      decodeOrError(decoder, out),
      "\xC3\xA5\xEF\xBF\xBD \"x\"\n|-12|[a][/][]|j=;k=\xE2\x80\xA8;keep=k;");
  EXPECT_EQ(decodeOrError(decoder, out), decodeOrError(decoder, in));
}

TEST(JsonCompactTest, FailsOnBrokenStringsAndStrayBytes) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {R"({"a":"open)",
       "invalid JSON: unexpected end of input inside a string"},
      {R"({"a":"open\)",
       "invalid JSON: unexpected end of input inside a string"},
      {R"({"a":"\x"})", "invalid JSON: malformed escape in a string"},
      {R"({"a":"\u12G4"})", "invalid JSON: malformed escape in a string"},
      {R"({"a":"\u12")", "invalid JSON: malformed escape in a string"},
      {"{\"a\":1}\x01", "invalid JSON: unexpected byte 0x01 outside a string"},
      {"{\"a\":1\xFF}", "invalid JSON: unexpected byte 0xff outside a string"},
      {"{'a':1}", "invalid JSON: unexpected byte 0x27 outside a string"},
  };
  for (const Case& c : cases) {
    std::string out;
    platform::Status written = platform::json::AppendCompact(out, c.in);
    EXPECT_EQ(written ? "written: " + out : written.error().message, c.err)
        << c.in;
  }
}

}  // namespace

namespace {

TEST(SyntaxErrorAtTest, FindsWhereTheTextStopsBeingJson) {
  struct Case {
    std::string text;
    std::string want;  // "line:column", or "valid"
  };
  const Case cases[] = {
      {"{}", "valid"},
      {" null ", "valid"},
      {"[1, -0.5e+3, \"a\\u00e5\\n\", true, false, null, {\"k\": []}]",
       "valid"},
      {"{\"a\": \"\xFF\"}", "valid"},  // the decoder takes any byte in strings
      {"{\"a\": 1e999999, \"b\": [[[[[]]]]]}", "valid"},
      {"", "1:1"},
      {"   ", "1:4"},
      {"{", "1:2"},
      {"{\"a\" 1}", "1:6"},
      {"{\"a\": 1,}", "1:9"},
      {"[1,]", "1:4"},
      {"[1 2]", "1:4"},
      {"{\"a\": 1]", "1:8"},
      {"[-]", "1:3"},
      {"[1.]", "1:4"},
      {"[1e]", "1:4"},
      {"[012]", "1:3"},
      {"[nul]", "1:5"},
      {"[nullx]", "1:6"},
      {"[\"a\x01\"]", "1:4"},
      {"[\"\\x\"]", "1:4"},
      {"[\"\\u12G4\"]", "1:7"},
      {"{} x", "1:4"},
      {"\xFF", "1:1"},
      // Columns count characters, an invalid byte as one; lines start
      // after each line feed.
      {"{\n\"\xC3\xA5\": \xE2\x82\xAC}", "2:6"},
      {"[\r\n1,\n\n  \xFF]", "4:3"},
  };
  for (const Case& c : cases) {
    std::optional<platform::json::Position> at =
        platform::json::SyntaxErrorAt(c.text);
    std::string got =
        at ? std::to_string(at->line) + ":" + std::to_string(at->column)
           : "valid";
    EXPECT_EQ(got, c.want) << platform::Quote(c.text);
  }
}

}  // namespace
