/*
 * Converts JSON values to C++ scalars, decimals, variant indexes and whole records, handing
 * refusals back through std::expected. The scalar readers check the kind first and convert second,
 * so a wrong kind and an unusable value give different refusals. RecordReader collects its fields
 * first, as an address plus function pointers, and read() then walks them in object or array form.
 * The order of checks decides which refusal a caller sees when a text has several faults.
 * read_variant and RecordReader also look directly at the tree's nodes, mainly for the positions
 * of their refusals.
 */
#include "core/json_reader.hpp"

#include "core/json_tree.hpp"

namespace tallvane::core::json {

using detail::Code;
using detail::Node;
using detail::Tree;

// ---------------------------------------------------------------------------
// Built-in readers

namespace detail {

Result<std::int64_t> read_signed(Value v, std::int64_t min, std::int64_t max,
                                 std::string_view type_name) {
  if (v.kind() != Kind::Number) return std::unexpected(v.invalid_type(type_name));
  auto num = parse_number(v.number_text());
  if (!num) return std::unexpected(v.invalid_type(type_name));  // reports the range fault
  switch (num->type) {
    case Number::Type::Unsigned:
      // Compared as unsigned before the cast: 9223372036854775808 would turn negative if cast
      // first and then pass as an i64. No check against min is needed here, since FromJson passes
      // a min that is never above zero. For an i8, 300 > 127 ends as an invalid value.
      if (num->u > static_cast<std::uint64_t>(max)) {
        return std::unexpected(v.invalid_value(type_name));
      }
      return static_cast<std::int64_t>(num->u);
    case Number::Type::Signed:
      if (num->i < min || num->i > max) return std::unexpected(v.invalid_value(type_name));
      return num->i;
    case Number::Type::Float:
      break;
  }
  return std::unexpected(v.invalid_type(type_name));
}

Result<std::uint64_t> read_unsigned(Value v, std::uint64_t max, std::string_view type_name) {
  if (v.kind() != Kind::Number) return std::unexpected(v.invalid_type(type_name));
  auto num = parse_number(v.number_text());
  if (!num) return std::unexpected(v.invalid_type(type_name));
  switch (num->type) {
    case Number::Type::Unsigned:
      if (num->u > max) return std::unexpected(v.invalid_value(type_name));
      return num->u;
    // A Signed number is refused whatever its value, and as an invalid value: it is still an
    // integer, unlike a Float, which is an invalid type.
    case Number::Type::Signed:
      return std::unexpected(v.invalid_value(type_name));
    case Number::Type::Float:
      break;
  }
  return std::unexpected(v.invalid_type(type_name));
}

}  // namespace detail

Result<std::string> FromJson<std::string>::read(Value v) { return v.string(); }

Result<bool> FromJson<bool>::read(Value v) {
  if (v.kind() != Kind::Bool) return std::unexpected(v.invalid_type("a boolean"));
  return v.boolean();
}

// Integers go through a cast, so those beyond 2^53 may be rounded: 9007199254740993 has no exact
// double.
Result<double> FromJson<double>::read(Value v) {
  if (v.kind() != Kind::Number) return std::unexpected(v.invalid_type("f64"));
  auto num = detail::parse_number(v.number_text());
  if (!num) return std::unexpected(v.invalid_type("f64"));
  switch (num->type) {
    case Number::Type::Unsigned:
      return static_cast<double>(num->u);
    case Number::Type::Signed:
      return static_cast<double>(num->i);
    case Number::Type::Float:
      break;
  }
  return num->f;
}

namespace {
constexpr std::string_view kDecimalExpected = "a Decimal type representing a fixed-point number";
}

Result<Decimal> FromJson<Decimal>::read(Value v) {
  if (v.kind() != Kind::String) return std::unexpected(v.invalid_type(kDecimalExpected));
  auto text = v.string();
  if (!text) return std::unexpected(std::move(text.error()));
  auto d = Decimal::parse_plain_or_scientific(*text);
  if (!d) return std::unexpected(v.invalid_value(kDecimalExpected));
  return *d;
}

// The number's text goes straight to the decimal parser and never through a double, so 0.1 arrives
// as its digits and not as a binary approximation.
Result<Decimal> decimal_from_number(Value v) {
  if (v.kind() != Kind::Number) return std::unexpected(v.invalid_type(kDecimalExpected));
  auto d = Decimal::parse_plain_or_scientific(v.number_text());
  if (!d) return std::unexpected(v.invalid_value(kDecimalExpected));
  return *d;
}

Result<std::size_t> read_variant(Value v, std::initializer_list<std::string_view> names) {
  const Tree& t = *v.tree_;
  const Node& n = t.nodes[v.index_];
  auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
    std::size_t i = 0;
    for (std::string_view candidate : names) {
      if (candidate == name) return i;
      ++i;
    }
    return std::nullopt;
  };
  auto expected_value = [&](std::size_t index) {
    return t.syntax(detail::At{Code::ExpectedSomeValue, detail::u32(index)}, t.segments(v.index_));
  };
  // The path gets the offending name as an extra key segment, so it points one level below the
  // object that holds it.
  auto unknown = [&](const std::string& name, std::size_t index) {
    std::vector<detail::Segment> path = t.segments(v.index_);
    path.push_back(detail::Segment{detail::Segment::Type::Key, name, 0});
    return t.make(Error::Category::Data,
                  "unknown variant `" + name + "`, expected " + detail::one_of(names), index,
                  std::move(path));
  };
  switch (n.kind) {
    case Kind::String: {
      auto name = v.string();
      if (!name) return std::unexpected(std::move(name.error()));
      if (auto i = index_of(*name)) return *i;
      return std::unexpected(v.unknown_variant(*name, names));
    }
    case Kind::Object: {
      // With no member to look at, a complete {} is refused at its end, while a broken object has
      // to report the fault that broke it.
      if (n.count == 0) {
        if (!n.broken) return std::unexpected(expected_value(n.end));
        detail::Fault f = *t.fault;
        // An object cut off before its first member is reported as a missing value instead of an
        // unfinished object, at the same index. Other faults pass through unchanged.
        if (f.site == detail::Site::Container && f.typed.code == Code::EofWhileParsingObject) {
          return std::unexpected(t.syntax(detail::At{Code::EofWhileParsingValue, f.typed.index},
                                          t.segments(v.index_)));
        }
        return std::unexpected(t.typed_fault());
      }
      Value m = *v.children().begin();
      auto key = m.key();
      if (!key) return std::unexpected(std::move(key.error()));
      auto i = index_of(*key);
      // The name is checked before its value, so {"x": 5} is refused for the unknown name and not
      // for the 5.
      if (!i) return std::unexpected(unknown(*key, t.nodes[m.index_].key_end));
      if (m.kind() == Kind::Invalid) return std::unexpected(t.typed_fault());
      if (m.kind() != Kind::Null) return std::unexpected(m.invalid_type("unit"));
      // Only the first member was read, so the raw text after it must show that the object ends
      // there. Blanks are skipped, then '}' accepts the variant. In {"Debit": null, "x": 1} the
      // scan stops at the comma and refuses; if the text runs out, the object is reported as
      // unfinished.
      const std::string& s = t.text;
      std::size_t p = t.nodes[m.index_].end;
      while (p < s.size() && detail::is_blank(s[p])) ++p;
      if (p == s.size()) {
        return std::unexpected(t.syntax(detail::At{Code::EofWhileParsingObject, detail::u32(p)},
                                        t.segments(v.index_)));
      }
      if (s[p] != '}') return std::unexpected(expected_value(p));
      return *i;
    }
    case Kind::Invalid: {
      const detail::Fault& f = *t.fault;
      // These faults are reported as the parser recorded them: nothing left to read, a broken
      // string, or an object broken at a colon or at its end. Other broken values become the plain
      // refusal below.
      if (n.begin >= t.text.size() || t.text[n.begin] == '"' ||
          f.typed.code == Code::ExpectedColon || f.typed.code == Code::EofWhileParsingObject) {
        return std::unexpected(t.typed_fault());
      }
      // The index lies one past the first byte of the value, because positions count the bytes
      // already taken.
      return std::unexpected(expected_value(n.begin + 1));
    }
    default:
      return std::unexpected(expected_value(n.begin + 1));
  }
}

