#include "platform/json/layout.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scan.h"
#include "platform/text.h"

namespace {

using platform::json::Ignored;
using platform::json::LayoutReader;
using platform::json::Member;
using platform::json::TextView;

// The layout of the tests: a required text, an integer read past, an
// optional text, an optional integer and an optional list.
struct Record {
  TextView name;
  TextView note;
  std::int64_t count = 0;
  std::vector<TextView> list;
};

std::array<Member, 5> layoutOf(Record& r) {
  return {{{"name", &r.name},
           {"skip", Ignored{}, true},
           {"note", &r.note, true},
           {"count", &r.count, true},
           {"list", &r.list, true}}};
}

// The same record as Decoder fills it.
struct Decoded {
  std::string name, note;
  std::int64_t count = 0;
  std::vector<std::string> list;
};

std::string show(std::string_view name, std::string_view note,
                 std::int64_t count, const std::vector<std::string>& list) {
  std::string out = std::string(name) + "|" + std::string(note) + "|" +
                    std::to_string(count) + "|";
  for (const std::string& item : list) out += "[" + item + "]";
  return out;
}

std::string show(const Record& r) {
  std::vector<std::string> list;
  for (const TextView& item : r.list) list.emplace_back(item.text);
  return show(r.name.text, r.note.text, r.count, list);
}

// What Decoder makes of `text`, or "error".
std::string decoded(std::string_view text) {
  Decoded d;
  const std::array<platform::json::Field, 5> fields = {{{"name", &d.name},
                                                        {"skip", Ignored{}},
                                                        {"note", &d.note},
                                                        {"count", &d.count},
                                                        {"list", &d.list}}};
  platform::json::Decoder decoder;
  if (!decoder.Decode(text, fields)) return "error";
  return show(d.name, d.note, d.count, d.list);
}

TEST(LayoutReaderTest, ReadsItsLayoutAsDecoderDoes) {
  struct Case {
    std::string_view text;
    std::string want;  // what is read, or "" when the text is left to Decoder
  };
  const Case cases[] = {
      {R"({"name":"a"})", "a||0|"},
      {R"({"name":"a","skip":17,"note":"n","count":-5,"list":["x","y"]})",
       "a|n|-5|[x][y]"},
      {R"({"name":"a","skip":"text","count":0})", "a||0|"},
      {R"({"name":"a","list":[]})", "a||0|"},
      {R"({"name":"a","note":""})", "a||0|"},
      {R"({"name":"d\u00e9j\u00e0 \"vu\"\n\\\/\b\f\r\t"})",
       "d\u00e9j\u00e0 \"vu\"\n\\/\b\f\r\t||0|"},
      {R"({"name":"\ud83d\ude00 \u0026 \u0000"})",
       std::string("\U0001F600 & \0||0|", 12)},
      {"{\"name\":\"caf\xC3\xA9 \xE2\x80\xA8\"}",
       "caf\xC3\xA9 \xE2\x80\xA8||0|"},
      {"{\"name\":\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF"
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"}",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF\xF0\x90\x80\x80"
       "\xF4\x8F\xBF\xBF||0|"},
      {R"({"name":"a","count":999999999999999999})", "a||999999999999999999|"},
      // Eight digits are read at once; fewer, more and a sign around them.
      {R"({"name":"a","count":12345678})", "a||12345678|"},
      {R"({"name":"a","count":1234567})", "a||1234567|"},
      {R"({"name":"a","count":-1735689601})", "a||-1735689601|"},
      {R"({"name":"a","count":9081726354,"list":[]})", "a||9081726354|"},
      // Either side of the digits read in one step (fewer than 16).
      {R"({"name":"a","count":7})", "a||7|"},
      {R"({"name":"a","count":-123456789})", "a||-123456789|"},
      {R"({"name":"a","count":123456789012345})", "a||123456789012345|"},
      {R"({"name":"a","count":1234567890123456})", "a||1234567890123456|"},
      {R"({"name":"a","count":-12345678901234567})", "a||-12345678901234567|"},
      {R"({"name":"a","count":00000000})", ""},
      {R"({"name":"a","count":1234567:})", ""},
      // Left to Decoder: another order, white space, an unknown, repeated
      // or case-folded member, a null, other kinds of value, numbers the
      // quick reading leaves, invalid UTF-8, a lone surrogate, a bad
      // escape, something after the object.
      {R"({"note":"n","name":"a"})", ""},
      {R"({"name": "a"})", ""},
      {R"( {"name":"a"})", ""},
      {R"({"name":"a","other":1})", ""},
      {R"({"name":"a","name":"b"})", ""},
      {R"({"Name":"a"})", ""},
      {R"({"name":null})", ""},
      {R"({"name":"a","note":null})", ""},
      {R"({"name":"a","skip":[1]})", ""},
      {R"({"name":"a","count":1.5})", ""},
      {R"({"name":"a","count":-0})", ""},
      {R"({"name":"a","count":-})", ""},
      {R"({"name":"a","count":123456789012345e1})", ""},
      {R"({"name":"a","count":0123456789})", ""},
      {R"({"name":"a","count":1e3})", ""},
      {R"({"name":"a","count":-0})", ""},
      {R"({"name":"a","count":012})", ""},
      {R"({"name":"a","count":1234567890123456789})", ""},
      {R"({"name":"a","list":["x",null]})", ""},
      {R"({"name":"a","list":"x"})", ""},
      {"{\"name\":\"\xC3\"}", ""},
      {"{\"name\":\"\xED\xA0\x80\"}", ""},
      // Each form of UTF-8 at the edges of what it may hold: overlong
      // forms, surrogates, past U+10FFFF, and sequences cut short by the
      // string's end.
      {"{\"name\":\"\xC1\xBF\"}", ""},
      {"{\"name\":\"\xE0\x9F\xBF\"}", ""},
      {"{\"name\":\"\xF0\x8F\xBF\xBF\"}", ""},
      {"{\"name\":\"\xF4\x90\x80\x80\"}", ""},
      {"{\"name\":\"\xF5\x80\x80\x80\"}", ""},
      {"{\"name\":\"\xE2\x82\"}", ""},
      {"{\"name\":\"\xF0\x9F\x98\"}", ""},
      {"{\"name\":\"\xF0\x9F\"}", ""},
      {"{\"name\":\"\xC2\x80\xBF\"}", ""},
      {R"({"name":"\ud83d"})", ""},
      {R"({"name":"\x41"})", ""},
      {"{\"name\":\"a\tb\"}", ""},
      {R"({"name":"a"} )", ""},
      {R"({"name":"a"}x)", ""},
      {R"({"name":"a")", ""},
      {R"({"name":"a)", ""},
      {R"({})", ""},
      {R"([])", ""},
      {"", ""},
  };
  LayoutReader reader;
  for (const Case& c : cases) {
    Record r;
    const platform::json::Layout layout(layoutOf(r));
    const bool read = reader.Read(c.text, layout);
    EXPECT_EQ(read ? show(r) : "", c.want) << c.text;
    // Whatever is read must be what Decoder reads.
    if (read) {
      EXPECT_EQ(show(r), decoded(c.text)) << c.text;
    }
    // A line read where it lies, before its line end (or before another
    // byte, when it is copied), reads the same; what follows the line end
    // is never taken for part of it.
    for (std::string_view after : {"\n", "\r\n", "x"}) {
      const std::string buffer = std::string(c.text) + std::string(after) +
                                 std::string(platform::kPadding, '}') + "\"}";
      const std::optional<platform::PaddedView> line =
          platform::PaddedView::Within(buffer, {buffer.data(), c.text.size()});
      ASSERT_TRUE(line);
      Record there;
      const platform::json::Layout thereLayout(layoutOf(there));
      EXPECT_EQ(reader.Read(*line, thereLayout) ? show(there) : "", c.want)
          << c.text << " before " << platform::Quote(after);
    }
  }
}

