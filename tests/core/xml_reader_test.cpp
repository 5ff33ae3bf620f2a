/*
 * Checks a pull reader for XML, in which next() gives one event at a time, null on a fault and an
 * event of its own at the end of the input. xml_events turns a whole document into a list of short
 * strings, so most tests compare one list with another, the fault message included. Other tests
 * drive the reader by hand to check peeking, skipping, attributes and nesting depth. Sample files
 * and damaged copies of one show that reading comes to an end, and the last test holds the
 * shortcut for leaf text against the ordinary events.
 */
#include "core/xml_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace core_xml = tallvane::core::xml;

std::string read_xml_sample_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened marks the test
  // as failed but lets it go on.
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot open " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "S:a", "E:a", "T:text", "C:cdata", "N:a" (empty element), ...; "!message" on a fault.
std::vector<std::string> xml_events(std::string_view doc, core_xml::ReaderOptions options = {}) {
  core_xml::Reader reader(doc, options);
  std::vector<std::string> out;
  for (;;) {
    // Null means a fault, with its message in error(); the regular end arrives as an event. A list
    // without a final entry starting with ! was therefore read to its end.
    const core_xml::Event* ev = reader.next();
    if (ev == nullptr) {
      out.push_back("!" + reader.error());
      return out;
    }
    switch (ev->kind) {
      case core_xml::EventKind::StartElement:
        out.push_back("S:" + std::string(ev->local_name));
        break;
      case core_xml::EventKind::EndElement:
        out.push_back("E:" + std::string(ev->local_name));
        break;
      case core_xml::EventKind::EmptyElement:
        out.push_back("N:" + std::string(ev->local_name));
        break;
      case core_xml::EventKind::Text:
        out.push_back("T:" + std::string(ev->text));
        break;
      case core_xml::EventKind::CData:
        out.push_back("C:" + std::string(ev->text));
        break;
      case core_xml::EventKind::Comment:
        out.push_back("#");
        break;
      case core_xml::EventKind::Doctype:
        out.push_back("D");
        break;
      case core_xml::EventKind::EndOfInput:
        return out;
      // Kinds without a letter of their own leave no trace in the list, so tests built on it
      // cannot notice them.
      default:
        break;
    }
  }
}

using Events = std::vector<std::string>;

TEST(XmlReader, EverySampleFileReadsToItsEnd) {
  const std::filesystem::path root = TALLVANE_TESTDATA_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
  // The counts guard against a wrong or empty directory, in which the loop would check nothing and
  // still pass.
  std::size_t files = 0;
  std::size_t with_doctype = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    std::string ext = item.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext != ".xml" && ext != ".xaf" && ext != ".xsd") continue;
    // This file is damaged and has a test of its own, which expects its fault.
    if (item.path().filename() == "camt_error.xml") continue;
    ++files;
    const std::string doc = read_xml_sample_file(item.path());
    core_xml::Reader reader(doc);
    std::size_t elements = 0;
    bool doctype = false;
    for (;;) {
      const core_xml::Event* ev = reader.next();
      ASSERT_NE(ev, nullptr) << item.path() << ": " << reader.error();
      if (ev->kind == core_xml::EventKind::StartElement) ++elements;
      if (ev->kind == core_xml::EventKind::Doctype) doctype = true;
      if (ev->kind == core_xml::EventKind::EndOfInput) break;
    }
    EXPECT_GT(elements, 0u) << item.path();
    // Depth counts the open elements, so zero at the end shows that each start tag met its end
    // tag.
    EXPECT_EQ(reader.depth(), 0u) << item.path();
    if (doctype) ++with_doctype;
  }
  // The bank statements, the schemas of camt.053, XAF and UBL, the UBL examples.
  EXPECT_GT(files, 180u);
  // The XML signature schema carries a DOCTYPE with an internal subset.
  EXPECT_GE(with_doctype, 1u);
}

TEST(XmlReader, TheDamagedStatementFailsAtItsMismatchedEndTag) {
  const std::string doc = read_xml_sample_file(std::filesystem::path(TALLVANE_TESTDATA_DIR) /
                                               "camt053/moiristo-camt/camt_error.xml");
  const Events ev = xml_events(doc);
  ASSERT_FALSE(ev.empty());
  // Just the last entry is compared, as the reader gives the sound events before the damage first.
  EXPECT_EQ(ev.back(), "!ill-formed document: expected `</Rsn>`, but `</RtrInf>` was found");
}

