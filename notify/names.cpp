#include "notify/names.h"

namespace notify {

bool ValidName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes &&
         name.find_first_not_of(kNameAlphabet) == std::string_view::npos;
}

}  // namespace notify
