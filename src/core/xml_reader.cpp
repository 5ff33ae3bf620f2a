/*
 * Turns an XML document held in memory into a stream of events without building a tree. next and
 * peek go through read_event to read_one, which hands over to read_text or read_markup at the
 * current position. stack_ holds the open elements; it checks end tags, gives each event its depth
 * and serves namespace lookups. Names and texts are views into the document where possible,
 * otherwise into reused scratch buffers. Attributes stay raw in the event until an AttributeCursor
 * walks them. The first failure is final: reading stops and its message is kept.
 */
#include "core/xml_reader.hpp"

#include <fmt/format.h>

#include <cstring>

#include "core/text.hpp"

namespace tallvane::core::xml {

namespace {

constexpr std::string_view kSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";

std::string_view trim_xml_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_xml_space(s[i])) ++i;
  return s.substr(i);
}

std::string_view trim_xml_end(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && is_xml_space(s[n - 1])) --n;
  return s.substr(0, n);
}

// A character reference's body (after "&#"), as a code point or the reason.
bool xml_char_reference(std::string_view body, std::uint32_t& cp, std::string& reason) {
  unsigned radix = 10;
  // Just a lower-case "x" selects hexadecimal: "x41" gives 4 * 16 + 1 = 65, while "X41" fails on
  // its first character.
  if (!body.empty() && body[0] == 'x') {
    radix = 16;
    body.remove_prefix(1);
  }
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    reason = "unexpected number sign";
    return false;
  }
  if (body.empty()) {
    reason = "cannot parse integer from empty string";
    return false;
  }
  std::uint64_t value = 0;
  for (char c : body) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      reason = "invalid digit found in string";
      return false;
    }
    value = value * radix + d;
    // Tested after each digit, so the next multiplication starts from at most 32 bits and cannot
    // overflow the 64-bit value, however many digits follow.
    if (value > 0xFFFFFFFFull) {
      reason = "number too large to fit in target type";
      return false;
    }
  }
  // Surrogates and numbers above 0x10FFFF are not characters at all; the test after this one
  // refuses real code points that XML leaves out, such as 0xB or 0xFFFE.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    reason = fmt::format("`{}` is not a valid codepoint", value);
    return false;
  }
  const bool allowed = value == 0x9 || value == 0xA || value == 0xD ||
                       (value >= 0x20 && value <= 0xD7FF) || (value >= 0xE000 && value <= 0xFFFD) ||
                       value >= 0x10000;
  if (!allowed) {
    reason = fmt::format("0x{:x} character is not permitted in XML", value);
    return false;
  }
  cp = static_cast<std::uint32_t>(value);
  return true;
}

// Offset of the first byte that is not part of valid UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t min;
    std::uint32_t cp;
    // The lead byte gives the length, its own payload bits and the smallest code point that needs
    // that length.
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80. The offset
    // returned is that of the lead byte, not of the byte that broke the sequence.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace

