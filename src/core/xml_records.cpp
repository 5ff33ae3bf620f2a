/*
 * Fills plain records from the reader's events, led by a table of fields for each record type.
 * read_records passes over what comes before the first element and hands that element to
 * RecordFiller::read_record, which matches children to fields by local name and calls itself for
 * nested records. Both read_record and read_text_content begin just after an element's start tag
 * and, on success, stop just after its end tag, so levels nest without counting depth. A fault
 * travels up as false with its message in RecordFiller::error, and the target may by then be
 * partly filled.
 */
#include "core/xml_records.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cstdint>

namespace tallvane::core::xml {

namespace {

// Empty text counts as blank too.
bool is_blank_xml(std::string_view s) {
  for (char c : s) {
    if (!is_xml_space(c)) return false;
  }
  return true;
}

// Names are short and mostly differ in length or first letter: those are
// compared before the bytes.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
}

// OwnText and Attribute fields are filled from the element itself, so a child that happens to
// carry such a field's name is treated as unknown.
bool is_element_kind(FieldKind k) { return k != FieldKind::OwnText && k != FieldKind::Attribute; }

bool field_matches(const FieldSpec& field, std::string_view local) {
  return is_element_kind(field.kind) &&
         (same_name(field.name, local) || (!field.alias.empty() && same_name(field.alias, local)));
}

// The element field named `local`, or fields.size(). The search starts at
// `from` and wraps around: names are unique within a table, so where it
// starts changes only how soon it ends.
std::size_t find_field(std::span<const FieldSpec> fields, std::string_view local,
                       std::size_t from) {
  // With five fields and `from` 3 the order is 3, 4, 0, 1, 2. The result n means that no field has
  // this name.
  const std::size_t n = fields.size();
  if (from > n) from = n;
  for (std::size_t i = from; i < n; ++i) {
    if (field_matches(fields[i], local)) return i;
  }
  for (std::size_t i = 0; i < from; ++i) {
    if (field_matches(fields[i], local)) return i;
  }
  return n;
}

#ifndef NDEBUG
// Debug builds (the tests') check the tables the search relies on.
bool names_unique(std::span<const FieldSpec> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!is_element_kind(fields[i].kind)) continue;
    // Each pair is compared once, names and aliases against each other. A shared name would make
    // the field found depend on where the search starts.
    for (std::size_t j = i + 1; j < fields.size(); ++j) {
      if (field_matches(fields[j], fields[i].name) ||
          (!fields[i].alias.empty() && field_matches(fields[j], fields[i].alias))) {
        return false;
      }
    }
  }
  return true;
}
#endif

// Kinds whose absence is an error at the end tag. A missing field of another kind leaves the
// target as the caller passed it.
bool is_required_kind(FieldKind k) {
  return k == FieldKind::Text || k == FieldKind::U8 || k == FieldKind::I32 || k == FieldKind::I64 ||
         k == FieldKind::Record;
}

// Kinds that a nil element clears. For the others nil has no effect: a nil I32 with no content is
// read as empty text and fails as an invalid integer.
bool is_optional_kind(FieldKind k) {
  return k == FieldKind::OptionalText || k == FieldKind::JoinedText ||
         k == FieldKind::OptionalRecord || k == FieldKind::FirstRecord;
}

std::string_view integer_kind_name(FieldKind k) {
  switch (k) {
    case FieldKind::U8:
      return "u8";
    case FieldKind::I32:
      return "i32";
    default:
      return "i64";
  }
}

