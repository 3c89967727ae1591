#pragma once

#include <string_view>

#include "platform/error.h"

namespace notify {

// Whether `id` can name a sequence: 1 to 64 ASCII letters, digits, "-" and
// "_", the alphabet of a topic name, so that it travels as a path segment
// the server reads as written; and not the name of one of the server's
// endpoints under a topic (json, sse, raw, ws, publish, send, trigger,
// auth), which <topic>/<id> would reach instead.
bool ValidSequenceID(std::string_view id);

// Fails with "invalid sequence id <quoted id> (...)" unless ValidSequenceID,
// the parenthesis saying why.
platform::Status CheckSequenceID(std::string_view id);

// Whether a refusal with `status` of a request that updates, clears or
// deletes a notification may come from a server that predates sequence ids,
// which then knows neither the path nor the method. Never 401, 403 or 429:
// those say something else entirely.
bool MayBeOldServer(int status);

// Added to such a refusal's error.
constexpr std::string_view kSequenceHint =
    " (updating, clearing and deleting notifications need ntfy server 2.16 "
    "or later)";

}  // namespace notify
