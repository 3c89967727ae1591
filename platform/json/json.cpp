#include "platform/json/json.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

#include "platform/json/scan.h"
#include "platform/scan.h"
#include "platform/text.h"

namespace platform::json {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::string_view kindName(element_type type) {
  switch (type) {
    case element_type::ARRAY:
      return "an array";
    case element_type::OBJECT:
      return "an object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "a number";
    case element_type::STRING:
      return "a string";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "a value";
}

std::unexpected<Error> wrongKind(std::string_view key, element value,
                                 std::string_view want) {
  std::string message = "value of ";
  message += Quote(key);
  message += " is ";
  message += kindName(value.type());
  message += ", not ";
  message += want;
  return Fail(std::move(message));
}

// Stores one member's value in its field; each overload is one field kind.
struct Assign {
  std::string_view key;
  element value;

  Status operator()(std::string* out) const {
    if (value.is_null()) return {};
    std::string_view text;
    if (value.get_string().get(text)) return wrongKind(key, value, "a string");
    out->assign(text);
    return {};
  }

  Status operator()(Ignored) const { return {}; }

  Status operator()(std::int64_t* out) const {
    if (value.is_null()) return {};
    if (value.type() != element_type::INT64) {
      return wrongKind(key, value, "an integer");
    }
    *out = value.get_int64().value_unsafe();
    return {};
  }

  Status operator()(std::vector<std::string>* out) const {
    out->clear();
    if (value.is_null()) return {};
    simdjson::dom::array items;
    if (value.get_array().get(items)) return wrongKind(key, value, "an array");
    out->reserve(items.size());
    for (element item : items) {
      std::string_view text;
      if (item.is_null()) {
        out->emplace_back();
      } else if (item.get_string().get(text)) {
        return wrongKind(key, item, "a string");
      } else {
        out->emplace_back(text);
      }
    }
    return {};
  }

  Status operator()(bool* out) const {
    if (value.is_null()) return {};
    if (value.get_bool().get(*out)) return wrongKind(key, value, "a boolean");
    return {};
  }

  Status operator()(ObjectMembers* out) const {
    out->clear();
    if (value.is_null()) return {};
    simdjson::dom::object members;
    if (value.get_object().get(members)) {
      return wrongKind(key, value, "an object");
    }
    for (simdjson::dom::key_value_pair member : members) {
      ObjectMember& m = out->emplace_back();
      m.key.assign(member.key);
      std::string_view text;
      if (member.value.get_string().get(text) == simdjson::SUCCESS) {
        m.value.assign(text);
        m.isString = true;
      } else {
        m.value = simdjson::minify(member.value);
      }
    }
    return {};
  }

