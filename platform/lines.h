#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Splits a byte stream fed in pieces into lines. A line ends at a line feed,
// and a carriage return just before it is dropped; a last line without a
// line feed counts. Lines that lie within one piece are handed out without
// copying; only a line split across pieces is gathered in the buffer, which
// starts at `initial` bytes and may grow to `max` bytes. A line that with
// its line feed does not fit in `max` bytes ends the stream with an error.
class LineSplitter {
 public:
  LineSplitter(std::size_t initial, std::size_t max);

  // Hands each complete line in `piece` (and before it, the line pending
  // from earlier pieces) to `onLine(std::string_view)`.
  template <typename OnLine>
  Status Feed(std::string_view piece, OnLine&& onLine);

  // Hands out the last line if the stream did not end with a line feed.
  template <typename OnLine>
  void Finish(OnLine&& onLine);

 private:
  Status tooLong() const;
  static std::string_view chop(std::string_view line);

  std::string pending_;
  std::size_t max_;
};

template <typename OnLine>
Status LineSplitter::Feed(std::string_view piece, OnLine&& onLine) {
  while (!piece.empty()) {
    std::size_t end = piece.find('\n');
    if (end == std::string_view::npos) {
      if (pending_.size() + piece.size() >= max_) return tooLong();
      pending_.append(piece);
      return {};
    }
    std::string_view line = piece.substr(0, end);
    piece.remove_prefix(end + 1);
    if (pending_.empty()) {
      if (line.size() + 1 > max_) return tooLong();
      onLine(chop(line));
      continue;
    }
    if (pending_.size() + line.size() + 1 > max_) return tooLong();
    pending_.append(line);
    onLine(chop(pending_));
    pending_.clear();
  }
  return {};
}

template <typename OnLine>
void LineSplitter::Finish(OnLine&& onLine) {
  if (pending_.empty()) return;
  onLine(chop(pending_));
  pending_.clear();
}

}  // namespace platform