// The integer a field of kind `k` holds, or nullopt when the text is not one.
std::optional<std::int64_t> parse_xml_integer(std::string_view text, FieldKind k) {
  bool negative = false;
  // For U8 a minus sign stays in the text and is then refused as a non-digit, while a plus sign is
  // accepted for every kind. A sign with nothing after it fails as empty.
  if (!text.empty() && (text[0] == '+' || (text[0] == '-' && k != FieldKind::U8))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Magnitude up to 2^63 (the most negative i64).
  const std::uint64_t limit = k == FieldKind::U8 ? 255
                              : k == FieldKind::I32
                                  ? (negative ? 2147483648ull : 2147483647ull)
                                  : (negative ? 9223372036854775808ull : 9223372036854775807ull);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + d > limit without computing it, so nothing can overflow. For U8 after
    // "25", a 5 gives (255 - 5) / 10 = 25 and passes as 255; a 6 gives 249 / 10 = 24, and 25 > 24
    // is refused.
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (negative) {
    // The magnitude 2^63 has no positive int64 counterpart to negate, so it is mapped directly.
    return value == 9223372036854775808ull ? INT64_MIN : -static_cast<std::int64_t>(value);
  }
  return static_cast<std::int64_t>(value);
}

struct RecordFiller {
  Reader& reader;
  RecordOptions options;
  std::string error;
  // Scratch text for integers and repeated JoinedText, and the message buffer for Reader::resolve.
  // Each use is over before a nested record is read, so one buffer serves all levels.
  std::string temp;

  bool failed(std::string message) {
    error = std::move(message);
    return false;
  }

  bool reader_failed() { return failed(reader.error()); }

  // After a text element's start: its content up to the end tag, appended.
  bool read_text_content(std::string& out) {
    switch (reader.read_leaf_text(out)) {
      case Reader::LeafText::Taken:
        return true;
      case Reader::LeafText::Failed:
        return reader_failed();
      case Reader::LeafText::NotTaken:
        break;
    }
    // NotTaken consumed nothing, so this loop sees the same content from its beginning. Comments
    // and instructions are passed over, so `a<!--x-->b` gives "ab".
    for (;;) {
      const Event* ev = reader.next();
      if (ev == nullptr) return reader_failed();
      switch (ev->kind) {
        case EventKind::Text:
        case EventKind::CData:
          out.append(ev->text);
          break;
        // A child's start fails below, so the first end tag met belongs to this element.
        case EventKind::EndElement:
          return true;
        case EventKind::StartElement:
        case EventKind::EmptyElement:
          return failed(fmt::format("unexpected Start(\"{}\")", message_excerpt(ev->name)));
        case EventKind::EndOfInput:
          return failed("unexpected Eof");
        default:
          break;
      }
    }
  }

  // Most tags carry no attributes: no call for them.
  bool is_nil(const Event& element) const {
    return !element.raw_attributes.empty() && reader.is_nil(element);
  }

  // `start` must be the event just read: its attributes and nil state are used up before the loop
  // reads on. Recursion adds one call per nested record element, so the reader's depth cap bounds
  // it.
  bool read_record(const Event& start, const RecordSpec& spec, void* target) {
    if (!start.raw_attributes.empty()) {
      // The reader does not look at attributes by itself, so this is where malformed or repeated
      // ones fail, even when the table has no attribute fields.
      if (std::string bad = reader.check_attributes(start); !bad.empty()) return failed(bad);
    }
    const bool record_nil = options.honour_nil && is_nil(start);
    const auto fields = spec.fields;
    assert(names_unique(fields));
    // One bit per field, by table index, which limits a table to 64 fields.
    std::uint64_t seen = 0;
    auto was_seen = [&](std::size_t i) { return (seen >> i) & 1u; };
    auto mark = [&](std::size_t i) { seen |= std::uint64_t{1} << i; };

    // fields.size() stands for "none" here and in `active_list`, since no index reaches it.
    std::size_t own_text = fields.size();
    bool has_attribute_fields = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].kind == FieldKind::OwnText) own_text = i;
      if (fields[i].kind == FieldKind::Attribute) has_attribute_fields = true;
    }

    // Attribute fields, matched by local name.
    for (std::size_t i = 0; has_attribute_fields && i < fields.size(); ++i) {
      if (fields[i].kind != FieldKind::Attribute) continue;
      if (start.raw_attributes.empty()) break;
      AttributeCursor cursor(start);
      Attribute a;
      while (cursor.next(a)) {
        if (a.local_name != fields[i].name) continue;
        // Names that differ only in prefix, such as `a:id` and `b:id`, match the same field, so
        // the second one fails here.
        if (was_seen(i)) return failed(fmt::format("duplicate field `{}`", fields[i].name));
        mark(i);
        std::string* slot = fields[i].text(target);
        slot->clear();
        if (!Reader::resolve(a.raw_value, *slot, temp)) return failed(temp);
      }
      // The cursor gives false both at the end and on a fault; only its message tells them apart.
      if (!cursor.error().empty()) return failed(cursor.error());
    }

    // Where the search for the next child's field starts.
    std::size_t expected_field = 0;
    // The list whose run is open, and the full name its items carry.
    std::size_t active_list = fields.size();
    std::string_view active_name;

    for (;;) {
      const Event* ev = reader.next();
      if (ev == nullptr) return reader_failed();
      switch (ev->kind) {
        case EventKind::EndElement:
          for (std::size_t i = 0; i < fields.size(); ++i) {
            if (is_required_kind(fields[i].kind) && !was_seen(i)) {
              return failed(fmt::format("missing field `{}`", fields[i].name));
            }
          }
          return true;
        case EventKind::EndOfInput:
          return failed("unexpected Eof");
        case EventKind::Text:
        case EventKind::CData: {
          // Between and after the items of an open list only blank text is accepted, even if the
          // record has an OwnText field. The message names the item's record as the expected type.
          if (active_list < fields.size()) {
            if (!is_blank_xml(ev->text)) {
              return failed(invalid_type_message(
                  ev->text, fmt::format("struct {}", fields[active_list].record->name)));
            }
            break;
          }
          // Text that no field takes is dropped.
          if (own_text == fields.size()) break;
          // Own text must be one run: in `one<b/>two` the child ends the run, and "two" fails as a
          // duplicate.
          if (was_seen(own_text)) return failed(fmt::format("duplicate field `{}`", "$text"));
          mark(own_text);
          std::string* slot = fields[own_text].text(target);
          slot->assign(ev->text);
          // The run goes on through further text, CDATA, comments and instructions.
          for (;;) {
            // Peeking leaves the child or end tag that ends the run for the outer loop to handle.
            const Event* more = reader.peek();
            if (more == nullptr) return reader_failed();
            if (more->kind == EventKind::Text || more->kind == EventKind::CData) {
              slot->append(more->text);
            } else if (more->kind != EventKind::Comment &&
                       more->kind != EventKind::ProcessingInstruction) {
              break;
            }
            reader.next();
          }
          break;
        }
        case EventKind::StartElement: {
          const std::size_t f = find_field(fields, ev->local_name, expected_field);
          if (f < fields.size()) {
            // Files mostly write the children in table order, and list items one after another.
            expected_field = fields[f].kind == FieldKind::List ? f : f + 1;
          }
          // A list's items must follow one another under the same full name. Any other child
          // closes the run, an unknown one or one with another prefix included, and a later item
          // then fails as a duplicate: `<a/><a/>` is read, `<a/><b/><a/>` is not.
          if (active_list < fields.size() && !(f == active_list && ev->name == active_name)) {
            active_list = fields.size();
          }
          if (f == fields.size()) {
            if (!reader.skip_element()) return reader_failed();
            break;
          }
          const FieldSpec& field = fields[f];
          if (field.kind == FieldKind::List) {
            if (active_list != f) {
              if (was_seen(f)) return failed(fmt::format("duplicate field `{}`", field.name));
              mark(f);
              active_list = f;
              active_name = ev->name;
            }
            // Copied because reading the item moves the reader on and its current event changes.
            const Event item = *ev;
            // The caller may supply storage for an item and receive it through item_read once it
            // is complete; a non-empty message from there stops the reading. With no storage
            // given, the item goes into the target's own list.
            void* storage = options.items != nullptr ? options.items->item_storage(field) : nullptr;
            if (storage == nullptr) {
              if (!read_record(item, *field.record, field.child(target))) return false;
              break;
            }
            if (!read_record(item, *field.record, storage)) return false;
            if (std::string message = options.items->item_read(field, target, storage);
                !message.empty()) {
              return failed(std::move(message));
            }
            break;
          }
          // A repeated FirstRecord is skipped, a repeated JoinedText is joined on, and any other
          // repeat fails. This comes before the nil test, so a nil repeat is a duplicate as well.
          if (was_seen(f)) {
            if (field.kind == FieldKind::FirstRecord) {
              if (!reader.skip_element()) return reader_failed();
              break;
            }
            if (field.kind != FieldKind::JoinedText) {
              return failed(fmt::format("duplicate field `{}`", field.name));
            }
          }
          // Must be taken before `mark`, which would make every JoinedText look repeated.
          const bool again = was_seen(f);
          mark(f);
          // In a nil record every optional child is cleared, whatever it holds. The field still
          // counts as seen, so after a nil FirstRecord the later ones are skipped.
          if (is_optional_kind(field.kind) && options.honour_nil && (record_nil || is_nil(*ev))) {
            field.clear(target);
            if (!reader.skip_element()) return reader_failed();
            break;
          }
          switch (field.kind) {
            case FieldKind::Text:
            case FieldKind::TextWithDefault:
            case FieldKind::OptionalText: {
              std::string* slot = field.text(target);
              slot->clear();
              if (!read_text_content(*slot)) return false;
              break;
            }
            case FieldKind::JoinedText: {
              std::string* slot = field.text(target);
              if (again) {
                temp.clear();
                if (!read_text_content(temp)) return false;
                // "Main" followed by "East" becomes "Main East"; an empty repeat still adds the
                // space.
                slot->push_back(' ');
                slot->append(temp);
              } else {
                slot->clear();
                if (!read_text_content(*slot)) return false;
              }
              break;
            }
            case FieldKind::U8:
            case FieldKind::I32:
            case FieldKind::I64: {
              temp.clear();
              if (!read_text_content(temp)) return false;
              const auto value = parse_xml_integer(temp, field.kind);
              if (!value) return failed(invalid_type_message(temp, integer_kind_name(field.kind)));
              field.set_integer(target, *value);
              break;
            }
            case FieldKind::Record:
            case FieldKind::OptionalRecord:
            case FieldKind::FirstRecord: {
              const Event child = *ev;
              if (!read_record(child, *field.record, field.child(target))) return false;
              break;
            }
            // Not reached: lists were handled above, and find_field gives no OwnText or Attribute
            // field.
            default:
              break;
          }
          break;
        }
        default:
          break;
      }
    }
  }
};

}  // namespace