// The document is viewed, not copied, and events point into it, so its bytes must outlive the
// reader and the events taken from it. An oversized document fails here already, which makes the
// first next return null.
Reader::Reader(std::string_view document, ReaderOptions options)
    : doc_(document), options_(options) {
  stack_.reserve(32);
  if (doc_.size() > options_.max_bytes) {
    fail(fmt::format("document of {} bytes is larger than the limit of {} bytes", doc_.size(),
                     options_.max_bytes));
    return;
  }
  // Skips a UTF-8 byte order mark. Offsets still count from the start of the document, so they
  // include these three bytes.
  if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

// Keeps the first message, as later ones would be consequences of it. Returns false so that a
// reading method can fail and return in one statement.
bool Reader::fail(std::string message) {
  if (!failed_) error_ = std::move(message);
  failed_ = true;
  return false;
}

// Two buffers take turns so that the resolved text of the current event survives while one more
// event is peeked. A view into a buffer is overwritten by the second call after it.
std::string* Reader::scratch() {
  flip_ ^= 1u;
  std::string* s = &scratch_[flip_];
  s->clear();
  return s;
}

const Event* Reader::next() {
  if (has_peeked_) {
    has_peeked_ = false;
    if (!peek_ok_) return nullptr;
    current_ = peeked_;
    return &current_;
  }
  if (!read_event(current_)) return nullptr;
  return &current_;
}

// Repeated calls give the same event until next takes it. current_ stays as it was, but pos_ and
// stack_ have already moved past the peeked event, which the methods that use them must allow for.
const Event* Reader::peek() {
  if (!has_peeked_) {
    peek_ok_ = read_event(peeked_);
    has_peeked_ = true;
  }
  return peek_ok_ ? &peeked_ : nullptr;
}

// Moves on to the end of the element whose start is current; on any other event it does nothing. A
// start event's depth counts the element itself, so for a start at depth 2 reading goes on until
// one element is left open.
bool Reader::skip_element() {
  if (current_.kind != EventKind::StartElement) return true;
  const std::size_t target = current_.depth - 1;
  if (has_peeked_) {
    has_peeked_ = false;
    if (!peek_ok_) return false;
    if (peeked_.kind == EventKind::EndOfInput) return true;
    // For `<b></b>` the peeked event is already the end sought and the stack is already down to
    // the target. The loop below would not run and current_ would stay on the start.
    if (peeked_.depth == target && peeked_.kind == EventKind::EndElement) {
      current_ = peeked_;
      return true;
    }
  }
  // While set, read_text drops text before trimming, checking or resolving it, so a bad reference
  // inside a skipped element is not reported. Each way out has to clear it.
  skipping_ = true;
  while (stack_.size() > target) {
    if (!read_event(current_)) {
      skipping_ = false;
      return false;
    }
    // When unclosed elements are tolerated, the input can end with the stack still above the
    // target; without this stop the loop would never finish.
    if (current_.kind == EventKind::EndOfInput) break;
  }
  skipping_ = false;
  return true;
}

Reader::LeafText Reader::read_leaf_text(std::string& out) {
  // A shortcut for elements that hold nothing but text. NotTaken is returned before anything
  // changes, so the caller can go on with next as usual. Checked mode is left to read_text, which
  // validates the bytes.
  if (has_peeked_ || failed_ || current_.kind != EventKind::StartElement ||
      current_.depth != stack_.size() || options_.utf8 == Utf8Handling::Checked) {
    return LeafText::NotTaken;
  }
  if (pending_end_) {
    // `<x/>`: no text; its end is owed.
    Event end;
    bool produced = true;
    read_one(end, produced);
    // read_one leaves the depth to read_event, which is bypassed here, so it is set by hand after
    // the pop.
    end.depth = stack_.size();
    current_ = end;
    return LeafText::Taken;
  }
  const char* const p = doc_.data();
  const void* lt = std::memchr(p + pos_, '<', doc_.size() - pos_);
  if (lt == nullptr) return LeafText::NotTaken;
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lt) - p);
  const std::string_view name = stack_.back().name;
  // Where the ">" must stand if the matching end tag follows directly. In `<v>12</v>` the "<" is
  // at 5 and the name has 1 byte, so 5 + 2 + 1 = 8, the last byte. An end tag with a blank, `</v
  // >`, does not match and takes the ordinary path.
  const std::size_t close = end + 2 + name.size();
  if (close >= doc_.size() || p[end + 1] != '/' || p[close] != '>' ||
      std::memcmp(p + end + 2, name.data(), name.size()) != 0) {
    return LeafText::NotTaken;
  }
  // Text between two tags: trimmed at both ends, as read_text trims it.
  const std::string_view raw = trim_xml_end(trim_xml_start(doc_.substr(pos_, end - pos_)));
  // The text is appended, so what out held before stays. When resolve fails, the part before the
  // bad reference has already been added.
  if (std::memchr(raw.data(), '&', raw.size()) == nullptr) {
    out.append(raw);
  } else if (std::string message; !resolve(raw, out, message)) {
    pos_ = end;
    fail(std::move(message));
    return LeafText::Failed;
  }
  // Does by hand what read_end_tag and read_event would do: step past the tag, pop, note that a
  // tag came last, and take the depth after the pop. The name stays valid after the pop because it
  // views the document.
  pos_ = close + 1;
  stack_.pop_back();
  after_tag_ = true;
  current_.kind = EventKind::EndElement;
  current_.name = name;
  current_.local_name = local_name_of(name);
  current_.text = {};
  current_.offset = end;
  current_.raw_attributes = {};
  current_.attributes_position = 0;
  current_.depth = stack_.size();
  return LeafText::Taken;
}

