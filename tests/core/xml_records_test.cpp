/*
 * Feeds short XML documents to a table-driven record reader and compares the structs it fills, or
 * the exact error text, with what each case expects. Three small structs and the constexpr field
 * tables after them form one schema: a root that holds an optional record and a list.
 * read_test_root joins a document to that schema, so most tests are a string in and a struct or
 * message out. The list sink depends on the position of `line` in the root table.
 */
#include "core/xml_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace core_xml = tallvane::core::xml;

struct RecTestLine {
  std::string account;
  std::optional<std::string> note;
};

// Three widths, so that range checks can be tried at each: 256 is refused for small and 2147483648
// for medium, one past the largest value each can hold.
struct RecTestNumbers {
  std::uint8_t small = 0;
  std::int32_t medium = 0;
  std::int64_t large = 0;
};

struct RecTestRoot {
  std::string name;
  std::string remark;
  std::optional<std::string> opt;
  std::optional<RecTestNumbers> nums;
  std::vector<RecTestLine> line;
};

constexpr core_xml::FieldSpec kRecTestLineFields[] = {
    core_xml::text_field<&RecTestLine::account>("account"),
    core_xml::text_field<&RecTestLine::note>("note", core_xml::FieldKind::OptionalText),
};
// The string, not the C++ type name, is what messages show, as in `expected struct TestLine`.
constexpr core_xml::RecordSpec kRecTestLineSpec{"TestLine", kRecTestLineFields};

constexpr core_xml::FieldSpec kRecTestNumbersFields[] = {
    core_xml::integer_field<&RecTestNumbers::small>("small", core_xml::FieldKind::U8),
    core_xml::integer_field<&RecTestNumbers::medium>("medium", core_xml::FieldKind::I32),
    core_xml::integer_field<&RecTestNumbers::large>("large", core_xml::FieldKind::I64),
};
constexpr core_xml::RecordSpec kRecTestNumbersSpec{"TestNumbers", kRecTestNumbersFields};

// Table order sets no document order, since a `line` may come before `name`. It does matter to
// RecTestLineSink, which finds the list by its index here, so a field added before `line` shifts
// that index.
constexpr core_xml::FieldSpec kRecTestRootFields[] = {
    core_xml::text_field<&RecTestRoot::name>("name"),
    core_xml::text_field<&RecTestRoot::remark>("remark", core_xml::FieldKind::TextWithDefault),
    core_xml::text_field<&RecTestRoot::opt>("opt", core_xml::FieldKind::OptionalText),
    core_xml::record_field<&RecTestRoot::nums>("nums", kRecTestNumbersSpec,
                                               core_xml::FieldKind::OptionalRecord),
    core_xml::record_field<&RecTestRoot::line>("line", kRecTestLineSpec, core_xml::FieldKind::List),
};
constexpr core_xml::RecordSpec kRecTestRootSpec{"TestRoot", kRecTestRootFields};

// Reads one document into a fresh root. On failure the partly filled root is dropped and only the
// message comes back, so a test sees either a complete record or an error.
std::expected<RecTestRoot, std::string> read_test_root(std::string_view doc,
                                                       core_xml::RecordOptions options = {}) {
  core_xml::Reader reader(doc);
  RecTestRoot root;
  auto r = core_xml::read_records(reader, kRecTestRootSpec, &root, options);
  if (!r) return std::unexpected(r.error());
  return root;
}

struct FailureCase {
  const char* doc;
  const char* message;
};