// ---------------------------------------------------------------------------
// RecordReader

RecordReader::FieldRef& RecordReader::FieldRef::has_default() {
  // The field is reached by index because fields_ may reallocate as more fields are added, which
  // would leave a pointer dangling.
  reader_->fields_[index_].has_default = true;
  return *this;
}

RecordReader::RecordReader(std::string_view name) : description_("struct " + std::string(name)) {}

RecordReader::~RecordReader() = default;

RecordReader& RecordReader::describe_as(std::string description) {
  description_ = std::move(description);
  return *this;
}

RecordReader& RecordReader::deny_unknown_fields() {
  deny_unknown_ = true;
  return *this;
}

// Only the address of `out` is kept, so the bound member must stay alive and in place until read()
// is done. Call order matters: it is the element order of the array form and the order in which
// missing fields are reported.
RecordReader::FieldRef RecordReader::add(std::string_view key, void* out, ReadField read,
                                         AbsentField absent, const void* extra) {
  fields_.push_back(Field{std::string(key), read, absent, out, extra, false});
  return FieldRef(this, fields_.size() - 1);
}

Result<void> RecordReader::read(Value v) {
  switch (v.kind()) {
    case Kind::Object:
      return read_object(v);
    case Kind::Array:
      return read_array(v);
    default:
      return std::unexpected(v.invalid_type(description_));
  }
}

