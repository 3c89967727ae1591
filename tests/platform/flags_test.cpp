#include "platform/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const char kTopicUsage[] = "topic (default: default_topic from config)";

struct SendOptions {
  std::string topic, title, msg, priority, tags;
};

void declareSend(platform::FlagSet& flags, SendOptions& o) {
  flags.String(&o.topic, "topic", "", kTopicUsage);
  flags.String(&o.title, "title", "", "notification title");
  flags.String(&o.msg, "msg", "", "message text (required)");
  flags.String(&o.priority, "priority", "",
               "min|low|default|high|urgent or 1-5");
  flags.String(&o.tags, "tags", "", "comma-separated tags/emoji shortcodes");
}

struct ReadOptions {
  std::string topic, since;
  std::int64_t limit = 0;
};

void declareRead(platform::FlagSet& flags, ReadOptions& o) {
  flags.String(&o.topic, "topic", "", kTopicUsage);
  flags.String(&o.since, "since", "12h",
               "how far back: 10m, 2h, unix timestamp or all");
  flags.Int(&o.limit, "limit", 0, "print at most N (newest) messages");
}

TEST(FlagSetTest, ParseSend) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string msg, topic;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"nothing", {}, "", "", {}},
      {"one dash", {"-msg", "hi"}, "hi", "", {}},
      {"two dashes", {"--msg", "hi", "--topic", "alerts"}, "hi", "alerts", {}},
      {"equals", {"--msg=hi", "-topic=alerts"}, "hi", "alerts", {}},
      {"equals inside the value", {"--msg=a=b"}, "a=b", "", {}},
      {"empty after equals", {"--msg=x", "--msg=", "rest"}, "", "", {"rest"}},
      {"next argument that looks like an option",
       {"--msg", "--topic"},
       "--topic",
       "",
       {}},
      {"next argument that is empty", {"-msg", "", "x"}, "", "", {"x"}},
      {"next argument that is a dash", {"-msg", "-"}, "-", "", {}},
      {"next argument that is a double dash",
       {"--msg", "--", "x"},
       "--",
       "",
       {"x"}},
      {"stop at a plain word",
       {"--msg", "hi", "alerts", "--topic", "x"},
       "hi",
       "",
       {"alerts", "--topic", "x"}},
      {"stop at an empty argument",
       {"", "--msg", "hi"},
       "",
       "",
       {"", "--msg", "hi"}},
      {"stop at a dash alone",
       {"-", "--msg", "hi"},
       "",
       "",
       {"-", "--msg", "hi"}},
      {"double dash is consumed",
       {"--msg", "hi", "--", "--topic", "x"},
       "hi",
       "",
       {"--topic", "x"}},
      {"only a double dash", {"--"}, "", "", {}},
      {"last value wins", {"-msg", "a", "--msg=b", "-msg", "c"}, "c", "", {}},
      {"multi-byte value",
       {"--msg=\xc3\xa5\xc3\xa4\xc3\xb6"},
       "\xc3\xa5\xc3\xa4\xc3\xb6",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SendOptions o;
    platform::FlagSet flags("send");
    declareSend(flags, o);
    platform::Status parsed = flags.Parse(c.args);
    ASSERT_TRUE(parsed) << c.label << ": " << parsed.error().message;
    EXPECT_EQ(o.msg, c.msg) << c.label;
    EXPECT_EQ(o.topic, c.topic) << c.label;
    EXPECT_EQ(flags.Args(), c.rest) << c.label;
  }
}

TEST(FlagSetTest, ParseErrors) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"three dashes", {"---limit", "3"}, "bad flag syntax: ---limit"},
      {"one dash and equals", {"-=x"}, "bad flag syntax: -=x"},
      {"two dashes and equals", {"--=x"}, "bad flag syntax: --=x"},
      {"bad syntax after good options",
       {"--msg", "hi", "-=", "x"},
       "bad flag syntax: -="},
      {"undefined",
       {"--msg", "hi", "--limit", "3"},
       "flag provided but not defined: -limit"},
      {"undefined with a value",
       {"-colour=red"},
       "flag provided but not defined: -colour"},
      {"names are case-sensitive",
       {"--MSG", "hi"},
       "flag provided but not defined: -MSG"},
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
       {"--msg", "hi", "--topic"},
       "flag needs an argument: -topic"},
      {"no argument left with one dash",
       {"-msg"},
       "flag needs an argument: -msg"},
  };
  for (const Case& c : cases) {
    SendOptions o;
    platform::FlagSet flags("send");
    declareSend(flags, o);
    platform::Status parsed = flags.Parse(c.args);
    ASSERT_FALSE(parsed) << c.label;
    EXPECT_EQ(parsed.error().message, c.want) << c.label;
    EXPECT_EQ(parsed.error().code, platform::Error::Code::Other) << c.label;
  }
}