// One document per message the record reading can give.
TEST(XmlRecords, EveryMessage) {
  // Attribute positions count from zero just after the `<`: in `r a="1" a='2'` the first key is at
  // 2 and the second at 8. Entity ranges count within the text instead, so the name in `&foo;`
  // covers 1..4, and the unfinished reference in `a & b` runs from 2 to the end at 5. An entity
  // that the DOCTYPE declares is still unrecognized.
  const FailureCase cases[] = {
      {"<r></r>", "missing field `name`"},
      {"<r><name>a</name><nums><medium>1</medium></nums></r>", "missing field `small`"},
      {"<r><name>a</name><name>b</name></r>", "duplicate field `name`"},
      {"<r><name>a</name><line><account>1</account></line><opt/><line><account>2</account></line></"
       "r>",
       "duplicate field `line`"},
      {"<r><name>a</name><nums><small>256</small></nums></r>",
       "invalid type: string \"256\", expected u8"},
      {"<r><name>a</name><nums><small>1</small><medium>2147483648</medium></nums></r>",
       "invalid type: string \"2147483648\", expected i32"},
      {"<r><name>a</name><nums><small>1</small><medium>1</medium><large></large></nums></r>",
       "invalid type: string \"\", expected i64"},
      {"say \"hi\"\\ <r/>",
       "invalid type: string \"say \\\"hi\\\"\\\\\", expected struct TestRoot"},
      {"<r><name>a</name><line><account>1</account></line> junk </r>",
       "invalid type: string \"junk\", expected struct TestLine"},
      {"<r><name>a<b:x/></name></r>", "unexpected Start(\"b:x\")"},
      {"<?xml version=\"1.0\"?><!-- only -->", "unexpected Eof"},
      {"", "unexpected Eof"},
      {"<r><name>a</name>",
       "ill-formed document: start tag not closed: `</r>` not found before end of input"},
      {"<r><!x></r>", "syntax error: unknown or missed symbol in markup"},
      {"<r><?pi x",
       "syntax error: processing instruction or xml declaration not closed: `?>` not found before "
       "end of input"},
      {"<r><!-- x", "syntax error: comment not closed: `-->` not found before end of input"},
      {"<!DOCTYPE r [ <!ENTITY a 'b'> <r/>",
       "syntax error: DOCTYPE not closed: `>` not found before end of input"},
      {"<r><![CDATA[x", "syntax error: CDATA not closed: `]]>` not found before end of input"},
      {"<r><name", "syntax error: tag not closed: `>` not found before end of input"},
      {"<r><name>a</nam></r>", "ill-formed document: expected `</name>`, but `</nam>` was found"},
      {"</r>", "ill-formed document: close tag `</r>` does not match any open tag"},
      {"<r a></r>",
       "error while parsing attribute: position 3: attribute key must be directly followed by `=` "
       "or space"},
      {"<r a=></r>",
       "error while parsing attribute: position 4: `=` must be followed by an attribute value"},
      {"<r a=b></r>",
       "error while parsing attribute: position 4: attribute value must be enclosed in `\"` or "
       "`'`"},
      {"<r a=\"1\" a='2'></r>",
       "error while parsing attribute: position 8: duplicated attribute, previous declaration at "
       "position 2"},
      {"<r><name>&foo;</name></r>", "at 1..4: unrecognized entity `foo`"},
      {"<!DOCTYPE r [<!ENTITY foo 'x'>]><r><name>&foo;</name></r>",
       "at 1..4: unrecognized entity `foo`"},
      {"<r><name>a & b</name></r>",
       "Error while escaping character at range 2..5: Cannot find ';' after '&'"},
      {"<r><name>&#-1;</name></r>", "invalid character reference: unexpected number sign"},
      {"<r><name>&#xD800;</name></r>",
       "invalid character reference: `55296` is not a valid codepoint"},
      {"<r><name>&#1;</name></r>",
       "invalid character reference: 0x1 character is not permitted in XML"},
      {"<r><name>&#x1G;</name></r>", "invalid character reference: invalid digit found in string"},
      {"<r><name>&#;</name></r>",
       "invalid character reference: cannot parse integer from empty string"},
  };
  for (const FailureCase& c : cases) {
    const auto r = read_test_root(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error(), c.message) << c.doc;
  }
}

// Hands the attribute reader a start event made by hand, beside an empty document. The event's
// text is five characters long and begins at position 1, so its end, where the closing quote is
// found missing, is reported as 1 + 5 = 6.
TEST(XmlRecords, MissingClosingQuoteThroughTheAttributeReader) {
  core_xml::Event start;
  start.raw_attributes = " a=\"x";
  start.attributes_position = 1;
  core_xml::Reader reader("");
  std::string error;
  EXPECT_FALSE(reader.attributes(start, error).has_value());
  EXPECT_EQ(error,
            "error while parsing attribute: position 6: missing closing quote `\"` in attribute "
            "value");
}