Result<void> RecordReader::read_object(Value v) {
  const Tree& t = *v.tree_;
  std::vector<bool> seen(fields_.size(), false);
  for (Value m : v.children()) {
    auto key = m.key();
    if (!key) return std::unexpected(std::move(key.error()));
    // fields_.size() stands for "no such field" until a key matches.
    std::size_t index = fields_.size();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == *key) {
        index = i;
        break;
      }
    }
    if (index < fields_.size()) {
      // Tested before the second value is read, so {"a": 1, "a": "x"} is a duplicate field even if
      // "x" is also of the wrong type.
      if (seen[index]) {
        return std::unexpected(
            t.data(v.index_, "duplicate field `" + *key + "`", t.nodes[m.index_].after_key));
      }
      auto r = fields_[index].read(fields_[index].out, fields_[index].extra, m);
      if (!r) return r;
      seen[index] = true;
      continue;
    }
    if (deny_unknown_) {
      std::string message = "unknown field `" + *key + "`, ";
      if (fields_.empty()) {
        message += "there are no fields";
      } else if (fields_.size() == 1) {
        message += "expected `" + fields_[0].key + "`";
      } else if (fields_.size() == 2) {
        message += "expected `" + fields_[0].key + "` or `" + fields_[1].key + "`";
      } else {
        message += "expected one of ";
        for (std::size_t i = 0; i < fields_.size(); ++i) {
          if (i > 0) message += ", ";
          message += "`" + fields_[i].key + "`";
        }
      }
      return std::unexpected(t.data(m.index_, std::move(message), t.nodes[m.index_].key_end));
    }
    // The value of an ignored key may still be malformed, and that fault has to surface here,
    // before later members are read.
    if (auto fault = m.skip_fault()) return std::unexpected(std::move(*fault));
  }
  // Must come before the search for missing fields: in a text cut off after {"a": 1, a required
  // "b" is not known to be missing, so the syntax fault is reported.
  if (auto fault = v.container_fault()) return std::unexpected(std::move(*fault));
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (seen[i]) continue;
    // A null `absent` marks a required field. For the others it writes the reset or fallback
    // value, so old contents of the bound member don't survive.
    if (!fields_[i].absent) {
      return std::unexpected(v.custom("missing field `" + fields_[i].key + "`"));
    }
    fields_[i].absent(fields_[i].out, fields_[i].extra);
  }
  return {};
}

Result<void> RecordReader::read_array(Value v) {
  Value::Iterator it = v.children().begin();
  const Value::Iterator end = v.children().end();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (it != end) {
      auto r = fields_[i].read(fields_[i].out, fields_[i].extra, *it);
      if (!r) return r;
      ++it;
      continue;
    }
    if (auto fault = v.container_fault()) return std::unexpected(std::move(*fault));
    // Both conditions count. A field added with optional() has an `absent` function but no
    // has_default mark, so it may be left out of an object but not off the end of an array, unless
    // has_default() was called on it.
    if (fields_[i].has_default && fields_[i].absent) {
      fields_[i].absent(fields_[i].out, fields_[i].extra);
      continue;
    }
    const std::size_t count = fields_.size();
    // `i` equals the number of elements found: with three required fields and one element, the
    // message says "invalid length 1" and "with 3 elements".
    return std::unexpected(v.custom("invalid length " + std::to_string(i) + ", expected " +
                                    description_ + " with " + std::to_string(count) +
                                    (count == 1 ? " element" : " elements")));
  }
  // Reached once every field is filled; elements beyond the last field are refused here.
  if (auto fault = v.end_fault(fields_.size())) return std::unexpected(std::move(*fault));
  return {};
}

}  // namespace tallvane::core::json

// These pair with the extern template declarations in the header and both lists must stay in step:
// a type declared there but not instantiated here can fail to link. They stand outside the project
// namespace because an explicit instantiation must appear in a namespace enclosing its template.
template class std::expected<void, tallvane::core::json::Error>;
template class std::expected<std::string, tallvane::core::json::Error>;
template class std::expected<std::optional<std::string>, tallvane::core::json::Error>;
template class std::expected<std::int64_t, tallvane::core::json::Error>;
template class std::expected<std::optional<std::int64_t>, tallvane::core::json::Error>;
template class std::expected<int, tallvane::core::json::Error>;
template class std::expected<bool, tallvane::core::json::Error>;
template class std::expected<tallvane::core::Decimal, tallvane::core::json::Error>;
