#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/message.h"
#include "platform/process.h"

// A message handed to a program: its fields in the program's environment.
namespace notify {

// The environment variables pelmark takes its credentials from. None of
// them is ever handed on to a program pelmark starts.
inline constexpr std::array<std::string_view, 8> kCredentialVariables = {
    "PELMARK_TOKEN",       "PELMARK_TOKEN_FILE",
    "PELMARK_PASSWORD",    "PELMARK_PASSWORD_FILE",
    "PELMARK_USER",        "PELMARK_USER_FILE",
    "PELMARK_REPLY_TOKEN", "PELMARK_REPLY_TOKEN_FILE",
};

// The most bytes of a field's value in the environment, and what ends a
// value that was cut to fit: the whole message is on standard input.
inline constexpr std::size_t kMaxFieldValue = 65536;
inline constexpr std::string_view kCutMarker = "…[cut]";

// The prefix of the variables that carry a message.
inline constexpr std::string_view kMessageVariablePrefix = "PELMARK_MSG_";

// The environment of a program run for `message`, whose JSON line is
// `line`: `inherited` ("NAME=value" each) without the credential variables
// and any variable named with kMessageVariablePrefix, and with the
// password of PELMARK_SERVER hidden as platform::http::RedactServer hides
// it, then PELMARK_MSG_ID, _TIME (Unix seconds), _TOPIC, _TITLE, _MESSAGE,
// _PRIORITY (1 to 5, 3 when the server gave none), _TAGS (comma-separated)
// and _CLICK, each present, empty when the message has no such field. A value
// longer than kMaxFieldValue keeps its first bytes, up to a character boundary,
// and ends with kCutMarker, all in kMaxFieldValue bytes; a NUL byte, which an
// environment cannot hold, becomes U+FFFD.
std::vector<std::string> MessageEnvironment(const Message& message,
                                            std::string_view line,
                                            const char* const* inherited);

// How the program `program` run for message `id` failed, as the line
// that says so on standard error (line feed included), or nothing when it
// exited with status 0: `"PROG" exited with status N`, `was ended by
// SIGNAL`, `ran longer than <timeout> … and was ended by SIGNAL`, or
// `cannot run "PROG" … : <cause>`, each naming the message.
std::optional<std::string> ExecFailure(std::string_view program,
                                       const platform::Ended& ended,
                                       std::chrono::milliseconds timeout,
                                       std::string_view id);

// The status a follow stopped by a failed program ends with: the
// program's, 128 + the signal that ended it, 124 after the time limit, 127
// for a program not found and 126 for one that cannot be run.
int ExecStatus(const platform::Ended& ended);

}  // namespace notify
