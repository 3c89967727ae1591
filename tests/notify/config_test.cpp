/*
 * Pins where the pelmark configuration is looked for, how its JSON is merged with the built-in
 * defaults, and which bytes are written when it is saved. The checks compare exact strings (paths,
 * error messages, file contents), so a changed wording or layout shows up here. Loading tests
 * share a fixture that owns a temporary folder and flattens a loaded configuration into one line
 * of text. The expected default file serves three ways: as input to a load, as the result of
 * loading a missing file, and as the result of saving the defaults.
 */
#include "notify/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"

namespace {

using testing_support::EnvGuard;
using testing_support::Mode;
using testing_support::ReadAll;
using testing_support::TempDir;
using testing_support::WriteAll;

// The expected default file, byte for byte, including the two-space indent and the final newline.
// The topics stand in byte order, which puts the capital of "Info" ahead of "ci-fel". A topic
// added here also changes the count of nine checked in MissingFileIsCreatedWithTheDefaults.
const std::string kDefaultFile = std::string(R"json({
  "server": ")json") + PELMARK_DEFAULT_SERVER +
                                 R"json(",
  "token": "",
  "default_topic": "claude",
  "topics": {
    "Info": "*arr system events",
    "ci-fel": "failed Gitea Actions builds",
    "claude": "agents' direct notes to Osvek",
    "media-hamtningar": "media grabbed for download",
    "media-nytt": "new media landed in Jellyfin",
    "monitoring": "Uptime Kuma up/down alerts",
    "stovend": "server maintenance (reboots, watchtower)",
    "stovend-fel": "server problems: failed units, disk space",
    "tessick": "tessick events (question waiting, session died)"
  }
}
)json";

// Order of choice: a non-empty PELMARK_CONFIG is returned untouched, then a non-empty
// XDG_CONFIG_HOME, then HOME with ".config" added. With none of them the result is relative to the
// current folder.
TEST(ConfigPathTest, FollowsTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> config, xdg, home;
    std::string want;
  };
  // Keeps an unset variable apart from one set to the empty string; the rows try both, and both
  // lead to the next choice.
  const std::nullopt_t unset = std::nullopt;
  // Cleaning applies to the folder variables, not to the explicit path. "/a/./b/../c//" loses its
  // "." and its doubled slash, and ".." cancels "b", leaving "/a/c" before "/pelmark/config.json"
  // is added. A relative XDG_CONFIG_HOME does not fall back to HOME, even when HOME is usable.
  const Case cases[] = {
      {"home only", unset, unset, "/home/u",
       "/home/u/.config/pelmark/config.json"},
      {"explicit path kept as written", "./x//y.json", "/xdg", "/home/u",
       "./x//y.json"},
      {"empty explicit path ignored", "", unset, "/home/u",
       "/home/u/.config/pelmark/config.json"},
      {"absolute xdg", unset, "/xdg/", "/home/u", "/xdg/pelmark/config.json"},
      {"xdg cleaned", unset, "/a/./b/../c//", unset,
       "/a/c/pelmark/config.json"},
      {"relative xdg names no directory", unset, "rel/dir", "/home/u",
       "pelmark/config.json"},
      {"empty xdg falls back to home", unset, "", "/home/u",
       "/home/u/.config/pelmark/config.json"},
      {"no home", unset, unset, unset, "pelmark/config.json"},
      {"empty home", unset, unset, "", "pelmark/config.json"},
      {"relative home stays relative", unset, unset, "../u",
       "../u/.config/pelmark/config.json"},
      {"dot-dot after root dropped", unset, "/../..", unset,
       "/pelmark/config.json"},
      {"home is root", unset, unset, "/", "/.config/pelmark/config.json"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    // Each row sets the three variables, so neither the caller's environment nor the row before
    // can influence the result.
    env.Set("PELMARK_CONFIG", c.config);
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(notify::ConfigPath(), c.want) << c.name;
  }
}

// Gives each test its own folder, with path_ inside it as the configuration path.
class LoadConfigTest : public ::testing::Test {
 protected:
  // Loads `content` written at the config path and shows the result.
  std::string load(const std::string& content) {
    WriteAll(path_, content);
    platform::Result<notify::Config> config = notify::LoadConfig(path_);
    if (!config) return "error: " + config.error().message;
    // Flattens the result to "server|token|topic|name=description;...", so one comparison covers
    // values, topic order and topics that should be absent. A failed load gives "error: " and the
    // message instead.
    std::string out =
        config->Server + "|" + config->Token + "|" + config->DefaultTopic + "|";
    for (const auto& [name, description] : config->Topics) {
      out += name + "=" + description + ";";
    }
    return out;
  }