bool Reader::read_event(Event& out) {
  if (failed_) return false;
  for (;;) {
    // Text that is blank or skipped yields no event, so reading repeats until there is one. The
    // depth is taken after the stack has changed: a start counts its own element, an end no longer
    // does.
    bool produced = false;
    if (!read_one(out, produced)) return false;
    if (produced) {
      out.depth = stack_.size();
      return true;
    }
  }
}

bool Reader::read_one(Event& out, bool& produced) {
  produced = true;
  out.raw_attributes = {};
  out.attributes_position = 0;
  // Comes before the end-of-input test: pos_ is already past `<x/>`, and when that is the last
  // markup its end event would otherwise be lost.
  if (pending_end_) {
    pending_end_ = false;
    out.kind = EventKind::EndElement;
    out.name = pending_end_name_;
    out.local_name = local_name_of(out.name);
    out.text = {};
    stack_.pop_back();
    after_tag_ = true;
    return true;
  }
  if (pos_ >= doc_.size()) {
    if (!stack_.empty() && options_.open_at_end == OpenAtEnd::Error && !finished_) {
      return fail(fmt::format(
          "ill-formed document: start tag not closed: `</{}>` not found before end of input",
          message_excerpt(stack_.back().name)));
    }
    // Further calls give EndOfInput again rather than failing.
    finished_ = true;
    out = Event{};
    out.offset = doc_.size();
    return true;
  }
  if (doc_[pos_] == '<') return read_markup(out);
  return read_text(out, produced);
}

bool Reader::read_text(Event& out, bool& produced) {
  const std::size_t start = pos_;
  const void* lt = std::memchr(doc_.data() + pos_, '<', doc_.size() - pos_);
  const std::size_t end =
      lt == nullptr ? doc_.size()
                    : static_cast<std::size_t>(static_cast<const char*>(lt) - doc_.data());
  // Set before the early returns; a text that yields no event must still be passed, or read_event
  // would meet it again for ever.
  pos_ = end;
  if (skipping_) {
    produced = false;
    return true;
  }
  std::string_view raw = doc_.substr(start, end - start);
  bool trim_front = true;
  bool trim_back = true;
  // Blanks are trimmed just where the text touches a tag. In `<a>x <!--c--> y</a>` the texts are
  // "x " and " y", so the gap around the comment survives. CDATA also begins with "<!" and counts
  // as no tag.
  if (options_.text_trim == TextTrim::AtTags) {
    trim_front = after_tag_;
    // The markup that follows: comments and instructions are not tags.
    trim_back = end + 1 >= doc_.size() || (doc_[end + 1] != '!' && doc_[end + 1] != '?');
  }
  // Follows the front trim, so that the event and the UTF-8 message point at the first byte kept.
  std::size_t offset = start;
  if (trim_front) {
    const std::string_view t = trim_xml_start(raw);
    offset += raw.size() - t.size();
    raw = t;
  }
  if (trim_back) raw = trim_xml_end(raw);
  if (raw.empty()) {
    produced = false;
    return true;
  }
  if (options_.utf8 == Utf8Handling::Checked) {
    const std::size_t bad = first_invalid_utf8(raw);
    if (bad != std::string_view::npos) {
      return fail(fmt::format("invalid UTF-8 in text at byte {}", offset + bad));
    }
  }
  out.kind = EventKind::Text;
  out.name = {};
  out.local_name = {};
  out.offset = offset;
  // Without a reference the event can view the document directly; otherwise the resolved text
  // needs a buffer of its own.
  if (std::memchr(raw.data(), '&', raw.size()) == nullptr) {
    out.text = raw;
    return true;
  }
  std::string* buf = scratch();
  std::string message;
  if (!resolve(raw, *buf, message)) return fail(std::move(message));
  out.text = *buf;
  return true;
}