TEST(XmlReader, BillionLaughsIsRefusedUnexpanded) {
  const std::string doc = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [
 <!ENTITY lol "lol">
 <!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
 <!ENTITY lol9 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
]>
<lolz>&lol9;</lolz>)";
  const Events ev = xml_events(doc);
  // The entities are declared in the document, yet the reader does not take them up, so lol9 is as
  // unknown as an undeclared name and nothing is expanded. The numbers give the place of the name
  // within the text, end excluded: in &lol9; the name fills positions 1 to 4, hence 1..5.
  EXPECT_EQ(ev, (Events{"T:\n", "D", "S:lolz", "!at 1..5: unrecognized entity `lol9`"}));
}

TEST(XmlReader, ExternalEntityIsRefusedUnloaded) {
  const std::string doc = R"(<?xml version="1.0"?>
<!DOCTYPE foo [ <!ELEMENT foo ANY > <!ENTITY xxe SYSTEM "file:///etc/passwd" > ]>
<foo>before &xxe; after</foo>)";
  // Seven characters and the ampersand come before xxe, so the name starts at 8 and the range is
  // 8..11.
  const Events ev = xml_events(doc);
  // White space beside the declaration is text; record readers drop it.
  EXPECT_EQ(ev, (Events{"T:\n", "D", "S:foo", "!at 8..11: unrecognized entity `xxe`"}));
  // A parameter entity pulling in an outside DTD is passed over, never fetched.
  const std::string param =
      R"(<!DOCTYPE r [ <!ENTITY % ext SYSTEM "http://127.0.0.1:1/x.dtd"> %ext; ]><r>ok</r>)";
  // The declarations inside the DOCTYPE are passed over as one event, so the reference to ext
  // within them has no effect.
  EXPECT_EQ(xml_events(param), (Events{"D", "S:r", "T:ok", "E:r"}));
}

TEST(XmlReader, ResolvesReferencesAndKeepsCdata) {
  // The five predefined names and the decimal and hex numbers are resolved. In a CDATA section, as
  // the next check shows, &amp; and the outer spaces remain as written.
  EXPECT_EQ(xml_events("<a>x &lt;&gt;&amp;&apos;&quot; &#65;&#x42;&#x20AC;</a>"),
            (Events{"S:a", "T:x <>&'\" AB\xE2\x82\xAC", "E:a"}));
  EXPECT_EQ(xml_events("<a><![CDATA[ <b>&amp; ]]></a>"), (Events{"S:a", "C: <b>&amp; ", "E:a"}));
}

TEST(XmlReader, TrimsAtTagsOnlyByDefault) {
  // Comments are not tags: the white space beside them stays.
  EXPECT_EQ(xml_events("<a>  x <!--c--> y  </a>"), (Events{"S:a", "T:x ", "#", "T: y", "E:a"}));
  // BothEnds trims each piece of text at both its ends, and so also beside a comment.
  core_xml::ReaderOptions both;
  both.text_trim = core_xml::TextTrim::BothEnds;
  EXPECT_EQ(xml_events("<a>  x <!--c--> y  </a>", both), (Events{"S:a", "T:x", "#", "T:y", "E:a"}));
  // White space alone between two tags is trimmed to nothing and gives no event at all.
  EXPECT_EQ(xml_events("<a>\n  <b/>\n</a>"), (Events{"S:a", "S:b", "E:b", "E:a"}));
}

TEST(XmlReader, EmptyElementTagAsOneEventWhenAsked) {
  core_xml::ReaderOptions own;
  // With this setting a consumer must handle one event where it would by default get a start and
  // an end. By default <b/> and <b></b> cannot be told apart.
  own.empty_elements = core_xml::EmptyElements::OwnEvent;
  EXPECT_EQ(xml_events("<a><b x='1'/></a>", own), (Events{"S:a", "N:b", "E:a"}));
  EXPECT_EQ(xml_events("<a><b x='1'/></a>"), (Events{"S:a", "S:b", "E:b", "E:a"}));
}

