// The XML pull reader. The first byte picks the reader's options, the rest is
// the document. Never more end events than start events, the reported depth
// follows them, a document read to its end with open elements refused has
// closed them all, every call makes progress, and attributes and references
// are read without fault escaping.
#include <string>

#include "core/xml_reader.hpp"
#include "fuzz_support.hpp"

namespace tallvane::fuzz {

int fuzz_xml(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view document = as_text(data + 1, size - 1);
  core::xml::ReaderOptions options;
  options.max_depth = 64;
  options.empty_elements =
      (flags & 1) ? core::xml::EmptyElements::OwnEvent : core::xml::EmptyElements::StartAndEnd;
  options.text_trim = (flags & 2) ? core::xml::TextTrim::BothEnds : core::xml::TextTrim::AtTags;
  options.open_at_end = (flags & 4) ? core::xml::OpenAtEnd::Allowed : core::xml::OpenAtEnd::Error;
  options.utf8 =
      (flags & 8) ? core::xml::Utf8Handling::Checked : core::xml::Utf8Handling::AssumeValid;
  const bool skip_some = (flags & 16) != 0;
  const bool peek_each = (flags & 32) != 0;

  core::xml::Reader reader(document, options);
  std::size_t starts = 0;
  std::size_t ends = 0;
  // Each event takes at least one byte, and an empty-element tag gives two.
  const std::size_t max_events = 2 * document.size() + 4;
  std::size_t events = 0;
  std::string resolved;
  std::string error;
  for (;;) {
    if (peek_each) reader.peek();
    const core::xml::Event* event = reader.next();
    if (event == nullptr) {
      fuzz_check(!reader.error().empty(), "xml", "a fault without a message");
      break;
    }
    fuzz_check(++events <= max_events, "xml", "more events than the document has bytes");
    if (events > max_events) break;
    if (event->kind == core::xml::EventKind::EndOfInput) {
      if (options.open_at_end == core::xml::OpenAtEnd::Error) {
        fuzz_check(starts == ends, "xml", "the end of input with elements still open");
      }
      break;
    }
    if (event->kind == core::xml::EventKind::StartElement) {
      ++starts;
      fuzz_check(!event->name.empty() && event->name.ends_with(event->local_name), "xml",
                 "a start tag without a name");
      fuzz_check(event->depth <= options.max_depth, "xml", "deeper than the cap");
      (void)reader.attributes(*event, error);
      (void)reader.check_attributes(*event);
      (void)reader.is_nil(*event);
      core::xml::AttributeCursor cursor(*event);
      core::xml::Attribute attribute;
      while (cursor.next(attribute)) {
        (void)core::xml::Reader::resolve(attribute.raw_value, resolved, error);
      }
      if (skip_some && (starts % 3) == 0) {
        const std::size_t open = starts - ends;
        if (!reader.skip_element()) break;
        if (reader.depth() != open - 1) {
          // Only an input allowed to end with open elements may end inside
          // the skipped one, and then nothing follows.
          fuzz_check(options.open_at_end == core::xml::OpenAtEnd::Allowed, "xml",
                     "skipping an element leaves it open");
          const core::xml::Event* last = reader.next();
          fuzz_check(last != nullptr && last->kind == core::xml::EventKind::EndOfInput, "xml",
                     "more after an element skipped to the end of the input");
          break;
        }
        ++ends;
      }
    } else if (event->kind == core::xml::EventKind::EndElement) {
      ++ends;
      fuzz_check(!event->name.empty(), "xml", "an end tag without a name");
    } else if (event->kind == core::xml::EventKind::EmptyElement) {
      (void)reader.check_attributes(*event);
    }
    fuzz_check(ends <= starts, "xml", "more end events than start events");
    // The event's own depth: after a peek the reader itself may be one event on.
    fuzz_check(event->depth == starts - ends, "xml", "the depth does not follow the events");
    if (!peek_each) {
      fuzz_check(reader.depth() == starts - ends, "xml", "the reader's depth differs");
    }
    if (ends > starts) break;
  }
  return 0;
}

}  // namespace tallvane::fuzz
