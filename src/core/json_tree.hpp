// Internal to the JSON reader: the parsed tree, its faults and positions, and
// the lexical rules shared by the parser and the value readers. Not for use
// outside core/json_*.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_value.hpp"
#include "core/text.hpp"

namespace tallvane::core::json::detail {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// The reader's fault kinds, with its wording.
enum class Code : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
  InputTooLarge,
};

std::string_view code_text(Code c);
Error::Category code_category(Code c);

// A fault at a byte index (the reader's position: line and column of the
// bytes before the index).
struct At {
  Code code;
  std::uint32_t index;
};

// Where the document's fault sits, for the path it is reported with.
enum class Site : std::uint8_t {
  Slot,       // an Invalid node stands where a value (or the colon before it) was expected
  Container,  // between the children of a container, after its complete ones
  Open,       // at the opening bracket of a container (nesting too deep)
};

inline bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// Passes over a string whose opening quote is at `open` the way values that
// are not read are passed over: escapes are checked for form only. Gives the
// index after the closing quote, or the fault as a reading pass would report
// it (`typed`) and as a passing-over pass would (`skip`).
struct StringScan {
  std::size_t end = 0;
  std::optional<At> typed;
  std::optional<At> skip;
};

StringScan scan_string(std::string_view s, std::size_t open);

// Unescapes the string whose opening quote is at `open` as a reading pass
// does: surrogate escapes must pair up and the result must be UTF-8.
std::expected<std::string, At> decode_string(std::string_view s, std::size_t open);

// The number as the reader holds it; nullopt when a float would be infinite.
std::optional<Number> parse_number(std::string_view text);

// Shortest text that reads back as `d`, laid out as the reader prints floats:
// 1.5, 3.0, 1e20, 1.2345e-7, 0.0001.
std::string format_float(double d);

// `"text"` with the reader's escapes (\", \\, \n, \r, \t, \0, \u{1b}).
std::string quote_for_message(std::string_view text);

struct Node {
  Kind kind = Kind::Null;
  bool truth = false;   // Bool
  bool broken = false;  // a syntax fault lies inside (always for Invalid)
  bool has_key = false;
  std::uint32_t parent = kNone;
  std::uint32_t begin = 0;      // first byte
  std::uint32_t end = 0;        // after the last byte of a complete value
  std::uint32_t next = 0;       // next sibling; 0 for none (the root is never a sibling)
  std::uint32_t count = 0;      // children of a container
  std::uint32_t key_begin = 0;  // member: opening quote of the key
  std::uint32_t key_end = 0;    // member: after the key's closing quote
  std::uint32_t after_key = 0;  // member: first non-blank after the key
};

struct Fault {
  At typed;
  At skip;
  std::uint32_t node = 0;
  Site site = Site::Slot;
};

struct Segment {
  enum class Type : std::uint8_t { Key, Index, Unknown } type;
  std::string key;
  std::size_t index = 0;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::initializer_list<std::string_view> names);

// "a.b[2]"; empty when the path holds only unnamed keys.
std::string format_path(const std::vector<Segment>& segments);

struct Tree {
  std::string text;
  std::vector<Node> nodes;
  std::vector<std::uint32_t> line_starts{0};  // offsets that begin a line
  std::optional<Fault> fault;                 // the first syntax fault inside the value
  std::optional<At> trailing;                 // text after the value, when refused

  // Line (from 1) and column of a reader's position (the bytes before `index`).
  std::pair<std::size_t, std::size_t> position(std::size_t index) const;
  // Keys and list positions from the root down to node `i`.
  std::vector<Segment> segments(std::uint32_t i) const;

  Error make(Error::Category category, std::string message, std::size_t index,
             std::vector<Segment> path) const;
  Error syntax(At at, std::vector<Segment> path) const;
  // A record-level refusal about node `i`, positioned at `index`.
  Error data(std::uint32_t i, std::string message, std::size_t index) const;

  // The path the document's fault is reported with by a reading pass.
  std::vector<Segment> fault_path() const;
  // The document's fault as a reading pass meets it.
  Error typed_fault() const;
};

// Fills `tree` from tree.text.
void parse_tree(Tree& tree, const ParseOptions& options);

}  // namespace tallvane::core::json::detail
