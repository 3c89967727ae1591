#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

// The value of a boolean option's word: 1, t, T, TRUE, true, True; 0, f,
// F, FALSE, false, False. Nothing for any other word.
std::optional<bool> ParseBool(std::string_view word);

// A named set of command-line options, read with these rules: an option is
// "-name" or "--name"; its value follows after "=" in the same argument or is
// the next argument, whatever that looks like; parsing stops at the first
// argument that does not begin with "-", at "-" alone, or after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Declares a text option; `*target` gets the default now and the value
  // when the option is given.
  void String(std::string* target, std::string name, std::string fallback,
              std::string usage);

  // Declares an integer option read as a signed 64-bit number with an
  // optional sign, 0x/0o/0b prefixes, a bare leading 0 for octal and
  // underscores between digits.
  void Int(std::int64_t* target, std::string name, std::int64_t fallback,
           std::string usage);

  // Declares a boolean option. "-name" alone sets it to true and never takes
  // the next argument; "-name=V" sets it from V: 1, t, T, TRUE, true, True,
  // 0, f, F, FALSE, false or False.
  void Bool(bool* target, std::string name, bool fallback, std::string usage);

  // Declares a duration option, read as ParseDuration reads it ("90s",
  // "1h30m", "0"); its usage entry says "duration".
  void Duration(std::chrono::milliseconds* target, std::string name,
                std::chrono::milliseconds fallback, std::string usage);

  // Refuses the option `name`, one the command does not take although a
  // user may expect it to: Parse fails with `why` when it is given, in any
  // form, in place of "flag provided but not defined". It has no usage
  // entry.
  void Refuse(std::string name, std::string why);

  // Reads `args`. Fails with the one-line message for a bad option ("bad
  // flag syntax: ...", "flag provided but not defined: -x", "flag needs an
  // argument: -x", "invalid value ... for flag -x: parse error", "invalid
  // boolean value ... for -x: parse error"), control
  // characters of the argument shown escaped as EscapeControls does; or with
  // code Help and an empty message for -h, -help and their "=" forms.
  Status Parse(const std::vector<std::string>& args);

  // Whether the last Parse met the option `name`, with any value, even an
  // empty one or one it could not read.
  bool Given(std::string_view name) const;

  // The arguments left after the stopping point.
  const std::vector<std::string>& Args() const { return rest_; }

  // How an option that was read got its value: "-b" (a boolean alone),
  // "-x=v", or "-x v".
  enum class ValueForm { Alone, Attached, Next };

  // An option as the last Parse read it.
  struct ReadOption {
    std::string name;
    ValueForm form = ValueForm::Alone;
    std::string value;     // as written; "" for a boolean alone
    bool boolean = false;  // declared with Bool
  };

  // The option the last Parse read just before it stopped, or nothing when
  // it read none. Together with Args and StoppedAtDashes it tells what a
  // word left over was probably meant for.
  const std::optional<ReadOption>& LastOption() const { return last_; }

  // Whether the last Parse stopped at "--" (which it consumed).
  bool StoppedAtDashes() const { return dashes_; }

  // Adds `text` to the end of Usage, for what the command takes besides
  // its options; each line of it ends in a line feed.
  void AddUsage(std::string text) { more_ += text; }

  // "Usage of <name>:\n", one entry per option in byte order of names, then
  // what AddUsage added.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string fallback;  // the default in its text form
    std::string* text = nullptr;
    std::int64_t* number = nullptr;
    bool* boolean = nullptr;
    std::chrono::milliseconds* duration = nullptr;
  };
  // Declares `flag`, replacing an earlier option of the same name.
  void add(Flag flag);
  const Flag* find(std::string_view name) const;
  Status set(const Flag& flag, const std::string& value);

  std::string name_;
  std::string more_;
  std::vector<Flag> flags_;
  std::vector<std::pair<std::string, std::string>> refused_;  // name, why
  std::vector<std::string> rest_;
  std::vector<std::string> given_;
  std::optional<ReadOption> last_;
  bool dashes_ = false;
};

}  // namespace platform
