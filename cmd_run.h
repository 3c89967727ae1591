#pragma once

#include <string>
#include <string_view>
#include <vector>

// `pelmark run [options] [--] COMMAND [ARG...]`: runs the command with this
// process's standard streams, sends a notification of how it ended, and
// ends as the command did: with its exit status, by the signal that ended
// it, or with 127 (not found) or 126 (cannot be executed) when it could not
// start. Option errors end the process with status 2, and a configuration
// that cannot be read with status 1, before the command starts. The
// notification's request names the program as `userAgent`.
[[noreturn]] void cmdRun(const std::string& configPath,
                         const std::vector<std::string>& args,
                         std::string_view userAgent);