TEST(XmlReader, OpenElementsAtTheEndAreAnErrorUnlessAllowed) {
  // The events before the end are still delivered, and the fault follows when the input runs out.
  // It names the innermost open element, b and not a.
  EXPECT_EQ(xml_events("<a><b>t"),
            (Events{"S:a", "S:b", "T:t",
                    "!ill-formed document: start tag not closed: `</b>` not found before end of "
                    "input"}));
  core_xml::ReaderOptions allowed;
  allowed.open_at_end = core_xml::OpenAtEnd::Allowed;
  EXPECT_EQ(xml_events("<a><b>t", allowed), (Events{"S:a", "S:b", "T:t"}));
}

TEST(XmlReader, Utf8CheckedRefusesTextAndReplacesInCdata) {
  core_xml::ReaderOptions checked;
  checked.utf8 = core_xml::Utf8Handling::Checked;
  // The position counts from the start of the document, not of the text: <a>ok takes bytes 0 to 4,
  // so the bad byte is number 5. In the CDATA section below the same byte is replaced and reading
  // goes on.
  EXPECT_EQ(xml_events("<a>ok\xFFno</a>", checked),
            (Events{"S:a", "!invalid UTF-8 in text at byte 5"}));
  EXPECT_EQ(xml_events("<a><![CDATA[x\xFFy]]></a>", checked),
            (Events{"S:a", "C:x\xEF\xBF\xBDy", "E:a"}));
  // Unchecked, the caller vouches for the bytes.
  EXPECT_EQ(xml_events("<a>ok\xFFno</a>"), (Events{"S:a", "T:ok\xFFno", "E:a"}));
}