bool Reader::read_markup(Event& out) {
  const std::size_t start = pos_;
  out.offset = start;
  out.name = {};
  out.local_name = {};
  out.text = {};
  const std::string_view rest = doc_.substr(pos_);
  if (rest.size() >= 2 && rest[1] == '/') return read_end_tag(out);
  if (rest.size() >= 2 && rest[1] == '?') {
    // The search starts behind "<?", so `<?>` does not close itself. Comments below do the same
    // with `<!-->`.
    const std::size_t close = doc_.find("?>", pos_ + 2);
    if (close == std::string_view::npos) {
      return fail(
          "syntax error: processing instruction or xml declaration not closed: `?>` not found "
          "before end of input");
    }
    const std::string_view content = doc_.substr(pos_ + 2, close - pos_ - 2);
    // The fourth character decides: `<?xml version="1.0"?>` is a declaration, `<?xml-stylesheet
    // ...?>` a processing instruction.
    const bool declaration =
        content.starts_with("xml") && (content.size() == 3 || is_xml_space(content[3]));
    out.kind = declaration ? EventKind::Declaration : EventKind::ProcessingInstruction;
    out.text = content;
    pos_ = close + 2;
    after_tag_ = false;
    return true;
  }
  if (rest.size() >= 2 && rest[1] == '!') {
    if (rest.starts_with("<!--")) {
      const std::size_t close = doc_.find("-->", pos_ + 4);
      if (close == std::string_view::npos) {
        return fail("syntax error: comment not closed: `-->` not found before end of input");
      }
      out.kind = EventKind::Comment;
      out.text = doc_.substr(pos_ + 4, close - pos_ - 4);
      pos_ = close + 3;
      after_tag_ = false;
      return true;
    }
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t close = doc_.find("]]>", pos_ + 9);
      if (close == std::string_view::npos) {
        return fail("syntax error: CDATA not closed: `]]>` not found before end of input");
      }
      out.kind = EventKind::CData;
      // CDATA is passed on untrimmed and its references stay unresolved, so "&lt;" remains four
      // characters.
      out.text = doc_.substr(pos_ + 9, close - pos_ - 9);
      pos_ = close + 3;
      after_tag_ = false;
      if (!skipping_ && options_.utf8 == Utf8Handling::Checked && !is_valid_utf8(out.text)) {
        std::string* buf = scratch();
        *buf = utf8_lossy(out.text);
        out.text = *buf;
      }
      return true;
    }
    if (rest.size() >= 9 && equals_ignore_ascii_case(rest.substr(2, 7), "DOCTYPE")) {
      return read_doctype(out);
    }
    return fail("syntax error: unknown or missed symbol in markup");
  }
  return read_start_tag(out);
}