  Status operator()(std::map<std::string, std::string>* out) const {
    if (value.is_null()) {
      out->clear();
      return {};
    }
    simdjson::dom::object members;
    if (value.get_object().get(members)) {
      return wrongKind(key, value, "an object");
    }
    for (simdjson::dom::key_value_pair member : members) {
      std::string_view text;
      if (member.value.is_null()) {
        (*out)[std::string(member.key)].clear();
      } else if (member.value.get_string().get(text)) {
        // A table's key alone could be any key of the file: the path names
        // the table too.
        std::string path(key);
        path += '.';
        path += member.key;
        return wrongKind(path, member.value, "a string");
      } else {
        (*out)[std::string(member.key)].assign(text);
      }
    }
    return {};
  }
};

// A parse attempt: the document, or simdjson's error code.
struct Parsed {
  simdjson::error_code error;
  element document;
};

// Parses `size` bytes of `buffer`, which holds at least the parser's padding
// after them. What the padding holds does not matter: simdjson may read it
// but never lets it change the result, so it is not cleared per call.
Parsed parse(simdjson::dom::parser& parser, const std::string& buffer,
             std::size_t size) {
  Parsed parsed;
  parsed.error = parser.parse(buffer.data(), size, false).get(parsed.document);
  return parsed;
}

// Whether `atom` is exactly one JSON number.
bool isNumber(std::string_view atom) {
  bool ok = false;
  return SkipNumber(atom, 0, ok) == atom.size() && ok;
}

// Whether the JSON number `number` is a plain integer within int64, which
// simdjson reads as an integer; every other number it reads as a number of
// another kind, or refuses when it does not fit a double or a uint64.
bool isInt64(std::string_view number) {
  bool negative = !number.empty() && number[0] == '-';
  std::string_view digits = number.substr(negative ? 1 : 0);
  const DigitRun run = ParseDigits(digits);
  if (run.digits != digits.size() || run.overflow) return false;
  // No leading zeros come here, so more digits are a larger value.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  return negative ? run.value <= kLimit : run.value < kLimit;
}

bool isDelimiter(unsigned char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '{':
    case '}':
    case '[':
    case ']':
    case ',':
    case ':':
    case '"':
      return true;
  }
  return false;
}

// What the repair found out about the text's shape.
struct Shape {
  // The text ends inside a string, or with an object or array open (and no
  // bracket closed the wrong container before).
  bool endsEarly = false;
};

// Copies `text` to `out` with the only differences between valid JSON and
// what simdjson accepts taken away, so that simdjson accepts the copy
// exactly when `text` is valid JSON, and decodes it to the same values
// with U+FFFD in place of what a text cannot hold:
//   - each byte that is not part of valid UTF-8 becomes U+FFFD, anywhere:
//     outside a string that leaves the text invalid, as it was;
//   - inside strings, a \u escape of a surrogate that is not the first half
//     of a pair directly followed by the second becomes \ufffd;
//   - a number that is not an int64 (too big for simdjson, or a fraction it
//     could read) becomes 0.5: simdjson refuses numbers beyond a double or a
//     uint64, and a decoded record sees any such number only as "a number
//     that is not an integer", which 0.5 is too.
// Only the characters of strings and number tokens change, and a number
// token only for another one, so where strings, tokens and brackets stand
// stays the same.
Shape repair(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() + text.size() / 2 + simdjson::SIMDJSON_PADDING);
  Shape shape;
  std::string open;  // the brackets of the containers still open
  bool mismatched = false;
  bool inString = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      Rune rune = DecodeRune(text.substr(i));
      if (rune.value == kRuneError && rune.size == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text.substr(i, rune.size));
      }
      i += rune.size;
    } else if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < n && text[i + 1] == 'u') {
        std::optional<UnicodeEscape> escape = ReadUnicodeEscape(text, i);
        if (escape && escape->value >= 0x10000) {
          // A surrogate pair, which simdjson reads as it is.
          out.append(text.substr(i, escape->end - i));
          i = escape->end;
          continue;
        }
        if (escape && escape->value >= 0xD800 && escape->value <= 0xDFFF) {
          out += "\\ufffd";
          i = escape->end;
          continue;
        }
      } else if (c == '\\' && i + 1 < n &&
                 static_cast<unsigned char>(text[i + 1]) < 0x80) {
        // Another escape: its second character cannot end the string.
        out += text.substr(i, 2);
        i += 2;
        continue;
      }
      out += static_cast<char>(c);
      ++i;
    } else if (c == '-' || IsDigit(static_cast<char>(c))) {
      std::size_t end = i;
      while (end < n && static_cast<unsigned char>(text[end]) < 0x80 &&
             !isDelimiter(static_cast<unsigned char>(text[end]))) {
        ++end;
      }
      std::string_view atom = text.substr(i, end - i);
      out += isNumber(atom) && !isInt64(atom) ? std::string_view("0.5") : atom;
      i = end;
    } else {
      if (c == '"') inString = true;
      if (c == '{' || c == '[') open += static_cast<char>(c);
      if (c == '}' || c == ']') {
        if (open.empty() || open.back() != (c == '}' ? '{' : '[')) {
          mismatched = true;
        } else {
          open.pop_back();
        }
      }
      out += static_cast<char>(c);
      ++i;
    }
  }
  shape.endsEarly = !mismatched && (inString || !open.empty());
  return shape;
}

