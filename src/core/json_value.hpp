// core::json values — a parsed JSON text: positions of every value, numbers as
// written, members in order with repeats. Read it through core/json_reader.hpp.
// Thread-safety: a Document is immutable after parse; Values may be read from
// many threads while their Document lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallvane::core::json {

class RecordReader;

// A refusal of the reader. `to_string()` is the reader's message as the HTTP
// layer puts it after its fixed leading text.
struct Error {
  enum class Category : std::uint8_t { Syntax, Eof, Data };

  Category category = Category::Data;
  std::string path;      // "lines[0].amount"; empty at the top level
  std::string message;   // "invalid type: integer `5`, expected a string"
  std::size_t line = 0;  // 0 when the refusal is tied to no place in a text
  std::size_t column = 0;

  // Syntax and end-of-text faults make a body "not well-formed JSON" (400);
  // data faults make it "not fit the record" (422).
  bool is_syntax() const { return category != Category::Data; }
  // "{path}: {message} at line {line} column {column}"; parts left out when empty.
  std::string to_string() const;
  // "{message} at line {line} column {column}": the text without the path, as
  // readers of stored texts report it.
  std::string located_message() const;
};

template <class T>
using Result = std::expected<T, Error>;

struct ParseOptions {
  // Containers may nest up to max_depth - 1 levels; the next one is refused
  // with "recursion limit exceeded".
  std::uint32_t max_depth = 128;
  // When true, text after the first complete value is not looked at; otherwise
  // anything but white space there is "trailing characters".
  bool allow_trailing = false;
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object, Invalid };

// A JSON number as the reader holds it: a non-negative integer, a negative
// integer, or a binary float (fractions, exponents, -0, and integers beyond 64
// bits).
struct Number {
  enum class Type : std::uint8_t { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

namespace detail {
struct Tree;
}

// A view of one value in a Document. `Kind::Invalid` marks the place where the
// text stopped being JSON; reading it as anything reports that syntax fault.
class Value {
 public:
  class Iterator;
  class Range;

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // REQUIRES: is_bool().
  bool boolean() const;
  // The number exactly as written ("12.50", "1e400", "123456789012345678901234").
  // REQUIRES: is_number().
  std::string_view number_text() const;
  // The value's text as written (strings with their quotes).
  std::string_view raw() const;
  // A JSON number converted; "number out of range" for floats beyond a double.
  // Other kinds are "invalid type ..., expected a number".
  Result<Number> number() const;

  // A JSON string unescaped; refuses other kinds as "invalid type ..., expected
  // a string" and strings that do not decode (lone surrogates, invalid UTF-8).
  Result<std::string> string() const;

  // Elements of an array or members of an object, in text order (an object's
  // members are their values; see key()). Empty for other kinds.
  Range children() const;
  std::size_t size() const;
  // The first member with this key (keys compared after unescaping).
  std::optional<Value> find(std::string_view key) const;
  // For a member of an object: its key unescaped (invalid escapes refused as
  // syntax faults), and the key's text between the quotes as written.
  Result<std::string> key() const;
  std::string_view raw_key() const;

  // Where the value starts: line from 1, column of its first byte from 1.
  std::size_t line() const;
  std::size_t column() const;
  // False when a syntax fault lies inside this value.
  bool intact() const;

  // Refusals positioned and pathed as the reader reports them.
  // "invalid type: {what this is}, expected {expected}"; for a value that does
  // not decode, or an Invalid place, the syntax fault instead.
  Error invalid_type(std::string_view expected) const;
  // "invalid value: {what this is}, expected {expected}".
  Error invalid_value(std::string_view expected) const;
  // A record-level message of the reader's own wording, after this value.
  Error custom(std::string message) const;
  // "unknown variant `{name}`, expected one of `a`, `b`"; the path names the
  // variant once it is read, as it names an unknown field.
  Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) const;

  // Container-level syntax fault after the last complete child (a missing
  // comma or bracket, the end of the text), with the path of the next element
  // for arrays and of the unnamed next key for objects; nullopt when none.
  std::optional<Error> container_fault() const;
  // The fault met when this value is passed over unread (unknown members).
  std::optional<Error> skip_fault() const;
  // For an array read as a fixed number of elements: the fault met where the
  // array should end after `consumed` elements ("trailing characters").
  std::optional<Error> end_fault(std::size_t consumed) const;

  // "{what this is}" in the reader's words: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
  // Fails like string() for strings that do not decode and for numbers out of
  // range.
  Result<std::string> describe() const;

 private:
  friend class Document;
  friend class RecordReader;
  friend struct detail::Tree;
  friend Result<std::size_t> read_variant(Value v, std::initializer_list<std::string_view> names);
  Value(const detail::Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}

  const detail::Tree* tree_;
  std::uint32_t index_;
};

class Value::Iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using reference = Value;
  using pointer = void;
  Iterator() = default;
  Value operator*() const { return Value(tree_, index_); }
  Iterator& operator++();
  Iterator operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

 private:
  friend class Value;
  Iterator(const detail::Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
  const detail::Tree* tree_ = nullptr;
  std::uint32_t index_ = 0;
};

class Value::Range {
 public:
  Iterator begin() const { return first_; }
  Iterator end() const { return Iterator(first_.tree_, 0); }

 private:
  friend class Value;
  explicit Range(Iterator first) : first_(first) {}
  Iterator first_;
};

// A parsed text. Parsing never fails outright: where the text stops being JSON
// the tree ends in an Invalid place, and readers report that fault when they
// reach it. Movable; Values stay valid across a move.
class Document {
 public:
  static Document parse(std::string_view text, ParseOptions options = {});

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const;
  // The first syntax fault of the whole text, as reading everything would meet
  // it (also lone surrogates, invalid UTF-8 and numbers out of range; also
  // trailing characters unless allowed); nullopt for a well-formed text.
  std::optional<Error> syntax_error() const;
  // "trailing characters" when something other than white space follows the
  // value and that is not allowed; the last check after reading a record.
  std::optional<Error> trailing_error() const;

 private:
  Document();
  std::unique_ptr<detail::Tree> tree_;
};

// A fully checked document, or its first syntax fault.
Result<Document> parse(std::string_view text, ParseOptions options = {});

// The member at `path` (object keys, one per level); none when a level is
// missing or no object.
std::optional<Value> member_at(Value value, std::initializer_list<std::string_view> path);
// The member's text when it is a JSON string that decodes; none otherwise.
std::optional<std::string> string_at(Value value, std::initializer_list<std::string_view> path);

}  // namespace tallvane::core::json
