#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json/json.h"

// JSON read whole into a tree, for messages whose shape varies from one to
// the next (a request's parameters, a tool's arguments), and written back.
namespace platform::json {

// One JSON value. A number keeps its text: an integer as its digits, any
// other number in the shortest form that reads back as the same double.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  // An object's member: its name and its value. Declared here and defined
  // after Value, so that no compiler needs Value whole to read this one.
  struct Member;
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's decoded text, or a number's text
  std::vector<Value> items;
  std::vector<Member> members;  // in their order

  bool IsNull() const { return kind == Kind::Null; }
  bool IsString() const { return kind == Kind::String; }
  bool IsObject() const { return kind == Kind::Object; }
  bool IsArray() const { return kind == Kind::Array; }
  bool IsNumber() const { return kind == Kind::Number; }
  bool IsBool() const { return kind == Kind::Bool; }
  // Whether the number is written without a fraction or an exponent.
  bool IsInteger() const;

  // The member named exactly `key` (the last one when it is repeated), or
  // null when there is none or this is not an object.
  const Value* Find(std::string_view key) const;
};

struct Value::Member {
  Member() = default;
  Member(std::string name, Value value)
      : first(std::move(name)), second(std::move(value)) {}

  std::string first;  // the name
  Value second;
};

// Reads the one JSON value in `text` (white space around it allowed).
// Fails, in one line, on text that is not valid JSON or not UTF-8, on a
// number beyond a double's range and on nesting deeper than 1024 levels.
Result<Value> ParseValue(std::string_view text);

// Appends `value` written compactly on one line: members in their order,
// strings by AppendString with `escaping`.
void AppendValue(std::string& out, const Value& value,
                 Escaping escaping = Escaping::Standard);

}  // namespace platform::json
