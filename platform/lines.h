#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/scan.h"

namespace platform {

// Splits a byte stream fed in pieces into lines. A line ends at a line feed,
// and a carriage return just before it is dropped; a last line without a
// line feed counts. Each line is handed out as a PaddedView, so that it
// can be scanned in whole blocks where it lies. Lines that lie within one
// piece with at least kPadding bytes of it after them are handed out
// without copying; a line split across pieces, or too near the end of its
// piece, is gathered in the buffer, which starts at `initial` bytes and may
// grow to `max` bytes and its padding. A line that with its line feed does
// not fit in `max` bytes ends the stream with an error.
class LineSplitter {
 public:
  LineSplitter(std::size_t initial, std::size_t max);

  // Hands each complete line in `piece` (and before it, the line pending
  // from earlier pieces) to `onLine(PaddedView)`; a handler that takes a
  // std::string_view gets the line as one.
  template <typename OnLine>
  Status Feed(std::string_view piece, OnLine&& onLine);

  // Like Feed, but a line too long is skipped instead of ending the
  // stream: once its end has come, `onLong(std::uint64_t size,
  // std::string_view head)` gets its size in bytes, without the line feed,
  // and its first kLongLineHead bytes; the lines after it are handed out
  // as usual. Never fails.
  template <typename OnLine, typename OnLong>
  void FeedSkipping(std::string_view piece, OnLine&& onLine, OnLong&& onLong);

  // Hands out the last line if the stream did not end with a line feed.
  template <typename OnLine>
  void Finish(OnLine&& onLine);

  // Finish for FeedSkipping: a last line being skipped goes to `onLong`.
  template <typename OnLine, typename OnLong>
  void Finish(OnLine&& onLine, OnLong&& onLong);

  // How much of a skipped line FeedSkipping keeps to show.
  static constexpr std::size_t kLongLineHead = 256;

 private:
  Status tooLong() const;
  static PaddedView chop(PaddedView line);
  // Hands `line`, which starts `piece` and is complete, to `onLine`.
  template <typename OnLine>
  void handOut(std::string_view piece, std::string_view line, OnLine& onLine);
  // Starts skipping a line whose first bytes are pending_ and `part`.
  void startSkipping(std::string_view part);

  PaddedString pending_;
  std::size_t max_;
  bool skipping_ = false;
  std::uint64_t skipped_ = 0;  // the bytes of the skipped line so far
  std::string skippedHead_;
};

// The newest-N rule for what is read oldest first: after an item is added
// at the back of `items`, the oldest ones go while more than `keep` are
// held, each handed to `onDrop` as it goes; `keep` 0 keeps everything.
template <typename Queue, typename OnDrop>
void KeepNewest(Queue& items, std::uint64_t keep, OnDrop&& onDrop) {
  while (keep > 0 && items.size() > keep) {
    onDrop(items.front());
    items.pop_front();
  }
}

// KeepNewest for items that need nothing done as they go.
template <typename Queue>
void KeepNewest(Queue& items, std::uint64_t keep) {
  KeepNewest(items, keep, [](const auto&) {});
}

// The newest `keep` of the lines counted oldest first, all of them when
// `keep` is 0, by their number and their bytes: KeepNewest for whoever holds
// the lines themselves elsewhere. Only with a `keep` is a size held per line.
class NewestLines {
 public:
  explicit NewestLines(std::uint64_t keep = 0) : keep_(keep) {}

  // Counts a line of `size` bytes as the newest, and the oldest one as gone
  // when that makes more than `keep`.
  void Add(std::uint64_t size) {
    bytes_ += size;
    if (keep_ == 0) {
      ++lines_;
      return;
    }
    addKept(size);
  }

  // The number of lines within the window.
  std::uint64_t Lines() const { return keep_ > 0 ? sizes_.size() : lines_; }

  // Their bytes, added up.
  std::uint64_t Bytes() const { return bytes_; }

  // Whether lines ever leave the window: whether it was given a `keep`.
  bool Bounded() const { return keep_ > 0; }

 private:
  // Add with a `keep`: the size is held, and the oldest one's bytes go with
  // it. Apart from Add, so that a LineStore without a `keep` adds a line in
  // a few instructions.
  void addKept(std::uint64_t size) {
    sizes_.push_back(size);
    KeepNewest(sizes_, keep_, [this](std::uint64_t gone) { bytes_ -= gone; });
  }

  std::uint64_t keep_;
  std::uint64_t lines_ = 0;  // counted without `keep`
  std::uint64_t bytes_ = 0;
  std::deque<std::uint64_t> sizes_;  // with `keep`, oldest first
};

// Lines held in memory until they can be written at once. Memory is taken
// in blocks that are filled and never moved, so nothing is copied as the
// store grows and no page is touched before a line needs it; big blocks are
// advised to use huge pages, since first touching fresh memory is most of
// what holding a long output costs. With `keep` > 0 only the last `keep`
// lines are held (NewestLines), and the blocks of dropped lines are used
// again.
class LineStore {
 public:
  explicit LineStore(std::uint64_t keep = 0);
  ~LineStore();
  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;

