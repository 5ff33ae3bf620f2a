// core::json reading — request bodies and stored JSON texts into records, with
// the reader's refusal texts, paths and positions. Any module may call it; the
// tree is core/json_value.hpp, body refusals core/json_body.hpp, writing
// core/json_write.hpp (this header does not pull in nlohmann).
// Thread-safety: stateless functions; a RecordReader is used by one thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_value.hpp"
#include "core/kept_values.hpp"

namespace tallvane::core::json {

// Refusals use the reader's wording ("missing field `x`", "invalid type:
// integer `5`, expected a string", ...) with the path of the value and
// " at line L column C", and come in the order a single pass over the text
// meets them: a record fault before a syntax fault is reported as the record
// fault. Lines count from 1; the column counts the bytes of the line that the
// reader had taken when it stopped: after the offending value or byte for most
// faults, before the bracket of an object or array refused whole (the end of
// an empty text is line 1 column 0). Nesting deeper than
// ParseOptions::max_depth is refused without recursion.

// ---------------------------------------------------------------------------
// Reading values into C++ types.

template <class T>
struct Tag {};

// How a type is read from a JSON value. Specialise it, or declare
// `Result<T> read_json(json::Value, json::Tag<T>)` next to T for lookup by ADL.
template <class T>
struct FromJson {
  static Result<T> read(Value v) { return read_json(v, Tag<T>{}); }
};

// The reader's name of an integer type: "u8", "i32", "u64", ...
template <std::integral T>
constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

namespace detail {
// A JSON integer within [min, max]; fractions and exponents are floating point.
Result<std::int64_t> read_signed(Value v, std::int64_t min, std::int64_t max,
                                 std::string_view type_name);
Result<std::uint64_t> read_unsigned(Value v, std::uint64_t max, std::string_view type_name);
}  // namespace detail

// JSON strings only.
template <>
struct FromJson<std::string> {
  static Result<std::string> read(Value v);
};

// true or false only.
template <>
struct FromJson<bool> {
  static Result<bool> read(Value v);
};

// JSON integers within the type's range: 3.0 and 1e2 are floating point
// ("invalid type"), 256 for u8 is "invalid value: integer `256`, expected u8".
template <std::integral T>
requires(!std::same_as<T, bool>) struct FromJson<T> {
  static Result<T> read(Value v) {
    if constexpr (std::is_signed_v<T>) {
      auto r = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   integer_type_name<T>());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<T>(*r);
    } else {
      auto r = detail::read_unsigned(v, std::numeric_limits<T>::max(), integer_type_name<T>());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<T>(*r);
    }
  }
};

// Any JSON number (integers converted); only where a Part asks for binary floats.
template <>
struct FromJson<double> {
  static Result<double> read(Value v);
};

// Decimals travel as JSON strings in plain or scientific notation ("12.50",
// "1.5e3"); a JSON number is "invalid type", other text "invalid value", both
// "expected a Decimal type representing a fixed-point number".
template <>
struct FromJson<Decimal> {
  static Result<Decimal> read(Value v);
};

