#include "platform/json/layout.h"

#include <cstring>
#include <optional>

#include "platform/json/scan.h"
#include "platform/json/walk.h"
#include "platform/scan.h"
#include "platform/text.h"

namespace platform::json {

Layout::Layout(std::span<const Member> members) {
  for (const Member& member : members) {
    Step& step = steps_.emplace_back(Step{.member = member});
    const std::string name = "\"" + std::string(member.key) + "\":";
    if (name.size() > sizeof step.name) continue;
    unsigned char bytes[sizeof step.name] = {};
    unsigned char mask[sizeof step.mask] = {};
    std::memcpy(bytes, name.data(), name.size());
    std::memset(mask, 0xFF, name.size());
    std::memcpy(step.name, bytes, sizeof bytes);
    std::memcpy(step.mask, mask, sizeof mask);
    step.whole = true;
  }
}

template <const ByteSet& kStop>
bool LayoutReader::walk(const Delimited<kStop>& text, const Layout& layout,
                        bool* written) {
  // No escape decodes to more bytes than it takes, so the decoded texts
  // fit in the size of the text; the padding takes the last copy's step.
  if (decoded_.size() < text.Text().size() + kPadding) {
    decoded_.resize(text.Text().size() + kPadding);
  }
  detail::Walk<kStop> walk(text, decoded_.data());
  const bool read = walk.Object(std::span<const Layout::Step>(layout.steps_));
  if (written != nullptr) *written = read && walk.Written();
  return read;
}

template <const ByteSet& kStop>
bool LayoutReader::read(std::string_view text, const Layout& layout,
                        bool* written) {
  // The text and the NUL after it, which stops every scan, then padding.
  if (padded_.size() < text.size() + 1 + kPadding) {
    padded_.resize(text.size() + 1 + kPadding);
  }
  std::memcpy(padded_.data(), text.data(), text.size());
  padded_[text.size()] = '\0';
  const std::optional<PaddedView> whole =
      PaddedView::Within(padded_, {padded_.data(), text.size() + 1});
  return walk<kStop>(*Delimited<kStop>::Of(*whole), layout, written);
}

bool LayoutReader::Read(std::string_view text, const Layout& layout) {
  return read<kStringStop>(text, layout, nullptr);
}

bool LayoutReader::Read(std::string_view text, const Layout& layout,
                        bool& written) {
  return read<detail::kWrittenStop>(text, layout, &written);
}

bool LayoutReader::Read(PaddedView text, const Layout& layout) {
  // A line end stops every scan as the NUL of a copy does.
  if (auto line = Delimited<kStringStop>::Before(text)) {
    return walk<kStringStop>(*line, layout, nullptr);
  }
  return read<kStringStop>(text, layout, nullptr);
}

bool LayoutReader::Read(PaddedView text, const Layout& layout, bool& written) {
  if (auto line = Delimited<detail::kWrittenStop>::Before(text)) {
    return walk<detail::kWrittenStop>(*line, layout, &written);
  }
  return read<detail::kWrittenStop>(text, layout, &written);
}

}  // namespace platform::json
