#include "platform/error.h"

#include <utility>

namespace platform {

std::unexpected<Error> Fail(std::string message, Error::Code code) {
  return std::unexpected(Error{std::move(message), code});
}

std::unexpected<Error> Wrap(std::string_view context, Error cause) {
  cause.message.insert(0, std::string(context) + ": ");
  return std::unexpected(std::move(cause));
}

}  // namespace platform
