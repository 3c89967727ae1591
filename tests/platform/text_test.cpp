#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(TextTest, DecodeRuneAcceptsOnlyShortestWellFormedSequences) {
  struct Case {
    std::string_view label, bytes;
    char32_t value;
    std::size_t size;
  };
  const Case cases[] = {
      {"ascii", "A", 'A', 1},
      {"nul", std::string_view("\0", 1), 0, 1},
      {"last one-byte", "\x7f", 0x7F, 1},
      {"first two-byte", "\xc2\x80", 0x80, 2},
      {"last two-byte", "\xdf\xbf", 0x7FF, 2},
      {"first three-byte", "\xe0\xa0\x80", 0x800, 3},
      {"last before surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
      {"first after surrogates", "\xee\x80\x80", 0xE000, 3},
      {"encoded replacement character", "\xef\xbf\xbd", 0xFFFD, 3},
      {"first four-byte", "\xf0\x90\x80\x80", 0x10000, 4},
      {"last code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"only the first character", "\xc3\xa5x", 0xE5, 2},
      {"lone continuation byte", "\x80", 0xFFFD, 1},
      {"overlong two-byte slash", "\xc0\xaf", 0xFFFD, 1},
      {"overlong two-byte", "\xc1\xbf", 0xFFFD, 1},
      {"overlong three-byte", "\xe0\x9f\xbf", 0xFFFD, 1},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0xFFFD, 1},
      {"first surrogate", "\xed\xa0\x80", 0xFFFD, 1},
      {"last surrogate", "\xed\xbf\xbf", 0xFFFD, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0xFFFD, 1},
      {"lead byte F5", "\xf5\x80\x80\x80", 0xFFFD, 1},
      {"lead byte FF", "\xff", 0xFFFD, 1},
      {"truncated two-byte", "\xc3", 0xFFFD, 1},
      {"truncated three-byte", "\xe2\x80", 0xFFFD, 1},
      {"two-byte with ASCII second", "\xc3\x28", 0xFFFD, 1},
      {"three-byte with ASCII third", "\xe2\x82\x28", 0xFFFD, 1},
      {"three-byte with a lead second", "\xe2\xc3\xa5", 0xFFFD, 1},
      {"truncated four-byte", "\xf0\x9f\x98", 0xFFFD, 1},
      {"bad second byte", "\xe2\x28\xa1", 0xFFFD, 1},
      {"bad third byte", "\xe2\x82\x28", 0xFFFD, 1},
      {"bad fourth byte", "\xf0\x9f\x98\x41", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    platform::Rune r = platform::DecodeRune(c.bytes);
    EXPECT_EQ(r.value, c.value) << c.label;
    EXPECT_EQ(r.size, c.size) << c.label;
  }
}

TEST(TextTest, AppendRuneEncodesWhatDecodeRuneReads) {
  const char32_t runes[] = {0,       0x7F,    0x80,    0x7FF,  0x800,
                            0xD7FF,  0xE000,  0xFFFD,  0xFFFF, 0x10000,
                            0x1F600, 0xE0001, 0x10FFFF};
  for (char32_t r : runes) {
    std::string out = "x";
    platform::AppendRune(out, r);
    platform::Rune back = platform::DecodeRune(std::string_view(out).substr(1));
    EXPECT_EQ(back.value, r) << "U+" << std::hex << static_cast<unsigned>(r);
    EXPECT_EQ(back.size, out.size() - 1)
        << "U+" << std::hex << static_cast<unsigned>(r);
  }
}

TEST(TextTest, AppendRuneWritesReplacementForNonCharacters) {
  const char32_t runes[] = {0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF};
  for (char32_t r : runes) {
    std::string out;
    platform::AppendRune(out, r);
    EXPECT_EQ(out, "\xef\xbf\xbd") << std::hex << static_cast<unsigned>(r);
  }
}

TEST(TextTest, RuneCountCountsEachInvalidByte) {
  struct Case {
    std::string_view s;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},         {"abc", 3},          {"a\xc3\xb1\xf0\x9f\x98\x80", 3},
      {"\xe2\x80", 2},  // a truncated sequence is two stray bytes
      {"\xff\xfe", 2}, {"\xed\xa0\x80", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::RuneCount(c.s), c.want) << platform::Quote(c.s);
  }
}

