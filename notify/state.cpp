#include "notify/state.h"

#include <algorithm>

#include "notify/client.h"
#include "notify/names.h"
#include "platform/json/json.h"
#include "platform/text.h"

namespace notify {
namespace {

constexpr std::string_view kFormat = "pelmark follow state 1";

// Whether `value` is a kept position: "all", or an id and a Unix time.
bool isPosition(std::string_view value) {
  if (value == "all") return true;
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return ValidName(value);
  const std::string_view time = value.substr(space + 1);
  return ValidName(value.substr(0, space)) && !time.empty() &&
         time.size() <= 18 && std::all_of(time.begin(), time.end(), [](char c) {
           return c >= '0' && c <= '9';
         });
}

}  // namespace

platform::Result<FollowState> FollowState::Open(const std::string& path,
                                                std::string_view serverURL) {
  const std::string shown = platform::Quote(path);
  platform::Result<platform::FileLock> lock =
      platform::FileLock::Take(path + ".lock");
  if (!lock) {
    if (lock.error().code == platform::Error::Code::Busy) {
      return platform::Fail("state file " + shown +
                            " is in use by another pelmark (it holds " +
                            platform::Quote(path + ".lock") + ")");
    }
    return platform::Fail("state file " + shown + ": " + lock.error().message);
  }
  FollowState state(path, "fnv1a64:" + ServerFingerprint(serverURL),
                    std::move(*lock));
  platform::Result<std::string> text = platform::ReadFile(path);
  if (!text) {
    if (text.error().code == platform::Error::Code::NotFound) return state;
    return platform::Fail("state file " + shown + ": " + text.error().message);
  }
  std::string format, server;
  const platform::json::Field fields[] = {
      {"format", &format}, {"server", &server}, {"topics", &state.topics_}};
  platform::json::Decoder decoder;
  auto damaged = [&](std::string_view why) {
    return platform::Fail("state file " + shown + " is damaged: " +
                          std::string(why) + "; move it away to start afresh");
  };
  if (platform::Status read = decoder.Decode(*text, fields); !read) {
    return damaged(read.error().message);
  }
  if (format != kFormat) {
    return damaged("it is not a pelmark follow state");
  }
  for (const auto& [topic, value] : state.topics_) {
    if (topic.empty() || !isPosition(value)) {
      return damaged("the position of topic " + platform::Quote(topic) +
                     " cannot be read");
    }
  }
  if (server != state.fingerprint_) {
    return platform::Fail("state file " + shown +
                          " was written for another server; give another "
                          "file for this one");
  }
  return state;
}

std::optional<std::string> FollowState::Since(const std::string& topic) const {
  auto kept = topics_.find(topic);
  if (kept == topics_.end()) return std::nullopt;
  return kept->second.substr(0, kept->second.find(' '));
}

platform::Status FollowState::Keep(const std::string& topic,
                                   std::string_view since,
                                   std::optional<std::int64_t> time) {
  std::string value(since);
  if (time && since != "all") value += " " + std::to_string(*time);
  topics_[topic] = std::move(value);
  std::string format(kFormat);
  const platform::json::Field fields[] = {
      {"format", &format}, {"server", &fingerprint_}, {"topics", &topics_}};
  std::string text;
  platform::json::AppendObject(text, fields);
  text += '\n';
  return platform::WriteFileAtomic(path_, text, 0600);
}

}  // namespace notify
