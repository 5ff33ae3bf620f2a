// core::xml::Reader — the forward-only XML pull reader that the statement,
// audit-file and e-invoice readers are built on; core/xml_records.hpp fills
// plain records from it. It reads a document held in memory, gives one event at
// a time with one event of look-ahead, and can skip an element whole.
// Thread-safety: a Reader is used by one thread; readers share nothing.
//
// What it reads. Start and end tags (names as written, `local_name` without the
// prefix before the first colon), text with the five predefined entities and
// decimal and hexadecimal character references resolved, CDATA sections as
// they stand, comments, processing instructions, the XML declaration and a
// document type declaration (an internal subset included), which are events a
// caller usually passes over. A UTF-8 byte-order mark at the start is skipped.
//
// What it never does. It loads nothing external and knows no entity but the
// five predefined ones: every other reference, one declared in the document
// type declaration included, fails with "at S..E: unrecognized entity `name`".
// Nothing is expanded, so a document cannot grow while it is read. The size of
// the input and the depth of the open elements are capped (ReaderOptions).
//
// Where its callers differ, the difference is an option: how an empty-element
// tag arrives (`empty_elements`), which white space is trimmed from text
// (`text_trim`), whether the input may end with elements open (`open_at_end`)
// and whether bytes that are not UTF-8 are refused in text and replaced in
// CDATA and names (`utf8`). Attributes are read only when a caller asks for
// them (`attributes`, `check_attributes`, `is_nil`), so a malformed attribute
// fails only where the caller looks at it.
//
// Messages for markup that is not well formed begin with their class:
//   "syntax error: unknown or missed symbol in markup"
//   "syntax error: processing instruction or xml declaration not closed: `?>` not found before end
//   of input" "syntax error: comment not closed: `-->` not found before end of input" "syntax
//   error: DOCTYPE not closed: `>` not found before end of input" "syntax error: CDATA not closed:
//   `]]>` not found before end of input" "syntax error: tag not closed: `>` not found before end of
//   input" "ill-formed document: expected `</open>`, but `</found>` was found" "ill-formed
//   document: close tag `</x>` does not match any open tag" "ill-formed document: start tag not
//   closed: `</x>` not found before end of input" "error while parsing attribute: position N: ..."
//   (positions count bytes
//     from the first byte after "<")
//   "at S..E: unrecognized entity `x`", "Error while escaping character at
//     range S..E: Cannot find ';' after '&'", "invalid character reference: ..."
//     (S..E count bytes within the text or attribute value being resolved)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::core::xml {

enum class EventKind : std::uint8_t {
  StartElement,
  EndElement,
  // Only with EmptyElements::OwnEvent.
  EmptyElement,
  Text,
  CData,
  Comment,
  ProcessingInstruction,
  Declaration,
  Doctype,
  EndOfInput,
};

// `<x/>` as a start event followed by an end event (the record readers), or
// as one EmptyElement event (the e-invoice reader).
enum class EmptyElements : std::uint8_t { StartAndEnd, OwnEvent };

// AtTags: white space is removed from the start of text that follows a start,
// end or empty-element tag and from the end of text that a tag follows;
// comments, processing instructions and CDATA do not count as tags. BothEnds:
// every text event is trimmed at both ends. Either way text that trims to
// nothing gives no event; CDATA is never trimmed.
enum class TextTrim : std::uint8_t { AtTags, BothEnds };

// Error: the input ending while elements are open is "start tag not closed";
// Allowed: it is simply EndOfInput.
enum class OpenAtEnd : std::uint8_t { Error, Allowed };

// AssumeValid: the caller has checked or decoded the bytes. Checked: text that
// is not UTF-8 fails ("invalid UTF-8 in text at byte N"); CDATA content and
// names have such bytes replaced by U+FFFD.
enum class Utf8Handling : std::uint8_t { AssumeValid, Checked };

struct ReaderOptions {
  std::size_t max_bytes = std::size_t{256} << 20;
  std::size_t max_depth = 256;
  EmptyElements empty_elements = EmptyElements::StartAndEnd;
  TextTrim text_trim = TextTrim::AtTags;
  OpenAtEnd open_at_end = OpenAtEnd::Error;
  Utf8Handling utf8 = Utf8Handling::AssumeValid;
};

// One event. Views point into the document or into the reader's own buffers;
// those of an event stay valid until two further events have been read (so the
// current event survives one peek).
struct Event {
  EventKind kind = EventKind::EndOfInput;
  // Elements: the name as written and the part after the first colon.
  std::string_view name;
  std::string_view local_name;
  // Text: resolved; CDATA, comment, instruction, declaration, doctype: the
  // content between the markup.
  std::string_view text;
  // Byte offset of the event's first byte in the document.
  std::size_t offset = 0;
  // Start and empty-element tags: the bytes after the name up to ">" or "/>",
  // read only on request, and where they begin counted from the byte after "<".
  std::string_view raw_attributes;
  std::size_t attributes_position = 0;
  // Depth of the open elements once this event has been read.
  std::size_t depth = 0;
};

