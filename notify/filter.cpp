#include "notify/filter.h"

#include <string_view>

#include "notify/priority.h"
#include "platform/text.h"

namespace notify {

platform::Status CheckFilter(const Filter& filter) {
  if (filter.Priority.empty()) return {};
  for (const std::string& priority : platform::Split(filter.Priority, ',')) {
    // An empty element would read as "no priority", which is no filter.
    if (priority.empty()) return PriorityRefused(priority);
    if (platform::Status checked = CheckPriority(priority); !checked) {
      return checked;
    }
  }
  return {};
}

std::string FilterQuery(const Filter& filter) {
  std::string query;
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"priority", &filter.Priority},
      {"tags", &filter.Tags},
      {"title", &filter.Title},
      {"message", &filter.Message},
  };
  for (const auto& [name, value] : fields) {
    if (value->empty()) continue;
    query += '&';
    query += name;
    query += '=';
    query += platform::EscapeQuery(*value);
  }
  return query;
}

}  // namespace notify
