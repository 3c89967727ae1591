#include "platform/text.h"

#include <utf8proc.h>

#include <algorithm>

namespace platform {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
         (b >= 'a' && b <= 'z');
}

void appendPercent(std::string& out, unsigned char b) {
  out += '%';
  out += kUpperHex[b >> 4];
  out += kUpperHex[b & 0xF];
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The control characters that must not reach a terminal or a header: C0
// other than tab, and DEL.
bool isControl(char32_t c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// The characters that change the direction of the text around them: the
// embeddings, overrides and isolates, and their terminators. Shown raw, they
// let a publisher reorder what a person reads.
bool isBidiControl(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Appends "\\x" and the byte's two lower-case hex digits, the form an
// invalid byte or a C0 control takes in Quote and EscapeControls.
void appendByteEscape(std::string& out, char32_t b) {
  out += "\\x";
  AppendHex(out, b, 2);
}

// Whether `r` is a real character rather than the replacement for an
// invalid byte.
bool isValid(const Rune& r) { return r.value != kRuneError || r.size > 1; }

// One representative of the code point's simple case folding class. Dotted
// capital I and dotless small i fold only to themselves, but their case
// mappings lead into the class of plain i, so they are kept apart.
char32_t foldKey(char32_t c) {
  if (c == 0x130 || c == 0x131) return c;
  auto p = static_cast<utf8proc_int32_t>(c);
  return static_cast<char32_t>(
      utf8proc_tolower(utf8proc_toupper(utf8proc_tolower(p))));
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Two- and three-byte characters, nearly all of what non-ASCII text
  // holds, are decoded in place; every other sequence goes to utf8proc.
  auto continues = [&](std::size_t i, unsigned low, unsigned high) {
    auto b = static_cast<unsigned char>(s[i]);
    return b >= low && b <= high;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF && s.size() >= 2 && continues(1, 0x80, 0xBF)) {
    return {
        (char32_t{b0} & 0x1F) << 6 | (static_cast<unsigned char>(s[1]) & 0x3F),
        2};
  }
  // After E0 only A0-BF (shorter forms are overlong), after ED only 80-9F
  // (the rest are surrogates).
  if (b0 >= 0xE0 && b0 <= 0xEF && s.size() >= 3 &&
      continues(1, b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED ? 0x9F : 0xBF) &&
      continues(2, 0x80, 0xBF)) {
    return {(char32_t{b0} & 0x0F) << 12 |
                (char32_t{static_cast<unsigned char>(s[1])} & 0x3F) << 6 |
                (static_cast<unsigned char>(s[2]) & 0x3F),
            3};
  }
  // utf8proc refuses overlong forms, surrogates and values above U+10FFFF,
  // and a truncated sequence, exactly as a byte-at-a-time walk needs.
  utf8proc_int32_t value = 0;
  utf8proc_ssize_t size =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                       static_cast<utf8proc_ssize_t>(s.size()), &value);
  if (size < 0) return {kRuneError, 1};
  return {static_cast<char32_t>(value), static_cast<std::size_t>(size)};
}

void AppendRune(std::string& out, char32_t r) {
  // utf8proc would encode a surrogate, and nothing above U+10FFFF; neither
  // is a character.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  utf8proc_uint8_t bytes[4];
  utf8proc_ssize_t size =
      utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), bytes);
  out.append(reinterpret_cast<const char*>(bytes),
             static_cast<std::size_t>(size));
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).size) {
    ++count;
  }
  return count;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