TEST(LayoutReaderTest, PlainTellsTextsThatNeedNoCloserLook) {
  struct Case {
    std::string_view text;
    bool plain;
  };
  const Case cases[] = {
      // No control character and no separator, raw or escaped.
      {R"({"name":"disk full at 91% ~"})", true},
      {R"({"name":""})", true},
      {"{\"name\":\"a\x7F\"}", true},
      {R"({"name":"\u0026 \u003c \u003e \"\\ \/"})", true},
      {R"({"name":"caf\u00e9 \u00a0 \u00bf \u2027 \u202a"})", true},
      {"{\"name\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA7\"}", true},
      {"{\"name\":\"\xC2\xA0 \xDF\xBF \xE2\x80\xAA \xE2\x81\xA8\"}", true},
      // Controls of both ranges and the separators, raw or escaped.
      {R"({"name":"tab\tstop"})", false},
      {R"({"name":"line\nbreak"})", false},
      {R"({"name":"\u0000"})", false},
      {R"({"name":"\u001e"})", false},
      {R"({"name":"\u0080"})", false},
      {R"({"name":"\u0085"})", false},
      {R"({"name":"\u009f"})", false},
      {R"({"name":"\u2028"})", false},
      {R"({"name":"\u2029"})", false},
      {"{\"name\":\"a\xC2\x80\"}", false},
      {"{\"name\":\"a\xC2\x85\"}", false},
      {"{\"name\":\"a\xC2\x9F\"}", false},
      {"{\"name\":\"a\xE2\x80\xA8\"}", false},
      {"{\"name\":\"a\xE2\x80\xA9\"}", false},
  };
  LayoutReader reader;
  for (const Case& c : cases) {
    Record r;
    const platform::json::Layout layout(layoutOf(r));
    ASSERT_TRUE(reader.Read(c.text, layout)) << c.text;
    EXPECT_EQ(r.name.plain, c.plain) << c.text;
  }
}

