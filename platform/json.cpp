#include "platform/json.h"

#include <simdjson.h>

#include <cstring>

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
        return wrongKind(member.key, member.value, "a string");
      } else {
        (*out)[std::string(member.key)].assign(text);
      }
    }
    return {};
  }
};

const Field* match(std::string_view key, std::span<const Field> fields) {
  for (const Field& field : fields) {
    if (field.key == key) return &field;
  }
  for (const Field& field : fields) {
    if (EqualFold(field.key, key)) return &field;
  }
  return nullptr;
}

}  // namespace

struct Decoder::State {
  simdjson::dom::parser parser;
  // The text being decoded, followed by the zeroed padding the parser reads
  // past the end.
  std::string padded;
};

Decoder::Decoder() : state_(std::make_unique<State>()) {}
Decoder::~Decoder() = default;

Status Decoder::Decode(std::string_view text, std::span<const Field> fields) {
  std::string& padded = state_->padded;
  if (padded.size() < text.size() + simdjson::SIMDJSON_PADDING) {
    padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  }
  std::memcpy(padded.data(), text.data(), text.size());
  std::memset(padded.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);

  element document;
  simdjson::error_code error =
      state_->parser.parse(padded.data(), text.size(), false).get(document);
  if (error == simdjson::EMPTY) return Fail("unexpected end of JSON input");
  if (error) {
    return Fail(std::string("invalid JSON: ") + simdjson::error_message(error));
  }
  if (document.is_null()) return {};
  simdjson::dom::object object;
  if (document.get_object().get(object)) {
    return Fail(std::string("the JSON value is ") + std::string(kindName(document.type())) +
                ", not an object");
  }
  for (simdjson::dom::key_value_pair member : object) {
    const Field* field = match(member.key, fields);
    if (field == nullptr) continue;
    Status stored = std::visit(Assign{field->key, member.value}, field->target);
    if (!stored) return stored;
  }
  return {};
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    Rune rune = DecodeRune(s.substr(i));
    if (rune.value == kRuneError && rune.size == 1) {
      out += "\\ufffd";
    } else if (rune.value == 0x2028) {
      out += "\\u2028";
    } else if (rune.value == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, rune.size));
    }
    i += rune.size;
  }
  out += '"';
}

}  // namespace platform::json
