#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json.h"
#include "platform/scan.h"

// Reading compact JSON objects of one fixed layout in place, without
// copying their texts: the quickest way through lines that a server writes
// the same way every time.
namespace platform::json {

// A string member as read in place: a view of its decoded text, into the
// object's own bytes when it held no escape, else into the reader's buffer.
// `plain` says that the decoded text holds no control character (C0 or
// C1) and neither the line nor the paragraph separator.
struct TextView {
  std::string_view text;
  bool plain = true;
};

// Where a member of a layout goes: text, a plain integer, an array of
// strings, or nowhere (a plain integer or a string read past).
using Slot =
    std::variant<TextView*, std::int64_t*, std::vector<TextView>*, Ignored>;

// One member of a layout. An optional one may be left out.
struct Member {
  std::string_view key;
  Slot slot;
  bool optional = false;
};

// A list of members made ready for reading: each name is matched as a few
// whole words rather than byte by byte.
class Layout {
 public:
  explicit Layout(std::span<const Member> members);

 private:
  friend class LayoutReader;
  // One member, with `"key":` as two 8-byte words and the bits of them it
  // fills; a name too long for them is compared byte by byte.
  struct Step {
    Member member;
    std::uint64_t name[2] = {0, 0};
    std::uint64_t mask[2] = {0, 0};
    bool whole = false;  // whether `name` holds all of `"key":`
  };
  std::vector<Step> steps_;
};

// The name of a member fixed at build time, made from a string literal
// (hence the implicit constructor) with its NUL left out.
template <std::size_t N>
struct Name {
  char bytes[N - 1] = {};
  constexpr Name(const char (&text)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i) bytes[i] = text[i];
  }
  constexpr std::string_view View() const { return {bytes, N - 1}; }
};

// One member of a layout fixed at build time: its name, where its value
// goes (a pointer to a member of the view of type TextView, std::int64_t or
// std::vector<TextView>, or nullptr for a value read past) and whether it
// may be left out. A list of them reads as a Layout of the same members
// does, with the same answers, in one pass compiled for them.
template <Name kName, auto kSlotValue, bool kOptionalValue = false>
struct Fixed {
  static constexpr std::string_view Key() { return kName.View(); }
  static constexpr auto kSlot = kSlotValue;
  static constexpr bool kOptional = kOptionalValue;
};

// Reads objects laid out exactly as a Layout says.
class LayoutReader {
 public:
  // Reads `text` into the slots of `layout` when it is a compact JSON
  // object of exactly its members, named as they are, each once and in
  // order (optional ones may be missing, and their slots are emptied), with
  // plain values: strings of valid UTF-8 without an escaped lone surrogate,
  // integers as Decoder's quick reading takes them, arrays of strings. What
  // is read is then what Decoder decodes. False for any other text, which
  // Decoder must then judge. The views last until the next call.
  bool Read(std::string_view text, const Layout& layout);

  // Read, also telling in `written` whether AppendCompact, under
  // Escaping::Standard, writes `text` as it stands, so that a copy of it
  // will do.
  bool Read(std::string_view text, const Layout& layout, bool& written);

  // The same for a padded text, read where it lies when the byte after it
  // is a line end (as LineSplitter's lines are), without the copy into
  // `padded_`.
  bool Read(PaddedView text, const Layout& layout);
  bool Read(PaddedView text, const Layout& layout, bool& written);

  // Read for a layout fixed at build time, into the members of `view` that
  // the Fixed members name; `written` as above when it is not null.
  // Defined in platform/json/walk.h.
  template <typename... Members, typename View>
  bool ReadFixed(PaddedView text, View& view, bool* written);

 private:
  template <const ByteSet& kStop, typename... Members, typename View>
  bool walkFixed(const Delimited<kStop>& text, View& view, bool* written);
  template <const ByteSet& kStop, typename... Members, typename View>
  bool readFixed(PaddedView text, View& view, bool* written);
  template <const ByteSet& kStop>
  bool read(std::string_view text, const Layout& layout, bool* written);
  template <const ByteSet& kStop>
  bool walk(const Delimited<kStop>& text, const Layout& layout, bool* written);

  // The text with a NUL after it and room to read 16 bytes past any byte.
  std::string padded_;
  // The decoded texts of strings that held escapes. It is sized before
  // each read for the longest the texts can decode to and 16 bytes more,
  // which a copy's last 16-byte step writes, so that it never moves what
  // the views point at.
  std::string decoded_;
};

}  // namespace platform::json
