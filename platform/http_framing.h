#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace platform::http {

// The reading of one response's framing, after its head: by length, in
// chunks, or until the connection closes.
class BodyFraming {
 public:
  // For a response of `status` whose head named chunked, or a length.
  void Start(int status, bool chunked, std::optional<std::uint64_t> length) {
    if (status == 204 || status == 304) {
      kind_ = Kind::None;
    } else if (chunked) {
      kind_ = Kind::Chunked;
    } else if (length) {
      kind_ = Kind::Length;
      left_ = *length;
    } else {
      kind_ = Kind::UntilClose;
    }
  }

  // Whether the body has ended as its framing says.
  bool Done() const {
    return kind_ == Kind::None || (kind_ == Kind::Length && left_ == 0) ||
           (kind_ == Kind::Chunked && chunk_ == ChunkState::Done);
  }

  // Whether the body's bytes come as they are, with no framing between
  // them, so that they can be received straight where they go.
  bool Contiguous() const {
    return kind_ == Kind::Length || kind_ == Kind::UntilClose;
  }

  // For a contiguous body: how many bytes of it may still come, and that
  // `n` of them have.
  std::size_t Room() const {
    if (kind_ != Kind::Length) return SIZE_MAX;
    return static_cast<std::size_t>(std::min<std::uint64_t>(left_, SIZE_MAX));
  }
  void Took(std::size_t n) {
    if (kind_ == Kind::Length) left_ -= n;
  }

  // Takes received bytes, handing the body's to `piece`. Returns false when
  // `piece` refused one, and sets `problem` when the framing is broken.
  template <typename Piece>
  bool Feed(std::string_view data, Piece&& piece, std::string& problem) {
    switch (kind_) {
      case Kind::None:
        return true;
      case Kind::UntilClose:
        return data.empty() || piece(data);
      case Kind::Length: {
        std::string_view part =
            data.substr(0, static_cast<std::size_t>(
                               std::min<std::uint64_t>(left_, data.size())));
        left_ -= part.size();
        return part.empty() || piece(part);
      }
      case Kind::Chunked:
        return feedChunks(data, piece, problem);
    }
    return true;
  }

  // The cause when the connection closed here, or "" when that ends the body.
  std::string ClosedEarly() const {
    if (kind_ == Kind::Length && left_ > 0) {
      return "transfer closed with " + std::to_string(left_) +
             " bytes remaining to read";
    }
    if (kind_ == Kind::Chunked && chunk_ != ChunkState::Done) {
      return "transfer closed with outstanding read data remaining";
    }
    return "";
  }

 private:
  enum class Kind { None, Length, Chunked, UntilClose };
  enum class ChunkState { Size, Extension, Data, DataEnd, Trailer, Done };

  template <typename Piece>
  bool feedChunks(std::string_view data, Piece&& piece, std::string& problem) {
    while (!data.empty() && chunk_ != ChunkState::Done) {
      const char c = data.front();
      switch (chunk_) {
        case ChunkState::Size:
          if (IsHexDigit(c)) {
            if (++digits_ > 16) {
              problem = "too long hexadecimal number in chunked-encoding";
              return true;
            }
            left_ = left_ * 16 + static_cast<std::uint64_t>(hexValue(c));
            data.remove_prefix(1);
          } else if (digits_ == 0) {
            problem =
                "illegal or missing hexadecimal sequence in chunked-encoding";
            return true;
          } else {
            chunk_ = ChunkState::Extension;
          }
          break;
        case ChunkState::Extension:
          data.remove_prefix(1);
          if (c == '\n') {
            chunk_ = left_ == 0 ? ChunkState::Trailer : ChunkState::Data;
            lineLength_ = 0;
          }
          break;
        case ChunkState::Data: {
          std::string_view part =
              data.substr(0, static_cast<std::size_t>(
                                 std::min<std::uint64_t>(left_, data.size())));
          left_ -= part.size();
          data.remove_prefix(part.size());
          if (left_ == 0) chunk_ = ChunkState::DataEnd;
          if (!piece(part)) return false;
          break;
        }
        case ChunkState::DataEnd:
          data.remove_prefix(1);
          if (c == '\n') {
            chunk_ = ChunkState::Size;
            digits_ = 0;
          } else if (c != '\r') {
            problem = "malformed encoding found in chunked-encoding";
            return true;
          }
          break;
        case ChunkState::Trailer:
          // Trailer fields, each a line, up to an empty one.
          data.remove_prefix(1);
          if (c == '\n') {
            if (lineLength_ == 0) chunk_ = ChunkState::Done;
            lineLength_ = 0;
          } else if (c != '\r') {
            ++lineLength_;
          }
          break;
        case ChunkState::Done:
          break;
      }
    }
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
  }

  Kind kind_ = Kind::None;
  std::uint64_t left_ = 0;  // bytes left of the body or of the chunk
  ChunkState chunk_ = ChunkState::Size;
  int digits_ = 0;
  std::size_t lineLength_ = 0;
};

}  // namespace platform::http