  // Must stay ahead of path_, whose initializer uses it: members are initialized in the order they
  // are declared.
  TempDir dir_;
  std::string path_ = dir_ / "config.json";
};

TEST_F(LoadConfigTest, MergesTheFileOnTopOfTheDefaults) {
  const std::string server = PELMARK_DEFAULT_SERVER;
  // Taken from DefaultConfig() rather than typed out, so the merge rows follow changes to the
  // descriptions.
  std::string builtIn;
  for (const auto& [name, description] : notify::DefaultConfig().Topics) {
    builtIn += name + "=" + description + ";";
  }
  // Drops the "Info=...;" entry by cutting at "ci-fel", the entry right after it. If that name
  // went away, find would return npos and substr would throw.
  const std::string infoLess = builtIn.substr(builtIn.find("ci-fel"));
  // Puts "new=fresh;" where sorting places it, after "monitoring" and before "stovend". The "=" in
  // the search ties the match to that key and not to "stovend-fel".
  const std::string withNew = infoLess.substr(0, infoLess.find("stovend=")) +
                              "new=fresh;" +
                              infoLess.substr(infoLess.find("stovend="));
  struct Case {
    const char* name;
    std::string content, want;
  };
  // Null has three meanings: a text field keeps its default, a single topic gets an empty
  // description, and "topics" as a whole is emptied. Keys match regardless of case, even through
  // Unicode folding: C5 BF is the long s and E2 84 AA the Kelvin sign, so they spell "server" and
  // "token". Those literals are split because a hex escape would otherwise swallow the following
  // "e" as another digit.
  const Case cases[] = {
      {"token only", R"({"token":"tk_1"})", server + "|tk_1|claude|" + builtIn},
      {"the written defaults", kDefaultFile, server + "||claude|" + builtIn},
      {"topics add and replace",
       R"({"topics":{"new":"fresh","Info":"changed"}})",
       server + "||claude|Info=changed;" + withNew},
      {"null topic description", R"({"topics":{"Info":null}})",
       server + "||claude|Info=;" + infoLess},
      {"null topics empties the table", R"({"topics":null})",
       server + "||claude|"},
      {"null text fields keep defaults",
       R"({"server":null,"token":null,"default_topic":null})",
       server + "||claude|" + builtIn},
      {"only null", "null", server + "||claude|" + builtIn},
      {"empty default topic", R"({"default_topic":""})",
       server + "|||" + builtIn},
      {"folded keys",
       "{\"SERVER\":\"https://a\",\"\xC5\xBF"
       "erver\":\"https://b\","
       "\"Default_Topic\":\"t\",\"to\xE2\x84\xAA"
       "en\":\"k\"}",
       "https://b|k|t|" + builtIn},
      {"last duplicate wins", R"({"token":"a","token":"b"})",
       server + "|b|claude|" + builtIn},
      {"unknown keys ignored", R"({"extra":{"x":[1,2]},"token":"t"})",
       server + "|t|claude|" + builtIn},
      {"unused numbers beyond any machine number",
       R"({"x": 1e999, "y": 123456789012345678901234567890, "token": "t"})",
       server + "|t|claude|" + builtIn},
      {"stray bytes and lone surrogates become U+FFFD",
       "{\"token\": \"caf\xE9\", \"topics\": {\"n\xFF\": \"\\ud800!\"}}",
       server + "|caf\xEF\xBF\xBD|claude|" +
           builtIn.substr(0, builtIn.find("stovend=")) +
           "n\xEF\xBF\xBD=\xEF\xBF\xBD!;" +
           builtIn.substr(builtIn.find("stovend="))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load(c.content), c.want) << c.name;
  }
}

