#include "platform/json/value.h"

#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/text.h"

namespace platform::json {

namespace {

// Copies the parsed element `from` into `to`; false on a number simdjson
// could not read.
bool copy(simdjson::dom::element from, Value& to) {
  using simdjson::dom::element_type;
  switch (from.type()) {
    case element_type::NULL_VALUE:
      to.kind = Value::Kind::Null;
      return true;
    case element_type::BOOL:
      to.kind = Value::Kind::Bool;
      to.boolean = from.get_bool().value_unsafe();
      return true;
    case element_type::INT64:
      to.kind = Value::Kind::Number;
      to.text = std::to_string(from.get_int64().value_unsafe());
      return true;
    case element_type::UINT64:
      to.kind = Value::Kind::Number;
      to.text = std::to_string(from.get_uint64().value_unsafe());
      return true;
    case element_type::DOUBLE: {
      to.kind = Value::Kind::Number;
      char buffer[64];
      std::to_chars_result written = std::to_chars(
          buffer, buffer + sizeof buffer, from.get_double().value_unsafe());
      if (written.ec != std::errc()) return false;
      to.text.assign(buffer, written.ptr);
      return true;
    }
    case element_type::STRING:
      to.kind = Value::Kind::String;
      to.text = std::string(from.get_string().value_unsafe());
      return true;
    case element_type::ARRAY: {
      to.kind = Value::Kind::Array;
      // Held here: a loop over the result's own value would outlive it.
      simdjson::dom::array items = from.get_array().value_unsafe();
      for (simdjson::dom::element item : items) {
        to.items.emplace_back();
        if (!copy(item, to.items.back())) return false;
      }
      return true;
    }
    case element_type::OBJECT: {
      to.kind = Value::Kind::Object;
      simdjson::dom::object members = from.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair member : members) {
        to.members.push_back(NamedValue{std::string(member.key), Value{}});
        if (!copy(member.value, to.members.back().second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool Value::IsInteger() const {
  return kind == Kind::Number && text.find_first_of(".eE") == std::string::npos;
}

const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Result<Value> ParseValue(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::error_code error = parser.parse(text.data(), text.size()).get(root);
  if (error != simdjson::SUCCESS) {
    return Fail(LowerInitial(simdjson::error_message(error)));
  }
  Value value;
  if (!copy(root, value)) return Fail("a number cannot be read");
  return value;
}

void AppendValue(std::string& out, const Value& value, Escaping escaping) {
  switch (value.kind) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += value.boolean ? "true" : "false";
      return;
    case Value::Kind::Number:
      out += value.text;
      return;
    case Value::Kind::String:
      AppendString(out, value.text, escaping);
      return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : value.items) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item, escaping);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.members) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key, escaping);
        out += ':';
        AppendValue(out, member, escaping);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace platform::json
