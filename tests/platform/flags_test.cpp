#include "platform/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

// A neutral option set: the parser knows nothing of the commands that use
// it, whose own option texts are pinned where users see them.
struct Options {
  std::string name, mode, out;
  std::int64_t count = 0;
};

// The set keeps the pointers and Parse writes through them, so o has to stay alive for as long as
// flags is used to parse.
void declare(platform::FlagSet& flags, Options& o) {
  flags.String(&o.name, "name", "", "who to greet");
  flags.String(&o.mode, "mode", "", "how to greet");
  flags.String(&o.out, "out", "-", "where to write");
  flags.Int(&o.count, "count", 0, "how many times");
}

TEST(FlagSetTest, ParseValues) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string name, mode;
    std::vector<std::string> rest;
  };
  // An option that needs a value takes the next argument whatever it looks like: in "--name",
  // "--", "x" the value is "--", and x then ends the options. With "=" the split is at the first
  // one, so "--name=a=b" gives "a=b", and nothing after it means an empty value, not a missing
  // one. Where an option is expected, a plain word, an empty argument or a single dash stops the
  // parse and stays in Args; a double dash stops it and is dropped.
  const Case cases[] = {
      {"nothing", {}, "", "", {}},
      {"one dash", {"-name", "hi"}, "hi", "", {}},
      {"two dashes", {"--name", "hi", "--mode", "alerts"}, "hi", "alerts", {}},
      {"equals", {"--name=hi", "-mode=alerts"}, "hi", "alerts", {}},
      {"equals inside the value", {"--name=a=b"}, "a=b", "", {}},
      {"empty after equals", {"--name=x", "--name=", "rest"}, "", "", {"rest"}},
      {"next argument that looks like an option",
       {"--name", "--mode"},
       "--mode",
       "",
       {}},
      {"next argument that is empty", {"-name", "", "x"}, "", "", {"x"}},
      {"next argument that is a dash", {"-name", "-"}, "-", "", {}},
      {"next argument that is a double dash",
       {"--name", "--", "x"},
       "--",
       "",
       {"x"}},
      {"stop at a plain word",
       {"--name", "hi", "alerts", "--mode", "x"},
       "hi",
       "",
       {"alerts", "--mode", "x"}},
      {"stop at an empty argument",
       {"", "--name", "hi"},
       "",
       "",
       {"", "--name", "hi"}},
      {"stop at a dash alone",
       {"-", "--name", "hi"},
       "",
       "",
       {"-", "--name", "hi"}},
      {"double dash is consumed",
       {"--name", "hi", "--", "--mode", "x"},
       "hi",
       "",
       {"--mode", "x"}},
      {"only a double dash", {"--"}, "", "", {}},
      {"last value wins",
       {"-name", "a", "--name=b", "-name", "c"},
       "c",
       "",
       {}},
      {"multi-byte value",
       {"--name=\xc3\xa5\xc3\xa4\xc3\xb6"},
       "\xc3\xa5\xc3\xa4\xc3\xb6",
       "",
       {}},
  };
  for (const Case& c : cases) {
    Options o;
    platform::FlagSet flags("tool");
    declare(flags, o);
    platform::Status parsed = flags.Parse(c.args);
    ASSERT_TRUE(parsed) << c.label << ": " << parsed.error().message;
    EXPECT_EQ(o.name, c.name) << c.label;
    EXPECT_EQ(o.mode, c.mode) << c.label;
    EXPECT_EQ(flags.Args(), c.rest) << c.label;
  }
}