TEST(TextTest, Quote) {
  struct Case {
    std::string_view label, in, want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "disk full", R"("disk full")"},
      {"quote and backslash", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other C0 and DEL", std::string_view("\0\x01\x1b\x1f\x7f", 5),
       R"("\x00\x01\x1b\x1f\x7f")"},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"lone continuation byte", "\x80", R"("\x80")"},
      {"truncated sequence", "\xe2\x80x", R"("\xe2\x80x")"},
      {"surrogate encoding", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong encoding", "\xc0\xaf", R"("\xc0\xaf")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"encoded replacement character", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"no-break space", "a\xc2\xa0z", R"("a\u00a0z")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"emoji above U+FFFF", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"tag character", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"unassigned above U+FFFF", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"em dash", "a\xe2\x80\x94z", "\"a\xe2\x80\x94z\""},
      {"swedish letters", "\xc3\xa5\xc3\xa4\xc3\xb6 \xc3\x85\xc3\x84\xc3\x96",
       "\"\xc3\xa5\xc3\xa4\xc3\xb6 \xc3\x85\xc3\x84\xc3\x96\""},
      {"combining mark", "e\xcc\x81", "\"e\xcc\x81\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Quote(c.in), c.want) << c.label;
  }
}

TEST(TextTest, TrimSpace) {
  struct Case {
    std::string_view label, in, want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only space", " \t\r\n", ""},
      {"ascii space", " \t\n\v\f\r x y \r\n", "x y"},
      {"next line", "\xc2\x85x\xc2\x85", "x"},
      {"no-break and hair space", "\xc2\xa0x\xe2\x80\x8a", "x"},
      {"ideographic space",
       "\xe3\x80\x80"
       "a b\xe3\x80\x80",
       "a b"},
      {"line and paragraph separators", "\xe2\x80\xa8x\xe2\x80\xa9", "x"},
      {"ogham and narrow spaces", "\xe1\x9a\x80\xe2\x80\xafx\xe2\x81\x9f", "x"},
      {"zero width space is not white space", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"mongolian vowel separator is not white space", "x\xe1\xa0\x8e",
       "x\xe1\xa0\x8e"},
      {"byte order mark is not white space", "\xef\xbb\xbfx ", "\xef\xbb\xbfx"},
      {"invalid byte stops the front", " \xff x", "\xff x"},
      {"invalid byte stops the back", " x \x80 ", "x \x80"},
      {"truncated space is not space", " a\xe3\x80", "a\xe3\x80"},
      {"lone space byte of NEL", "x\x85", "x\x85"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::TrimSpace(c.in), c.want) << c.label;
  }
}

TEST(TextTest, TrimBlanksTrimsOnlySpacesAndTabs) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {" \t a b\t ", "a b"},
      {"\na\r", "\na\r"},
      {"\xc2\xa0x ", "\xc2\xa0x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::TrimBlanks(c.in), c.want) << platform::Quote(c.in);
  }
}

TEST(TextTest, PadRightCountsCodePoints) {
  // 20 code points in 24 bytes.
  const std::string name = "\xc3\xa5ngstr\xc3\xb6m-\xc3\xb8resund-n\xc3\xa4s";
  struct Case {
    std::string_view label, in;
    std::size_t width;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", "ab", 5, "ab   "},
      {"exact width", "abcde", 5, "abcde"},
      {"zero width", "ab", 0, "ab"},
      {"empty", "", 3, "   "},
      {"two-byte letters", "\xc3\xa5\xc3\xa4\xc3\xb6", 5,
       "\xc3\xa5\xc3\xa4\xc3\xb6  "},
      {"emoji", "\xf0\x9f\x98\x80", 3, "\xf0\x9f\x98\x80  "},
      {"invalid bytes count one each", "\xff\xe2\x80", 4, "\xff\xe2\x80 "},
      {"long name narrower width", name, 12, name},
      {"long name its own width", name, 20, name},
      {"long name wider", name, 22, name + "  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::PadRight(c.in, c.width), c.want) << c.label;
  }
}

TEST(TextTest, SplitKeepsEmptyPieces) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {""}},
      {"abc", {"abc"}},
      {"a,b", {"a", "b"}},
      {",", {"", ""}},
      {"a,,b,", {"a", "", "b", ""}},
      {" a , b ", {" a ", " b "}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Split(c.in, ','), c.want) << platform::Quote(c.in);
  }
}