// simdjson's error as one of our lines: what is wrong with the text, in
// plain words.
std::string describe(simdjson::error_code error, const Shape& shape) {
  using simdjson::error_code;
  switch (error) {
    case error_code::EMPTY:
      return "unexpected end of JSON input";
    case error_code::TAPE_ERROR:
    case error_code::INCOMPLETE_ARRAY_OR_OBJECT:
      if (shape.endsEarly) {
        return "invalid JSON: unexpected end of input inside an object or "
               "array";
      }
      return "invalid JSON: a comma, colon, bracket, brace or value is "
             "missing or out of place";
    case error_code::UNCLOSED_STRING:
      return "invalid JSON: unexpected end of input inside a string";
    case error_code::UNESCAPED_CHARS:
      return "invalid JSON: unescaped control character in a string";
    case error_code::STRING_ERROR:
      return "invalid JSON: malformed escape in a string";
    case error_code::NUMBER_ERROR:
      return "invalid JSON: malformed number";
    case error_code::T_ATOM_ERROR:
      return "invalid JSON: misspelled true";
    case error_code::F_ATOM_ERROR:
      return "invalid JSON: misspelled false";
    case error_code::N_ATOM_ERROR:
      return "invalid JSON: misspelled null";
    case error_code::UTF8_ERROR:
      return "invalid JSON: invalid UTF-8";
    case error_code::DEPTH_ERROR:
      return "invalid JSON: nested too deeply";
    case error_code::CAPACITY:
      return "JSON input too large to decode";
    case error_code::MEMALLOC:
      return "out of memory while decoding JSON";
    default:
      break;
  }
  // A code this version of simdjson does not give for a document; its own
  // sentence, in our form.
  std::string message = LowerInitial(simdjson::error_message(error));
  while (!message.empty() && message.back() == '.') message.pop_back();
  return "invalid JSON: " + message;
}

}  // namespace

struct Decoder::State {
  Route route;
  simdjson::dom::parser parser;
  // The text being decoded, followed by the padding the parser reads past
  // the end.
  std::string padded;
  // The repaired copy of a text simdjson refused, and its padding.
  std::string repaired;
  // For repaired texts nested deeper than the parser's default limit.
  std::unique_ptr<simdjson::dom::parser> deep;
};

Decoder::Decoder(Route route) : state_(std::make_unique<State>()) {
  state_->route = route;
}
Decoder::~Decoder() = default;

Status Decoder::Decode(std::string_view text, std::span<const Field> fields) {
  State& state = *state_;
  if (state.padded.size() < text.size() + simdjson::SIMDJSON_PADDING) {
    state.padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  }
  std::memcpy(state.padded.data(), text.data(), text.size());
  // The quick reading stops at this NUL; simdjson ignores what follows the
  // text.
  state.padded[text.size()] = '\0';
  if (state.route == Route::Quick &&
      QuickDecode(*PaddedView::Within(state.padded,
                                      {state.padded.data(), text.size() + 1}),
                  fields)) {
    return {};
  }
  Parsed parsed = parse(state.parser, state.padded, text.size());

  // simdjson refuses some valid JSON (numbers beyond its range, nesting
  // beyond its limit) and some texts we take on purpose (invalid UTF-8 and
  // lone surrogates inside strings). Those are rare; a refused text gets a
  // second try on a repaired copy, and the first try stays as fast as it is.
  Shape shape;
  using simdjson::error_code;
  if (parsed.error != error_code::SUCCESS &&
      parsed.error != error_code::EMPTY &&
      parsed.error != error_code::MEMALLOC &&
      parsed.error != error_code::CAPACITY) {
    shape = repair(text, state.repaired);
    std::size_t size = state.repaired.size();
    state.repaired.resize(size + simdjson::SIMDJSON_PADDING);
    parsed = parse(state.parser, state.repaired, size);
    if (parsed.error == error_code::DEPTH_ERROR) {
      // A text of `size` bytes nests at most `size` deep.
      if (!state.deep) state.deep = std::make_unique<simdjson::dom::parser>();
      if (state.deep->allocate(size, size + 1) == error_code::SUCCESS) {
        parsed = parse(*state.deep, state.repaired, size);
      }
    }
  }
  if (parsed.error) return Fail(describe(parsed.error, shape));
  element document = parsed.document;
  if (document.is_null()) return {};
  simdjson::dom::object object;
  if (document.get_object().get(object)) {
    return Fail(std::string("the JSON value is ") +
                std::string(kindName(document.type())) + ", not an object");
  }
  std::size_t next = 0;
  for (simdjson::dom::key_value_pair member : object) {
    const Field* field = FindField(member.key, fields, next);
    if (field == nullptr) continue;
    Status stored = std::visit(Assign{field->key, member.value}, field->target);
    if (!stored) return stored;
  }
  return {};
}

