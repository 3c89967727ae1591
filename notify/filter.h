#pragma once

#include <string>

#include "platform/error.h"

namespace notify {

// Which messages a poll or a stream asks the server for; an empty field
// asks for no condition on it. The server compares the title and the text
// exactly, takes a message of any of the listed priorities, and one that
// carries all of the listed tags.
struct Filter {
  std::string Priority;  // comma-separated: words or 1-5
  std::string Tags;      // comma-separated
  std::string Title;
  std::string Message;
};

// Fails, naming the first one, when an element of the priority list is
// empty or not one ValidPriority accepts.
platform::Status CheckFilter(const Filter& filter);

// The query parameters for `filter`, each escaped as a query component and
// preceded by "&" ("&priority=high&title=Build+failed"), in the order
// priority, tags, title, message; "" when it asks for nothing.
std::string FilterQuery(const Filter& filter);

}  // namespace notify