// null gives nullopt.
template <class T>
struct FromJson<std::optional<T>> {
  static Result<std::optional<T>> read(Value v) {
    if (v.kind() == Kind::Null) return std::optional<T>();
    auto r = FromJson<T>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

// A JSON array, each element read as T ("expected a sequence").
template <class T>
struct FromJson<std::vector<T>> {
  static Result<std::vector<T>> read(Value v) {
    if (v.kind() != Kind::Array) return std::unexpected(v.invalid_type("a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (Value e : v.children()) {
      auto r = FromJson<T>::read(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    if (auto fault = v.container_fault()) return std::unexpected(std::move(*fault));
    return out;
  }
};

// A JSON object with free keys ("expected a map"); a repeated key keeps its
// last value.
template <class T>
struct FromJson<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(Value v) {
    if (v.kind() != Kind::Object) return std::unexpected(v.invalid_type("a map"));
    std::map<std::string, T> out;
    for (Value m : v.children()) {
      auto key = m.key();
      if (!key) return std::unexpected(std::move(key.error()));
      auto r = FromJson<T>::read(m);
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(std::move(*key), std::move(*r));
    }
    if (auto fault = v.container_fault()) return std::unexpected(std::move(*fault));
    return out;
  }
};

// A JSON array of exactly two values ("a tuple of size 2").
template <class A, class B>
struct FromJson<std::pair<A, B>> {
  static Result<std::pair<A, B>> read(Value v) {
    constexpr std::string_view kExpected = "a tuple of size 2";
    if (v.kind() != Kind::Array) return std::unexpected(v.invalid_type(kExpected));
    Value::Iterator it = v.children().begin();
    const Value::Iterator end = v.children().end();
    std::optional<A> a;
    std::optional<B> b;
    for (std::size_t i = 0; i < 2; ++i) {
      if (it == end) {
        if (auto fault = v.container_fault()) return std::unexpected(std::move(*fault));
        return std::unexpected(v.custom("invalid length " + std::to_string(i) + ", expected " +
                                        std::string(kExpected)));
      }
      if (i == 0) {
        auto r = FromJson<A>::read(*it);
        if (!r) return std::unexpected(std::move(r.error()));
        a = std::move(*r);
      } else {
        auto r = FromJson<B>::read(*it);
        if (!r) return std::unexpected(std::move(r.error()));
        b = std::move(*r);
      }
      ++it;
    }
    if (auto fault = v.end_fault(2)) return std::unexpected(std::move(*fault));
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }
};

// Reads a JSON string with `parse` (std::expected<T, std::string>(std::string_view));
// other kinds are "invalid type" with `expected`, a parse failure is its own
// message after the string (how dates read: "input contains invalid characters").
template <class T, class Parse>
Result<T> read_parsed_string(Value v, std::string_view expected, Parse&& parse) {
  if (v.kind() != Kind::String) return std::unexpected(v.invalid_type(expected));
  auto text = v.string();
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = std::invoke(std::forward<Parse>(parse), std::string_view(*text));
  if (!parsed) return std::unexpected(v.custom(std::string(parsed.error())));
  return std::move(*parsed);
}

// An enumeration without data, written as its name ("Debit") or as an object
// with the name as its only key and null as value ({"Debit": null}); names are
// compared exactly. Gives the index of the name in `names`. Another name is
// "unknown variant `x`, expected one of ..."; another kind of JSON value is the
// reader's "expected value".
Result<std::size_t> read_variant(Value v, std::initializer_list<std::string_view> names);

// A JSON number as an exact decimal from its text (plain or scientific); for
// outside services that send amounts as numbers. Other kinds are "invalid type".
Result<Decimal> decimal_from_number(Value v);

// ---------------------------------------------------------------------------
// Records.

// Reads a record: a JSON object whose keys are the field names (exact, case
// matters), or a JSON array of the field values in declaration order. Unknown
// keys are passed over with their values; a field given twice is "duplicate
// field"; a required field that is absent is "missing field" (the first in
// declaration order). In the array form every field must be present (optional
// ones as null) except trailing fields marked `has_default()`; a short array is
// "invalid length n, expected struct Name with N elements", a long one is
// "trailing characters" (a syntax fault, as for malformed JSON).
//
//   LoginRequest b;
//   json::RecordReader r("LoginRequest");
//   r.required("username", b.username);
//   r.required("password", b.password);
//   return r.read(v, b);
//
// Fields are bound by reference and filled as they are read; on a refusal the
// record is partly filled and should be dropped.
class RecordReader {
 public:
  class FieldRef {
   public:
    // The field may be left off the end of the array form (serde's default).
    FieldRef& has_default();

   private:
    friend class RecordReader;
    FieldRef(RecordReader* r, std::size_t i) : reader_(r), index_(i) {}
    RecordReader* reader_;
    std::size_t index_;
  };

  // "struct {name}" in messages.
  explicit RecordReader(std::string_view name);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Replaces "struct {name}" in messages (for example "struct variant X::Y").
  RecordReader& describe_as(std::string description);
  // Refuses keys that name no field: "unknown field `k`, expected one of ...".
  RecordReader& deny_unknown_fields();

  // Must be present; null is refused.
  template <class T>
  FieldRef required(std::string_view key, T& out) {
    static_assert(!is_optional<T>::value, "use optional() for std::optional fields");
    return add(key, &out, &read_as<T>, nullptr, nullptr);
  }
  template <class T, class Read>
  FieldRef required(std::string_view key, T& out, Read read) {
    return add(key, &out, &read_with<T, Read>, nullptr, kept_.keep(std::move(read)));
  }

  // Absent or null gives nullopt.
  template <class T>
  FieldRef optional(std::string_view key, std::optional<T>& out) {
    return add(key, &out, &read_as<std::optional<T>>, &reset_optional<T>, nullptr);
  }
  template <class T, class Read>
  FieldRef optional(std::string_view key, std::optional<T>& out, Read read) {
    return add(key, &out, &read_optional_with<T, Read>, &reset_optional<T>,
               kept_.keep(std::move(read)));
  }

  // Absent gives `fallback`; a present value must be a T (null is refused
  // unless T accepts it). May be left off the end of the array form.
  template <class T, class U>
  FieldRef with_default(std::string_view key, T& out, U&& fallback) {
    FieldRef f =
        add(key, &out, &read_as<T>, &assign_fallback<T>, kept_.keep(T(std::forward<U>(fallback))));
    f.has_default();
    return f;
  }

  // Tells absent (outer nullopt), null (inner nullopt) and a value apart, for
  // fields where null means "clear". May be left off the end of the array form.
  template <class T>
  FieldRef nullable(std::string_view key, std::optional<std::optional<T>>& out) {
    FieldRef f = add(key, &out, &read_nullable<T>, &reset_optional<std::optional<T>>, nullptr);
    f.has_default();
    return f;
  }

  // Reads the record's fields from `v`.
  Result<void> read(Value v);
  // Reads into the bound `record` and hands it back.
  template <class T>
  Result<T> read(Value v, T& record) {
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(record);
  }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  // A field is bound by the address of its member and two plain functions
  // made per field type; `extra` is what the field keeps (its own reader or
  // its fallback), owned by kept_.
  using ReadField = Result<void> (*)(void* out, const void* extra, Value v);
  using AbsentField = void (*)(void* out, const void* extra);

  struct Field {
    std::string key;
    ReadField read;
    AbsentField absent;  // null for required fields
    void* out;
    const void* extra;
    bool has_default = false;
  };

  template <class T>
  static Result<void> read_as(void* out, const void*, Value v) {
    auto r = FromJson<T>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    *static_cast<T*>(out) = std::move(*r);
    return {};
  }
  template <class T, class Read>
  static Result<void> read_with(void* out, const void* extra, Value v) {
    auto r = (*static_cast<const Read*>(extra))(v);
    if (!r) return std::unexpected(std::move(r.error()));
    *static_cast<T*>(out) = std::move(*r);
    return {};
  }
  template <class T, class Read>
  static Result<void> read_optional_with(void* out, const void* extra, Value v) {
    auto& field = *static_cast<std::optional<T>*>(out);
    if (v.kind() == Kind::Null) {
      field.reset();
      return {};
    }
    auto r = (*static_cast<const Read*>(extra))(v);
    if (!r) return std::unexpected(std::move(r.error()));
    field = std::optional<T>(std::move(*r));
    return {};
  }
  template <class T>
  static Result<void> read_nullable(void* out, const void*, Value v) {
    auto r = FromJson<std::optional<T>>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    *static_cast<std::optional<std::optional<T>>*>(out) =
        std::optional<std::optional<T>>(std::move(*r));
    return {};
  }
  template <class T>
  static void reset_optional(void* out, const void*) {
    static_cast<std::optional<T>*>(out)->reset();
  }
  template <class T>
  static void assign_fallback(void* out, const void* extra) {
    *static_cast<T*>(out) = *static_cast<const T*>(extra);
  }

  FieldRef add(std::string_view key, void* out, ReadField read, AbsentField absent,
               const void* extra);
  Result<void> read_object(Value v);
  Result<void> read_array(Value v);

  std::string description_;
  bool deny_unknown_ = false;
  std::vector<Field> fields_;
  KeptValues kept_;
};

// A reader function for a list whose elements are read by `read_element`
// (Result<T>(Value)), for records that have no FromJson of their own.
template <class ReadElement>
auto list_of(ReadElement read_element) {
  using T = typename std::invoke_result_t<ReadElement&, Value>::value_type;
  return [read_element = std::move(read_element)](Value v) -> Result<std::vector<T>> {
    if (v.kind() != Kind::Array) return std::unexpected(v.invalid_type("a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (Value e : v.children()) {
      auto r = read_element(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    if (auto fault = v.container_fault()) return std::unexpected(std::move(*fault));
    return out;
  };
}

// Parses `text` and reads its root value with `reader` (Result<T>(Value));
// then refuses trailing characters unless allowed. The reader's faults come
// first, as one pass over the text would meet them.
template <class Reader>
auto read_text(std::string_view text, Reader&& reader, ParseOptions options = {})
    -> std::invoke_result_t<Reader&, Value> {
  Document doc = Document::parse(text, options);
  auto result = reader(doc.root());
  if (!result) return result;
  if (auto trailing = doc.trailing_error()) return std::unexpected(std::move(*trailing));
  return result;
}

// As read_text with FromJson<T>.
template <class T>
Result<T> read_text_as(std::string_view text, ParseOptions options = {}) {
  return read_text(
      text, [](Value v) { return FromJson<T>::read(v); }, options);
}

}  // namespace tallvane::core::json

// The results most files use are compiled once, in json_reader.cpp, instead of in
// every file that uses them.
extern template class std::expected<void, tallvane::core::json::Error>;
extern template class std::expected<std::string, tallvane::core::json::Error>;
extern template class std::expected<std::optional<std::string>, tallvane::core::json::Error>;
extern template class std::expected<std::int64_t, tallvane::core::json::Error>;
extern template class std::expected<std::optional<std::int64_t>, tallvane::core::json::Error>;
extern template class std::expected<int, tallvane::core::json::Error>;
extern template class std::expected<bool, tallvane::core::json::Error>;
extern template class std::expected<tallvane::core::Decimal, tallvane::core::json::Error>;
