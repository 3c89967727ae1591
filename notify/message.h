#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "platform/json/layout.h"
#include "platform/scan.h"

namespace notify {

// One message as the server reports it.
struct Message {
  std::string ID;
  std::int64_t Time = 0;  // seconds since 1970-01-01 00:00:00 UTC
  std::string Event;      // only "message" lines become messages
  std::string Topic;
  std::string Title;
  std::string Message;  // may hold line feeds
  std::int64_t Priority = 0;
  std::vector<std::string> Tags;
};

// The members of a poll line and where each goes in `message`, in the
// order the server writes them; "expires" is read past (Ignored).
std::array<platform::json::Field, 9> MessageFields(Message& message);

// Decodes one line of a poll answer into `message`, which is zeroed first;
// its texts keep their capacity, so a record reused line after line costs
// no allocation. False when the line is not a JSON object of the message
// layout (a value of the wrong kind included) or its event is not exactly
// "message".
bool ParseMessage(std::string_view line, platform::json::Decoder& decoder,
                  Message& message);

// A message read in place from a poll line: Message's fields, the texts as
// views that are valid until the next line is read.
struct MessageView {
  platform::json::TextView ID;
  std::int64_t Time = 0;
  platform::json::TextView Event;
  platform::json::TextView Topic;
  platform::json::TextView Title;
  platform::json::TextView Message;
  std::int64_t Priority = 0;
  std::vector<platform::json::TextView> Tags;
  // Whether the line stands as read --json writes it (AppendCompact under
  // Escaping::Standard), so that a copy of it will do; told only by a
  // reader that checks.
  bool Written = false;
};

// Reads poll lines laid out as servers write them into one view, without
// copying their texts; its layout and buffers serve line after line.
class MessageReader {
 public:
  // With `checkWritten`, each view also tells MessageView::Written.
  explicit MessageReader(bool checkWritten = false);
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // True when `line` is a message in the usual layout (the members of
  // MessageFields in their order, and "click" and "icon" after them, none
  // repeated, compact, plain values), now in View() as ParseMessage would
  // decode it. False for any other line, which is then ParseMessage's to
  // judge.
  bool Read(std::string_view line);
  // The same for a line handed out where it lies (LineSplitter's), read
  // there without a copy when a line end follows it.
  bool Read(platform::PaddedView line);

  const MessageView& View() const { return view_; }

 private:
  MessageView view_;
  bool checkWritten_;
  platform::json::Layout layout_;
  platform::json::LayoutReader reader_;
};

// Decodes `line` into `message` as ParseMessage does, with the same
// answer: read in place by `reader` when it is a message laid out as
// servers write it, its texts then copied into the record, which is
// quicker than decoding it; any other line goes to `decoder`.
bool ReadMessage(platform::PaddedView line, MessageReader& reader,
                 platform::json::Decoder& decoder, Message& message);

// Receives the messages of a poll one at a time, in the server's order. The
// record is reused for the next message: copy what must outlive the call.
using MessageSink = std::function<void(const Message&)>;

// Like MessageSink, and also receives the line the record was decoded from:
// white space at both ends removed, its bytes otherwise as they arrived.
// The line is valid only during the call.
using MessageLineSink =
    std::function<void(const Message&, std::string_view line)>;

// Like MessageLineSink, for a message read in place; the view and the line
// are valid only during the call.
using MessageViewSink =
    std::function<void(const MessageView&, std::string_view line)>;

}  // namespace notify