bool Reader::read_doctype(Event& out) {
  // Finds the ">" that ends the declaration, not one inside its bracketed part. In `<!DOCTYPE a
  // [<!ENTITY b "]>">]>` the quoted "]>" is jumped over and the next ">" is ignored because a
  // bracket is open. Entities declared there are not recorded; resolve knows the five predefined
  // names.
  std::size_t i = pos_ + 9;
  int brackets = 0;
  while (i < doc_.size()) {
    const char c = doc_[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = doc_.find(c, i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    // Jumped over whole, since an apostrophe in a comment would otherwise open a quoted string.
    if (brackets > 0 && doc_.substr(i).starts_with("<!--")) {
      const std::size_t close = doc_.find("-->", i + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      if (brackets > 0) --brackets;
    } else if (c == '>' && brackets == 0) {
      out.kind = EventKind::Doctype;
      out.text = doc_.substr(pos_ + 9, i - pos_ - 9);
      pos_ = i + 1;
      after_tag_ = false;
      return true;
    }
    ++i;
  }
  return fail("syntax error: DOCTYPE not closed: `>` not found before end of input");
}

bool Reader::read_start_tag(Event& out) {
  // A ">" inside a quoted attribute value does not end the tag.
  std::size_t i = pos_ + 1;
  char quote = 0;
  const char* p = doc_.data();
  const std::size_t n = doc_.size();
  for (; i < n; ++i) {
    const char c = p[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '>') {
      break;
    } else if (c == '"' || c == '\'') {
      quote = c;
    }
  }
  if (i >= n) return fail("syntax error: tag not closed: `>` not found before end of input");
  std::string_view content = doc_.substr(pos_ + 1, i - pos_ - 1);
  pos_ = i + 1;
  bool self_closing = false;
  if (!content.empty() && content.back() == '/') {
    self_closing = true;
    content.remove_suffix(1);
  }
  std::size_t name_end = 0;
  while (name_end < content.size() && !is_xml_space(content[name_end]) &&
         content[name_end] != '/') {
    ++name_end;
  }
  const std::string_view raw_name = content.substr(0, name_end);
  if (raw_name.empty()) return fail("syntax error: unknown or missed symbol in markup");
  // Tested before an empty element is told apart, so `<c/>` counts towards the limit like any
  // other element.
  if (stack_.size() >= options_.max_depth) {
    return fail(fmt::format("document nests deeper than {} elements", options_.max_depth));
  }
  std::string_view name = raw_name;
  if (options_.utf8 == Utf8Handling::Checked && !is_valid_utf8(name)) {
    std::string& buf = name_scratch_[flip_ ^= 1u];
    buf = utf8_lossy(name);
    name = buf;
  }
  out.name = name;
  out.local_name = local_name_of(name);
  out.raw_attributes = content.substr(name_end);
  // The start of the attribute part, counted from the byte after "<": 1 for `<a b="x">`.
  out.attributes_position = name_end;
  after_tag_ = true;
  // Such an element never enters the stack, so its event carries the depth of its parent and no
  // end event follows.
  if (self_closing && options_.empty_elements == EmptyElements::OwnEvent) {
    out.kind = EventKind::EmptyElement;
    return true;
  }
  // The raw name is stored, not the converted one, so that read_end_tag compares the document's
  // own bytes. The attributes are kept for namespace_of_prefix.
  stack_.push_back(Open{raw_name, out.raw_attributes});
  out.kind = EventKind::StartElement;
  if (self_closing) {
    pending_end_ = true;
    pending_end_name_ = name;
  }
  return true;
}

bool Reader::read_end_tag(Event& out) {
  const void* gt = std::memchr(doc_.data() + pos_ + 2, '>', doc_.size() - pos_ - 2);
  if (gt == nullptr) return fail("syntax error: tag not closed: `>` not found before end of input");
  const std::size_t close = static_cast<std::size_t>(static_cast<const char*>(gt) - doc_.data());
  // Blanks may follow the name, as in `</a >`, but not precede it: `</ a>` fails the comparison
  // below.
  const std::string_view raw_name = trim_xml_end(doc_.substr(pos_ + 2, close - pos_ - 2));
  pos_ = close + 1;
  if (stack_.empty()) {
    return fail(fmt::format("ill-formed document: close tag `</{}>` does not match any open tag",
                            message_excerpt(raw_name)));
  }
  if (stack_.back().name != raw_name) {
    return fail(fmt::format("ill-formed document: expected `</{}>`, but `</{}>` was found",
                            message_excerpt(stack_.back().name), message_excerpt(raw_name)));
  }
  stack_.pop_back();
  std::string_view name = raw_name;
  if (options_.utf8 == Utf8Handling::Checked && !is_valid_utf8(name)) {
    std::string& buf = name_scratch_[flip_ ^= 1u];
    buf = utf8_lossy(name);
    name = buf;
  }
  out.kind = EventKind::EndElement;
  out.name = name;
  out.local_name = local_name_of(name);
  after_tag_ = true;
  return true;
}

bool Reader::resolve(std::string_view raw, std::string& out, std::string& error) {
  // A single pass, so output is never read again: "&amp;lt;" becomes "&lt;" and not "<". Text is
  // appended to out, and ranges in messages count from the start of raw, not of the document.
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    const std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      error =
          fmt::format("Error while escaping character at range {}..{}: Cannot find ';' after '&'",
                      amp, raw.size());
      return false;
    }
    const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "amp") {
      out.push_back('&');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name.starts_with('#')) {
      std::uint32_t cp = 0;
      std::string reason;
      if (!xml_char_reference(name.substr(1), cp, reason)) {
        error = "invalid character reference: " + reason;
        return false;
      }
      core::append_utf8(out, cp);
    } else {
      // For "x&foo;" the range is 2..5, the name without "&" and ";".
      error =
          fmt::format("at {}..{}: unrecognized entity `{}`", amp + 1, semi, message_excerpt(name));
      return false;
    }
    i = semi + 1;
  }
  return true;
}

