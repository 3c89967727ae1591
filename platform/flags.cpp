#include "platform/flags.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/text.h"

namespace platform {
namespace {

enum class NumberError { None, Syntax, Range };

// Whether every underscore in `s` (a number without its sign) stands between
// two digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char kind = LowerASCII(s[1]);
    if (kind == 'b' || kind == 'o' || kind == 'x') {
      i = 2;
      saw = '0';
      hex = kind == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = LowerASCII(c);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Reads an unsigned number whose base comes from its prefix. Overflow is
// checked digit by digit, so it is reported even when a bad character
// follows later.
NumberError parseUnsigned(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return NumberError::Syntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it; "0x" alone is read as
    // octal and then fails on the "x".
    char kind = s.size() >= 3 ? LowerASCII(s[1]) : '\0';
    std::size_t prefix = 2;
    if (kind == 'b') {
      base = 2;
    } else if (kind == 'o') {
      base = 8;
    } else if (kind == 'x') {
      base = 16;
    } else {
      base = 8;
      prefix = 1;
    }
    s.remove_prefix(prefix);
  }
  // Underscores only separate digits (where they stand is checked last).
  std::string digits(s);
  const bool underscores = std::erase(digits, '_') > 0;
  // An overflow before the first byte that is not a digit is reported as
  // such.
  DigitRun run = ParseDigits(digits, base);
  if (run.overflow) return NumberError::Range;
  if (run.digits != digits.size()) return NumberError::Syntax;
  if (underscores && !underscoresOK(whole)) return NumberError::Syntax;
  out = run.value;
  return NumberError::None;
}

// The words a boolean option takes after "=".
bool parseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1",    "t",    "T",
                                               "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0",     "f",     "F",
                                                "FALSE", "false", "False"};
  for (std::string_view word : kTrue) {
    if (s == word) {
      out = true;
      return true;
    }
  }
  for (std::string_view word : kFalse) {
    if (s == word) {
      out = false;
      return true;
    }
  }
  return false;
}

NumberError parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return NumberError::Syntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  NumberError error = parseUnsigned(s, magnitude);
  if (error != NumberError::None) return error;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && magnitude >= kLimit) return NumberError::Range;
  if (negative && magnitude > kLimit) return NumberError::Range;
  // Negating in unsigned arithmetic keeps -2^63 representable.
  out = negative ? static_cast<std::int64_t>(~magnitude + 1)
                 : static_cast<std::int64_t>(magnitude);
  return NumberError::None;
}

}  // namespace

std::optional<bool> ParseBool(std::string_view word) {
  bool value = false;
  if (!parseBool(word, value)) return std::nullopt;
  return value;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::String(std::string* target, std::string name,
                     std::string fallback, std::string usage) {
  *target = fallback;
  add(Flag{std::move(name), std::move(usage), std::move(fallback), target,
           nullptr});
}

void FlagSet::Int(std::int64_t* target, std::string name, std::int64_t fallback,
                  std::string usage) {
  *target = fallback;
  add(Flag{std::move(name), std::move(usage), std::to_string(fallback), nullptr,
           target});
}

void FlagSet::Bool(bool* target, std::string name, bool fallback,
                   std::string usage) {
  *target = fallback;
  Flag flag{std::move(name), std::move(usage), fallback ? "true" : "false",
            nullptr, nullptr};
  flag.boolean = target;
  add(std::move(flag));
}

void FlagSet::Duration(std::chrono::milliseconds* target, std::string name,
                       std::chrono::milliseconds fallback, std::string usage) {
  *target = fallback;
  Flag flag{std::move(name), std::move(usage), FormatDuration(fallback),
            nullptr, nullptr};
  flag.duration = target;
  add(std::move(flag));
}

void FlagSet::Refuse(std::string name, std::string why) {
  refused_.emplace_back(std::move(name), std::move(why));
}

bool FlagSet::Given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

void FlagSet::add(Flag flag) {
  for (Flag& existing : flags_) {
    if (existing.name == flag.name) {
      existing = std::move(flag);
      return;
    }
  }
  flags_.push_back(std::move(flag));
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

Status FlagSet::set(const Flag& flag, const std::string& value) {
  if (flag.text != nullptr) {
    *flag.text = value;
    return {};
  }
  if (flag.boolean != nullptr) {
    if (parseBool(value, *flag.boolean)) return {};
    return Fail("invalid boolean value " + Quote(value) + " for -" + flag.name +
                ": parse error");
  }
  if (flag.duration != nullptr) {
    std::optional<std::chrono::milliseconds> d = ParseDuration(value);
    if (!d) {
      return Fail("invalid value " + Quote(value) + " for flag -" + flag.name +
                  ": parse error");
    }
    *flag.duration = *d;
    return {};
  }
  std::int64_t number = 0;
  NumberError error = parseInt(value, number);
  if (error == NumberError::None) {
    *flag.number = number;
    return {};
  }
  return Fail(
      "invalid value " + Quote(value) + " for flag -" + flag.name +
      (error == NumberError::Range ? ": value out of range" : ": parse error"));
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  given_.clear();
  last_.reset();
  dashes_ = false;
  std::size_t i = 0;
  // On every return, what was not consumed becomes the rest.
  auto finish = [&](Status status) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return status;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++i;
        dashes_ = true;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // The argument is shown with its control characters escaped, so that
    // the message stays one line.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return finish(Fail("bad flag syntax: " + EscapeControls(arg)));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      hasValue = true;
      name = name.substr(0, eq);
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        return finish(Fail("", Error::Code::Help));
      }
      for (const auto& [refused, why] : refused_) {
        if (name == refused) return finish(Fail(why));
      }
      return finish(
          Fail("flag provided but not defined: -" + EscapeControls(name)));
    }
    given_.push_back(flag->name);
    const bool boolean = flag->boolean != nullptr;
    if (!hasValue && boolean) {
      // A boolean option alone means true; the next argument is not its.
      *flag->boolean = true;
      last_ = ReadOption{flag->name, ValueForm::Alone, "", true};
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) {
        return finish(Fail("flag needs an argument: -" + flag->name));
      }
      value = args[i++];
    }
    last_ =
        ReadOption{flag->name, hasValue ? ValueForm::Attached : ValueForm::Next,
                   value, boolean};
    Status stored = set(*flag, value);
    if (!stored) return finish(stored);
  }
  return finish({});
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* flag : sorted) {
    std::string entry = "  -" + flag->name;
    if (flag->text != nullptr) entry += " string";
    if (flag->number != nullptr) entry += " int";
    if (flag->duration != nullptr) entry += " duration";
    // An entry of at most four bytes ("  -x" of a boolean) shares its line
    // with the description; a longer one puts it on the next line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag->usage) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    if (flag->text != nullptr && !flag->fallback.empty()) {
      entry += " (default " + Quote(flag->fallback) + ")";
    } else if (flag->number != nullptr && flag->fallback != "0") {
      entry += " (default " + flag->fallback + ")";
    } else if (flag->duration != nullptr && flag->fallback != "0s") {
      entry += " (default " + flag->fallback + ")";
    } else if (flag->boolean != nullptr && flag->fallback == "true") {
      entry += " (default true)";
    }
    out += entry;
    out += '\n';
  }
  out += more_;
  return out;
}

}  // namespace platform
