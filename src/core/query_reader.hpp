// core::query — reading a URL query string into a query record, with the
// reader's refusal texts; `read_query` gives the API frame's 400 answer. Any
// module may call it.
// Thread-safety: stateless functions; a RecordReader is used by one thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/kept_values.hpp"

namespace tallvane::core::query {

// The string is split as application/x-www-form-urlencoded (WHATWG URL
// Standard): pieces at "&", empty pieces skipped, name and value split at the
// first "=", "+" read as a blank, "%XX" decoded (a "%" without two hex digits
// kept as it is), bytes that are not UTF-8 replaced by U+FFFD. Refusals:
// "duplicate field `x`", "missing field `x`", and the value readers' messages
// ("invalid digit found in string", ...); no position, no field path.

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The query string of a request target: what follows the first "?" (empty
// when there is none).
std::string_view query_of(std::string_view target);

// Splits and decodes a query string (without the "?").
Pairs parse_pairs(std::string_view query);
// Decodes one name or value: "+" to blank (unless `plus_is_blank` is false),
// percent escapes, invalid UTF-8 to U+FFFD.
std::string decode_component(std::string_view text, bool plus_is_blank = true);

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

namespace detail {
Result<std::int64_t> parse_signed(std::string_view text, std::int64_t min, std::int64_t max);
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
}  // namespace detail

// Whole numbers: an optional "+" (or "-" for signed types) and decimal digits,
// nothing else. "cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type", "number too small to
// fit in target type".
template <std::integral T>
requires(!std::same_as<T, bool>) Result<T> parse_integer(std::string_view text) {
  if constexpr (std::is_signed_v<T>) {
    auto r =
        detail::parse_signed(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
  } else {
    auto r = detail::parse_unsigned(text, std::numeric_limits<T>::max());
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
  }
}

// Exactly "true" or "false"; otherwise "provided string was not `true` or `false`".
Result<bool> parse_bool(std::string_view text);

// How a query value is read into T. Specialise it for further types (a date,
// an enumeration) with `static Result<T> read(std::string_view)`; the text is
// decoded. A specialisation may set `kPlusIsSign` to have a "+" written in the
// URL reach it as "+" rather than a blank.
template <class T>
struct FromQuery;

template <class T>
concept PlusIsSign = requires {
  requires FromQuery<T>::kPlusIsSign;
};

template <>
struct FromQuery<std::string> {
  static Result<std::string> read(std::string_view text) { return std::string(text); }
};

template <>
struct FromQuery<bool> {
  static Result<bool> read(std::string_view text) { return parse_bool(text); }
};

// A "+" written in the URL is the number's sign (id=+7 reads 7): a blank is
// never part of a number, and the records' rules allow a leading "+".
template <std::integral T>
requires(!std::same_as<T, bool>) struct FromQuery<T> {
  static constexpr bool kPlusIsSign = true;
  static Result<T> read(std::string_view text) { return parse_integer<T>(text); }
};

// Fills a query record. Pairs are read in order and each value when its pair
// is reached, so the first fault met is the one reported; names that are no
// field are passed over. A present name with an empty value is the empty text
// for a text field and a refusal for a number.
//
//   IdQuery q;
//   query::RecordReader r;
//   r.optional("id", q.id);
//   return r.read(raw_query, q);
class RecordReader {
 public:
  RecordReader();
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  template <class T>
  void required(std::string_view name, T& out) {
    add(name, &out, &read_as<T>, nullptr, nullptr, PlusIsSign<T>);
  }
  // Absent gives nullopt.
  template <class T>
  void optional(std::string_view name, std::optional<T>& out) {
    add(name, &out, &read_optional<T>, &reset_optional<T>, nullptr, PlusIsSign<T>);
  }
  // Absent gives `fallback`.
  template <class T, class U>
  void with_default(std::string_view name, T& out, U&& fallback) {
    add(name, &out, &read_as<T>, &assign_fallback<T>, kept_.keep(T(std::forward<U>(fallback))),
        PlusIsSign<T>);
  }

  // Reads the raw query string (without "?").
  Result<void> read(std::string_view raw_query);
  template <class T>
  Result<T> read(std::string_view raw_query, T& record) {
    auto r = read(raw_query);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(record);
  }

 private:
  // A field is bound by the address of its member and plain functions made
  // per field type; `extra` is a fallback kept in kept_.
  using ReadField = Result<void> (*)(void* out, std::string_view text);
  using AbsentField = void (*)(void* out, const void* extra);

  struct Field {
    std::string name;
    ReadField read;
    AbsentField absent;  // null for required fields
    void* out;
    const void* extra;
    bool plus_is_sign = false;
  };

  template <class T>
  static Result<void> read_as(void* out, std::string_view text) {
    auto r = FromQuery<T>::read(text);
    if (!r) return std::unexpected(std::move(r.error()));
    *static_cast<T*>(out) = std::move(*r);
    return {};
  }
  template <class T>
  static Result<void> read_optional(void* out, std::string_view text) {
    auto r = FromQuery<T>::read(text);
    if (!r) return std::unexpected(std::move(r.error()));
    *static_cast<std::optional<T>*>(out) = std::move(*r);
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

  void add(std::string_view name, void* out, ReadField read, AbsentField absent, const void* extra,
           bool plus_is_sign);

  std::vector<Field> fields_;
  KeptValues kept_;
};

// The plain-text refusal the HTTP layer answers with.
struct Rejection {
  int status = 400;
  std::string text;
};

// "Failed to deserialize query string: {message}".
Rejection rejection(const Error& error);

// Reads a query record with `reader` (Result<T>(std::string_view raw_query))
// and turns a refusal into the 400 answer.
template <class Reader>
auto read_query(std::string_view raw_query, Reader&& reader)
    -> std::expected<typename std::invoke_result_t<Reader&, std::string_view>::value_type,
                     Rejection> {
  auto r = reader(raw_query);
  if (!r) return std::unexpected(rejection(r.error()));
  return std::move(*r);
}

}  // namespace tallvane::core::query

// The results most files use are compiled once, in query_reader.cpp, instead of in
// every file that uses them.
extern template class std::expected<void, tallvane::core::query::Error>;
extern template class std::expected<std::string, tallvane::core::query::Error>;
extern template class std::expected<std::int64_t, tallvane::core::query::Error>;
extern template class std::expected<int, tallvane::core::query::Error>;
