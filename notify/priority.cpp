#include "notify/priority.h"

#include <string>

#include "platform/text.h"

namespace notify {
namespace {

struct Priority {
  std::string_view word;
  int number;
};

constexpr Priority kPriorities[] = {
    {"", 3},        {"1", 1},    {"2", 2},   {"3", 3},
    {"4", 4},       {"5", 5},    {"min", 1}, {"low", 2},
    {"default", 3}, {"high", 4}, {"max", 5}, {"urgent", 5},
};

const Priority* find(std::string_view word) {
  for (const Priority& p : kPriorities) {
    if (p.word == word) return &p;
  }
  return nullptr;
}

}  // namespace

bool ValidPriority(std::string_view priority) {
  return find(priority) != nullptr;
}

int PriorityNumber(std::string_view priority) {
  const Priority* p = find(priority);
  return p == nullptr ? 3 : p->number;
}

std::unexpected<platform::Error> PriorityRefused(std::string_view priority) {
  return platform::Fail("invalid priority " + platform::Quote(priority) +
                        " (use " + std::string(kPriorityWords) + ")");
}

platform::Status CheckPriority(std::string_view priority) {
  if (ValidPriority(priority)) return {};
  return PriorityRefused(priority);
}

}  // namespace notify
