#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/files.h"

namespace notify {

// A fingerprint of the server at `url`, which tells two servers apart
// without holding the URL: "fnv1a64:" and sixteen lower-case hexadecimal
// digits, the 64-bit FNV-1a hash of the URL with its user information
// ("user:password@") removed, its scheme and host in lower case and its
// trailing slashes removed.
std::string ServerFingerprint(std::string_view url);

// Where a follow stands on each of its topics, kept in a file across
// restarts: for each topic the id and time of the last message handled, or
// "all" for a topic that was empty when its follow started. The file is a
// JSON object, written by WriteFileAtomic after each change:
//
//   {
//     "format": "pelmark follow state 1",
//     "server": "fnv1a64:...",
//     "topics": {
//       "alerts": "kF3x9QmWz1Ab 1767528000",
//       "quiet": "all"
//     }
//   }
//
// While it is open, the lock on "<path>.lock" (FileLock) is held, so that
// no two follows share a file.
class FollowState {
 public:
  // Takes the lock and reads the file at `path`; a missing file is a state
  // that knows no topic. Fails when another process holds the lock, when
  // the file cannot be read or is not such an object ("damaged"), or when
  // it was written for another server than `serverURL`; every error names
  // the file.
  static platform::Result<FollowState> Open(const std::string& path,
                                            std::string_view serverURL);

  // Where the follow of `topic` starts again (a `since`): after the message
  // kept, or "all"; nothing for a topic the file does not know.
  std::optional<std::string> Since(const std::string& topic) const;

  // Keeps `since` (a message id, with its time when known, or "all") for
  // `topic` and writes the file. Fails as WriteFileAtomic does.
  platform::Status Keep(const std::string& topic, std::string_view since,
                        std::optional<std::int64_t> time = std::nullopt);

 private:
  FollowState(std::string path, std::string fingerprint,
              platform::FileLock lock)
      : path_(std::move(path)),
        fingerprint_(std::move(fingerprint)),
        lock_(std::move(lock)) {}

  std::string path_;
  std::string fingerprint_;
  platform::FileLock lock_;
  std::map<std::string, std::string> topics_;
};

}  // namespace notify
