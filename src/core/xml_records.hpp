// core::xml record reading — fills plain C++ records from an XML document in
// one forward pass, driven by a table of fields per record (a RecordSpec). The
// bank statement, audit-file and e-invoice readers describe their records with
// such tables; the reading rules and messages below are shared by all of them.
// Thread-safety: stateless; the tables are constants.
//
// Rules. The first element is the root, whatever its name; non-blank text
// before it fails with "invalid type: string \"…\", expected struct Root", no
// element at all with "unexpected Eof". Reading stops at the root's end tag.
// Child elements are matched by local name (prefix dropped, namespace not
// looked at), exactly, in any order; an unknown child is skipped whole. Text
// directly inside a record element is dropped unless the record has an OwnText
// field. A single field met twice fails with "duplicate field `x`" when the
// second one starts; a list's items must stand in one run of siblings with the
// same full name, and a second run is "duplicate field `x`"; non-blank text
// right after a list item is "invalid type: string \"…\", expected struct
// Item". At a record's end tag the first required field not seen, in table
// order, fails with "missing field `x`". A text field holding a child element
// fails with `unexpected Start("child")`. A malformed or repeated attribute on
// a record element fails with the reader's attribute message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/xml_reader.hpp"

namespace tallvane::core::xml {

enum class FieldKind : std::uint8_t {
  // Required text: "missing field" when absent.
  Text,
  // Empty text when absent.
  TextWithDefault,
  // Absent when the element is missing (or nil, see RecordOptions).
  OptionalText,
  // Optional text; a repeated element is appended after one space instead of
  // being a duplicate.
  JoinedText,
  // Required integers of a fixed width; text outside it is "invalid type:
  // string \"…\", expected u8" (i32, i64).
  U8,
  I32,
  I64,
  // Required nested record.
  Record,
  // Optional nested record; present (possibly empty) when its element is.
  OptionalRecord,
  // Optional nested record; repeated elements after the first are skipped.
  FirstRecord,
  // Consecutive elements of one name, each a record.
  List,
  // The record element's own text run ("$text"); empty when there is none.
  OwnText,
  // An attribute of the record element, matched by local name; optional.
  Attribute,
};

struct RecordSpec;

// One field. The accessors are made by the helpers below from a pointer to
// the member that holds the value.
struct FieldSpec {
  std::string_view name;
  FieldKind kind = FieldKind::Text;
  const RecordSpec* record = nullptr;
  // A second element name that fills the same field.
  std::string_view alias;
  std::string* (*text)(void* target) = nullptr;
  void (*set_integer)(void* target, std::int64_t value) = nullptr;
  void* (*child)(void* target) = nullptr;
  void (*clear)(void* target) = nullptr;
};

struct RecordSpec {
  // The record's name in "expected struct {name}".
  std::string_view name;
  // Element names and aliases are unique within one table (debug builds
  // check it).
  std::span<const FieldSpec> fields;
};

// Takes the items of chosen lists one by one as they are read, instead of
// their being kept in the list: a large document is then held one item at a
// time. The item is read by the same rules, and the list's run, duplicate and
// text checks stay as they are; only the storage differs.
class ListItemSink {
 public:
  virtual ~ListItemSink() = default;
  // Where the next item of `list` (an entry of some RecordSpec's fields) is
  // read to, in the state of a newly made item; nullptr keeps the item in
  // the list as usual.
  virtual void* item_storage(const FieldSpec& list) = 0;
  // The item has been read whole (its end tag met); `record` is the record
  // that holds the list. A message ends the reading with it.
  virtual std::string item_read(const FieldSpec& list, void* record, void* item) = 0;
};

struct RecordOptions {
  // An optional field is absent when its element, or the record element that
  // holds it, carries xsi:nil "true" or "1" (prefix bound to the XML Schema
  // instance namespace).
  bool honour_nil = false;
  // Not owned; must outlive the reading.
  ListItemSink* items = nullptr;
};

// Reads the document's root element into `target`, a value of the root
// record's type. On failure the message; `target` is then partly filled and
// must be dropped. The reader should use OpenAtEnd::Error and
// EmptyElements::StartAndEnd.
std::expected<void, std::string> read_records(Reader& reader, const RecordSpec& root, void* target,
                                              RecordOptions options = {});

// "invalid type: string \"…\", expected {what}", the text escaped and, when
// longer, cut as message_excerpt cuts it.
std::string invalid_type_message(std::string_view text, std::string_view expected);

// ---------------------------------------------------------------------------
// Field helpers: `text_field<&Rec::member>("Name")` and so on.

namespace detail {

template <auto Member>
struct MemberInfo;
template <class R, class T, T R::*M>
struct MemberInfo<M> {
  using Record = R;
  using Type = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <auto M>
auto& member_of(void* target) {
  using Info = MemberInfo<M>;
  return static_cast<typename Info::Record*>(target)->*M;
}

template <auto M>
std::string* text_slot(void* target) {
  auto& m = member_of<M>(target);
  if constexpr (IsOptional<std::remove_reference_t<decltype(m)>>::value) {
    if (!m) m.emplace();
    return &*m;
  } else {
    return &m;
  }
}

template <auto M>
void* child_slot(void* target) {
  auto& m = member_of<M>(target);
  using T = std::remove_reference_t<decltype(m)>;
  if constexpr (IsVector<T>::value) {
    return &m.emplace_back();
  } else if constexpr (IsOptional<T>::value) {
    return &m.emplace();
  } else {
    return &m;
  }
}

template <auto M>
void clear_slot(void* target) {
  auto& m = member_of<M>(target);
  using T = std::remove_reference_t<decltype(m)>;
  if constexpr (IsOptional<T>::value) m.reset();
}

template <auto M>
void integer_slot(void* target, std::int64_t value) {
  auto& m = member_of<M>(target);
  m = static_cast<std::remove_reference_t<decltype(m)>>(value);
}

}  // namespace detail

template <auto M>
constexpr FieldSpec text_field(std::string_view name, FieldKind kind = FieldKind::Text,
                               std::string_view alias = {}) {
  return FieldSpec{
      name, kind, nullptr, alias, &detail::text_slot<M>, nullptr, nullptr, &detail::clear_slot<M>};
}

template <auto M>
constexpr FieldSpec integer_field(std::string_view name, FieldKind kind) {
  return FieldSpec{name, kind, nullptr, {}, nullptr, &detail::integer_slot<M>, nullptr, nullptr};
}

template <auto M>
constexpr FieldSpec record_field(std::string_view name, const RecordSpec& spec,
                                 FieldKind kind = FieldKind::Record) {
  return FieldSpec{
      name, kind, &spec, {}, nullptr, nullptr, &detail::child_slot<M>, &detail::clear_slot<M>};
}

}  // namespace tallvane::core::xml