TEST(FlagSetTest, ParseErrors) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string want;
  };
  // An undefined option is reported with one dash and without its value, however it was typed:
  // "--size" becomes "-size" and "-colour=red" becomes "-colour". Bad syntax, which is a third
  // dash or no name before the "=", shows the whole argument instead. Control characters come out
  // as escapes, so the message carries no raw terminal codes from the argument.
  const Case cases[] = {
      {"three dashes", {"---limit", "3"}, "bad flag syntax: ---limit"},
      {"one dash and equals", {"-=x"}, "bad flag syntax: -=x"},
      {"two dashes and equals", {"--=x"}, "bad flag syntax: --=x"},
      {"bad syntax after good options",
       {"--name", "hi", "-=", "x"},
       "bad flag syntax: -="},
      {"undefined",
       {"--name", "hi", "--size", "3"},
       "flag provided but not defined: -size"},
      {"undefined with a value",
       {"-colour=red"},
       "flag provided but not defined: -colour"},
      {"names are case-sensitive",
       {"--NAME", "hi"},
       "flag provided but not defined: -NAME"},
      {"undefined name that starts like help",
       {"--helpme"},
       "flag provided but not defined: -helpme"},
      {"control characters in an undefined name are escaped",
       {"--to\npic\x1b[2J=x"},
       "flag provided but not defined: -to\\npic\\x1b[2J"},
      {"control characters in bad syntax are escaped",
       {"---\r\xc2\x9b"},
       "bad flag syntax: ---\\r\\u009b"},
      {"no argument left",
       {"--name", "hi", "--mode"},
       "flag needs an argument: -mode"},
      {"no argument left with one dash",
       {"-name"},
       "flag needs an argument: -name"},
  };
  for (const Case& c : cases) {
    Options o;
    platform::FlagSet flags("tool");
    declare(flags, o);
    platform::Status parsed = flags.Parse(c.args);
    ASSERT_FALSE(parsed) << c.label;
    EXPECT_EQ(parsed.error().message, c.want) << c.label;
    // Other keeps a mistake apart from a request for help, which has a code of its own and an
    // empty message.
    EXPECT_EQ(parsed.error().code, platform::Error::Code::Other) << c.label;
  }
}

TEST(FlagSetTest, HelpOptionsAskForUsage) {
  // Help counts with one or two dashes, and a value after "=" is ignored. The parse ends as soon
  // as help is met: in "-help", "--name" the missing value of -name goes unreported. Options
  // before it are read first, so "--name" takes "a" and the "-h" behind it is still seen.
  const std::vector<std::string> cases[] = {
      {"-h"},
      {"--h"},
      {"-help"},
      {"--help"},
      {"-h=x"},
      {"--help=yes"},
      {"--name", "a", "-h"},
      {"-help", "--name"},
  };
  for (const std::vector<std::string>& args : cases) {
    Options o;
    platform::FlagSet flags("tool");
    declare(flags, o);
    platform::Status parsed = flags.Parse(args);
    ASSERT_FALSE(parsed) << args.back();
    EXPECT_EQ(parsed.error().code, platform::Error::Code::Help) << args.back();
    EXPECT_EQ(parsed.error().message, "") << args.back();
  }
}

