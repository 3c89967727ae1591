#include "notify/message.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"

namespace {

// The record as one JSON object of every member of its field table.
std::string encoded(notify::Message m) {
  std::string text;
  platform::json::AppendObject(text, notify::MessageFields(m));
  return text;
}

TEST(ParseMessageTest, ReusedRecordKeepsNothingOfTheLineBefore) {
  // Each line is decoded into a record that the line before filled in
  // every field; what the new line lacks must read as zero.
  struct Case {
    std::string line;
    notify::Message want;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"event":"message"})", {.Event = "message"}, true},
      {R"({"event":"message","title":"t","tags":null})",
       {.Event = "message", .Title = "t"},
       true},
      {R"({"event":"keepalive","time":5})",
       {.Time = 5, .Event = "keepalive"},
       false},
  };
  platform::json::Decoder decoder;
  for (const Case& c : cases) {
    notify::Message record{"id",    9,      "message", "topic",
                           "title", "text", 5,         {"tag"}};
    EXPECT_EQ(notify::ParseMessage(c.line, decoder, record), c.accepted)
        << c.line;
    EXPECT_EQ(encoded(record), encoded(c.want)) << c.line;
  }
}

}  // namespace