// One document gathers what is tolerated. The root may have another name, fields match without
// regard to prefix, and unknown elements are skipped with their contents, so the two names inside
// `unknown` are no duplicates. Matching heeds case, which is why `Name` does not repeat `name`.
// Reading ends with the root's end tag, so the unclosed `<broken` after it raises no error.
TEST(XmlRecords, ReadsLenientlyWhereTheRulesSay) {
  const auto r = read_test_root(
      "<?xml version='1.0'?><!-- c --><x:Other xmlns:x='urn:a' version='1'>stray text"
      "<x:line><x:account> 1 </x:account><x:note/></x:line>"
      "<x:line><x:account>2</x:account></x:line>"
      "<unknown><name>dup</name><name>dup</name></unknown>"
      "<nums><large>-9223372036854775808</large><small>+007</small><medium>-5</medium></nums>"
      "<name>  A &amp; B  </name><opt><![CDATA[  keep  ]]></opt><Name>case</Name>"
      "</x:Other><second/>not read <broken");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->name, "A & B");
  EXPECT_EQ(r->remark, "");
  // CDATA content keeps its blanks, unlike the plain text of name above.
  EXPECT_EQ(r->opt, "  keep  ");
  ASSERT_EQ(r->line.size(), 2u);
  EXPECT_EQ(r->line[0].account, "1");
  // An empty element is present and gives an empty string; the second item has no note element and
  // gives nullopt.
  EXPECT_EQ(r->line[0].note, "");
  EXPECT_FALSE(r->line[1].note.has_value());
  ASSERT_TRUE(r->nums.has_value());
  // A plus sign and leading zeros are accepted, so `+007` is 7.
  EXPECT_EQ(r->nums->small, 7);
  EXPECT_EQ(r->nums->medium, -5);
  // The lowest 64-bit value has no positive counterpart, so parsing the digits first and negating
  // afterwards would overflow.
  EXPECT_EQ(r->nums->large, INT64_MIN);
}

// A comment and a line break leave the run of items whole, whereas another element such as
// `<opt/>` between them makes the second item a duplicate field.
TEST(XmlRecords, ListItemsWithCommentsBetweenFormOneRun) {
  const auto r = read_test_root(
      "<r><name>a</name><line><account>1</account></line><!-- c -->\n"
      "<line><account>2</account></line></r>");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->line.size(), 2u);
}

// The same malformed attribute on a record element, as in `<r a>`, is an error.
TEST(XmlRecords, MalformedAttributeOnATextElementIsIgnored) {
  const auto r = read_test_root("<r><name a>x</name></r>");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->name, "x");
}

TEST(XmlRecords, NilMakesOptionalFieldsAbsentWhenHonoured) {
  const std::string doc =
      "<r xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><name>a</name>"
      "<opt xsi:nil='true'>ignored</opt><line xsi:nil='true'><account>1</account>"
      "<note>n</note></line><line><account>2</account><note xsi:nil='false'>m</note></line></r>";
  const auto honoured = read_test_root(doc, core_xml::RecordOptions{.honour_nil = true});
  ASSERT_TRUE(honoured.has_value()) << honoured.error();
  EXPECT_FALSE(honoured->opt.has_value());
  // An item marked nil is still an item: it keeps its place in the list.
  ASSERT_EQ(honoured->line.size(), 2u);
  // The record element carries nil: its optional children are absent, required ones stay.
  EXPECT_EQ(honoured->line[0].account, "1");
  EXPECT_FALSE(honoured->line[0].note.has_value());
  EXPECT_EQ(honoured->line[1].note, "m");
  const auto plain = read_test_root(doc);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->opt, "ignored");
}

// Takes the `line` items as they are read; "stop" as an account ends the
// reading with a message of the sink's.
class RecTestLineSink final : public core_xml::ListItemSink {
 public:
  std::vector<std::string> taken;

