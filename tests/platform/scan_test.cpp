#include "platform/scan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace {

using platform::ByteSet;
using platform::kPadding;
using platform::PaddedString;
using platform::PaddedView;

// Sets of the shapes callers use: single bytes, runs at either end of the
// signed order and inside it, the controls with the bytes from 0x80 up
// (one run as signed bytes), and the empty and the full set.
constexpr ByteSet kQuotes = ByteSet::Of("\"\\");
constexpr ByteSet kStops = ByteSet::Of("\"\\") | ByteSet::Range(0x00, 0x1F) |
                           ByteSet::Range(0x80, 0xFF);
constexpr ByteSet kBreaks =
    ByteSet::Range(0x00, 0x1E) | ByteSet::Of("\xC2\xE2");
constexpr ByteSet kHigh = ByteSet::Range(0x80, 0xFF);
constexpr ByteSet kLowASCII = ByteSet::Range(0x00, 0x7F);
constexpr ByteSet kEnds = ByteSet::Of(std::string_view("\x00\x7F\x80\xFF", 4));
constexpr ByteSet kMiddle =
    ByteSet::Range('a', 'f') | ByteSet::Range(0xA0, 0xBF);
constexpr ByteSet kNone;
constexpr ByteSet kAll = ByteSet::Range(0x00, 0xFF);
constexpr ByteSet kOdd =
    ByteSet::Where([](unsigned char c) { return c % 2 == 1 && c < 14; });

// Whether `c` belongs to the set named `name`, written out again by hand.
bool inSet(std::string_view name, unsigned char c) {
  if (name == "quotes") return c == '"' || c == '\\';
  if (name == "stops") return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  if (name == "breaks") return c <= 0x1E || c == 0xC2 || c == 0xE2;
  if (name == "high") return c >= 0x80;
  if (name == "low ASCII") return c < 0x80;
  if (name == "ends") return c == 0x00 || c == 0x7F || c == 0x80 || c == 0xFF;
  if (name == "middle") {
    return (c >= 'a' && c <= 'f') || (c >= 0xA0 && c <= 0xBF);
  }
  if (name == "none") return false;
  if (name == "all") return true;
  if (name == "odd") return c % 2 == 1 && c < 14;
  ADD_FAILURE() << "no set named " << name;
  return false;
}

// The offset every form of FindByte must give.
std::size_t expected(std::string_view name, std::string_view text,
                     std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (inSet(name, static_cast<unsigned char>(text[i]))) return i;
  }
  return text.size();
}

// Every form of FindByte on `text` from each offset, against `expected`.
// The text is copied into a buffer of its exact size, so that a read past
// it is a read past an allocation (seen by the sanitizers), and into a
// PaddedString for the padded forms; the delimited form gets the text with
// a last byte of the set after it, when the set has one.
template <const ByteSet& kSet>
void checkText(std::string_view name, std::string_view text) {
  const std::string exact(text);
  PaddedString padded;
  padded.append(text);
  const PaddedView view = padded.View();
  ASSERT_EQ(view.view(), text);
  int delimiter = -1;
  for (int c = 0; c < 256 && delimiter < 0; ++c) {
    if (inSet(name, static_cast<unsigned char>(c))) delimiter = c;
  }
  PaddedString delimitedText;
  delimitedText.append(text);
  if (delimiter >= 0) {
    delimitedText.append(std::string(1, static_cast<char>(delimiter)));
  }
  // Checked without a macro per call: this runs millions of times.
  auto check = [&](std::string_view form, std::size_t from, std::size_t got,
                   std::size_t want) {
    if (got != want) {
      ADD_FAILURE() << name << ", " << form << ", from " << from << " in "
                    << testing::PrintToString(std::string(text)) << ": got "
                    << got << ", want " << want;
    }
  };
  std::optional<platform::Delimited<kSet>> delimited;
  if (delimiter >= 0) {
    delimited = platform::Delimited<kSet>::Of(delimitedText.View());
    ASSERT_TRUE(delimited) << name;
  }
  for (std::size_t from = 0; from <= text.size(); ++from) {
    const std::size_t want = expected(name, text, from);
    check("plain", from, platform::FindBytePlain<kSet>(exact, from), want);
    check("unpadded", from,
          platform::FindByte<kSet>(std::string_view(exact), from), want);
    check("padded", from, platform::FindByte<kSet>(view, from), want);
    if (!delimited) continue;
    const char* begin = delimited->Text().data();
    check("delimited", from,
          static_cast<std::size_t>(
              platform::FindByte<kSet>(*delimited, begin + from) - begin),
          want);
  }
}

// For each of the 256 bytes, alone among bytes outside the set at each
// offset of texts up to two blocks and a byte long, and then after a byte
// outside the set, every form of FindByte finds exactly what a byte-by-byte
// look finds.
template <const ByteSet& kSet>
void checkEveryByteAndOffset(std::string_view name) {
  SCOPED_TRACE(name);
  int outside = -1;
  for (int c = 255; c >= 0 && outside < 0; --c) {
    if (!inSet(name, static_cast<unsigned char>(c))) outside = c;
  }
  const char filler = static_cast<char>(outside < 0 ? 0 : outside);
  for (std::size_t size : {0, 1, 15, 16, 17, 33}) {
    for (int c = 0; c < 256; ++c) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string text(size, filler);
        text[at] = static_cast<char>(c);
        checkText<kSet>(name, text);
        if (::testing::Test::HasFailure()) {
          ADD_FAILURE() << "byte " << c << " at " << at << " of " << size;
          return;
        }
      }
    }
    checkText<kSet>(name, std::string(size, filler));
  }
}