namespace {

// Appends `s` with Quote's escapes; `quote` says whether a double quote is
// escaped, `backslash` whether a backslash is.
void appendEscaped(std::string& out, std::string_view s, bool quote,
                   bool backslash) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    if (!isValid(r)) {
      appendByteEscape(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += r.size;
    switch (r.value) {
      case '"':
        out += quote ? "\\\"" : "\"";
        continue;
      case '\\':
        out += backslash ? "\\\\" : "\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
    }
    if (IsPrint(r.value)) {
      out.append(s.substr(i - r.size, r.size));
    } else if (r.value < 0x20 || r.value == 0x7F) {
      appendByteEscape(out, r.value);
    } else if (r.value < 0x10000) {
      out += "\\u";
      AppendHex(out, r.value, 4);
    } else {
      out += "\\U";
      AppendHex(out, r.value, 8);
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendEscaped(out, s, true, true);
  out += '"';
  return out;
}

std::string EscapeExact(std::string_view s, bool json) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false, !json);
  return out;
}

std::string ExcerptExact(std::string_view s, std::size_t most, bool json) {
  std::string whole = EscapeExact(s, json);
  if (whole.size() <= most) return whole;
  // Three quarters of the room for the start and the rest for the end: the
  // end of a command is where something may be added to it.
  const std::size_t headRoom = most * 3 / 4;
  const std::size_t tailRoom = most - headRoom;
  std::string head;
  std::size_t headEnd = 0;
  while (headEnd < s.size()) {
    const std::size_t size = DecodeRune(s.substr(headEnd)).size;
    std::string piece = EscapeExact(s.substr(headEnd, size), json);
    if (head.size() + piece.size() > headRoom) break;
    head += piece;
    headEnd += size;
  }
  std::vector<std::string> pieces;  // of the end, last first
  std::size_t tailSize = 0;
  std::size_t tailStart = s.size();
  while (tailStart > headEnd) {
    const std::size_t start =
        std::max(CharacterStart(s, tailStart - 1), headEnd);
    std::string piece = EscapeExact(s.substr(start, tailStart - start), json);
    if (tailSize + piece.size() > tailRoom) break;
    tailSize += piece.size();
    pieces.push_back(std::move(piece));
    tailStart = start;
  }
  std::string out = std::move(head);
  out += "[\u2026 " + std::to_string(tailStart - headEnd) +
         " bytes left out \u2026]";
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) out += *it;
  return out;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s.substr(start));
    if (!isValid(r) || !isSpace(r.value)) break;
    start += r.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!isSpace(last)) break;
      --end;
      continue;
    }
    // The last character starts at most three continuation bytes back; it
    // counts only if it decodes to exactly the bytes up to the end.
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 &&
           (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    Rune r = DecodeRune(s.substr(lead, end - lead));
    if (!isValid(r) || r.size != end - lead || !isSpace(r.value)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

std::string_view TrimBlanks(std::string_view s) {
  std::size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return s.substr(s.size());
  std::size_t end = s.find_last_not_of(" \t");
  return s.substr(start, end - start + 1);
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t count = RuneCount(s);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at = s.find(sep); at != std::string_view::npos;
       at = s.find(sep, start)) {
    pieces.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
  pieces.emplace_back(s.substr(start));
  return pieces;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    // Two ASCII letters fold by case alone; only other characters need the
    // Unicode tables (the Kelvin sign folds to "k", for one).
    if (ca < 0x80 && cb < 0x80) {
      if (LowerASCII(a[i]) != LowerASCII(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    Rune ra = DecodeRune(a.substr(i));
    Rune rb = DecodeRune(b.substr(j));
    if (!isValid(ra) || !isValid(rb)) {
      // An invalid byte matches only the very same byte.
      if (isValid(ra) || isValid(rb) || a[i] != b[j]) return false;
    } else if (ra.value != rb.value && foldKey(ra.value) != foldKey(rb.value)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        out += c;
        break;
      default:
        if (isAlnum(b)) {
          out += c;
        } else {
          appendPercent(out, b);
        }
    }
  }
  return out;
}

std::string EscapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (isAlnum(b) || b == '-' || b == '_' || b == '.' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      appendPercent(out, b);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  std::size_t r = 0;
  // `dotdot` is where ".." may no longer remove an element: just past the
  // root, or past the ".." elements that lead a relative path.
  std::size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out += '/';
      }
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Runs of printable ASCII, most of any text, are copied whole.
    std::size_t plain = i;
    while (plain < s.size() && static_cast<unsigned char>(s[plain]) < 0x80 &&
           !isControl(static_cast<unsigned char>(s[plain]))) {
      ++plain;
    }
    out.append(s.substr(i, plain - i));
    i = plain;
    if (i == s.size()) break;
    Rune r = DecodeRune(s.substr(i));
    if (!isValid(r)) {
      appendByteEscape(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r.value == '\n') {
      out += "\\n";
    } else if (r.value == '\r') {
      out += "\\r";
    } else if (isControl(r.value)) {
      appendByteEscape(out, r.value);
    } else if ((r.value >= 0x80 && r.value <= 0x9F) || isBidiControl(r.value)) {
      out += "\\u";
      AppendHex(out, r.value, 4);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string LowerInitial(std::string_view s) {
  std::string out(s);
  if (out.empty() || out[0] < 'A' || out[0] > 'Z') return out;
  // "SSL", "OpenSSL/3.0.19" and "CONNECT" are names, not capitalised words.
  for (std::size_t i = 1; i < out.size() && out[i] != ' '; ++i) {
    if ((out[i] >= 'A' && out[i] <= 'Z') || (out[i] >= '0' && out[i] <= '9')) {
      return out;
    }
  }
  out[0] = LowerASCII(out[0]);
  return out;
}

std::size_t CharacterStart(std::string_view s, std::size_t at) {
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (isControl(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool EqualASCIIFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

void AppendHex(std::string& out, char32_t value, int digits) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kLowerHex[(value >> shift) & 0xF];
  }
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  if (s == "0") return std::chrono::milliseconds(0);
  if (s.empty()) return std::nullopt;
  // Kept below 2^62 ms, so that adding one more part cannot overflow.
  constexpr std::int64_t kMax = std::int64_t{1} << 62;
  std::int64_t total = 0;
  while (!s.empty()) {
    const DigitRun run = ParseDigits(s);
    // A part above kMax cannot be added to any total.
    if (run.overflow || run.value > static_cast<std::uint64_t>(kMax)) {
      return std::nullopt;
    }
    const auto whole = static_cast<std::int64_t>(run.value);
    std::int64_t fraction = 0, scale = 1;  // fraction / scale, below 1
    bool digits = run.digits > 0;
    std::size_t i = run.digits;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && IsDigit(s[i]); ++i) {
        digits = true;
        // Digits beyond a billionth of the unit cannot change the result.
        if (scale < 1000000000) {
          fraction = fraction * 10 + (s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    std::int64_t unit = 0;
    if (s.starts_with("ms")) {
      unit = 1;
      s.remove_prefix(2);
    } else if (s.starts_with("s")) {
      unit = 1000;
    } else if (s.starts_with("m")) {
      unit = 60 * 1000;
    } else if (s.starts_with("h")) {
      unit = 60 * 60 * 1000;
    } else {
      return std::nullopt;
    }
    if (unit > 1) s.remove_prefix(1);
    if (whole > (kMax - total) / unit) return std::nullopt;
    total += whole * unit + fraction * unit / scale;
    if (total > kMax) return std::nullopt;
  }
  return std::chrono::milliseconds(total);
}

std::string FormatDuration(std::chrono::milliseconds d) {
  std::int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out += '-';
    ms = -ms;
  }
  if (ms < 1000) return out + std::to_string(ms) + "ms";
  std::int64_t hours = ms / 3600000, minutes = ms / 60000 % 60;
  std::int64_t seconds = ms / 1000 % 60, millis = ms % 1000;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (minutes > 0) out += std::to_string(minutes) + "m";
  if (seconds > 0 || millis > 0) {
    out += std::to_string(seconds);
    if (millis > 0) {
      std::string part = std::to_string(1000 + millis).substr(1);
      while (part.back() == '0') part.pop_back();
      out += "." + part;
    }
    out += "s";
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group <<= 8;
      if (j < n) group |= static_cast<unsigned char>(bytes[i + j]);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  return out;
}

}  // namespace platform