namespace {

// Byte classes for the writers, looked up once per byte: long lines are
// mostly runs of plain bytes, copied at once.
struct ByteTable {
  // The byte goes into a JSON string as it is under every escaping: ASCII,
  // printable, and neither a quote, a backslash nor < > &.
  bool plain[256] = {};
  // The byte stands for itself outside strings in the compact form:
  // brackets, separators, and the characters of numbers and literals.
  bool token[256] = {};
};

constexpr ByteTable kBytes = [] {
  ByteTable t;
  for (int c = 0x20; c < 0x7F; ++c) {
    t.plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    t.token[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                 (c >= 'A' && c <= 'Z');
  }
  for (char c : std::string_view("{}[],:-+.")) {
    t.token[static_cast<unsigned char>(c)] = true;
  }
  return t;
}();

// The bytes that end a run of plainly written bytes. Strings are mostly
// such runs, copied at once.
constexpr ByteSet kNotPlain =
    ByteSet::Where([](unsigned char c) { return !kBytes.plain[c]; });

// The offset of the first byte at or after `i` that is in kNotPlain, or the
// size of `s`.
[[gnu::always_inline]] inline std::size_t plainEnd(std::string_view s,
                                                   std::size_t i) {
  return FindByte<kNotPlain>(s, i);
}

void appendEscape(std::string& out, char32_t value) {
  out += "\\u";
  AppendHex(out, value, 4);
}

// Writes the ASCII character `c` of a string's text.
void putASCII(std::string& out, unsigned char c, Escaping escaping) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '<':
    case '>':
    case '&':
      appendEscape(out, c);
      return;
  }
  if (c < 0x20 || (c == 0x7F && escaping == Escaping::Terminal)) {
    appendEscape(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

// Whether the character `value`, at or above U+0080, is written as a \u
// escape.
bool escapedRune(char32_t value, Escaping escaping) {
  bool escaped = value == 0x2028 || value == 0x2029;
  if (escaping == Escaping::Terminal) {
    escaped = escaped || value <= 0x9F ||
              (value >= 0x202A && value <= 0x202E) ||
              (value >= 0x2066 && value <= 0x2069);
  }
  return escaped;
}

// Writes the character `value`, at or above U+0080, whose UTF-8 encoding
// is `bytes`.
void putRune(std::string& out, char32_t value, std::string_view bytes,
             Escaping escaping) {
  if (escapedRune(value, escaping)) {
    appendEscape(out, value);
  } else {
    out.append(bytes);
  }
}

// Writes the raw string text `s` (no escapes in it), byte runs that need no
// escaping at once.
void putText(std::string& out, std::string_view s, Escaping escaping) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = plainEnd(s, i);
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      putASCII(out, c, escaping);
      ++i;
      continue;
    }
    Rune rune = DecodeRune(s.substr(i));
    if (rune.value == kRuneError && rune.size == 1) {
      out += "\\ufffd";
    } else {
      putRune(out, rune.value, s.substr(i, rune.size), escaping);
    }
    i += rune.size;
  }
}

// Writes the code point `value` that a \u escape gave.
void putCodePoint(std::string& out, char32_t value, Escaping escaping) {
  if (value < 0x80) {
    putASCII(out, static_cast<unsigned char>(value), escaping);
    return;
  }
  std::string bytes;
  AppendRune(bytes, value);
  putRune(out, value, bytes, escaping);
}

// Writes a JSON text again, compactly, copying lazily: the bytes from
// `pending_` on are known to be written unchanged, and are appended only
// when a changed piece follows them or the text ends. A text that is
// already compact, as a server's lines are, is appended at once.
class Rewriter {
 public:
  Rewriter(std::string& out, std::string_view text, Escaping escaping)
      : out_(out), text_(text), escaping_(escaping) {}