TEST(ByteSetTest, HoldsTheBytesItWasBuiltFrom) {
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_EQ(kQuotes.Has(b), inSet("quotes", b)) << c;
    EXPECT_EQ(kStops.Has(b), inSet("stops", b)) << c;
    EXPECT_EQ(kBreaks.Has(b), inSet("breaks", b)) << c;
    EXPECT_EQ(kEnds.Has(b), inSet("ends", b)) << c;
    EXPECT_EQ(kMiddle.Has(b), inSet("middle", b)) << c;
    EXPECT_EQ(kNone.Has(b), false) << c;
    EXPECT_EQ(kAll.Has(b), true) << c;
    EXPECT_EQ(kOdd.Has(b), inSet("odd", b)) << c;
  }
}

TEST(FindByteTest, FindsTheFirstByteOfTheSet) {
  struct Case {
    std::string_view label, text;
    std::size_t from, want;
  };
  const Case cases[] = {
      {"empty text", "", 0, 0},
      {"none in the text", "plain words", 0, 11},
      {"first byte", "\"quoted\"", 0, 0},
      {"the next one from an offset", "\"quoted\"", 1, 7},
      {"from the end", "a\"", 2, 2},
      {"the first of two", "ab\\c\"d", 0, 2},
      {"in the second block", "0123456789abcdef0123\"", 0, 20},
      {"in the last byte of a block", "0123456789abcde\"xyz", 0, 15},
      {"at the first byte of a block", "0123456789abcdef\"", 0, 16},
      {"in the short tail", "0123456789abcdef01\\", 0, 18},
      {"after a block of none", "0123456789abcdef", 0, 16},
  };
  for (const Case& c : cases) {
    const std::string exact(c.text);
    PaddedString padded;
    padded.append(c.text);
    EXPECT_EQ(platform::FindByte<kQuotes>(std::string_view(exact), c.from),
              c.want)
        << c.label;
    EXPECT_EQ(platform::FindByte<kQuotes>(padded.View(), c.from), c.want)
        << c.label;
    EXPECT_EQ(platform::FindBytePlain<kQuotes>(exact, c.from), c.want)
        << c.label;
  }
}

TEST(FindByteTest, EveryByteAtEveryOffset) {
  checkEveryByteAndOffset<kQuotes>("quotes");
  checkEveryByteAndOffset<kStops>("stops");
  checkEveryByteAndOffset<kBreaks>("breaks");
  checkEveryByteAndOffset<kHigh>("high");
  checkEveryByteAndOffset<kLowASCII>("low ASCII");
  checkEveryByteAndOffset<kEnds>("ends");
  checkEveryByteAndOffset<kMiddle>("middle");
  checkEveryByteAndOffset<kNone>("none");
  checkEveryByteAndOffset<kAll>("all");
  checkEveryByteAndOffset<kOdd>("odd");
}

TEST(FindByteTest, PaddingThatHoldsBytesOfTheSetIsNotText) {
  // A view cut from a longer text has the rest of it as padding; what the
  // padding holds never counts.
  const std::string whole = "abc\"" + std::string(kPadding, '"');
  std::optional<PaddedView> view =
      PaddedView::Within(whole, std::string_view(whole).substr(0, 3));
  ASSERT_TRUE(view);
  EXPECT_EQ(platform::FindByte<kQuotes>(*view, 0), 3u);
  view->remove_prefix(1);
  EXPECT_EQ(view->view(), "bc");
  EXPECT_EQ(platform::FindByte<kQuotes>(*view, 0), 2u);
}

TEST(PaddedViewTest, WithinTakesOnlyPartsWithPaddingInside) {
  const std::string whole(40, 'x');
  const std::string_view all(whole);
  struct Case {
    std::string_view label;
    std::size_t at, size;
    bool padded;
  };
  const Case cases[] = {
      {"the start, with the rest as padding", 0, 24, true},
      {"exactly kPadding bytes after it", 10, 40 - 10 - kPadding, true},
      {"one byte short of the padding", 10, 40 - 10 - kPadding + 1, false},
      {"the whole text", 0, 40, false},
      {"empty, at the last place that has padding", 40 - kPadding, 0, true},
      {"empty, too near the end", 40 - kPadding + 1, 0, false},
  };
  for (const Case& c : cases) {
    std::optional<PaddedView> view =
        PaddedView::Within(all, all.substr(c.at, c.size));
    EXPECT_EQ(view.has_value(), c.padded) << c.label;
    if (view) {
      EXPECT_EQ(view->data(), whole.data() + c.at) << c.label;
      EXPECT_EQ(view->size(), c.size) << c.label;
    }
  }
  const std::string other(40, 'y');
  EXPECT_FALSE(PaddedView::Within(all, std::string_view(other).substr(0, 1)))
      << "a part of another text";
}

TEST(PaddedStringTest, KeepsZeroPaddingAfterTheText) {
  PaddedString text;
  EXPECT_TRUE(text.View().empty());
  text.append("line one");
  text.append(", and more");
  ASSERT_EQ(text.View().view(), "line one, and more");
  for (std::size_t i = 0; i < kPadding; ++i) {
    EXPECT_EQ(text.View().data()[text.size() + i], '\0') << i;
  }
  text.clear();
  EXPECT_EQ(text.View().view(), "");
  EXPECT_EQ(text.View().data()[0], '\0');
  text.append("again");
  EXPECT_EQ(text.View().view(), "again");
  text.release();
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(PaddedView().data()[kPadding - 1], '\0');
}

}  // namespace
