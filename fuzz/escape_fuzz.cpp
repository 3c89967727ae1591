// URL escaping of topics (a path segment) and --since (a query value), and
// CleanPath on configuration paths taken from the environment.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/text.h"

namespace {

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

int upperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes `escaped`, in which only alphanumerics, `kept` and %XX (upper-case
// hex) may appear; false when anything else does. With `plusIsSpace`, "+"
// stands for a space.
bool unescape(std::string_view escaped, std::string_view kept, bool plusIsSpace,
              std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c == '%') {
      if (i + 2 >= escaped.size()) return false;
      int high = upperHexValue(escaped[i + 1]);
      int low = upperHexValue(escaped[i + 2]);
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (plusIsSpace && c == '+') {
      out += ' ';
    } else if (isAlnum(c) || kept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      return false;
    }
  }
  return true;
}

void checkCleanPath(const std::string& input) {
  std::string clean = platform::CleanPath(input);
  fuzz::Check(!clean.empty(), "clean path is empty", input);
  fuzz::Check(platform::CleanPath(clean) == clean, "cleaning twice differs",
              clean, input);
  fuzz::Check(clean.find("//") == std::string::npos, "doubled separator", clean,
              input);
  fuzz::Check(clean == "/" || clean.back() != '/', "trailing separator", clean,
              input);
  fuzz::Check((clean[0] == '/') == (!input.empty() && input[0] == '/'),
              "rootedness changed", clean, input);
  // No "." element unless the whole path is "."; ".." only as a run at the
  // start of a relative path.
  bool leading = clean[0] != '/';
  std::size_t start = clean[0] == '/' ? 1 : 0;
  while (start < clean.size()) {
    std::size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    std::string_view element =
        std::string_view(clean).substr(start, end - start);
    fuzz::Check(element != "." || clean == ".", "\".\" element left", clean,
                input);
    if (element == "..") {
      fuzz::Check(leading, "\"..\" after a name or the root", clean, input);
    } else {
      leading = false;
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string decoded;

  std::string segment = platform::EscapePathSegment(input);
  fuzz::Check(unescape(segment, "-_.~$&+:=@", false, decoded),
              "path segment holds a character it should not", segment, input);
  fuzz::Check(decoded == input, "path segment does not decode back", segment,
              input);

  std::string query = platform::EscapeQuery(input);
  fuzz::Check(unescape(query, "-_.~", true, decoded),
              "query holds a character it should not", query, input);
  fuzz::Check(decoded == input, "query does not decode back", query, input);

  checkCleanPath(input);
  return 0;
}
