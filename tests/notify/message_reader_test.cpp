#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "notify/line.h"
#include "notify/message.h"
#include "platform/json/json.h"
#include "platform/scan.h"
#include "tests/support.h"

namespace {

// What the full decoding and formatting make of `line`, or "not a message".
std::string fullLine(std::string_view line) {
  platform::json::Decoder decoder;
  notify::Message message;
  if (!notify::ParseMessage(line, decoder, message)) return "not a message";
  return notify::Format(message);
}

TEST(MessageReaderTest, ReadsInPlaceWhatFormatsAsTheFullWay) {
  testing_support::ZoneGuard zone("UTC");
  struct Case {
    std::string_view line;
    bool inPlace;  // whether the line is read in place
  };
  const Case cases[] = {
      {R"({"id":"a1","time":1735689601,"expires":1735732801,"event":"message","topic":"t","message":"disk full"})",
       true},
      {R"({"id":"a1","time":1735689601,"event":"message","topic":"t","title":"Cron","message":"ok","priority":4,"tags":["ci","warning"]})",
       true},
      {R"({"id":"a1","time":1735689601,"event":"message","topic":"t","message":"x","priority":2,"click":"https://example.com/","icon":"https://example.com/i.png"})",
       true},
      // Texts that need decoding or a look for breaks, read in place all
      // the same.
      {R"({"id":"a1","time":1735689601,"event":"message","topic":"t","title":"Temp\u00e9rature","message":"a \u0026 b\nc\r\nd\u2028e","tags":["x\ty"]})",
       true},
      {"{\"id\":\"a1\",\"time\":1,\"event\":\"message\",\"topic\":\"t\","
       "\"message\":\"caf\xC3\xA9 \xC2\x85 \xE2\x80\xA9 end\"}",
       true},
      {R"({"id":"a1","time":1,"event":"message","topic":"t"})", true},
      {R"({"id":"a1","time":1,"event":"message","topic":"t","title":"","message":"","tags":["","a",""]})",
       true},
      // Left to the full way: other events, other members, another order,
      // white space, invalid UTF-8, a null.
      {R"({"id":"a1","time":1,"event":"open","topic":"t"})", false},
      {R"({"id":"a1","time":1,"event":"keepalive","topic":"t"})", false},
      {R"({"id":"a1","time":1,"event":"message","topic":"t","message":"x","attachment":{"name":"f"}})",
       false},
      {R"({"time":1,"id":"a1","event":"message","topic":"t","message":"x"})",
       false},
      {R"({"id":"a1", "time":1,"event":"message","topic":"t","message":"x"})",
       false},
      {"{\"id\":\"a1\",\"time\":1,\"event\":\"message\",\"topic\":\"t\","
       "\"message\":\"\xFF\"}",
       false},
      {R"({"id":"a1","time":1,"event":"message","topic":"t","title":null,"message":"x"})",
       false},
  };
  notify::MessageReader reader, there;
  for (const Case& c : cases) {
    const bool read = reader.Read(c.line);
    EXPECT_EQ(read, c.inPlace) << c.line;
    // Where it lies before a line end, as a poll's lines are, the line
    // takes the walk compiled for the layout: the same answers. Quotes
    // after the line end mislead a walk that strays past it.
    std::string buffer(c.line);
    buffer += '\n';
    buffer.append(platform::kPadding, '"');
    const bool readThere = there.Read(
        *platform::PaddedView::Within(buffer, {buffer.data(), c.line.size()}));
    EXPECT_EQ(readThere, c.inPlace) << c.line;
    if (!read) continue;
    std::string line;
    notify::FormatTo(line, reader.View());
    EXPECT_EQ(line, fullLine(c.line)) << c.line;
    if (!readThere) continue;
    std::string lineThere;
    notify::FormatTo(lineThere, there.View());
    EXPECT_EQ(lineThere, line) << c.line;
  }
}

}  // namespace
