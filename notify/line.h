#pragma once

#include <string>

#include "notify/message.h"
#include "platform/lines.h"

namespace notify {

// `message` as one line without a line feed: local time, priority marker,
// title, text (its line feeds shown as " ⏎ ") and tags.
std::string Format(const Message& message);

// Appends Format(message) to `out`, so that many lines can share a buffer.
void FormatTo(std::string& out, const Message& message);

// Appends the same line for a message read in place; a text known to be
// plain is copied without a look for line breaks.
void FormatTo(std::string& out, const MessageView& message);

// Adds the same line to `lines`, written straight into the store.
void FormatTo(platform::LineStore& lines, const MessageView& message);

}  // namespace notify
