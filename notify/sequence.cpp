#include "notify/sequence.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "notify/client.h"
#include "notify/names.h"
#include "platform/text.h"

namespace notify {
namespace {

// The server's own endpoints under a topic, which <topic>/<id> would
// reach in place of the sequence: subscribing (json, sse, raw, ws),
// publishing by GET (publish and its aliases send and trigger) and the
// access check (auth). The server matches them case-sensitively.
constexpr std::string_view kEndpoints[] = {
    "json", "sse", "raw", "ws", "publish", "send", "trigger", "auth"};

bool isEndpoint(std::string_view id) {
  return std::find(std::begin(kEndpoints), std::end(kEndpoints), id) !=
         std::end(kEndpoints);
}

}  // namespace

bool ValidSequenceID(std::string_view id) {
  return ValidName(id) && !isEndpoint(id);
}

platform::Status CheckSequenceID(std::string_view id) {
  if (!ValidName(id)) {
    return platform::Fail("invalid sequence id " + platform::Quote(id) +
                          " (use 1 to 64 letters, digits, - and _)");
  }
  if (isEndpoint(id)) {
    return platform::Fail("invalid sequence id " + platform::Quote(id) +
                          " (the server reads <topic>/" + std::string(id) +
                          " as an endpoint of its own)");
  }
  return {};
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