TEST(FlagSetTest, DeclaredHelpNameIsAnOrdinaryOption) {
  std::string host;
  platform::FlagSet flags("tool");
  flags.String(&host, "h", "", "host name");
  platform::Status parsed = flags.Parse({"-h", "example"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(host, "example");
}

TEST(FlagSetTest, DefaultsStayWhenNotGiven) {
  Options o;
  // Values set beforehand must be gone after declare, before any Parse: the default is stored at
  // declaration, not when the arguments turn out to lack the option.
  o.out = "stale";
  o.count = 99;
  platform::FlagSet flags("tool");
  declare(flags, o);
  EXPECT_EQ(o.out, "-");
  EXPECT_EQ(o.count, 0);
  platform::Status parsed = flags.Parse({"--mode", "loud", "extra"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(o.mode, "loud");
  EXPECT_EQ(o.out, "-");
  EXPECT_EQ(o.count, 0);
  EXPECT_EQ(flags.Args(), std::vector<std::string>{"extra"});
}

// Given tells an option that came, whatever its value, from one that did
// not, which a default cannot: a command refuses two options that exclude
// each other even when one is empty.
TEST(FlagSetTest, GivenNamesTheOptionsMet) {
  struct Case {
    std::vector<std::string> args;
    std::string given;  // the declared names Given reports, in order
  };
  const Case cases[] = {
      {{}, ""},
      {{"--name="}, "name"},
      {{"-out", "-", "--count=0"}, "out count"},
      {{"--mode", "--name"}, "mode"},  // "--name" is the value of -mode
      {{"--name=a", "stop", "--mode=b"}, "name"},
      {{"--count=ten", "--mode=b"}, "count"},  // met, but not readable
      {{"--", "--name=a"}, ""},
  };
  for (const Case& c : cases) {
    Options o;
    platform::FlagSet flags("tool");
    // The first of the two parses meets -mode, so the case with no arguments, which expects no
    // names, shows that the second starts the record afresh. Both results are dropped because the
    // "--count=ten" case fails on purpose and still has to count as met.
    declare(flags, o);
    (void)flags.Parse({"--mode=stale"});
    (void)flags.Parse(c.args);
    std::string given;
    // The names are asked in this order, which fixes the order in the expected text whatever the
    // order of the arguments. "help" is not declared, and asking for it must answer no instead of
    // failing.
    for (const char* name : {"name", "mode", "out", "count", "help"}) {
      if (!flags.Given(name)) continue;
      given += given.empty() ? "" : " ";
      given += name;
    }
    EXPECT_EQ(given, c.given) << ::testing::PrintToString(c.args);
  }
}

// What a word left over was meant for depends on what stood before it: the
// option read last and how it took its value, or a "--" that ended the
// options on purpose.
TEST(FlagSetTest, StoppingPointTellsWhatCameBefore) {
  struct Case {
    std::vector<std::string> args;
    std::string last;  // name, form (alone, =, next) and value; "" for none
    bool dashes;
  };
  // A boolean does not take the next argument, so "--loud", "false" is read as loud alone with an
  // empty value, which leaves the space at the end of the expected text. In "--mode", "--name",
  // "x" the second word is a value, so mode stays the last option. In the final case the single
  // dash ends the options first, so the "--" after it is just a leftover and StoppedAtDashes is
  // false.
  const Case cases[] = {
      {{}, "", false},
      {{"word", "--name=a"}, "", false},
      {{"--loud", "false"}, "loud alone ", false},
      {{"--loud=false", "x"}, "loud = false", false},
      {{"--name", "hello", "world"}, "name next hello", false},
      {{"--mode", "--name", "x"}, "mode next --name", false},
      {{"--count=3", "--"}, "count = 3", true},
      {{"--", "--name=a"}, "", true},
      {{"--name", "a", "-", "--"}, "name next a", false},
  };
  for (const Case& c : cases) {
    Options o;
    bool loud = false;
    platform::FlagSet flags("greet");
    declare(flags, o);
    flags.Bool(&loud, "loud", false, "shout");
    ASSERT_TRUE(flags.Parse(c.args)) << testing::PrintToString(c.args);
    std::string last;
    if (const auto& read = flags.LastOption()) {
      using Form = platform::FlagSet::ValueForm;
      last = read->name +
             (read->form == Form::Alone      ? " alone "
              : read->form == Form::Attached ? " = "
                                             : " next ") +
             read->value;
      EXPECT_EQ(read->boolean, read->name == "loud");
    }
    EXPECT_EQ(last, c.last) << testing::PrintToString(c.args);
    EXPECT_EQ(flags.StoppedAtDashes(), c.dashes)
        << testing::PrintToString(c.args);
  }
  // A later Parse forgets what the earlier one read.
  platform::FlagSet flags("greet");
  Options o;
  declare(flags, o);
  // The first parse leaves both an option and a "--" behind, so stale state of either kind would
  // show after the second.
  ASSERT_TRUE(flags.Parse({"--name=a", "--"}));
  ASSERT_TRUE(flags.Parse({"rest"}));
  EXPECT_FALSE(flags.LastOption().has_value());
  EXPECT_FALSE(flags.StoppedAtDashes());
}

TEST(FlagSetTest, IntegerValues) {
  struct Case {
    std::string value, want;  // want: the number read, or the whole error
  };
  // The sign comes off first, then the prefix picks the base: "-0b1_01" is minus binary 101, or
  // -5. An underscore may stand between digits or right after a prefix. The smallest value is
  // accepted though its magnitude is one more than the largest positive value. Twenty nines pass
  // the unsigned 64-bit maximum, 18446744073709551615, before the x is reached, so range wins;
  // 9223372036854775808x still fits there, so the x decides. In messages a line break or a stray
  // \xff is escaped, while a valid multi-byte character is kept.
  const Case cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"42", "42"},
      {"+7", "7"},
      {"-12", "-12"},
      {"010", "8"},  // a bare leading zero reads as octal
      {"0_7", "7"},
      {"0x1F", "31"},
      {"0XfF", "255"},
      {"-0x10", "-16"},
      {"0o17", "15"},
      {"0O17", "15"},
      {"0b101", "5"},
      {"0B11", "3"},
      {"-0b1_01", "-5"},
      {"1_000_000", "1000000"},
      {"0x_1f", "31"},  // an underscore may follow the prefix
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0x7fffffffffffffff", "9223372036854775807"},
      {"-0x8000000000000000", "-9223372036854775808"},
      {"", R"(invalid value "" for flag -count: parse error)"},
      {"0x", R"(invalid value "0x" for flag -count: parse error)"},
      {"0b", R"(invalid value "0b" for flag -count: parse error)"},
      {"0x_", R"(invalid value "0x_" for flag -count: parse error)"},
      {"08", R"(invalid value "08" for flag -count: parse error)"},
      {"0b2", R"(invalid value "0b2" for flag -count: parse error)"},
      {"0o8", R"(invalid value "0o8" for flag -count: parse error)"},
      {"0xg", R"(invalid value "0xg" for flag -count: parse error)"},
      {"1_", R"(invalid value "1_" for flag -count: parse error)"},
      {"_1", R"(invalid value "_1" for flag -count: parse error)"},
      {"1__2", R"(invalid value "1__2" for flag -count: parse error)"},
      {"-_1", R"(invalid value "-_1" for flag -count: parse error)"},
      {"+", R"(invalid value "+" for flag -count: parse error)"},
      {"-", R"(invalid value "-" for flag -count: parse error)"},
      {"+-1", R"(invalid value "+-1" for flag -count: parse error)"},
      {" 1", R"(invalid value " 1" for flag -count: parse error)"},
      {"1 ", R"(invalid value "1 " for flag -count: parse error)"},
      {"1.0", R"(invalid value "1.0" for flag -count: parse error)"},
      {"1e3", R"(invalid value "1e3" for flag -count: parse error)"},
      {"1\n", R"(invalid value "1\n" for flag -count: parse error)"},
      {"\xd9\xa1", "invalid value \"\xd9\xa1\" for flag -count: parse error"},
      {"\xff", R"(invalid value "\xff" for flag -count: parse error)"},
      {"9223372036854775808",
       R"(invalid value "9223372036854775808" for flag -count: )"
       "value out of range"},
      {"-9223372036854775809",
       R"(invalid value "-9223372036854775809" for flag -count: )"
       "value out of range"},
      {"0x8000000000000000",
       R"(invalid value "0x8000000000000000" for flag -count: )"
       "value out of range"},
      {"18446744073709551616",
       R"(invalid value "18446744073709551616" for flag -count: )"
       "value out of range"},
      // Overflow is found before the bad character is reached.
      {"99999999999999999999x",
       R"(invalid value "99999999999999999999x" for flag -count: )"
       "value out of range"},
      {"1__99999999999999999999",
       R"(invalid value "1__99999999999999999999" for flag -count: )"
       "value out of range"},
      // Without unsigned overflow the bad character decides.
      {"9223372036854775808x",
       R"(invalid value "9223372036854775808x" for flag -count: )"
       "parse error"},
  };
  // The value reads the same after "=" and as the next argument, where a
  // leading "-" does not make it an option.
  for (const Case& c : cases) {
    const std::vector<std::string> forms[] = {{"--count=" + c.value},
                                              {"--count", c.value}};
    for (const std::vector<std::string>& args : forms) {
      std::int64_t count = 0;
      platform::FlagSet flags("tool");
      flags.Int(&count, "count", 0, "how many times");
      platform::Status parsed = flags.Parse(args);
      // to_string turns the number back into decimal, so "0x1F" is compared as "31" and one column
      // can hold numbers and errors.
      EXPECT_EQ(parsed ? std::to_string(count) : parsed.error().message, c.want)
          << args.front() << " " << args.back();
    }
  }
}

TEST(FlagSetTest, BooleanValues) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "true" or "false" and the arguments left, or the error
  };
  // True may be spelled 1, t, T, true, True or TRUE, and false has the matching six; mixed case
  // such as "tRUE" fails. Without "=" the option is true at once and the next argument is left
  // over, so "--json", "false" sets it to true and stops at the word false. Turning it off
  // therefore takes the "=" form.
  const Case cases[] = {
      {{"--json"}, "true |"},
      {{"-json"}, "true |"},
      // The next argument is never the option's value.
      {{"--json", "x"}, "true |x"},
      {{"--json", "false"}, "true |false"},
      {{"--json=1"}, "true |"},
      {{"--json=t"}, "true |"},
      {{"--json=T"}, "true |"},
      {{"--json=TRUE"}, "true |"},
      {{"--json=true"}, "true |"},
      {{"--json=True"}, "true |"},
      {{"--json=0"}, "false |"},
      {{"--json=f"}, "false |"},
      {{"--json=F"}, "false |"},
      {{"--json=FALSE"}, "false |"},
      {{"--json=false"}, "false |"},
      {{"--json=False"}, "false |"},
      // The last occurrence wins.
      {{"--json", "--json=false"}, "false |"},
      {{"--json=0", "-json", "--limit", "3"}, "true |"},
      // Not the integer wording.
      {{"--json="}, R"(invalid boolean value "" for -json: parse error)"},
      {{"--json=yes"}, R"(invalid boolean value "yes" for -json: parse error)"},
      {{"--json=tRUE"},
       R"(invalid boolean value "tRUE" for -json: parse error)"},
      {{"--json=2"}, R"(invalid boolean value "2" for -json: parse error)"},
      {{"--json=\n"}, R"(invalid boolean value "\n" for -json: parse error)"},
  };
  for (const Case& c : cases) {
    bool json = false;
    std::int64_t limit = 0;
    platform::FlagSet flags("read");
    flags.Bool(&json, "json", false, "one JSON object per message");
    flags.Int(&limit, "limit", 0, "print at most N (newest) messages");
    platform::Status parsed = flags.Parse(c.args);
    std::string got;
    if (parsed) {
      got = json ? "true |" : "false |";
      for (const std::string& rest : flags.Args()) got += rest;
    } else {
      got = parsed.error().message;
    }
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSetTest, UsageListsOptionsByName) {
  Options o;
  platform::FlagSet flags("tool");
  declare(flags, o);
  // The list is sorted by name and ignores the order of declaration, which was name, mode, out,
  // count. Only -out shows a default, because an empty text and a zero are left out.
  EXPECT_EQ(flags.Usage(),
            "Usage of tool:\n"
            "  -count int\n"
            "    \thow many times\n"
            "  -mode string\n"
            "    \thow to greet\n"
            "  -name string\n"
            "    \twho to greet\n"
            "  -out string\n"
            "    \twhere to write (default \"-\")\n");
}

TEST(FlagSetTest, AddedUsageComesAfterEveryOption) {
  // An option declared after the text was added still lists before it.
  std::string late;
  bool first = false;
  platform::FlagSet flags("tool");
  flags.Bool(&first, "a", false, "first");
  flags.AddUsage("  FILE\n    \twhat to read\n");
  flags.String(&late, "z", "", "declared last");
  EXPECT_EQ(flags.Usage(),
            "Usage of tool:\n"
            "  -a\tfirst\n"
            "  -z string\n"
            "    \tdeclared last\n"
            "  FILE\n"
            "    \twhat to read\n");
}

TEST(FlagSetTest, UsageLayout) {
  struct Case {
    std::string label;
    std::function<void(platform::FlagSet&)> declare;
    std::string want;
  };
  std::string a, b;
  std::int64_t n = 0, m = 0;
  bool yes = false, no = false;
  const Case cases[] = {
      {"only non-zero defaults are shown, texts quoted",
       [&](platform::FlagSet& flags) {
         flags.String(&a, "a", "say \"hi\"\n", "greeting");
         flags.String(&b, "b", "", "nothing");
         flags.Int(&n, "n", -3, "count");
         flags.Int(&m, "m", 0, "more");
       },
       "Usage of tool:\n"
       "  -a string\n"
       "    \tgreeting (default \"say \\\"hi\\\"\\n\")\n"
       "  -b string\n"
       "    \tnothing\n"
       "  -m int\n"
       "    \tmore\n"
       "  -n int\n"
       "    \tcount (default -3)\n"},
      // "  -n int" is longer than "  -x", so the text goes on its own line.
      {"a one-letter name still breaks the line",
       [&](platform::FlagSet& flags) { flags.Int(&n, "n", 0, "count"); },
       "Usage of tool:\n"
       "  -n int\n"
       "    \tcount\n"},
      // A boolean has no kind word, so "  -x" fits before the tab; a true
      // default is shown, a false one is not.
      {"booleans",
       [&](platform::FlagSet& flags) {
         // "  -x" takes four columns, as many as the indent before the tab on a description line,
         // so the description follows on the same line. The longer "  -json" and "  -color" push
         // it to the next one.
         flags.Bool(&yes, "x", false, "short");
         flags.Bool(&yes, "json", false, "one JSON object per message");
         flags.Bool(&no, "color", true, "colours");
       },
       "Usage of tool:\n"
       "  -color\n"
       "    \tcolours (default true)\n"
       "  -json\n"
       "    \tone JSON object per message\n"
       "  -x\tshort\n"},
      {"every line of a description is indented",
       [&](platform::FlagSet& flags) {
         // The description ends in a line break, so the default lands on a line of its own,
         // indented like the others and still with the space that would part it from the text.
         flags.String(&a, "format", "text", "output format:\njson or text\n");
       },
       "Usage of tool:\n"
       "  -format string\n"
       "    \toutput format:\n"
       "    \tjson or text\n"
       "    \t (default \"text\")\n"},
      {"names are sorted by byte",
       [&](platform::FlagSet& flags) {
         // Byte order puts capitals before small letters, a shorter name before a longer one it
         // begins, and bytes from 0x80 up after ASCII. Comparing as signed char would move the
         // last entry to the front.
         flags.String(&a, "\xc3\xa9t\xc3\xa9", "", "e");
         flags.String(&a, "beta", "", "b");
         flags.String(&a, "Zeta", "", "z");
         flags.String(&a, "alpha", "", "a");
         flags.String(&a, "al", "", "l");
       },
       "Usage of tool:\n"
       "  -Zeta string\n    \tz\n"
       "  -al string\n    \tl\n"
       "  -alpha string\n    \ta\n"
       "  -beta string\n    \tb\n"
       "  -\xc3\xa9t\xc3\xa9 string\n    \te\n"},
  };
  for (const Case& c : cases) {
    platform::FlagSet flags("tool");
    c.declare(flags);
    EXPECT_EQ(flags.Usage(), c.want) << c.label;
  }
}

}  // namespace