  Status Run() {
    const std::size_t n = text_.size();
    std::size_t i = 0;
    while (i < n) {
      while (i < n && kBytes.token[static_cast<unsigned char>(text_[i])]) {
        ++i;
      }
      if (i == n) break;
      auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') {
        Status written = string(i);
        if (!written) return written;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        put(i, i + 1, {});
        ++i;
        continue;
      }
      std::string message = "invalid JSON: unexpected byte 0x";
      AppendHex(message, c, 2);
      message += " outside a string";
      return Fail(std::move(message));
    }
    out_.append(text_.data() + pending_, n - pending_);
    return {};
  }

 private:
  // `text_[from, to)` is written as `written`.
  void put(std::size_t from, std::size_t to, std::string_view written) {
    if (text_.substr(from, to - from) == written) return;
    out_.append(text_.data() + pending_, from - pending_);
    out_.append(written);
    pending_ = to;
  }

  // The string that starts at `text_[i]` (its opening quote); `i` ends
  // after its closing quote.
  Status string(std::size_t& i) {
    const std::size_t n = text_.size();
    ++i;
    for (;;) {
      i = plainEnd(text_, i);
      if (i == n) {
        return Fail("invalid JSON: unexpected end of input inside a string");
      }
      auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') {
        ++i;
        return {};
      }
      scratch_.clear();
      if (c != '\\') {
        // One character that is not plain, or one invalid byte. A character
        // written as it is needs nothing; most non-ASCII ones are.
        std::size_t size = 1;
        if (c >= 0x80) {
          Rune rune = DecodeRune(text_.substr(i));
          const bool valid = !(rune.value == kRuneError && rune.size == 1);
          if (valid && !escapedRune(rune.value, escaping_)) {
            i += rune.size;
            continue;
          }
          size = rune.size;
        }
        putText(scratch_, text_.substr(i, size), escaping_);
        put(i, i + size, scratch_);
        i += size;
        continue;
      }
      if (i + 1 == n) {
        return Fail("invalid JSON: unexpected end of input inside a string");
      }
      char simple;
      switch (text_[i + 1]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          // Written again as the same two characters, under either
          // escaping.
          i += 2;
          continue;
        case '/':
          simple = '/';
          break;
        case 'u': {
          const std::size_t start = i;
          Result<char32_t> value = unicodeEscape(i);
          if (!value) return std::unexpected(value.error());
          putCodePoint(scratch_, *value, escaping_);
          put(start, i, scratch_);
          continue;
        }
        default:
          return Fail("invalid JSON: malformed escape in a string");
      }
      scratch_.assign(1, simple);
      put(i, i + 2, scratch_);
      i += 2;
    }
  }

  // The character of the \u escape at `text_[i]`, or of the two that make a
  // surrogate pair; `i` ends after them. A surrogate left alone is not a
  // character, and reads as U+FFFD.
  Result<char32_t> unicodeEscape(std::size_t& i) {
    std::optional<UnicodeEscape> escape = ReadUnicodeEscape(text_, i);
    if (!escape) return Fail("invalid JSON: malformed escape in a string");
    i = escape->end;
    if (escape->value >= 0xD800 && escape->value <= 0xDFFF) return kRuneError;
    return escape->value;
  }

  std::string& out_;
  std::string_view text_;
  Escaping escaping_;
  std::size_t pending_ = 0;
  std::string scratch_;  // a changed piece, reused
};

}  // namespace

void AppendString(std::string& out, std::string_view s, Escaping escaping) {
  out += '"';
  putText(out, s, escaping);
  out += '"';
}

Status AppendCompact(std::string& out, std::string_view text,
                     Escaping escaping) {
  return Rewriter(out, text, escaping).Run();
}

namespace {

// Writes one member's value; `indent` is the indent of the member's line.
struct AppendValue {
  std::string& out;
  const std::string& indent;

  void operator()(const std::string* text) const { AppendString(out, *text); }

  void operator()(Ignored) const {}

  void operator()(const std::int64_t* number) const {
    out += std::to_string(*number);
  }

  void operator()(const std::vector<std::string>* items) const {
    if (items->empty()) {
      out += "[]";
      return;
    }
    const char* separator = "[\n";
    for (const std::string& item : *items) {
      out += separator;
      out += indent;
      out += "  ";
      AppendString(out, item);
      separator = ",\n";
    }
    out += "\n" + indent + "]";
  }

  void operator()(const bool* flag) const { out += *flag ? "true" : "false"; }

  void operator()(const ObjectMembers* members) const {
    if (members->empty()) {
      out += "{}";
      return;
    }
    const char* separator = "{\n";
    for (const ObjectMember& member : *members) {
      out += separator;
      out += indent;
      out += "  ";
      AppendString(out, member.key);
      out += ": ";
      if (member.isString) {
        AppendString(out, member.value);
      } else {
        out += member.value;
      }
      separator = ",\n";
    }
    out += "\n" + indent + "}";
  }

  void operator()(const std::map<std::string, std::string>* table) const {
    if (table->empty()) {
      out += "{}";
      return;
    }
    // std::map keeps its keys in byte order, the order they are written in.
    const char* separator = "{\n";
    for (const auto& [key, value] : *table) {
      out += separator;
      out += indent;
      out += "  ";
      AppendString(out, key);
      out += ": ";
      AppendString(out, value);
      separator = ",\n";
    }
    out += "\n" + indent + "}";
  }
};

}  // namespace

