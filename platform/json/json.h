#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

// JSON reading into plain records, and the exact string writer.
namespace platform::json {

// A member that is known and goes nowhere: any value is read past, as for
// a member no field names. Naming it lets a record whose members come in a
// fixed order match each one where it stands.
struct Ignored {};

// One member of an object whose members are not known in advance, as a
// ObjectMembers field holds it.
struct ObjectMember {
  std::string key;
  // A string's text, decoded; any other value as compact JSON (12, true,
  // null, [1,"a"], {"b":2}), its strings escaped as JSON escapes them.
  std::string value;
  bool isString = false;
};
using ObjectMembers = std::vector<ObjectMember>;

// Where a decoded member goes. Text fields take JSON strings, integers only
// plain JSON integers (no fraction, no exponent), lists arrays of strings,
// tables objects whose values are strings, booleans true or false, and
// ObjectMembers any object, each member in its order, a repeated one kept.
using Target =
    std::variant<std::string*, std::int64_t*, std::vector<std::string>*,
                 std::map<std::string, std::string>*, bool*, ObjectMembers*,
                 Ignored>;

// One member of a record: its JSON key and where its value goes.
struct Field {
  std::string_view key;
  Target target;
};

// Reads JSON objects into fields, reusing its buffers from call to call.
class Decoder {
 public:
  // How a text is read. Both give the same result for every text: Quick
  // first tries a single pass made for the plain objects servers write,
  // which leaves every other text to the full reading; Full reads each text
  // with simdjson, and is there to check Quick against.
  enum class Route { Quick, Full };

  explicit Decoder(Route route = Route::Quick);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes the JSON object in `text` into `fields`. A member matches the
  // field whose key equals it exactly or, failing that, under simple case
  // folding; unknown members and those of Ignored fields are read past,
  // and a repeated member takes its last value. A null member leaves a text,
  // integer or boolean field as it is, and empties a list, a table and
  // ObjectMembers; null as a table value is an empty text. A table member
  // adds to the table or replaces entries. A top-level null changes nothing.
  // Any valid JSON is read, however large its numbers or deep its nesting; a
  // number out of an integer field's range is a value of the wrong kind. Inside
  // strings, each byte that is not part of valid UTF-8 and each \u escape of a
  // surrogate that is not half of a pair decodes as U+FFFD. Invalid JSON
  // (invalid bytes outside strings included), another top-level value, or a
  // value of the wrong kind is an error, told in one line (fields may then be
  // partly set).
  Status Decode(std::string_view text, std::span<const Field> fields);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Which characters a string writer escapes beyond those it always does.
enum class Escaping {
  // Only those: the text reaches a program, which decodes it.
  Standard,
  // Also DEL, the C1 controls (U+0080 to U+009F) and the bidirectional
  // controls (U+202A to U+202E, U+2066 to U+2069), as \u and four lower-case
  // hexadecimal digits: the text is shown on a terminal, which would obey
  // them. The JSON value stays the same.
  Terminal,
};

// Where a text stops being valid JSON, counted from 1: the line (after each
// line feed) and the column (in characters, an invalid byte counting as one).
struct Position {
  std::size_t line = 0, column = 0;
};

// The position of the first byte at which `text` cannot go on as one JSON
// value (just after its end when it stops too early), as Decoder reads
// JSON: inside strings any bytes but controls are taken. Nothing when the
// text is valid JSON.
std::optional<Position> SyntaxErrorAt(std::string_view text);

// Appends `s` as a JSON string: quotes; \" and \\; \b \f \n \r \t; \u00XX
// for other bytes below 0x20; \u003c \u003e \u0026 for < > &; \u2028 and
// \u2029 for the line and paragraph separators; \ufffd for each invalid
// UTF-8 byte; with Escaping::Terminal, the characters it names as \u00XX;
// everything else as it is.
void AppendString(std::string& out, std::string_view s,
                  Escaping escaping = Escaping::Standard);

// Appends the JSON text `text` written compactly, on one line: no white
// space outside strings; members and elements in their order, repeated
// members kept; numbers, true, false and null byte for byte; every string,
// member names included, decoded and written again by AppendString, so that
// it decodes to the same text (an invalid UTF-8 byte and a \u escape of a
// surrogate that is not half of a pair become U+FFFD, as Decoder reads
// them). Meant for text that Decoder accepted: it fails on an unfinished
// string, a malformed escape or a byte that cannot stand outside a string,
// but does not check the rest of the grammar. On failure `out` holds part
// of the text.
Status AppendCompact(std::string& out, std::string_view text,
                     Escaping escaping = Escaping::Standard);

// Appends `fields` as one JSON object, laid out for people to read and
// edit: one member a line in the order given (Ignored ones left out), each
// level indented by two more spaces, texts written by AppendString, table
// members in byte order of their keys, and "{}" or "[]" for an empty table or
// list.
void AppendObject(std::string& out, std::span<const Field> fields);

}  // namespace platform::json