TEST_F(LoadConfigTest, FaultyFilesFailWithThePathAndAreLeftAlone) {
  struct Case {
    std::string content, cause;
  };
  // Causes without the path, which the loop adds. An empty file has a message of its own, without
  // a position. Columns count from 1 and in characters: in "  \"token\": 01" the 0 is at column
  // 12, and the digit that may not follow it is reported at 13. The number 1e999, accepted under
  // an unknown key, is here a type error because "server" must be text.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"[]", "the JSON value is an array, not an object"},
      {R"({"server": 5})", R"(value of "server" is a number, not a string)"},
      {R"({"topics": {"alerts": 1}})",
       R"(value of "topics.alerts" is a number, not a string)"},
      {R"({"topics": "x"})", R"(value of "topics" is a string, not an object)"},
      {R"({"server": 1e999})",
       R"(value of "server" is a number, not a string)"},
      {"{\"server\": ",
       "invalid JSON: unexpected end of input inside an object or array "
       "(line 1, column 12)"},
      {"{\"server\": \"x\"\xFF}",
       "invalid JSON: a comma, colon, bracket, brace or value is missing or "
       "out "
       "of place (line 1, column 15)"},
      // Where the syntax breaks, counted in lines and characters.
      {"{\n  \"server\": \"h\xC3\xA5\",\n  \"token\": 01\n}\n",
       "invalid JSON: malformed number (line 3, column 13)"},
      {"{\n  \"server\": \"x\"\n  \"token\": \"\"\n}",
       "invalid JSON: a comma, colon, bracket, brace or value is missing or "
       "out of place (line 3, column 3)"},
      {"{\"topics\": {\"a\": \"b\",}}",
       "invalid JSON: a comma, colon, bracket, brace or value is missing or "
       "out of place (line 1, column 22)"},
      {"{\"token\": tru}", "invalid JSON: misspelled true (line 1, column 14)"},
      {"{\"token\": \"a\tb\"}",
       "invalid JSON: unescaped control character in a string "
       "(line 1, column 13)"},
      {"{\"token\": \"a\\qb\"}",
       "invalid JSON: malformed escape in a string (line 1, column 14)"},
      {"{\"token\": \"ab",
       "invalid JSON: unexpected end of input inside a string "
       "(line 1, column 14)"},
      {"{} {}",
       "invalid JSON: a comma, colon, bracket, brace or value is missing or "
       "out of place (line 1, column 4)"},
      // Some editors put U+FEFF at the start; JSON has no place for it.
      {"\xEF\xBB\xBF{}",
       "invalid JSON: the file starts with a byte order mark (U+FEFF)"},
      {"\xEF\xBB\xBF{\"server\": \"http://x\"}\n",
       "invalid JSON: the file starts with a byte order mark (U+FEFF)"},
      {"\xEF\xBB\xBF",
       "invalid JSON: the file starts with a byte order mark (U+FEFF)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load(c.content), "error: " + path_ + ": " + c.cause) << c.content;
    // Only a missing file may be replaced by defaults; a user's file with a typo in it has to
    // survive the failed load.
    EXPECT_EQ(ReadAll(path_), c.content) << "the faulty file was rewritten";
  }
  std::string invalid = load("{\"server\": ");
  EXPECT_TRUE(invalid.starts_with("error: " + path_ + ": invalid JSON: "))
      << invalid;
}

// A path that runs through a regular file already fails at open, while a directory can be opened
// and fails at the read, hence the different first words of the two messages.
TEST_F(LoadConfigTest, ReadFailuresOtherThanMissingAreReturned) {
  WriteAll(dir_ / "file", "x");
  platform::Result<notify::Config> underFile =
      notify::LoadConfig(dir_ / "file/config.json");
  ASSERT_FALSE(underFile);
  // The "/" binds tighter than "+", so the path is joined before the text around it.
  EXPECT_EQ(underFile.error().message,
            "open " + dir_ / "file/config.json" + ": not a directory");

  std::filesystem::create_directory(dir_ / "dir.json");
  platform::Result<notify::Config> isDir =
      notify::LoadConfig(dir_ / "dir.json");
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message,
            "read " + dir_ / "dir.json" + ": is a directory");
}

TEST_F(LoadConfigTest, MissingFileIsCreatedWithTheDefaults) {
  // None of the three folders a, b and pelmark exists yet, so the load has to create them too.
  const std::string nested = dir_ / "a/b/pelmark/config.json";
  ::testing::internal::CaptureStderr();
  platform::Result<notify::Config> config = notify::LoadConfig(nested);
  // Ends the capture before an assertion can leave the test; GoogleTest aborts if a second capture
  // starts while one is active.
  std::string notice = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(notice, "pelmark: created " + nested + "\n");
  EXPECT_EQ(ReadAll(nested), kDefaultFile);
  // Readable by the owner alone, as the file is where the token is kept.
  EXPECT_EQ(Mode(nested), 0600u);
  EXPECT_EQ(config->DefaultTopic, "claude");
  EXPECT_EQ(config->Topics.size(), 9u);

  // The second run reads the file and says nothing.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(notify::LoadConfig(nested));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LoadConfigTest, MissingFileThatCannotBeCreatedFails) {
  // Tests may run as root, whom permission bits do not stop; sysfs refuses
  // new folders to everyone.
  if (!std::filesystem::is_directory("/sys/kernel")) GTEST_SKIP() << "no sysfs";
  // Two folders are missing; the error names the outer one, where creation stopped.
  platform::Result<notify::Config> config =
      notify::LoadConfig("/sys/pelmark-test/pelmark/config.json");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message,
            "mkdir /sys/pelmark-test: operation not permitted");
}

