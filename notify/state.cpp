#include "notify/state.h"

#include <algorithm>

#include "platform/json/json.h"
#include "platform/text.h"

namespace notify {
namespace {

constexpr std::string_view kFormat = "pelmark follow state 1";

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `id` can be a message id: 1 to 64 letters, digits, - and _.
bool isID(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                  (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
         });
}

// Whether `value` is a kept position: "all", or an id and a Unix time.
bool isPosition(std::string_view value) {
  if (value == "all") return true;
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return isID(value);
  const std::string_view time = value.substr(space + 1);
  return isID(value.substr(0, space)) && !time.empty() && time.size() <= 18 &&
         std::all_of(time.begin(), time.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string ServerFingerprint(std::string_view url) {
  std::string normal;
  std::string_view rest = url;
  const std::size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    for (char c : rest.substr(0, scheme + 3)) normal += lower(c);
    rest.remove_prefix(scheme + 3);
  }
  const std::size_t pathAt = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathAt);
  std::string_view path = pathAt == std::string_view::npos
                              ? std::string_view()
                              : rest.substr(pathAt);
  if (const std::size_t at = authority.rfind('@');
      at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  for (char c : authority) normal += lower(c);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  normal += path;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : normal) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "fnv1a64:";
  for (int shift = 60; shift >= 0; shift -= 4) {
    text += kHex[(hash >> shift) & 0xf];
  }
  return text;
}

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
  FollowState state(path, ServerFingerprint(serverURL), std::move(*lock));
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
