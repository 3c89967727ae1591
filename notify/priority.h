#pragma once

#include <expected>
#include <string_view>

#include "platform/error.h"

// The priorities a notification can carry: the words and numbers the
// server takes, and the number each stands for.
namespace notify {

// How a person may write a priority, as usage texts and refusals name it
// ("max", which the server also takes, is left out).
inline constexpr std::string_view kPriorityWords =
    "min|low|default|high|urgent or 1-5";

// Whether the server accepts `priority`: "" (none), "1" to "5", "min",
// "low", "default", "high", "max" or "urgent", exactly as written.
bool ValidPriority(std::string_view priority);

// The number, 1 to 5, that a priority ValidPriority accepts stands for;
// "" and "default" are 3.
int PriorityNumber(std::string_view priority);

// `invalid priority "<priority>" (use min|low|default|high|urgent or 1-5)`,
// the refusal of a priority, ready to return.
std::unexpected<platform::Error> PriorityRefused(std::string_view priority);

// Fails with PriorityRefused unless ValidPriority.
platform::Status CheckPriority(std::string_view priority);

}  // namespace notify
