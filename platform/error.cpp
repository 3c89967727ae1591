#include "platform/error.h"

#include <utility>

namespace platform {

std::unexpected<Error> Fail(std::string message, Error::Code code) {
  return std::unexpected(Error{std::move(message), code});
}

std::unexpected<Error> Wrap(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  message += cause.message;
  cause.message = std::move(message);
  return std::unexpected(std::move(cause));
}

}  // namespace platform