TEST(LayoutReaderTest, ViewsOfDecodedTextsStayPutWhileMoreAreDecoded) {
  // Every string holds escapes, so each is decoded into the reader's
  // buffer after the others; a buffer that moved would leave the first
  // views pointing at freed bytes (as the sanitizers would tell).
  std::string text = R"({"name":")";
  for (int i = 0; i < 200; ++i) text += "\\u00e9";
  text += R"(","note":"\n","list":[)";
  for (int i = 0; i < 50; ++i) text += std::string(i ? "," : "") + R"("\t")";
  text += "]}";
  Record r;
  const platform::json::Layout layout(layoutOf(r));
  LayoutReader reader;
  ASSERT_TRUE(reader.Read(text, layout));
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\u00e9";
  EXPECT_EQ(r.name.text, name);
  EXPECT_EQ(r.note.text, "\n");
  ASSERT_EQ(r.list.size(), 50u);
  for (const TextView& item : r.list) EXPECT_EQ(item.text, "\t");
}

TEST(LayoutReaderTest, NamesOfEveryLengthMatchExactly) {
  // Names up to 13 bytes are matched as whole words, longer ones byte by
  // byte; a name that differs in its last byte or is cut short must fail
  // either way.
  for (std::string key : {"a", "thirteen_char", "fourteen_chars", "x"}) {
    TextView value;
    const std::array<Member, 1> members = {{{key, &value}}};
    const platform::json::Layout layout(members);
    LayoutReader reader;
    const std::string good = "{\"" + key + "\":\"v\"}";
    EXPECT_TRUE(reader.Read(good, layout)) << good;
    EXPECT_EQ(value.text, "v") << good;
    std::string changed = key;
    changed.back() ^= 1;
    for (const std::string& bad :
         {"{\"" + changed + "\":\"v\"}", "{\"" + key + "\"\"v\"}",
          "{\"" + key.substr(0, key.size() - 1) + "\":\"v\"}",
          "{\"" + key + "x\":\"v\"}", "{\"" + key}) {
      EXPECT_FALSE(reader.Read(bad, layout)) << bad;
    }
  }
}

TEST(LayoutReaderTest, WrittenTellsTextsThatAppendCompactKeepAsTheyAre) {
  const std::string_view texts[] = {
      R"({"name":"plain text, 91% ~"})",
      R"({"name":"a","count":-5,"list":["x",""]})",
      // The escapes AppendString writes, and the characters it writes raw.
      R"({"name":"\" \\ \b \f \n \r \t \u0000 \u001f"})",
      R"({"name":"\u003c \u003e \u0026 \u2028 \u2029"})",
      "{\"name\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\"}",
      // What it writes otherwise: raw < > &, escapes of plain characters,
      // upper-case digits, short forms written long, the separators raw,
      // a surrogate pair.
      R"({"name":"a < b"})",
      R"({"name":"a > b"})",
      R"({"name":"a & b"})",
      R"({"name":"\/"})",
      R"({"name":"\u0041"})",
      R"({"name":"\u00e9"})",
      R"({"name":"\u003C"})",
      R"({"name":"\u007f"})",
      R"({"name":"\u000a"})",
      R"({"name":"\u0009"})",
      "{\"name\":\"\xE2\x80\xA8\"}",
      "{\"name\":\"\xE2\x80\xA9\"}",
      R"({"name":"\ud83d\ude00"})",
      R"({"name":"a","note":"x&y"})",
      R"({"name":"a","list":["<"]})",
  };
  LayoutReader reader;
  for (std::string_view text : texts) {
    Record r;
    const platform::json::Layout layout(layoutOf(r));
    bool written = false;
    ASSERT_TRUE(reader.Read(text, layout, written)) << text;
    std::string compact;
    ASSERT_TRUE(platform::json::AppendCompact(compact, text)) << text;
    EXPECT_EQ(written, compact == text) << text << " -> " << compact;
  }
}

TEST(LayoutReaderTest, MissingMembersAreEmptiedFromTheLineBefore) {
  LayoutReader reader;
  Record r;
  const platform::json::Layout layout(layoutOf(r));
  ASSERT_TRUE(
      reader.Read(R"({"name":"a","note":"n","count":3,"list":["x"]})", layout));
  ASSERT_TRUE(reader.Read(R"({"name":"b"})", layout));
  EXPECT_EQ(show(r), "b||0|");
}

}  // namespace
