#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/client.h"

namespace notify {

// Appends `piece` to the explanation `text` of a refusal, up to 4 KiB in
// all; false once it holds that much, so that the rest goes unread.
bool CollectExplanation(std::string& text, std::string_view piece);

// The error for an answer with a status of 300 or more, whose body was
// `text`: "server answered <status>: <explanation>", the server's words
// escaped so that the error stays one line and cannot drive a terminal. A
// body in a coding that cannot be undone is named instead of shown.
std::unexpected<platform::Error> Refused(
    const platform::http::Exchange& exchange, std::string text);

}  // namespace notify