// One attribute of a start tag, as `Reader::attributes` gives it.
struct Attribute {
  std::string_view name;
  std::string_view local_name;
  // Between the quotes, references unresolved; see Reader::resolve.
  std::string_view raw_value;
  // Position of the name, counted from the first byte after "<".
  std::size_t position = 0;
};

// Walks the attributes of a start or empty-element tag in document order,
// without allocating. `next` gives false at the end, or on a malformed
// attribute with the attribute message in `error()`.
class AttributeCursor {
 public:
  explicit AttributeCursor(const Event& start)
      : s_(start.raw_attributes), base_(start.attributes_position) {}
  bool next(Attribute& out);
  const std::string& error() const { return error_; }

 private:
  std::string_view s_;
  std::size_t base_;
  std::size_t i_ = 0;
  std::string error_;
};

class Reader {
 public:
  // `document` must outlive the reader.
  explicit Reader(std::string_view document, ReaderOptions options = {});

  // The next event, or the message of the first fault. After a fault or
  // EndOfInput every further call gives the same again.
  const Event* next();
  // The event `next` will give, without consuming it.
  const Event* peek();
  // The fault that made next() or peek() return nullptr.
  const std::string& error() const { return error_; }

  // After a StartElement: passes over everything up to and including its end
  // tag. The content must still be well formed; text is not resolved.
  bool skip_element();

  // Right after next() gave a StartElement (nothing peeked): when the element
  // holds only text, or nothing, up to its own end tag written as `</name>`,
  // appends that text to `out` as its Text events would give it, reads the end
  // tag as well (the current event is then that EndElement) and gives Taken.
  // Anything else (a child, a comment, CDATA, an end tag with spaces, checked
  // UTF-8) is left unread, NotTaken, for the events to read. Failed: a
  // reference in the text did not resolve (error()). Most elements of a large
  // record document are such leaves: this reads one in a single step.
  enum class LeafText : std::uint8_t { Taken, NotTaken, Failed };
  LeafText read_leaf_text(std::string& out);

  // Depth of the open elements (the element of a StartElement just read
  // counts; after its EndElement it no longer does).
  std::size_t depth() const { return stack_.size(); }

  // Attributes of a start or empty-element tag's `raw_attributes`, in document
  // order; a malformed one ends the list with the attribute message (returns
  // nullopt, message in `error`). Does not look for repeated names.
  std::optional<std::vector<Attribute>> attributes(const Event& start, std::string& error) const;
  // Empty when every attribute is well formed and no name repeats, else the
  // attribute message.
  std::string check_attributes(const Event& start) const;
  // Resolves references in an attribute value or text; the message on failure.
  static bool resolve(std::string_view raw, std::string& out, std::string& error);

  // True when the start tag carries an attribute with the local name `nil`
  // whose prefix is bound, on this element or an open ancestor, to the XML
  // Schema instance namespace, and whose value is "true" or "1". Malformed
  // attributes count as absent here. Call it before reading past the element's
  // start.
  bool is_nil(const Event& start) const;

 private:
  struct Open {
    std::string_view name;
    std::string_view raw_attributes;
  };

  // false on a fault; `produced` false when the bytes read gave no event.
  bool read_event(Event& out);
  bool read_one(Event& out, bool& produced);
  bool read_markup(Event& out);
  bool read_text(Event& out, bool& produced);
  bool read_start_tag(Event& out);
  bool read_end_tag(Event& out);
  bool read_doctype(Event& out);
  bool fail(std::string message);
  std::string* scratch();
  std::string_view namespace_of_prefix(std::string_view prefix) const;

  std::string_view doc_;
  std::size_t pos_ = 0;
  ReaderOptions options_;
  std::vector<Open> stack_;
  Event current_;
  Event peeked_;
  bool has_peeked_ = false;
  bool peek_ok_ = true;
  bool failed_ = false;
  bool finished_ = false;
  // An empty-element tag read as start and end: the end is still owed.
  bool pending_end_ = false;
  std::string_view pending_end_name_;
  // The last markup event was a tag (text after it is start-trimmed).
  bool after_tag_ = false;
  // Inside skip_element: text is passed over unresolved.
  bool skipping_ = false;
  std::string error_;
  std::string scratch_[2];
  std::string name_scratch_[2];
  unsigned flip_ = 0;
};

// The local part of a name: what follows the first colon, or the whole name.
inline std::string_view local_name_of(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// A text to quote in a message: itself, or when over 200 bytes its first 200
// (cut at a character boundary) and "…". The names and values the readers
// quote go through it, so a message stays small whatever the document holds.
std::string message_excerpt(std::string_view text);

inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace tallvane::core::xml
