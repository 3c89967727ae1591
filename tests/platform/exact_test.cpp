// EscapeExact and ExcerptExact: text from elsewhere shown so that a person
// sees exactly what it holds, whole or cut where everyone sees it.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/text.h"

namespace {

TEST(ExactTest, EveryCharacterThatCouldHideOrForgeIsEscaped) {
  struct Case {
    std::string label, in, want;
  };
  const Case cases[] = {
      {"plain", "git push origin main", "git push origin main"},
      {"double quotes stay", "echo \"hi\"", "echo \"hi\""},
      // A line feed and the two characters backslash n never look alike.
      {"line feed", "a\nb", "a\\nb"},
      {"backslash n", "a\\nb", "a\\\\nb"},
      {"carriage return", "ok\rrm -rf ~", "ok\\rrm -rf ~"},
      {"tab", "a\tb", "a\\tb"},
      {"escape", "\x1b[2J", "\\x1b[2J"},
      {"C1", "a\u0085b", "a\\u0085b"},
      {"bidi override", "ls \u202etxt.exe", "ls \\u202etxt.exe"},
      {"bidi isolate", "\u2066x\u2069", "\\u2066x\\u2069"},
      {"right-to-left mark", "a\u200fb", "a\\u200fb"},
      {"zero width space", "r\u200bm", "r\\u200bm"},
      {"line separator", "a\u2028b", "a\\u2028b"},
      {"paragraph separator", "a\u2029b", "a\\u2029b"},
      {"no-break space", "a\u00a0b", "a\\u00a0b"},
      {"byte order mark", "\ufeffx", "\\ufeffx"},
      {"private use, astral", "\U000F0000", "\\U000f0000"},
      {"invalid bytes", "a\xff\xc3", "a\\xff\\xc3"},
      {"letters of any script stay", "caf\u00e9 \u65e5\u672c",
       "caf\u00e9 \u65e5\u672c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::EscapeExact(c.in), c.want) << c.label;
  }
  // JSON text keeps its escapes as they are; what it holds raw is escaped.
  EXPECT_EQ(platform::EscapeExact(R"({"a":"x\ny"})", true), R"({"a":"x\ny"})");
  EXPECT_EQ(platform::EscapeExact("[\"\u202e\"]", true), "[\"\\u202e\"]");
}

TEST(ExactTest, EveryByteIsShownAsItselfOnlyWhenPrintable) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string out = platform::EscapeExact(in);
    const bool plain = b >= 0x20 && b < 0x7F && b != '\\';
    EXPECT_EQ(out == in, plain) << "byte " << b;
    // Whatever it is, what is shown holds no control and no invalid byte.
    EXPECT_FALSE(platform::HasControl(out)) << "byte " << b;
    EXPECT_TRUE(platform::IsASCII(out)) << "byte " << b;
  }
}

TEST(ExactTest, ALongTextKeepsItsStartAndEndAndSaysHowMuchIsLeftOut) {
  struct Case {
    std::string label, in;
    std::size_t most;
    std::string want;
  };
  const Case cases[] = {
      {"short enough", "abcdef", 6, "abcdef"},
      {"cut", std::string(20, 'a') + std::string(20, 'b'), 8,
       "aaaaaa[\u2026 32 bytes left out \u2026]bb"},
      // Escapes count as shown, and are never split.
      {"escapes", "\n\n\n\n\n\n\n\n\n\n", 8,
       "\\n\\n\\n[\u2026 6 bytes left out \u2026]\\n"},
      // A character is never cut.
      {"characters", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 8,
       "\u00e9\u00e9\u00e9[\u2026 8 bytes left out \u2026]\u00e9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ExcerptExact(c.in, c.most), c.want) << c.label;
  }
}

TEST(ExactTest, NoCutLetsAnythingThrough) {
  // Texts made of the pieces an attacker would use, cut at every size:
  // what is shown never holds a control, a character that is not
  // printable or an invalid byte, and stays within its room and the
  // marker.
  const std::vector<std::string> pieces = {
      "a",        "rm -rf ~", "\n",     "\r",     "\\",     "\t",
      "\x1b",     "\u202e",   "\u2028", "\u200b", "\u00e9", "\U0001F600",
      "\xe2\x82", "\xff",     "\u0085", "\ufeff", "\u00a0"};
  std::mt19937 random(42);
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    const int count = static_cast<int>(random() % 80);
    for (int i = 0; i < count; ++i) in += pieces[random() % pieces.size()];
    const std::size_t most = 4 + random() % 60;
    const std::string out = platform::ExcerptExact(in, most);
    const std::string marker = "[\u2026 bytes left out \u2026]";
    EXPECT_LE(out.size(), most + marker.size() + 20) << platform::Quote(in);
    for (std::size_t i = 0; i < out.size();) {
      const platform::Rune r =
          platform::DecodeRune(std::string_view(out).substr(i));
      EXPECT_TRUE(r.value != platform::kRuneError &&
                  (platform::IsPrint(r.value) || r.value == 0x2026))
          << platform::Quote(in) << " shown as " << platform::Quote(out);
      i += r.size;
    }
  }
}

}  // namespace