  // The list is recognised by the address of its table entry, not by name; index 4 is `line`. The
  // same storage serves each item in turn, so item_read has to take what it needs before the next
  // one starts.
  void* item_storage(const core_xml::FieldSpec& list) override {
    if (&list != &kRecTestRootFields[4]) return nullptr;
    // Clears the last item's values. Without this the note `n` of the first item in the first case
    // would linger, and the second item would be taken as `2/n`.
    scratch_ = RecTestLine{};
    return &scratch_;
  }
  // An empty string lets the reading go on; other text stops it and becomes the error as it
  // stands. The record is the root as filled so far, so its name is known here only if `name` came
  // before the list.
  std::string item_read(const core_xml::FieldSpec&, void* record, void* item) override {
    const auto* line = static_cast<RecTestLine*>(item);
    if (line->account == "stop") return "stopped at " + static_cast<RecTestRoot*>(record)->name;
    taken.push_back(line->account + (line->note ? "/" + *line->note : ""));
    return {};
  }

 private:
  RecTestLine scratch_;
};

TEST(XmlRecords, ListItemsGoToTheSinkAsTheyAreRead) {
  struct Case {
    std::string doc;
    std::vector<std::string> taken;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"<r><line><account>1</account><note>n</note></line><line><account>2</account></line>"
       "<name>a</name></r>",
       {"1/n", "2"},
       ""},
      // The list's rules hold as before: one run, no text after an item,
      // each item complete.
      {"<r><name>a</name><line><account>1</account></line><opt/><line><account>2</account>"
       "</line></r>",
       {"1"},
       "duplicate field `line`"},
      {"<r><name>a</name><line><account>1</account></line>x</r>",
       {"1"},
       "invalid type: string \"x\", expected struct TestLine"},
      {"<r><name>a</name><line><note>n</note></line></r>", {}, "missing field `account`"},
      {"<r><name>a</name><line><account>1</account></line><line><account>stop</account></line>"
       "<line><account>3</account></line></r>",
       {"1"},
       "stopped at a"},
  };
  for (const Case& c : cases) {
    RecTestLineSink sink;
    const auto r = read_test_root(c.doc, core_xml::RecordOptions{.items = &sink});
    // Checked for failing documents too: items handed over before the error stay taken, so a later
    // failure does not undo the sink's work.
    EXPECT_EQ(sink.taken, c.taken) << c.doc;
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_TRUE(r->line.empty()) << "the sink took the items";
      EXPECT_EQ(r->name, "a");
    } else {
      ASSERT_FALSE(r.has_value()) << c.doc;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The reading rules where they meet: which failure comes first, what counts as
// one list run, how integers and texts are taken, where nil has no effect.
TEST(XmlRecords, RulesAtTheirEdges) {
  // `-0` is refused for the unsigned field although its value would be 0. The blanks in `<![CDATA[
  // 7 ]]>` are kept, which makes it no number, while plain text is trimmed first. In the last case
  // the position is 7 because that is where `b` stands in `line a=b`.
  const FailureCase refused[] = {
      // Errors surface in document order: the duplicate is met before the
      // record's end tag shows what is missing.
      {"<r><nums><small>1</small><small>2</small></nums></r>", "duplicate field `small`"},
      // A failure inside a child record comes before the parent's own checks.
      {"<r><nums><small>x</small></nums></r>", "invalid type: string \"x\", expected u8"},
      // Items of one list with another prefix start a second run.
      {"<r><name>a</name><x:line><account>1</account></x:line><line><account>2</account></line>"
       "</r>",
       "duplicate field `line`"},
      {"<r><name>a</name><nums><small>1</small><medium>1</medium><large>1</large></nums><nums/></"
       "r>",
       "duplicate field `nums`"},
      {"<r><name>a</name><nums><small>-0</small></nums></r>",
       "invalid type: string \"-0\", expected u8"},
      {"<r><name>a</name><nums><small>1</small><medium>+</medium></nums></r>",
       "invalid type: string \"+\", expected i32"},
      {"<r><name>a</name><nums><small>1</small><medium>1</medium><large>- 1</large></nums></r>",
       "invalid type: string \"- 1\", expected i64"},
      {"<r><name>a</name><nums><small><![CDATA[ 7 ]]></small></nums></r>",
       "invalid type: string \" 7 \", expected u8"},
      {"<r><name>a</name><nums><small>1<b/></small></nums></r>", "unexpected Start(\"b\")"},
      {"<r><name>a</name><line><account>1</account></line><line a=b><account>2</account></line>"
       "</r>",
       "error while parsing attribute: position 7: attribute value must be enclosed in `\"` or "
       "`'`"},
  };
  for (const FailureCase& c : refused) {
    const auto r = read_test_root(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error(), c.message) << c.doc;
  }

  // Values at the edge that still read. Number text is trimmed, and its limit is on the value
  // rather than the digit count, so `+0255` fits an unsigned byte.
  const auto r = read_test_root(
      "<r xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>"
      "<name>A<!-- c --> B<?pi x?></name><remark xsi:nil='true'>kept</remark>"
      "<opt xsi:nil='0'> \t\n </opt>"
      "<nums><small>\n +0255 \t</small><medium>-2147483648</medium><large>007</large></nums>"
      "<line><account> a <![CDATA[ b ]]> c </account></line></r>",
      core_xml::RecordOptions{.honour_nil = true});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->name, "A B");
  // nil makes only optional fields absent.
  EXPECT_EQ(r->remark, "kept");
  // nil='0' does not count as nil, so the field is present, and its blank text trims to nothing.
  EXPECT_EQ(r->opt, "");
  ASSERT_TRUE(r->nums.has_value());
  EXPECT_EQ(r->nums->small, 255);
  EXPECT_EQ(r->nums->medium, INT32_MIN);
  EXPECT_EQ(r->nums->large, 7);
  ASSERT_EQ(r->line.size(), 1u);
  // Only the outer ends are trimmed: the pieces ` a `, ` b ` and ` c ` are joined with two blanks
  // between the letters.
  EXPECT_EQ(r->line[0].account, "a  b  c");
}