namespace {

TEST(FlagSetTest, DurationValuesAndGivenOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the milliseconds read and the options given, or
                       // the error
  };
  // Both 1h30m and 1.5h are 90 minutes: 90 * 60 * 1000 = 5400000 milliseconds. A number needs a
  // unit, so "90" fails, but a plain 0 is accepted. A negative length is refused with the same
  // parse error as malformed text.
  const Case cases[] = {
      {{}, "0 |"},
      {{"--timeout", "1h30m"}, "5400000 |timeout"},
      {{"-timeout=1.5h", "--count", "0"}, "5400000 |count timeout"},
      // Given with its default value still counts as given.
      {{"--timeout=0"}, "0 |timeout"},
      {{"--count=0"}, "0 |count"},
      {{"--timeout", "90"},
       R"(invalid value "90" for flag -timeout: parse error)"},
      {{"--timeout=-1s"},
       R"(invalid value "-1s" for flag -timeout: parse error)"},
      {{"--timeout="}, R"(invalid value "" for flag -timeout: parse error)"},
      {{"--timeout"}, "flag needs an argument: -timeout"},
  };
  for (const Case& c : cases) {
    // The odd start value shows that the declared default is stored: with no arguments the case
    // expects 0, not 7.
    std::chrono::milliseconds timeout{7};
    std::int64_t count = 0;
    platform::FlagSet flags("read");
    flags.Duration(&timeout, "timeout", std::chrono::milliseconds(0),
                   "stop after this long");
    flags.Int(&count, "count", 0, "stop after N messages");
    platform::Status parsed = flags.Parse(c.args);
    std::string got;
    if (parsed) {
      got = std::to_string(timeout.count()) + " |";
      std::string names;
      // The names are asked in this order, so "-timeout=1.5h" followed by "--count" gives "count
      // timeout". "other" was not declared and has to be absent.
      for (const char* name : {"count", "timeout", "other"}) {
        if (flags.Given(name))
          names += names.empty() ? name : std::string(" ") + name;
      }
      got += names;
    } else {
      got = parsed.error().message;
    }
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSetTest, DurationUsage) {
  std::chrono::milliseconds a, b;
  platform::FlagSet flags("tool");
  flags.Duration(&a, "timeout", std::chrono::milliseconds(0), "stop after D");
  // 90000 milliseconds print as 1m30s, in units like those Parse accepts, and not as a raw count.
  // A zero duration is left out like a zero number.
  flags.Duration(&b, "wait", std::chrono::milliseconds(90000), "wait");
  EXPECT_EQ(flags.Usage(),
            "Usage of tool:\n"
            "  -timeout duration\n"
            "    \tstop after D\n"
            "  -wait duration\n"
            "    \twait (default 1m30s)\n");
}

// An option a command refuses fails with the command's own reason in every
// form it can be written in, and only that option; it has no usage entry.
TEST(FlagSetRefuseTest, RefusedOptionFailsWithItsReason) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string want;  // "" when Parse succeeds
  };
  const Case cases[] = {
      {"one dash", {"-json"}, "--json cannot be used here"},
      {"two dashes", {"--json"}, "--json cannot be used here"},
      {"with a value", {"--json=true"}, "--json cannot be used here"},
      {"after a good option",
       {"--name", "x", "--delay", "1m"},
       "--delay makes no sense here"},
      {"another undefined option",
       {"--jsonl"},
       "flag provided but not defined: -jsonl"},
      {"after the stopping point", {"cmd", "--json"}, ""},
      {"help still asks for help", {"-h"}, ""},
  };
  for (const Case& c : cases) {
    std::string name;
    platform::FlagSet flags("test");
    flags.String(&name, "name", "", "a name");
    flags.Refuse("json", "--json cannot be used here");
    flags.Refuse("delay", "--delay makes no sense here");
    platform::Status parsed = flags.Parse(c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(parsed || parsed.error().code == platform::Error::Code::Help)
          << c.label;
    } else {
      ASSERT_FALSE(parsed) << c.label;
      EXPECT_EQ(parsed.error().message, c.want) << c.label;
    }
    EXPECT_FALSE(flags.Given("json")) << c.label;
    EXPECT_EQ(flags.Usage().find("json"), std::string::npos) << c.label;
  }
}

}  // namespace