TEST(TextTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"SERVER", "server", true},
      {"Server", "sErVeR", true},
      {"\xc5\xbf"
       "erver",
       "server", true},  // long s
      {"\xc5\xbf"
       "erver",
       "SERVER", true},
      {"\xe2\x84\xaa"
       "ey",
       "key", true},  // Kelvin sign
      {"\xe2\x84\xaa"
       "ey",
       "KEY", true},
      {"\xc4\xb0"
       "d",
       "id", false},  // capital I with dot above
      {"\xc4\xb0"
       "d",
       "ID", false},
      {"\xc4\xb1"
       "d",
       "id", false},  // dotless i
      {"\xc4\xb1"
       "d",
       "ID", false},
      {"\xc4\xb0"
       "d",
       "\xc4\xb0"
       "D",
       true},
      {"\xcf\x82", "\xce\xa3", true},  // final sigma, capital sigma
      {"\xcf\x82", "\xcf\x83", true},  // final sigma, sigma
      {"\xce\xa3", "\xcf\x83", true},
      {"\xc3\x85SA", "\xc3\xa5sa", true},
      {"\xc3\x9f", "\xe1\xba\x9e", true},  // sharp s, capital sharp s
      {"stra\xc3\x9f"
       "e",
       "STRASSE", false},              // no full folding
      {"\xc7\x85", "\xc7\x86", true},  // title case dz, small dz
      {"\xc7\x85", "\xc7\x84", true},
      {"server", "serve", false},
      {"serve", "server", false},
      {"a", "b", false},
      {"1", "1", true},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"\xff", "\xef\xbf\xbd", false},  // a stray byte is not U+FFFD
      {"\xef\xbf\xbd", "\xff", false},
      {"\xe2\x80x", "\xe2\x80X", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::EqualFold(c.a, c.b), c.want)
        << platform::Quote(c.a) << " vs " << platform::Quote(c.b);
  }
}

std::string percent(unsigned char b) {
  const char* hex = "0123456789ABCDEF";
  return {'%', hex[b >> 4], hex[b & 0xF]};
}

bool isAsciiAlnum(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
         (b >= 'a' && b <= 'z');
}

TEST(TextTest, EscapePathSegmentEveryByte) {
  const std::string_view kept = "-_.~$&+:=@";
  for (int i = 0; i < 256; ++i) {
    auto b = static_cast<unsigned char>(i);
    std::string in(1, static_cast<char>(b));
    bool keep = isAsciiAlnum(b) ||
                kept.find(static_cast<char>(b)) != std::string_view::npos;
    EXPECT_EQ(platform::EscapePathSegment(in), keep ? in : percent(b))
        << "byte " << i;
  }
  EXPECT_EQ(platform::EscapePathSegment("a b/c?d#e%f\xc3\xa9"),
            "a%20b%2Fc%3Fd%23e%25f%C3%A9");
  EXPECT_EQ(platform::EscapePathSegment(""), "");
}

TEST(TextTest, EscapeQueryEveryByte) {
  const std::string_view kept = "-_.~";
  for (int i = 0; i < 256; ++i) {
    auto b = static_cast<unsigned char>(i);
    std::string in(1, static_cast<char>(b));
    std::string want = percent(b);
    if (isAsciiAlnum(b) ||
        kept.find(static_cast<char>(b)) != std::string_view::npos) {
      want = in;
    } else if (b == ' ') {
      want = "+";
    }
    EXPECT_EQ(platform::EscapeQuery(in), want) << "byte " << i;
  }
  EXPECT_EQ(platform::EscapeQuery("a b&c=d+e/\xc3\xa9"),
            "a+b%26c%3Dd%2Be%2F%C3%A9");
}

TEST(TextTest, CleanPath) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"..", ".."},
      {"../..", "../.."},
      {"../x", "../x"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"a//b", "a/b"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"./x//y.json", "x/y.json"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"a/b/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/../x", "/x"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {".../x", ".../x"},
      {"..a/b..", "..a/b.."},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::CleanPath(c.in), c.want) << platform::Quote(c.in);
  }
}

