#pragma once

#include <cstddef>
#include <string_view>

// The names the server takes as one path segment: topics, sequence ids and
// message ids all share one alphabet and one length.
namespace notify {

// The characters of a name, in the order of the URL-safe base64 alphabet,
// so that six random bits pick one.
inline constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The longest name the server takes.
inline constexpr std::size_t kMaxNameBytes = 64;

// Whether `name` is 1 to kMaxNameBytes characters of kNameAlphabet.
bool ValidName(std::string_view name);

}  // namespace notify