  // Appends `line` and a line feed, then drops the oldest line if there are
  // more than `keep`.
  void Add(std::string_view line);

  // Appends, as Add does, the line that `write(char* at)` writes at `at`
  // into room for `most` bytes, returning its end; nothing is copied.
  template <typename Write>
  void AddWritten(std::size_t most, Write&& write);

  // The number of lines held.
  std::uint64_t Lines() const;

  // The lines held, each with its line feed, in order, as a few pieces.
  std::vector<std::string_view> Pieces() const;

  // Hands each line held, in order and without its line feed, to
  // `onLine(std::string_view)`; false from it stops. Right for lines that
  // hold no line feed of their own, as lines a stream was split into.
  template <typename OnLine>
  void ForEachLine(OnLine&& onLine) const;

 private:
  struct Block {
    char* data;
    std::size_t capacity;
    std::size_t used;
    std::uint64_t base;  // the offset of data[0] among all bytes added
  };
  // The block to write a line of `need` bytes in: the last one while the
  // line fits there, checked here inline, else one found or made by
  // newRoom.
  Block& room(std::size_t need) {
    if (last_ != nullptr && last_->capacity - last_->used >= need) {
      return *last_;
    }
    return newRoom(need);
  }
  Block& newRoom(std::size_t need);
  // Counts the line of `size` bytes and its line feed just written at the
  // end of `block`.
  void added(Block& block, std::size_t size) {
    block.used += size + 1;
    added_ += size + 1;
    held_.Add(size + 1);
    if (held_.Bounded()) dropOldBlocks();
  }
  void dropOldBlocks();

  // Where the oldest line held starts, as an offset among all bytes added.
  std::uint64_t oldest() const { return added_ - held_.Bytes(); }

  std::uint64_t added_ = 0;  // bytes added, line feeds included
  NewestLines held_;         // the lines held, line feeds included
  std::deque<Block> blocks_;
  // The last of blocks_, or null; adding at the end of a deque and taking
  // from its front leave it where it is.
  Block* last_ = nullptr;
  std::vector<Block> spare_;
};

template <typename Write>
void LineStore::AddWritten(std::size_t most, Write&& write) {
  Block& block = room(most + 1);
  char* at = block.data + block.used;
  char* end = write(at);
  *end = '\n';
  added(block, static_cast<std::size_t>(end - at));
}

template <typename OnLine>
void LineStore::ForEachLine(OnLine&& onLine) const {
  for (std::string_view piece : Pieces()) {
    while (!piece.empty()) {
      std::size_t end = piece.find('\n');
      if (!onLine(piece.substr(0, end))) return;
      piece.remove_prefix(end + 1);
    }
  }
}

template <typename OnLine>
[[gnu::always_inline]] inline void LineSplitter::handOut(std::string_view piece,
                                                         std::string_view line,
                                                         OnLine& onLine) {
  if (std::optional<PaddedView> padded = PaddedView::Within(piece, line)) {
    onLine(chop(*padded));
    return;
  }
  pending_.append(line);
  onLine(chop(pending_.View()));
  pending_.clear();
}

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
    if (pending_.empty()) {
      if (line.size() + 1 > max_) return tooLong();
      handOut(piece, line, onLine);
      piece.remove_prefix(end + 1);
      continue;
    }
    piece.remove_prefix(end + 1);
    if (pending_.size() + line.size() + 1 > max_) return tooLong();
    pending_.append(line);
    onLine(chop(pending_.View()));
    pending_.clear();
  }
  return {};
}

template <typename OnLine, typename OnLong>
void LineSplitter::FeedSkipping(std::string_view piece, OnLine&& onLine,
                                OnLong&& onLong) {
  while (!piece.empty()) {
    const std::size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    const bool ended = end != std::string_view::npos;
    if (!skipping_) {
      // The same bound as Feed: a line must fit with its line feed.
      const std::size_t size = pending_.size() + part.size();
      if (ended ? size + 1 <= max_ : size < max_) {
        if (!ended) {
          pending_.append(part);
          return;
        }
        if (pending_.empty()) {
          handOut(piece, part, onLine);
        } else {
          pending_.append(part);
          onLine(chop(pending_.View()));
          pending_.clear();
        }
        piece.remove_prefix(end + 1);
        continue;
      }
      startSkipping(part);
    } else {
      // Its first bytes may come in more than one piece.
      if (skippedHead_.size() < kLongLineHead) {
        skippedHead_.append(
            part.substr(0, kLongLineHead - skippedHead_.size()));
      }
      skipped_ += part.size();
    }
    if (!ended) return;
    piece.remove_prefix(end + 1);
    skipping_ = false;
    onLong(skipped_, std::string_view(skippedHead_));
  }
}

template <typename OnLine>
void LineSplitter::Finish(OnLine&& onLine) {
  if (pending_.empty()) return;
  onLine(chop(pending_.View()));
  pending_.clear();
}

template <typename OnLine, typename OnLong>
void LineSplitter::Finish(OnLine&& onLine, OnLong&& onLong) {
  if (skipping_) {
    skipping_ = false;
    onLong(skipped_, std::string_view(skippedHead_));
    return;
  }
  Finish(onLine);
}

}  // namespace platform