void AppendObject(std::string& out, std::span<const Field> fields) {
  const std::string indent = "  ";
  const char* separator = "{\n";
  bool empty = true;
  for (const Field& field : fields) {
    if (std::holds_alternative<Ignored>(field.target)) continue;
    empty = false;
    out += separator;
    out += indent;
    AppendString(out, field.key);
    out += ": ";
    std::visit(AppendValue{out, indent}, field.target);
    separator = ",\n";
  }
  out += empty ? "{}" : "\n}";
}

namespace {

bool isBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The offset just after the string whose opening quote is at `i`, or the
// offset of the byte that breaks it.
std::size_t skipString(std::string_view text, std::size_t i, bool& ok) {
  const std::size_t n = text.size();
  ok = false;
  for (++i; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      ok = true;
      return i + 1;
    }
    if (c < 0x20) return i;
    if (c != '\\') continue;
    if (++i >= n) return i;
    char e = text[i];
    if (e == 'u') {
      for (int k = 0; k < 4; ++k) {
        if (++i >= n || !IsHexDigit(text[i])) return i;
      }
    } else if (std::string_view("\"\\/bfnrt").find(e) ==
               std::string_view::npos) {
      return i;
    }
  }
  return i;
}

// The offset at which `text` stops being one JSON value, or npos.
std::size_t syntaxErrorOffset(std::string_view text) {
  const std::size_t n = text.size();
  std::string open;  // the containers still open, innermost last
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < n && isBlank(static_cast<unsigned char>(text[i]))) ++i;
  };
  // Where the scan stands: a value is wanted (`wantValue`), or a member
  // name (`wantKey`, right after "{" or ","), or what follows a value.
  bool wantValue = true, wantKey = false, emptyAllowed = false;
  while (true) {
    blanks();
    if (wantKey) {
      if (i < n && text[i] == '}' && emptyAllowed) {
        open.pop_back();
        ++i;
        wantKey = false;
        continue;
      }
      if (i >= n || text[i] != '"') return i;
      bool ok;
      i = skipString(text, i, ok);
      if (!ok) return i;
      blanks();
      if (i >= n || text[i] != ':') return i;
      ++i;
      wantKey = false;
      wantValue = true;
      emptyAllowed = false;
      continue;
    }
    if (wantValue) {
      if (i >= n) return i;
      char c = text[i];
      if (c == ']' && emptyAllowed) {
        open.pop_back();
        ++i;
        wantValue = false;
        continue;
      }
      emptyAllowed = false;
      if (c == '{' || c == '[') {
        open += c;
        ++i;
        wantKey = c == '{';
        wantValue = c == '[';
        emptyAllowed = true;
        continue;
      }
      bool ok;
      if (c == '"') {
        i = skipString(text, i, ok);
      } else if (c == '-' || IsDigit(c)) {
        i = SkipNumber(text, i, ok);
      } else {
        ok = false;
        for (std::string_view word : {"true", "false", "null"}) {
          if (text.substr(i, word.size()) == word) {
            i += word.size();
            ok = true;
            break;
          }
        }
        if (!ok) {
          // Point at the first byte that no literal starting here allows.
          std::size_t best = i;
          for (std::string_view word : {"true", "false", "null"}) {
            std::size_t k = 0;
            while (i + k < n && k < word.size() && text[i + k] == word[k]) ++k;
            if (k > 0 && i + k > best) best = i + k;
          }
          return best;
        }
      }
      if (!ok) return i;
      wantValue = false;
      // A value that runs straight into a letter or digit is broken there.
      if (i < n && !isDelimiter(static_cast<unsigned char>(text[i]))) {
        return i;
      }
      continue;
    }
    // After a value.
    if (open.empty()) return i < n ? i : std::string_view::npos;
    if (i >= n) return i;
    char close = open.back() == '{' ? '}' : ']';
    if (text[i] == close) {
      open.pop_back();
      ++i;
    } else if (text[i] == ',') {
      ++i;
      wantKey = open.back() == '{';
      wantValue = !wantKey;
    } else {
      return i;
    }
  }
}

}  // namespace

std::optional<Position> SyntaxErrorAt(std::string_view text) {
  std::size_t offset = syntaxErrorOffset(text);
  if (offset == std::string_view::npos) return std::nullopt;
  Position at{1, 1};
  std::string_view before = text.substr(0, offset);
  std::size_t lineStart = before.rfind('\n');
  at.line +=
      static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  at.column += RuneCount(before.substr(lineStart));
  return at;
}

}  // namespace platform::json
