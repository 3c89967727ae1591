#include "platform/lines.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace platform {
namespace {

// Blocks start small, so that a short output takes little memory, and then
// grow with what is held up to kMaxBlock: few blocks for a long output,
// and for a kept tail, blocks about its size.
constexpr std::size_t kFirstBlock = 64 * 1024;
constexpr std::size_t kMaxBlock = 64 * 1024 * 1024;
// Blocks of this size and above are aligned to it and advised to use huge
// pages, which take far fewer page faults to fill than small pages.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

std::size_t roundUp(std::size_t n, std::size_t unit) {
  return (n + unit - 1) / unit * unit;
}

std::align_val_t alignmentOf(std::size_t capacity) {
  return std::align_val_t{capacity >= kHugePage ? kHugePage
                                                : alignof(std::max_align_t)};
}

}  // namespace

LineSplitter::LineSplitter(std::size_t initial, std::size_t max) : max_(max) {
  pending_.reserve(initial);
}

Status LineSplitter::tooLong() const {
  return Fail("line longer than " + std::to_string(max_) + " bytes");
}

void LineSplitter::startSkipping(std::string_view part) {
  const std::string_view pending = pending_.View();
  skippedHead_.assign(pending.substr(0, kLongLineHead));
  skippedHead_.append(part.substr(0, kLongLineHead - skippedHead_.size()));
  skipped_ = pending_.size() + part.size();
  skipping_ = true;
  // The buffer may have grown to the bound: give that memory back.
  pending_.release();
}

PaddedView LineSplitter::chop(PaddedView line) {
  if (line.view().ends_with('\r')) line.remove_suffix(1);
  return line;
}

LineStore::LineStore(std::uint64_t keep) : held_(keep) {}

LineStore::~LineStore() {
  for (const Block& b : blocks_) {
    ::operator delete(b.data, alignmentOf(b.capacity));
  }
  for (const Block& b : spare_) {
    ::operator delete(b.data, alignmentOf(b.capacity));
  }
}

void LineStore::Add(std::string_view line) {
  Block& block = room(line.size() + 1);
  char* at = block.data + block.used;
  if (!line.empty()) std::memcpy(at, line.data(), line.size());
  at[line.size()] = '\n';
  added(block, line.size());
}

std::uint64_t LineStore::Lines() const { return held_.Lines(); }

std::vector<std::string_view> LineStore::Pieces() const {
  std::vector<std::string_view> pieces;
  for (const Block& b : blocks_) {
    std::size_t from = 0;
    if (oldest() > b.base) from = static_cast<std::size_t>(oldest() - b.base);
    if (b.used > from) pieces.emplace_back(b.data + from, b.used - from);
  }
  return pieces;
}

LineStore::Block& LineStore::newRoom(std::size_t need) {
  // A line never spans two blocks, so a block can be written or dropped
  // whole; what is left at the end of the last one stays unused.
  for (std::size_t i = 0; i < spare_.size(); ++i) {
    if (spare_[i].capacity >= need) {
      Block block = spare_[i];
      spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
      block.used = 0;
      block.base = added_;
      last_ = &blocks_.emplace_back(block);
      return *last_;
    }
  }
  std::size_t capacity = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(held_.Bytes(), kFirstBlock, kMaxBlock));
  capacity = std::max(capacity, need);
  capacity = roundUp(capacity, capacity >= kHugePage ? kHugePage : kFirstBlock);
  auto* data =
      static_cast<char*>(::operator new(capacity, alignmentOf(capacity)));
  // Only advice: without huge pages the block works the same.
  if (capacity >= kHugePage) ::madvise(data, capacity, MADV_HUGEPAGE);
  last_ = &blocks_.emplace_back(Block{data, capacity, 0, added_});
  return *last_;
}

void LineStore::dropOldBlocks() {
  while (blocks_.size() > 1 &&
         blocks_.front().base + blocks_.front().used <= oldest()) {
    spare_.push_back(blocks_.front());
    blocks_.pop_front();
  }
}

}  // namespace platform