std::string invalid_type_message(std::string_view text, std::string_view expected) {
  // Escaped control characters are five times their size: the excerpt is
  // taken before escaping.
  const std::string excerpt = message_excerpt(text);
  text = excerpt;
  std::string quoted;
  quoted.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          quoted.push_back(c);
        }
    }
  }
  return fmt::format("invalid type: string \"{}\", expected {}", quoted, expected);
}

// The first element is read as the root whatever its name; `root.name` serves only for messages.
// Reading stops after its end tag, so what follows in the document is left unread.
std::expected<void, std::string> read_records(Reader& reader, const RecordSpec& root, void* target,
                                              RecordOptions options) {
  RecordFiller filler{reader, options, {}, {}};
  for (;;) {
    const Event* ev = reader.next();
    if (ev == nullptr) return std::unexpected(reader.error());
    switch (ev->kind) {
      case EventKind::Text:
      case EventKind::CData:
        if (!is_blank_xml(ev->text)) {
          return std::unexpected(
              invalid_type_message(ev->text, fmt::format("struct {}", root.name)));
        }
        break;
      case EventKind::EndOfInput:
        return std::unexpected(std::string("unexpected Eof"));
      case EventKind::StartElement: {
        const Event start = *ev;
        if (!filler.read_record(start, root, target)) return std::unexpected(filler.error);
        return {};
      }
      default:
        break;
    }
  }
}

}  // namespace tallvane::core::xml