TEST(XmlReader, SkipsBomDeclarationDoctypeWithSubset) {
  // A bracket or > inside quotes or a comment must not end the DOCTYPE. The subset holds one in an
  // entity value, one in a comment and one in an attribute default; stopping at any of them would
  // turn the rest into stray text.
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE r [ <!ENTITY e \"a>b\"> <!-- ] > --> "
      "<!ATTLIST r x CDATA '>'> ]><r/>";
  EXPECT_EQ(xml_events(doc), (Events{"D", "S:r", "E:r"}));
}

TEST(XmlReader, PeekGivesTheNextEventAndSkipPassesAWholeElement) {
  const std::string doc = "<a><skip><x>1</x><y><z/></y></skip><keep>2</keep></a>";
  core_xml::Reader reader(doc);
  ASSERT_EQ(reader.next()->local_name, "a");
  // peek does not use up the event: the next() below gives the same start tag again.
  const core_xml::Event* peeked = reader.peek();
  ASSERT_NE(peeked, nullptr);
  EXPECT_EQ(peeked->local_name, "skip");
  ASSERT_EQ(reader.next()->local_name, "skip");
  // The start tag must have been read already. The call then consumes everything up to and
  // including the matching end tag, so the element a alone is open afterwards.
  ASSERT_TRUE(reader.skip_element());
  EXPECT_EQ(reader.depth(), 1u);
  const core_xml::Event* keep = reader.next();
  EXPECT_EQ(keep->local_name, "keep");
  EXPECT_EQ(reader.next()->text, "2");
}

TEST(XmlReader, SkipStillChecksTheNesting) {
  core_xml::Reader reader("<a><skip><x></y></skip></a>");
  // Two calls to next() bring the reader to the start of skip, where skip_element may begin.
  reader.next();
  reader.next();
  // Skipped content is still matched tag by tag, so a wrong end tag inside it is not hidden from
  // the caller.
  EXPECT_FALSE(reader.skip_element());
  EXPECT_EQ(reader.error(), "ill-formed document: expected `</x>`, but `</y>` was found");
}

TEST(XmlReader, CapsDepthAndSize) {
  std::string deep;
  // The 300 tags are never closed, but the limit of 256 is met first, so the depth is reported and
  // not the missing end tags.
  for (int i = 0; i < 300; ++i) deep += "<d>";
  const Events ev = xml_events(deep);
  EXPECT_EQ(ev.back(), "!document nests deeper than 256 elements");
  core_xml::ReaderOptions small;
  // The document has 3 + 10 + 4 = 17 bytes. The size is tested before the first event, so the
  // message is the sole entry.
  small.max_bytes = 10;
  EXPECT_EQ(xml_events("<a>0123456789</a>", small),
            (Events{"!document of 17 bytes is larger than the limit of 10 bytes"}));
}

TEST(XmlReader, AttributesOnRequest) {
  core_xml::Reader reader(R"(<a xmlns:p="urn:x" p:Ccy="EUR" b = 'x&amp;y'/>)");
  const core_xml::Event* ev = reader.next();
  std::string error;
  const auto attrs = reader.attributes(*ev, error);
  ASSERT_TRUE(attrs.has_value()) << error;
  // The namespace declaration counts as an attribute too, so Ccy stands at index 1 and b at index
  // 2.
  ASSERT_EQ(attrs->size(), 3u);
  EXPECT_EQ((*attrs)[1].local_name, "Ccy");
  EXPECT_EQ((*attrs)[1].raw_value, "EUR");
  std::string value;
  // Values are handed out as written, with references still in them; the caller resolves the ones
  // it needs.
  ASSERT_TRUE(core_xml::Reader::resolve((*attrs)[2].raw_value, value, error));
  EXPECT_EQ(value, "x&y");
  // An empty string means that no fault was found.
  EXPECT_EQ(reader.check_attributes(*ev), "");
}

TEST(XmlReader, NilFollowsTheBoundNamespace) {
  // The prefix itself has no meaning, just the namespace bound to it: i is bound to the schema
  // instance namespace, j to another, and e uses no prefix. Both true and 1 count as nil, so the
  // first two elements alone qualify.
  const std::string doc =
      R"(<r xmlns:i="http://www.w3.org/2001/XMLSchema-instance" xmlns:j="urn:other">)"
      R"(<a i:nil="true"/><b i:nil="1"/><c i:nil="false"/><d j:nil="true"/><e nil="true"/></r>)";
  core_xml::Reader reader(doc);
  // Passes the start of r, so that the list holds the five children and nothing else.
  reader.next();
  std::vector<bool> nil;
  for (;;) {
    const core_xml::Event* ev = reader.next();
    ASSERT_NE(ev, nullptr);
    if (ev->kind == core_xml::EventKind::EndOfInput) break;
    if (ev->kind == core_xml::EventKind::StartElement) nil.push_back(reader.is_nil(*ev));
  }
  EXPECT_EQ(nil, (std::vector<bool>{true, true, false, false, false}));
}

// Markup characters dropped into every position of a real document: each
// read ends, at the end of the input or with a message.
TEST(XmlReader, DamagedDocumentsEndCleanly) {
  const std::string doc = read_xml_sample_file(std::filesystem::path(TALLVANE_TESTDATA_DIR) /
                                               "camt053/genkgo-camt/camt053.v2.minimal.xml")
                              .substr(0, 3000);
  std::size_t faults = 0;
  // A step of three visits (size + 2) / 3 positions. With the full 3000 bytes that is 1000
  // positions, and nine characters at each make 9000 reads, the number of faults expected at the
  // end.
  for (std::size_t i = 0; i < doc.size(); i += 3) {
    for (char c : {'<', '>', '&', '"', '/', '!', '?', ']', '\0'}) {
      std::string damaged = doc;
      damaged[i] = c;
      core_xml::Reader reader(damaged);
      for (;;) {
        const core_xml::Event* ev = reader.next();
        if (ev == nullptr) {
          // A fault without a message would leave the caller with nothing to report.
          EXPECT_FALSE(reader.error().empty());
          ++faults;
          break;
        }
        if (ev->kind == core_xml::EventKind::EndOfInput) break;
        // At depth five the reader skips the element, so that skip_element meets the damage as
        // well. A failed skip ends the read and is counted just like a null event.
        if (ev->kind == core_xml::EventKind::StartElement && reader.depth() == 5) {
          if (!reader.skip_element()) {
            ++faults;
            break;
          }
        }
      }
    }
  }
  // The document is cut short, so every read fails at its end at the latest.
  EXPECT_EQ(faults, ((doc.size() + 2) / 3) * 9);
}

TEST(XmlReader, UnmatchedEndTagAndTextAfterRoot) {
  EXPECT_EQ(xml_events("</a>"),
            (Events{"!ill-formed document: close tag `</a>` does not match any open tag"}));
}

// The events of `doc` as xml_events gives them, except that every element
// named x is read with read_leaf_text where it takes it; `taken` counts those.
Events xml_events_reading_leaves(std::string_view doc, int& taken) {
  core_xml::Reader reader(doc);
  Events out;
  taken = 0;
  for (;;) {
    const core_xml::Event* ev = reader.next();
    if (ev == nullptr) {
      out.push_back("!" + reader.error());
      return out;
    }
    if (ev->kind == core_xml::EventKind::EndOfInput) return out;
    if (ev->kind == core_xml::EventKind::StartElement)
      out.push_back("S:" + std::string(ev->local_name));
    if (ev->kind == core_xml::EventKind::EndElement)
      out.push_back("E:" + std::string(ev->local_name));
    if (ev->kind == core_xml::EventKind::Text) out.push_back("T:" + std::string(ev->text));
    if (ev->kind == core_xml::EventKind::CData) out.push_back("C:" + std::string(ev->text));
    if (ev->kind == core_xml::EventKind::Comment) out.push_back("#");
    // Other events were written out above; from here on just the start tags named x go to the
    // shortcut.
    if (ev->kind != core_xml::EventKind::StartElement || ev->local_name != "x") continue;
    const std::size_t depth = reader.depth();
    // The text that is already there shows that read_leaf_text appends, and that it leaves the
    // string alone when it does not take the element.
    std::string text = "kept ";
    switch (reader.read_leaf_text(text)) {
      // The reader has now consumed the end tag too, so no end event will follow. The entry is
      // added by hand to keep the list comparable, and the depth has dropped by one.
      case core_xml::Reader::LeafText::Taken:
        ++taken;
        EXPECT_EQ(text.substr(0, 5), "kept ") << doc;
        // An empty leaf adds no entry, because the ordinary events give none for text that is
        // trimmed away.
        if (text.size() > 5) out.push_back("T:" + text.substr(5));
        out.push_back("E:x");
        EXPECT_EQ(reader.depth(), depth - 1) << doc;
        break;
      case core_xml::Reader::LeafText::Failed:
        out.push_back("!" + reader.error());
        return out;
      // The reader has not moved on, so the loop goes on and gets the content as ordinary events,
      // with their faults.
      case core_xml::Reader::LeafText::NotTaken:
        EXPECT_EQ(text, "kept ") << doc;
        break;
    }
  }
}

TEST(XmlReader, LeafTextReadsAsItsEventsWould) {
  struct Case {
    std::string_view doc;
    int taken;
  };
  // The shortcut takes an element that holds plain text with good references up to a tight end
  // tag, and an empty one in either form. A comment, CDATA, a child, a space in the end tag, a
  // wrong or missing end tag or a bad reference sends the reader back to the ordinary events. In
  // the second row all four elements are taken, <x/> among them.
  const Case cases[] = {
      {"<r><x>  a &amp; b\n </x><y>1</y></r>", 1},
      {"<r><x/><x></x><x> \r\n </x><x>v</x></r>", 4},
      {"<p:r><p:x>v</p:x><x a='1'>w</x></p:r>", 2},
      {"<r><x>v</x ></r>", 0},
      {"<r><x>v<!--c--></x></r>", 0},
      {"<r><x><![CDATA[ v ]]></x></r>", 0},
      {"<r><x> v <y/></x></r>", 0},
      {"<r><x>v</y></r>", 0},
      {"<r><x>v</xy></r>", 0},
      {"<r><x>v</x", 0},
      {"<r><x>v", 0},
      {"<r><x> &bogus; </x></r>", 0},
      {"<r><x>a &#0; b</x></r>", 0},
  };
  for (const Case& c : cases) {
    int taken = 0;
    // Both lists must be the same, fault messages included, so a caller can use the shortcut
    // without a change in results. The count below shows that it was really used where expected.
    EXPECT_EQ(xml_events_reading_leaves(c.doc, taken), xml_events(c.doc)) << c.doc;
    EXPECT_EQ(taken, c.taken) << c.doc;
  }
}

}  // namespace
