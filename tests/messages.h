#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>

#include "notify/client.h"
#include "notify/message.h"
#include "notify/poll.h"
#include "platform/error.h"
#include "platform/lines.h"

namespace testing_support {

// Messages in the server's order, oldest first.
using Messages = std::deque<notify::Message>;

// A sink for Read that hands each message, with its line, to `onMessage`.
inline notify::PollSink MessagesTo(notify::MessageLineSink onMessage) {
  return {.to = notify::MessageLines{.message = std::move(onMessage),
                                     .decoded = {}},
          .proceed = {},
          .longLine = {}};
}

// The messages a Read of `topic` since `since` hands out, copied as a
// caller that keeps them would: the newest `limit` when `limit` > 0. Fails
// as Read does, with nothing kept.
inline platform::Result<Messages> ReadMessages(const notify::Client& client,
                                               std::string_view topic,
                                               std::string_view since,
                                               std::int64_t limit) {
  Messages messages;
  const std::uint64_t keep = limit > 0 ? static_cast<std::uint64_t>(limit) : 0;
  platform::Status read = client.Read(
      topic, since, limit,
      MessagesTo([&](const notify::Message& message, std::string_view) {
        messages.push_back(message);
        platform::KeepNewest(messages, keep);
      }));
  if (!read) return std::unexpected(read.error());
  return messages;
}

}  // namespace testing_support
