#include "notify/sequence.h"

#include <string>

#include "notify/client.h"
#include "platform/text.h"

namespace notify {

bool ValidSequenceID(std::string_view id) {
  if (id.empty() || id.size() > kMaxSequenceID) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                    (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

platform::Status CheckSequenceID(std::string_view id) {
  if (ValidSequenceID(id)) return {};
  return platform::Fail("invalid sequence id " + platform::Quote(id) +
                        " (use 1 to 64 letters, digits, - and _)");
}

bool MayBeOldServer(int status) {
  return status == 400 || status == 404 || status == 405;
}

Status Client::Clear(std::string_view topic, std::string_view id) const {
  return change("PUT", topic, id, "/clear");
}

Status Client::Delete(std::string_view topic, std::string_view id) const {
  return change("DELETE", topic, id, "");
}

}  // namespace notify