// False means either the end or an error; the caller tells them apart by error(). Values are
// handed out raw, with references unresolved.
bool AttributeCursor::next(Attribute& out) {
  const std::string_view s = s_;
  std::size_t i = i_;
  while (i < s.size() && is_xml_space(s[i])) ++i;
  if (i >= s.size()) {
    i_ = i;
    return false;
  }
  auto malformed = [&](std::string message) {
    error_ = "error while parsing attribute: " + std::move(message);
    // Moves to the end so that a further call returns false instead of reading on from the middle
    // of a bad attribute.
    i_ = s.size();
    return false;
  };
  const std::size_t key_start = i;
  while (i < s.size() && !is_xml_space(s[i]) && s[i] != '=') ++i;
  const std::string_view key = s.substr(key_start, i - key_start);
  const std::size_t key_end = i;
  while (i < s.size() && is_xml_space(s[i])) ++i;
  if (i >= s.size() || s[i] != '=' || key.empty()) {
    return malformed(fmt::format(
        "position {}: attribute key must be directly followed by `=` or space", base_ + key_end));
  }
  ++i;
  while (i < s.size() && is_xml_space(s[i])) ++i;
  if (i >= s.size()) {
    return malformed(
        fmt::format("position {}: `=` must be followed by an attribute value", base_ + i));
  }
  const char quote = s[i];
  if (quote != '"' && quote != '\'') {
    return malformed(
        fmt::format("position {}: attribute value must be enclosed in `\"` or `'`", base_ + i));
  }
  const std::size_t close = s.find(quote, i + 1);
  if (close == std::string_view::npos) {
    return malformed(fmt::format("position {}: missing closing quote `{}` in attribute value",
                                 base_ + s.size(), quote));
  }
  out = Attribute{key, local_name_of(key), s.substr(i + 1, close - i - 1), base_ + key_start};
  i = close + 1;
  // A blank must separate attributes: `a="1"b="2"` fails at the b. out has been filled by then but
  // must not be used, as the result is false.
  if (i < s.size() && !is_xml_space(s[i])) {
    return malformed(fmt::format(
        "position {}: attribute key must be directly followed by `=` or space", base_ + i));
  }
  i_ = i;
  return true;
}