// The message quotes the offending text, but not without end: a file of
// control characters before its root must not make a message five times its
// size.
TEST(XmlRecords, TheInvalidTypeMessageQuotesALongTextInPart) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The longest text that is quoted in full; one byte more is cut and gets an ellipsis, the bytes
  // E2 80 A6 in UTF-8.
  const std::string limit_text(200, 'x');
  const std::vector<Case> cases = {
      {limit_text, limit_text},
      {limit_text + "y", limit_text + "\xE2\x80\xA6"},
      {std::string(1000000, '\x01'),
       [] {
         std::string q;
         for (int i = 0; i < 200; ++i) q += "\\u{1}";
         return q + "\xE2\x80\xA6";
       }()},
      // Cut before a character of several bytes, not inside it.
      {std::string(199, 'x') + "\xC3\xA9z", std::string(199, 'x') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    const auto r = read_test_root(c.text + "<r><name>a</name></r>");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid type: string \"" + c.quoted + "\", expected struct TestRoot");
  }
}

TEST(XmlRecords, NamesInMessagesAreQuotedInPart) {
  const std::string name(1000, 'n');
  const std::string part = std::string(200, 'n') + "\xE2\x80\xA6";
  struct Case {
    std::string doc;
    std::string message;
  };
  // Only the quoted name is shortened. The entity's range still gives the real length, 1..1001 for
  // 1000 letters after the `&`.
  const Case cases[] = {
      {"<r><name>a<" + name + "/></name></r>", "unexpected Start(\"" + part + "\")"},
      {"<r><name>&" + name + ";</name></r>", "at 1..1001: unrecognized entity `" + part + "`"},
      {"<r><" + name + "></r>",
       "ill-formed document: expected `</" + part + ">`, but `</r>` was found"},
      {"<r></" + name + ">",
       "ill-formed document: expected `</r>`, but `</" + part + ">` was found"},
      {"</" + name + "><r/>",
       "ill-formed document: close tag `</" + part + ">` does not match any open tag"},
      {"<r><" + name + ">", "ill-formed document: start tag not closed: `</" + part +
                                ">` not found before end of input"},
  };
  for (const Case& c : cases) {
    const auto r = read_test_root(c.doc);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
