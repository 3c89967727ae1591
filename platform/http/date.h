#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::http {

// The Unix time of an HTTP date in the form every server sends
// ("Sun, 06 Nov 1994 08:49:37 GMT", the IMF-fixdate), or nothing for any
// other text.
std::optional<std::int64_t> ParseDate(std::string_view text);

}  // namespace platform::http