TEST(TextTest, EscapeControls) {
  struct Case {
    std::string_view label, in, want;
  };
  const Case cases[] = {
      {"plain", "disk full", "disk full"},
      {"line feed and carriage return", "a\nb\rc", R"(a\nb\rc)"},
      {"tab kept", "a\tb", "a\tb"},
      {"escape sequence", "\x1b[31mred", R"(\x1b[31mred)"},
      {"nul and DEL", std::string_view("\0\x7f", 2), R"(\x00\x7f)"},
      {"unit separator", "\x1f", R"(\x1f)"},
      {"first C1", "\xc2\x80", R"(\u0080)"},
      {"next line", "a\xc2\x85z", R"(a\u0085z)"},
      {"control sequence introducer",
       "\xc2\x9b"
       "31m",
       R"(\u009b31m)"},
      {"last C1", "\xc2\x9f", R"(\u009f)"},
      {"no-break space kept", "\xc2\xa0", "\xc2\xa0"},
      {"lead byte at the end", "x\xc2", R"(x\xc2)"},
      {"lead byte before a control", "\xc2\x1b", R"(\xc2\x1b)"},
      {"stray C1 byte", "\x9b", R"(\x9b)"},
      {"invalid bytes and nul",
       std::string_view("\xff\xfe\x00\x01"
                        "binary",
                        10),
       R"(\xff\xfe\x00\x01binary)"},
      {"overlong slash", "\xc0\xaf", R"(\xc0\xaf)"},
      {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"truncated dash", "\xe2\x80-", R"(\xe2\x80-)"},
      {"backslash and quote kept", R"(a\b"c)", R"(a\b"c)"},
      {"letters, dash and emoji kept", "\xc3\xa5\xe2\x80\x94\xf0\x9f\x98\x80",
       "\xc3\xa5\xe2\x80\x94\xf0\x9f\x98\x80"},
      {"left-to-right embedding", "a\xe2\x80\xaaz", R"(a\u202az)"},
      {"right-to-left override", "a\xe2\x80\xaez", R"(a\u202ez)"},
      {"pop directional formatting", "\xe2\x80\xac", R"(\u202c)"},
      {"left-to-right isolate", "\xe2\x81\xa6", R"(\u2066)"},
      {"pop directional isolate", "\xe2\x81\xa9", R"(\u2069)"},
      {"around the bidi controls kept",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::EscapeControls(c.in), c.want) << c.label;
  }
  // Every single byte: printable ASCII and tab stay, the rest is escaped
  // (a byte of 0x80 or more alone is never valid UTF-8).
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    char want[5] = {static_cast<char>(b), '\0'};
    if (b == '\n' || b == '\r') {
      std::snprintf(want, sizeof want, "\\%c", b == '\n' ? 'n' : 'r');
    } else if ((b < 0x20 && b != '\t') || b >= 0x7F) {
      std::snprintf(want, sizeof want, "\\x%02x", b);
    }
    EXPECT_EQ(platform::EscapeControls(in), std::string(want)) << "byte " << b;
  }
}

TEST(TextTest, LowerInitial) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Could not resolve host: x", "could not resolve host: x"},
      {"Failed to connect", "failed to connect"},
      {"Couldn't connect to server", "couldn't connect to server"},
      {"Timeout was reached", "timeout was reached"},
      {"A", "a"},
      {"SSL certificate problem: unable to get local issuer certificate",
       "SSL certificate problem: unable to get local issuer certificate"},
      {"SSL: no alternative certificate subject name matches target host "
       "name '127.0.0.1'",
       "SSL: no alternative certificate subject name matches target host "
       "name '127.0.0.1'"},
      {"OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number",
       "OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number"},
      {"CONNECT tunnel failed, response 403",
       "CONNECT tunnel failed, response 403"},
      {"HTTP/2 stream 1 was not closed cleanly",
       "HTTP/2 stream 1 was not closed cleanly"},
      {"X509 problem", "X509 problem"},
      {"already lower", "already lower"},
      {"", ""},
      {"\xc3\x85ngstr\xc3\xb6m", "\xc3\x85ngstr\xc3\xb6m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::LowerInitial(c.in), c.want) << c.in;
  }
}

TEST(TextTest, HasControl) {
  struct Case {
    std::string_view in;
    bool want;
  };
  const Case cases[] = {
      {"", false},         {"plain text", false},
      {"a\tb", false},     {"a\nb", true},
      {"\r", true},        {std::string_view("a\0", 2), true},
      {"\x1f", true},      {"\x7f", true},
      {"\xc2\x85", false}, {"\xff", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::HasControl(c.in), c.want) << platform::Quote(c.in);
  }
}

}  // namespace

