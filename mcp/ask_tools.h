#pragma once

#include <memory>
#include <vector>

#include "mcp/server.h"
#include "mcp/tools.h"

namespace mcp {

// The tools of questions: ask (publish a question with a button per choice
// and wait a while for the tap), ask_wait (wait on by its handle, in this
// process or a later one), ask_withdraw and asks (the questions this
// process asked that no wait has yet seen end). None with
// Settings::readOnly.
std::vector<Tool> QuestionTools(const std::shared_ptr<Context>& context);

}  // namespace mcp
