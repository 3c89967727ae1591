#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform {

// A failure, told in one line; `code` is for callers that must branch on it.
struct Error {
  enum class Code {
    Other,
    NotFound,  // the file or directory does not exist
    Help,      // the command line asked for the usage text
    // The request cannot be sent as given (a URL that does not parse, a
    // forbidden header value, no HTTP library): trying again cannot help.
    Unsendable,
    // Writing an output failed because nobody reads it any more: the
    // reading end of a pipe or socket was closed (ReaderGone), or the
    // terminal hung up (HungUp).
    ReaderGone,
    HungUp,
    // A lock is held by another process.
    Busy,
  };
  std::string message;
  Code code = Code::Other;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// An error with the given message and code, ready to return.
std::unexpected<Error> Fail(std::string message,
                            Error::Code code = Error::Code::Other);

// Puts `context` and ": " in front of the message; the code stays.
std::unexpected<Error> Wrap(std::string_view context, Error cause);

// The system's text for the error number `err`, starting in lower case
// ("no such file or directory").
std::string ErrorText(int err);

}  // namespace platform