TEST(FlagSetTest, HelpOptionsAskForUsage) {
  const std::vector<std::string> cases[] = {
      {"-h"},
      {"--h"},
      {"-help"},
      {"--help"},
      {"-h=x"},
      {"--help=yes"},
      {"--msg", "a", "-h"},
      {"-help", "--msg"},
  };
  for (const std::vector<std::string>& args : cases) {
    SendOptions o;
    platform::FlagSet flags("send");
    declareSend(flags, o);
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
  ReadOptions o;
  o.since = "stale";
  o.limit = 99;
  platform::FlagSet flags("read");
  declareRead(flags, o);
  EXPECT_EQ(o.since, "12h");
  EXPECT_EQ(o.limit, 0);
  platform::Status parsed = flags.Parse({"--topic", "alerts", "extra"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(o.topic, "alerts");
  EXPECT_EQ(o.since, "12h");
  EXPECT_EQ(o.limit, 0);
  EXPECT_EQ(flags.Args(), std::vector<std::string>{"extra"});
}

TEST(FlagSetTest, IntegerFromNextArgument) {
  ReadOptions o;
  platform::FlagSet flags("read");
  declareRead(flags, o);
  platform::Status parsed = flags.Parse({"--limit", "-3", "--since", "all"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(o.limit, -3);
  EXPECT_EQ(o.since, "all");
}

TEST(FlagSetTest, IntegerValues) {
  struct Case {
    std::string value, want;  // want: the number read, or the whole error
  };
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
      {"", R"(invalid value "" for flag -limit: parse error)"},
      {"0x", R"(invalid value "0x" for flag -limit: parse error)"},
      {"0b", R"(invalid value "0b" for flag -limit: parse error)"},
      {"0x_", R"(invalid value "0x_" for flag -limit: parse error)"},
      {"08", R"(invalid value "08" for flag -limit: parse error)"},
      {"0b2", R"(invalid value "0b2" for flag -limit: parse error)"},
      {"0o8", R"(invalid value "0o8" for flag -limit: parse error)"},
      {"0xg", R"(invalid value "0xg" for flag -limit: parse error)"},
      {"1_", R"(invalid value "1_" for flag -limit: parse error)"},
      {"_1", R"(invalid value "_1" for flag -limit: parse error)"},
      {"1__2", R"(invalid value "1__2" for flag -limit: parse error)"},
      {"-_1", R"(invalid value "-_1" for flag -limit: parse error)"},
      {"+", R"(invalid value "+" for flag -limit: parse error)"},
      {"-", R"(invalid value "-" for flag -limit: parse error)"},
      {"+-1", R"(invalid value "+-1" for flag -limit: parse error)"},
      {" 1", R"(invalid value " 1" for flag -limit: parse error)"},
      {"1 ", R"(invalid value "1 " for flag -limit: parse error)"},
      {"1.0", R"(invalid value "1.0" for flag -limit: parse error)"},
      {"1e3", R"(invalid value "1e3" for flag -limit: parse error)"},
      {"1\n", R"(invalid value "1\n" for flag -limit: parse error)"},
      {"\xd9\xa1", "invalid value \"\xd9\xa1\" for flag -limit: parse error"},
      {"\xff", R"(invalid value "\xff" for flag -limit: parse error)"},
      {"9223372036854775808",
       R"(invalid value "9223372036854775808" for flag -limit: )"
       "value out of range"},
      {"-9223372036854775809",
       R"(invalid value "-9223372036854775809" for flag -limit: )"
       "value out of range"},
      {"0x8000000000000000",
       R"(invalid value "0x8000000000000000" for flag -limit: )"
       "value out of range"},
      {"18446744073709551616",
       R"(invalid value "18446744073709551616" for flag -limit: )"
       "value out of range"},
      // Overflow is found before the bad character is reached.
      {"99999999999999999999x",
       R"(invalid value "99999999999999999999x" for flag -limit: )"
       "value out of range"},
      {"1__99999999999999999999",
       R"(invalid value "1__99999999999999999999" for flag -limit: )"
       "value out of range"},
      // Without unsigned overflow the bad character decides.
      {"9223372036854775808x",
       R"(invalid value "9223372036854775808x" for flag -limit: )"
       "parse error"},
  };
  for (const Case& c : cases) {
    std::int64_t limit = 0;
    platform::FlagSet flags("read");
    flags.Int(&limit, "limit", 0, "print at most N (newest) messages");
    platform::Status parsed = flags.Parse({"--limit=" + c.value});
    EXPECT_EQ(parsed ? std::to_string(limit) : parsed.error().message, c.want)
        << "--limit=" << c.value;
  }
}

TEST(FlagSetTest, UsageOfSend) {
  SendOptions o;
  platform::FlagSet flags("send");
  declareSend(flags, o);
  EXPECT_EQ(flags.Usage(),
            "Usage of send:\n"
            "  -msg string\n"
            "    \tmessage text (required)\n"
            "  -priority string\n"
            "    \tmin|low|default|high|urgent or 1-5\n"
            "  -tags string\n"
            "    \tcomma-separated tags/emoji shortcodes\n"
            "  -title string\n"
            "    \tnotification title\n"
            "  -topic string\n"
            "    \ttopic (default: default_topic from config)\n");
}

TEST(FlagSetTest, UsageOfRead) {
  ReadOptions o;
  platform::FlagSet flags("read");
  declareRead(flags, o);
  EXPECT_EQ(flags.Usage(),
            "Usage of read:\n"
            "  -limit int\n"
            "    \tprint at most N (newest) messages\n"
            "  -since string\n"
            "    \thow far back: 10m, 2h, unix timestamp or all "
            "(default \"12h\")\n"
            "  -topic string\n"
            "    \ttopic (default: default_topic from config)\n");
}

TEST(FlagSetTest, UsageShowsOnlyNonZeroDefaultsQuoted) {
  std::string a, b;
  std::int64_t n = 0, m = 0;
  platform::FlagSet flags("tool");
  flags.String(&a, "a", "say \"hi\"\n", "greeting");
  flags.String(&b, "b", "", "nothing");
  flags.Int(&n, "n", -3, "count");
  flags.Int(&m, "m", 0, "more");
  EXPECT_EQ(flags.Usage(),
            "Usage of tool:\n"
            "  -a string\n"
            "    \tgreeting (default \"say \\\"hi\\\"\\n\")\n"
            "  -b string\n"
            "    \tnothing\n"
            "  -m int\n"
            "    \tmore\n"
            "  -n int\n"
            "    \tcount (default -3)\n");
}

TEST(FlagSetTest, UsageOfOneLetterNameStillBreaksTheLine) {
  // "  -n int" is longer than "  -x", so the text goes on its own line.
  std::int64_t n = 0;
  platform::FlagSet flags("tool");
  flags.Int(&n, "n", 0, "count");
  EXPECT_EQ(flags.Usage(),
            "Usage of tool:\n"
            "  -n int\n"
            "    \tcount\n");
}

TEST(FlagSetTest, UsageIndentsEveryLineOfADescription) {
  std::string format;
  platform::FlagSet flags("tool");
  flags.String(&format, "format", "text", "output format:\njson or text\n");
  EXPECT_EQ(flags.Usage(),
            "Usage of tool:\n"
            "  -format string\n"
            "    \toutput format:\n"
            "    \tjson or text\n"
            "    \t (default \"text\")\n");
}

TEST(FlagSetTest, UsageSortsNamesByByte) {
  std::string s;
  platform::FlagSet flags("tool");
  flags.String(&s, "\xc3\xa9t\xc3\xa9", "", "e");
  flags.String(&s, "beta", "", "b");
  flags.String(&s, "Zeta", "", "z");
  flags.String(&s, "alpha", "", "a");
  flags.String(&s, "al", "", "l");
  EXPECT_EQ(flags.Usage(),
            "Usage of tool:\n"
            "  -Zeta string\n    \tz\n"
            "  -al string\n    \tl\n"
            "  -alpha string\n    \ta\n"
            "  -beta string\n    \tb\n"
            "  -\xc3\xa9t\xc3\xa9 string\n    \te\n");
}

}  // namespace
