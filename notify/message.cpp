#include "notify/message.h"

#include <span>
#include <type_traits>
#include <variant>

#include "platform/json/walk.h"

namespace notify {
namespace {

// Makes the record behind `fields` a fresh, zeroed one again, keeping the
// capacity of its texts for the next line. It goes through the field table,
// so that a field added to the record and the table is cleared too.
void clear(std::span<const platform::json::Field> fields) {
  for (const platform::json::Field& field : fields) {
    std::visit(
        [](auto target) {
          if constexpr (std::is_same_v<decltype(target), std::int64_t*>) {
            *target = 0;
          } else if constexpr (std::is_same_v<decltype(target), bool*>) {
            *target = false;
          } else if constexpr (std::is_pointer_v<decltype(target)>) {
            target->clear();
          }
        },
        field.target);
  }
}

}  // namespace

std::array<platform::json::Field, 9> MessageFields(Message& m) {
  return {{
      {"id", &m.ID},
      {"time", &m.Time},
      // A member the record does not keep, named in its place so that every
      // member of a usual line matches the field expected next.
      {"expires", platform::json::Ignored{}},
      {"event", &m.Event},
      {"topic", &m.Topic},
      {"title", &m.Title},
      {"message", &m.Message},
      {"priority", &m.Priority},
      {"tags", &m.Tags},
  }};
}

MessageReader::MessageReader(bool checkWritten)
    : checkWritten_(checkWritten),
      layout_(std::array<platform::json::Member, 11>{{
          {"id", &view_.ID},
          {"time", &view_.Time},
          {"expires", platform::json::Ignored{}, true},
          {"event", &view_.Event},
          {"topic", &view_.Topic},
          {"title", &view_.Title, true},
          {"message", &view_.Message, true},
          {"priority", &view_.Priority, true},
          {"tags", &view_.Tags, true},
          // Members the line does not show, which servers write after
          // these when a message has them.
          {"click", platform::json::Ignored{}, true},
          {"icon", platform::json::Ignored{}, true},
      }}) {}

bool MessageReader::Read(std::string_view line) {
  const bool read = checkWritten_ ? reader_.Read(line, layout_, view_.Written)
                                  : reader_.Read(line, layout_);
  return read && view_.Event.text == "message";
}

bool MessageReader::Read(platform::PaddedView line) {
  // The layout above, fixed at build time: the same members, slots and
  // answers, read in one pass compiled for them.
  namespace json = platform::json;
  const bool read =
      reader_.ReadFixed<json::Fixed<"id", &MessageView::ID>,
                        json::Fixed<"time", &MessageView::Time>,
                        json::Fixed<"expires", nullptr, true>,
                        json::Fixed<"event", &MessageView::Event>,
                        json::Fixed<"topic", &MessageView::Topic>,
                        json::Fixed<"title", &MessageView::Title, true>,
                        json::Fixed<"message", &MessageView::Message, true>,
                        json::Fixed<"priority", &MessageView::Priority, true>,
                        json::Fixed<"tags", &MessageView::Tags, true>,
                        json::Fixed<"click", nullptr, true>,
                        json::Fixed<"icon", nullptr, true>>(
          line, view_, checkWritten_ ? &view_.Written : nullptr);
  return read && view_.Event.text == "message";
}

bool ParseMessage(std::string_view line, platform::json::Decoder& decoder,
                  Message& message) {
  const auto fields = MessageFields(message);
  clear(fields);
  return decoder.Decode(line, fields) && message.Event == "message";
}

bool ReadMessage(platform::PaddedView line, MessageReader& reader,
                 platform::json::Decoder& decoder, Message& message) {
  if (!reader.Read(line)) return ParseMessage(line, decoder, message);
  const MessageView& view = reader.View();
  message.ID.assign(view.ID.text);
  message.Time = view.Time;
  message.Event.assign(view.Event.text);
  message.Topic.assign(view.Topic.text);
  message.Title.assign(view.Title.text);
  message.Message.assign(view.Message.text);
  message.Priority = view.Priority;
  message.Tags.resize(view.Tags.size());
  for (std::size_t i = 0; i < view.Tags.size(); ++i) {
    message.Tags[i].assign(view.Tags[i].text);
  }
  return true;
}

}  // namespace notify
