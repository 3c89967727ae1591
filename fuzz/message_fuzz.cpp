// One line of a poll answer, as the server (or anyone between) sends it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "notify/notify.h"
#include "platform/json.h"

namespace {

// The message written back as a JSON line with the project's own writer.
std::string encode(const notify::Message& m) {
  using platform::json::AppendString;
  std::string line = "{\"id\":";
  AppendString(line, m.ID);
  line += ",\"time\":" + std::to_string(m.Time) + ",\"event\":";
  AppendString(line, m.Event);
  line += ",\"topic\":";
  AppendString(line, m.Topic);
  line += ",\"title\":";
  AppendString(line, m.Title);
  line += ",\"message\":";
  AppendString(line, m.Message);
  line += ",\"priority\":" + std::to_string(m.Priority) + ",\"tags\":[";
  for (std::size_t i = 0; i < m.Tags.size(); ++i) {
    if (i > 0) line += ',';
    AppendString(line, m.Tags[i]);
  }
  line += "]}";
  return line;
}

bool same(const notify::Message& a, const notify::Message& b) {
  return a.ID == b.ID && a.Time == b.Time && a.Event == b.Event &&
         a.Topic == b.Topic && a.Title == b.Title && a.Message == b.Message &&
         a.Priority == b.Priority && a.Tags == b.Tags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // One decoder for the whole run, as a poll answer reuses it line by line.
  static platform::json::Decoder decoder;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  notify::Message message;
  if (!notify::ParseMessage(line, decoder, message)) return 0;
  std::string input(line);
  fuzz::Check(message.Event == "message", "accepted a line of another event",
              message.Event, input);

  // Only the title and the tags may carry line feeds into the line; those
  // of the text are shown as a symbol.
  std::string formatted = notify::Format(message);
  std::size_t allowed = fuzz::CountLineFeeds(message.Title);
  for (const std::string& tag : message.Tags) {
    allowed += fuzz::CountLineFeeds(tag);
  }
  fuzz::Check(fuzz::CountLineFeeds(formatted) == allowed,
              "line feed of the text left in the line", formatted, input);

  // What was decoded, written back with the JSON writer, decodes the same.
  std::string again = encode(message);
  notify::Message reread;
  fuzz::Check(notify::ParseMessage(again, decoder, reread),
              "written message does not decode", again, input);
  fuzz::Check(same(reread, message), "written message decodes differently",
              again, input);
  return 0;
}
