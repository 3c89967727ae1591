#pragma once

#include <optional>
#include <string>

// The parts of the operating system's seam, each in its own header, for the
// callers that use several of them.
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/output.h"
#include "platform/random.h"
#include "platform/signals.h"

// The process: its environment, and the system's texts for its errors.
namespace platform {

// The system's text for the error number `err`, starting in lower case
// ("no such file or directory").
std::string ErrorText(int err);

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> Getenv(const char* name);

}  // namespace platform