TEST_F(LoadConfigTest, DanglingLinkGetsItsTargetCreated) {
  // The configuration path is a link into a folder of dotfiles; the file is
  // made where the link points and the link stays.
  std::filesystem::create_directory(dir_ / "dotfiles");
  // The target is relative, so it resolves against the link's own folder and not the current one.
  std::filesystem::create_symlink("dotfiles/pelmark.json", dir_ / "cfg.json");
  ::testing::internal::CaptureStderr();
  platform::Result<notify::Config> config =
      notify::LoadConfig(dir_ / "cfg.json");
  std::string notice = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config) << config.error().message;
  // The notice names the path that was asked for, not the link's target.
  EXPECT_EQ(notice, "pelmark: created " + dir_ / "cfg.json" + "\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "cfg.json"));
  EXPECT_EQ(ReadAll(dir_ / "dotfiles/pelmark.json"), kDefaultFile);
  EXPECT_EQ(Mode(dir_ / "dotfiles/pelmark.json"), 0600u);

  // Where the link points into a missing folder, nothing is made.
  std::filesystem::create_symlink("/nonexistent-pelmark/sub/not-there.json",
                                  dir_ / "away.json");
  // Unlike the plain nested path above, a link does not get missing folders made for its target.
  // The error shows both ends, since the link's path alone would not explain it.
  platform::Result<notify::Config> away =
      notify::LoadConfig(dir_ / "away.json");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message,
            "write " + dir_ / "away.json" +
                " (link to /nonexistent-pelmark/sub/not-there.json): "
                "no such file or directory");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "away.json"));
}

TEST_F(LoadConfigTest, CreationErrorNamesTheConfigurationPath) {
  // sysfs takes no new files, from root either; the temporary file the
  // writer tried is its own business.
  if (!std::filesystem::is_directory("/sys/kernel")) GTEST_SKIP() << "no sysfs";
  // The parent /sys exists, so there is no folder to make and the failure comes from the write
  // step.
  platform::Result<notify::Config> config =
      notify::LoadConfig("/sys/pelmark-test.json");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message,
            "write /sys/pelmark-test.json: permission denied");
}

TEST(SaveConfigTest, WritesTheExactLayout) {
  TempDir dir;
  // Topics are given as b, B, å and expected back as B, b, å, the order of their first bytes 42,
  // 62, C3.
  notify::Config config{
      .Server = "https://host/<x>&y",
      .Token = "t\"k\\\n\x01\x7f",
      .DefaultTopic = "b\xFFr \xE2\x80\xA8",
      .Topics = {{"b", "2"}, {"B", "1"}, {"\xC3\xA5", "\xE2\x8F\x8E"}},
  };
  ASSERT_TRUE(notify::SaveConfig(dir / "c.json", config));
  EXPECT_EQ(ReadAll(dir / "c.json"),
            "{\n"
            "  \"server\": \"https://host/\\u003cx\\u003e\\u0026y\",\n"
            "  \"token\": \"t\\\"k\\\\\\n\\u0001\x7f\",\n"
            "  \"default_topic\": \"b\\ufffdr \\u2028\",\n"
            "  \"topics\": {\n"
            "    \"B\": \"1\",\n"
            "    \"b\": \"2\",\n"
            "    \"\xC3\xA5\": \"\xE2\x8F\x8E\"\n"
            "  }\n"
            "}\n");

  // An empty table is written as {} on one line, and the second save replaces the longer file
  // completely.
  config.Topics.clear();
  ASSERT_TRUE(notify::SaveConfig(dir / "c.json", config));
  EXPECT_TRUE(ReadAll(dir / "c.json").ends_with("  \"topics\": {}\n}\n"));
}

TEST(SaveConfigTest, RelativePathWithoutDirectory) {
  TempDir dir;
  // The current folder belongs to the whole process. It is restored before the assertion, so a
  // failure cannot leave later tests running inside the temporary folder.
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  platform::Status saved =
      notify::SaveConfig("plain.json", notify::DefaultConfig());
  std::filesystem::current_path(old);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(ReadAll(dir / "plain.json"), kDefaultFile);
}

}  // namespace
