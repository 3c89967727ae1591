#include "platform/error.h"

#include <cstring>
#include <utility>

#include "platform/text.h"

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

std::string ErrorText(int err) { return LowerInitial(std::strerror(err)); }

}  // namespace platform
