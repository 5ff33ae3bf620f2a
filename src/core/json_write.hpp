// core JSON writing — answers and stored JSON built as nlohmann::ordered_json
// (members in record order), Decimals as strings, text that keeps UTF-8 and
// never throws. Include it only where JSON is written: it pulls in nlohmann.
// Thread-safety: stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"

namespace tallvane::core {

// A Decimal in JSON: its canonical text as a string (12.50 gives "12.50").
template <class BasicJson>
void to_json(BasicJson& j, const Decimal& d) {
  j = d.to_string();
}

}  // namespace tallvane::core

namespace tallvane::core::json {

using Json = nlohmann::ordered_json;

// Sets obj[key] when `value` holds one; leaves the member out otherwise.
template <class T>
void set_if_present(Json& obj, std::string_view key, const std::optional<T>& value) {
  if (value) obj[std::string(key)] = *value;
}

// Sets obj[key] to the value, or to null when there is none.
template <class T>
void set_or_null(Json& obj, std::string_view key, const std::optional<T>& value) {
  if (value) {
    obj[std::string(key)] = *value;
  } else {
    obj[std::string(key)] = nullptr;
  }
}

// Compact text without blanks between tokens. Non-ASCII is written as UTF-8
// (no \u escapes); bytes that are not UTF-8 become U+FFFD; never throws.
std::string dump(const Json& value);
// Indented by two spaces, members on their own lines; otherwise as dump().
std::string dump_pretty(const Json& value);

// The member `key` of an object when it is a JSON string; none for another
// kind, a missing key, or a value that is no object.
std::optional<std::string> string_member(const Json& object, std::string_view key);

}  // namespace tallvane::core::json

namespace tallvane::core::json {

// Any JSON value, members in text order (a repeated key keeps its first place
// and its last value). Strings must decode and numbers fit a double; integers
// stay integers.
template <>
struct FromJson<nlohmann::ordered_json> {
  static Result<nlohmann::ordered_json> read(Value v);
};

template <>
struct FromJson<nlohmann::json> {
  static Result<nlohmann::json> read(Value v);
};

}  // namespace tallvane::core::json