namespace {

TEST(TextTest, Durations) {
  struct Case {
    std::string_view text;
    long long ms;  // -1: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"0s", 0},
      {"90s", 90000},
      {"10m", 600000},
      {"1h30m", 5400000},
      {"1.5h", 5400000},
      {"250ms", 250},
      {"1m30s250ms", 90250},
      {"1ms1s", 1001},  // parts add up in any order
      {".5s", 500},
      {"1.0005s", 1000},  // below a millisecond is dropped
      {"2h0.25m", 7215000},
      {"3074457345618258h", -1},  // beyond 2^62 ms
      {"", -1},
      {"90", -1},  // a unit is always written
      {"10 m", -1},
      {"-5s", -1},
      {"+5s", -1},
      {"1d", -1},
      {"1us", -1},
      {"s", -1},
      {".s", -1},
      {"1h30", -1},
      {"00", -1},
      {"1H", -1},
  };
  for (const Case& c : cases) {
    std::optional<std::chrono::milliseconds> d =
        platform::ParseDuration(c.text);
    EXPECT_EQ(d ? d->count() : -1, c.ms) << '"' << c.text << '"';
  }
}

TEST(TextTest, DurationsWrittenBack) {
  struct Case {
    long long ms;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0s"},          {1, "1ms"},          {999, "999ms"},
      {1000, "1s"},       {1250, "1.25s"},     {1001, "1.001s"},
      {60000, "1m"},      {100000, "1m40s"},   {3600000, "1h"},
      {5400000, "1h30m"}, {3600500, "1h0.5s"},
  };
  for (const Case& c : cases) {
    std::string text =
        platform::FormatDuration(std::chrono::milliseconds(c.ms));
    EXPECT_EQ(text, c.want) << c.ms;
    // What is written reads back as the same length of time.
    std::optional<std::chrono::milliseconds> back =
        platform::ParseDuration(text);
    EXPECT_EQ(back ? back->count() : -1, c.ms) << text;
  }
}

}  // namespace

namespace {

TEST(CharacterStartTest, NeverInsideACharacter) {
  // "aé€😀": a at 0, é at 1-2, € at 3-5, 😀 at 6-9.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::size_t want[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6};
  for (std::size_t at = 0; at < text.size(); ++at) {
    EXPECT_EQ(platform::CharacterStart(text, at), want[at]) << at;
  }
  // Continuation bytes with no start before them cut to nothing.
  EXPECT_EQ(platform::CharacterStart("\x80\x80", 1), 0u);
}

TEST(ParseDigitsTest, ReadsTheLeadingRunAndReportsOverflow) {
  struct Case {
    std::string_view text;
    unsigned base;
    std::size_t digits;
    std::uint64_t value;  // when not overflow
    bool overflow;
  };
  const Case cases[] = {
      {"", 10, 0, 0, false},
      {"x1", 10, 0, 0, false},
      {"0", 10, 1, 0, false},
      {"007", 10, 3, 7, false},
      {"123abc", 10, 3, 123, false},
      {"1234567890123456789", 10, 19, 1234567890123456789u, false},
      {"18446744073709551615", 10, 20, UINT64_MAX, false},
      {"18446744073709551616", 10, 20, 0, true},
      {"99999999999999999999", 10, 20, 0, true},
      // Leading zeros do not count towards overflow.
      {"000000000000000000000000001", 10, 27, 1, false},
      // The whole run is counted past an overflow.
      {"184467440737095516160000 s", 10, 24, 0, true},
      {"ffFF", 16, 4, 0xFFFF, false},
      {"ffffffffffffffff", 16, 16, UINT64_MAX, false},
      {"10000000000000000", 16, 17, 0, true},
      {"fg", 16, 1, 15, false},
      {"778", 8, 2, 077, false},
      {"1777777777777777777777", 8, 22, UINT64_MAX, false},
      {"2000000000000000000000", 8, 22, 0, true},
      {"1012", 2, 3, 5, false},
      {"9a", 10, 1, 9, false},
  };
  for (const Case& c : cases) {
    platform::DigitRun run = platform::ParseDigits(c.text, c.base);
    EXPECT_EQ(run.digits, c.digits) << c.text << " in base " << c.base;
    EXPECT_EQ(run.overflow, c.overflow) << c.text << " in base " << c.base;
    if (!c.overflow) {
      EXPECT_EQ(run.value, c.value) << c.text << " in base " << c.base;
    }
  }
}

}  // namespace