std::optional<std::vector<Attribute>> Reader::attributes(const Event& start,
                                                         std::string& error) const {
  std::vector<Attribute> out;
  AttributeCursor cursor(start);
  Attribute a;
  while (cursor.next(a)) out.push_back(a);
  // One malformed attribute discards the whole list. Duplicates are not looked for here;
  // check_attributes does that.
  if (!cursor.error().empty()) {
    error = cursor.error();
    return std::nullopt;
  }
  return out;
}

std::string Reader::check_attributes(const Event& start) const {
  if (trim_xml_start(start.raw_attributes).empty()) return {};
  AttributeCursor cursor(start);
  Attribute a;
  std::size_t index = 0;
  while (cursor.next(a)) {
    // Attributes are few; comparing against the earlier ones needs no storage.
    AttributeCursor earlier(start);
    Attribute b;
    // The second cursor starts afresh and stops before the current attribute, which would
    // otherwise match itself. Names are compared with their prefix, so `x:a` and `y:a` are
    // different.
    for (std::size_t k = 0; k < index && earlier.next(b); ++k) {
      if (a.name == b.name) {
        return fmt::format(
            "error while parsing attribute: position {}: duplicated attribute, previous "
            "declaration at position {}",
            a.position, b.position);
      }
    }
    ++index;
  }
  return cursor.error();
}

namespace {

// The namespace bound to `prefix` by the tag's own declarations, if any.
std::optional<std::string_view> declared_namespace(const Event& tag, std::string_view prefix) {
  AttributeCursor cursor(tag);
  Attribute a;
  while (cursor.next(a)) {
    // A plain `xmlns` binds no prefix and does not match. The value is returned as written, with
    // references unresolved.
    if (a.name.starts_with("xmlns:") && a.name.substr(6) == prefix) return a.raw_value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view Reader::namespace_of_prefix(std::string_view prefix) const {
  // From the innermost element outwards, so that a nearer declaration hides an outer one. An
  // unbound prefix gives an empty view.
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    Event probe;
    probe.raw_attributes = it->raw_attributes;
    if (auto ns = declared_namespace(probe, prefix)) return *ns;
  }
  return {};
}

bool Reader::is_nil(const Event& start) const {
  if (trim_xml_start(start.raw_attributes).empty()) return false;
  AttributeCursor cursor(start);
  Attribute a;
  while (cursor.next(a)) {
    // Equal lengths mean there is no prefix, and an attribute without one belongs to no namespace.
    if (a.local_name != "nil" || a.name.size() == a.local_name.size()) continue;
    // For "xsi:nil" that is 7 - 3 - 1 = 3 characters, "xsi". The prefix itself is free; the
    // namespace it is bound to decides.
    const std::string_view prefix = a.name.substr(0, a.name.size() - a.local_name.size() - 1);
    // The element's own declarations first: an empty element is not on the stack.
    const std::optional<std::string_view> own = declared_namespace(start, prefix);
    const std::string_view ns = own ? *own : namespace_of_prefix(prefix);
    if (ns != kSchemaInstanceNamespace) continue;
    std::string value;
    std::string unused;
    // A value that cannot be resolved counts as not nil; no error is raised from here.
    if (!resolve(a.raw_value, value, unused)) continue;
    if (value == "true" || value == "1") return true;
  }
  return false;
}

std::string message_excerpt(std::string_view text) {
  // A text in a message may be the whole upload: at most 200 bytes of it, cut
  // before a character that would not fit whole.
  constexpr std::size_t kMessageExcerptLimit = 200;
  if (text.size() <= kMessageExcerptLimit) return std::string(text);
  // text[end] is the first byte left out. If a three-byte character fills bytes 199 to 201, byte
  // 200 is a continuation, so the cut moves back to 199. The ellipsis then adds three bytes.
  std::size_t end = kMessageExcerptLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "\xE2\x80\xA6";  // …
  return out;
}

}  // namespace tallvane::core::xml
