// One line of a poll answer, as the server (or anyone between) sends it;
// after a line feed, the bytes that choose a JSON member to add to it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/json_value.h"
#include "notify/line.h"
#include "notify/message.h"
#include "platform/json/json.h"
#include "platform/scan.h"

namespace {

// The message written back with the project's own JSON writer, from the
// same member list the decoder reads.
std::string encode(notify::Message m) {
  std::string text;
  platform::json::AppendObject(text, notify::MessageFields(m));
  return text;
}

bool same(const notify::Message& a, const notify::Message& b) {
  return a.ID == b.ID && a.Time == b.Time && a.Event == b.Event &&
         a.Topic == b.Topic && a.Title == b.Title && a.Message == b.Message &&
         a.Priority == b.Priority && a.Tags == b.Tags;
}

bool allUTF8(const notify::Message& m) {
  bool valid = fuzz::ValidUTF8(m.ID) && fuzz::ValidUTF8(m.Event) &&
               fuzz::ValidUTF8(m.Topic) && fuzz::ValidUTF8(m.Title) &&
               fuzz::ValidUTF8(m.Message);
  for (const std::string& tag : m.Tags) valid = valid && fuzz::ValidUTF8(tag);
  return valid;
}

// A record left over from an earlier line, every field set: ParseMessage
// zeroes the record it decodes into, so nothing of this may show.
notify::Message stale() {
  return notify::Message{"stale-id", 1,      "message", "stale-topic",
                         "title",    "text", 5,         {"tag"}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // One decoder for the whole run, as a poll answer reuses it line by line.
  static platform::json::Decoder decoder;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t feed = bytes.find('\n');
  std::string_view line = bytes.substr(0, feed);
  fuzz::Choices choices(feed == std::string_view::npos ? std::string_view()
                                                       : bytes.substr(feed + 1),
                        std::hash<std::string_view>()(line));
  std::string input(line);
  // The line is decoded into a fresh record; the records it is compared
  // with hold an earlier line's values, as when a poll answer reuses one
  // record line by line, so a field that is not zeroed shows as a change.
  notify::Message message, fromCleaned = stale(), fromWidened = stale(),
                           reread = stale();
  bool parsed = notify::ParseMessage(line, decoder, message);

  // The quick route and the full one read every line alike: the same
  // record, or the same error.
  {
    static platform::json::Decoder full(platform::json::Decoder::Route::Full);
    notify::Message viaQuick = stale(), viaFull = stale();
    platform::Status quick =
        decoder.Decode(line, notify::MessageFields(viaQuick));
    platform::Status slow = full.Decode(line, notify::MessageFields(viaFull));
    fuzz::Check(quick.has_value() == slow.has_value(),
                quick ? "only the quick route decodes the line"
                      : "only the full route decodes the line",
                input);
    if (quick && slow) {
      fuzz::Check(same(viaQuick, viaFull), "the routes decode differently",
                  input);
    } else if (!quick && !slow) {
      fuzz::Check(quick.error().message == slow.error().message,
                  "the routes tell different errors", quick.error().message,
                  slow.error().message, input);
    }
  }

  // A line read in place is a message the full way accepts too, and it
  // gives the same output line; a reader that checks tells exactly when
  // read --json may copy the line as it is.
  {
    static notify::MessageReader checking(true);
    if (checking.Read(line)) {
      std::string compact;
      const bool rewritten =
          platform::json::AppendCompact(compact, line).has_value();
      fuzz::Check(rewritten && checking.View().Written == (compact == line),
                  checking.View().Written
                      ? "a line told written is rewritten otherwise"
                      : "a line written as it stands is not told so",
                  compact, input);
    }
    // Read where it lies before a line end, as a poll's lines are, with
    // the bytes after that end set to mislead a read that strays there.
    static std::string buffer;
    buffer.assign(line);
    buffer += "\n\"}\"}\"}\"}\"}\"}\"}\"}";
    static notify::MessageReader there;
    const bool readThere = there.Read(
        *platform::PaddedView::Within(buffer, {buffer.data(), line.size()}));
    static notify::MessageReader reader;
    const bool readCopy = reader.Read(line);
    fuzz::Check(readThere == readCopy,
                "a line read where it lies reads otherwise than its copy",
                input);
    // Where it lies, a reader that checks tells what it tells of the copy.
    static notify::MessageReader checkingThere(true);
    const bool checkedThere = checkingThere.Read(
        *platform::PaddedView::Within(buffer, {buffer.data(), line.size()}));
    const bool checkedCopy = checking.Read(line);
    fuzz::Check(checkedThere == checkedCopy &&
                    (!checkedThere ||
                     checkingThere.View().Written == checking.View().Written),
                "a line read where it lies is told written otherwise", input);
    if (readThere && readCopy) {
      std::string fromThere, fromCopy;
      notify::FormatTo(fromThere, there.View());
      notify::FormatTo(fromCopy, reader.View());
      fuzz::Check(fromThere == fromCopy,
                  "a line read where it lies formats otherwise than its copy",
                  fromThere, fromCopy, input);
    }
    if (readCopy) {
      fuzz::Check(parsed, "a line read in place is not a message", input);
      std::string inPlace;
      notify::FormatTo(inPlace, reader.View());
      if (parsed) {
        std::string full = notify::Format(message);
        fuzz::Check(inPlace == full,
                    "the line read in place formats differently", inPlace, full,
                    input);
      }
    }
  }

  // A follow reads each line in place when it can and copies it into a
  // record that holds the line before's values: the same answer, and for
  // a message the same record, as the decoder's.
  {
    static notify::MessageReader follow;
    static std::string buffer;
    buffer.assign(line);
    buffer += "\n\"}\"}\"}\"}\"}\"}\"}\"}";
    notify::Message viaFollow = stale();
    const bool read = notify::ReadMessage(
        *platform::PaddedView::Within(buffer, {buffer.data(), line.size()}),
        follow, decoder, viaFollow);
    fuzz::Check(read == parsed,
                read ? "only a follow's reading takes the line as a message"
                     : "a follow's reading misses a message",
                input);
    if (read && parsed) {
      fuzz::Check(same(viaFollow, message),
                  "a follow's reading decodes differently", input);
    }
  }

  // Invalid UTF-8 decodes as U+FFFD: replacing it beforehand changes
  // nothing, whether the line is a message or not.
  std::string cleaned = fuzz::ReplaceInvalid(line);
  bool cleanedParsed = notify::ParseMessage(cleaned, decoder, fromCleaned);
  fuzz::Check(cleanedParsed == parsed,
              parsed ? "line with U+FFFD for invalid bytes is refused"
                     : "line with U+FFFD for invalid bytes is accepted",
              cleaned, input);
  if (parsed) {
    fuzz::Check(same(fromCleaned, message),
                "line with U+FFFD for invalid bytes decodes differently",
                cleaned, input);
  }

  // A member nobody reads, holding any valid JSON, changes nothing; added
  // as the first member it also cannot make a refused line a message.
  if (fuzz::FirstNonSpace(line) == '{') {
    std::string member = fuzz::UnusedMember(choices);
    bool first = !parsed || choices.Below(2) == 0;
    std::string widened = fuzz::WithMember(line, member, first);
    bool widenedParsed = notify::ParseMessage(widened, decoder, fromWidened);
    fuzz::Check(widenedParsed == parsed,
                parsed ? "an unused member made a message line fail"
                       : "an unused member made a refused line a message",
                member, widened, input);
    if (parsed) {
      fuzz::Check(same(fromWidened, message),
                  "an unused member changed the message", member, widened,
                  input);
    }
  }

  if (!parsed) return 0;
  fuzz::Check(message.Event == "message", "accepted a line of another event",
              message.Event, input);
  fuzz::Check(allUTF8(message), "decoded text is not UTF-8", input);

  // Line breaks in the title, the text and the tags are shown as a symbol.
  std::string formatted = notify::Format(message);
  fuzz::Check(fuzz::CountLineBreaks(formatted) == 0,
              "line break left in the line", formatted, input);

  // What was decoded, written back with the JSON writer, decodes the same.
  std::string again = encode(message);
  fuzz::Check(notify::ParseMessage(again, decoder, reread),
              "written message does not decode", again, input);
  fuzz::Check(same(reread, message), "written message decodes differently",
              again, input);

  // The line as read --json prints it: one line that decodes to the same
  // message, under either escaping. Rewritten once more, it stays as it is
  // once the line's invalid bytes are U+FFFD (the writer shows each invalid
  // byte as a \ufffd escape, which a second rewrite writes as the
  // character).
  for (auto escaping : {platform::json::Escaping::Standard,
                        platform::json::Escaping::Terminal}) {
    std::string compact;
    platform::Status written =
        platform::json::AppendCompact(compact, line, escaping);
    fuzz::Check(written.has_value(), "accepted line cannot be rewritten",
                input);
    if (!written) continue;
    notify::Message fromCompact = stale();
    fuzz::Check(compact.find_first_of("\r\n") == std::string::npos,
                "rewritten line holds a line break", compact, input);
    fuzz::Check(notify::ParseMessage(compact, decoder, fromCompact) &&
                    same(fromCompact, message),
                "rewritten line decodes differently", compact, input);
    std::string once, twice;
    fuzz::Check(platform::json::AppendCompact(once, cleaned, escaping) &&
                    platform::json::AppendCompact(twice, once, escaping) &&
                    twice == once,
                "rewriting a rewritten line changes it", once, twice, input);
  }
  return 0;
}
