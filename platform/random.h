#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"

// Random bytes from the kernel.
namespace platform {

// `size` bytes from the kernel's random source, fit for secrets. Fails
// with "random source: <cause>".
Result<std::string> RandomBytes(std::size_t size);

}  // namespace platform
