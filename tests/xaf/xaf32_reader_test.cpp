// Reading XAF 3.2 audit files into the parsed audit file: the version test,
// the reader's refusals, the conversion's codes and values, and the two
// samples in tests/data/xaf.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"
#include "xaf/read_auditfile.hpp"
#include "xaf/xaf32_convert.hpp"
#include "xaf/xaf32_document.hpp"

namespace tallvane::xaf {
namespace {

using storage::AccountType;
using storage::DebitCredit;
using storage::JournalType;

std::string xaf_sample(std::string_view name) {
  return testing::read_file(std::filesystem::path(TALLVANE_TESTDATA_DIR) / "xaf" / name);
}

// A complete document; the parts a test varies are put in whole.
struct XafParts {
  std::string accounts =
      "<ledgerAccount><accID>1000</accID><accDesc>Kas</accDesc><accTp>B</accTp></ledgerAccount>";
  std::string opening{};
  std::string journals =
      "<journal><jrnID>M</jrnID><desc>Memoriaal</desc><jrnTp>M</jrnTp>"
      "<transaction><nr>1</nr><desc>Boeking</desc><periodNumber>1</periodNumber>"
      "<trDt>2024-01-05</trDt>"
      "<trLine><nr>1</nr><accID>1000</accID><effDate>2024-01-05</effDate><amnt>10.00</amnt>"
      "<amntTp>D</amntTp></trLine>"
      "</transaction></journal>";
};

std::string xaf_document(const XafParts& parts) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\" "
             "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
             "<header><fiscalYear>2024</fiscalYear><startDate>2024-01-01</startDate>"
             "<endDate>2024-12-31</endDate><curCode>EUR</curCode><dateCreated>2025-01-10</"
             "dateCreated>"
             "<softwareDesc>Test</softwareDesc><softwareVersion>1</softwareVersion></header>"
             "<company><companyIdent>T1</companyIdent><companyName>Test BV</companyName>"
             "<taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent>NL001</taxRegIdent>"
             "<streetAddress/><customersSuppliers/><generalLedger>") +
         parts.accounts + "</generalLedger><vatCodes/><periods/>" + parts.opening +
         "<transactions><linesCount>1</linesCount><totalDebit>10.00</totalDebit>"
         "<totalCredit>0.00</totalCredit>" +
         parts.journals + "</transactions></company></auditfile>";
}

std::string xaf_journal(std::string_view type_element, std::string_view booking_nr = "1",
                        std::string_view line = "") {
  std::string trline =
      line.empty() ? std::string(
                         "<trLine><nr>1</nr><accID>1000</accID><effDate>2024-01-05</effDate>"
                         "<amnt>10.00</amnt><amntTp>D</amntTp></trLine>")
                   : std::string(line);
  return "<journal><jrnID> J1 </jrnID>" + std::string(type_element) + "<transaction><nr>" +
         std::string(booking_nr) + "</nr><periodNumber>1</periodNumber><trDt>2024-01-05</trDt>" +
         trline + "</transaction></journal>";
}

// `text` with the first occurrence of `from` replaced by `to`.
std::string xaf_edited(std::string text, std::string_view from, std::string_view to = "") {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(XafVersionTest, MarkersInTheHeadMakeAClairFile) {
  struct Case {
    std::string head;
    bool clair;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"<auditfile><header><auditfileVersion>CLAIR2.00.00</auditfileVersion>", true},
      {"<softwareDesc>CLAIR2.x export</softwareDesc>", true},
      {"<auditfileVersion>clair2.00</auditfileVersion>", false},
      {"<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\">", false},
      // The whole head counts, however long decoding made it.
      {std::string(2100, ' ') + "CLAIR2.", true},
      // Replacement characters in a Latin-1 head change nothing.
      {"<companyName>Caf\xEF\xBF\xBD</companyName><auditfileVersion>CLAIR2.00</auditfileVersion>",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_clair_auditfile(c.head), c.clair) << c.head.substr(0, 80);
  }
}

TEST(XafReaderTest, RefusesWhatIsNotAnXaf32File) {
  XafParts parts;
  const std::string good = xaf_document(parts);
  std::string prefixed = good;
  prefixed.replace(prefixed.find("xmlns=\""), 6, "xmlns:x=");
  std::string single = good;
  single.replace(single.find("xmlns=\"http://www.auditfiles.nl/XAF/3.2\""), 40,
                 "xmlns='http://www.auditfiles.nl/XAF/3.2'");
  std::string missing_header = good;
  missing_header.replace(missing_header.find("<header>"), 8, "<Header>");
  missing_header.replace(missing_header.find("</header>"), 9, "</Header>");
  const std::string missing_ns =
      "Not a valid XAF 3.2 file: missing namespace declaration 'http://www.auditfiles.nl/XAF/3.2'";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", "", missing_ns},
      {"prefixed namespace", prefixed, missing_ns},
      {"single quotes", single, missing_ns},
      {"not UTF-8", good + "\xFF", "Failed to read XAF file: stream did not contain valid UTF-8"},
      {"a character cut short before ASCII", xaf_edited(good, "Test BV", "Caf\xC3 BV"),
       "Failed to read XAF file: stream did not contain valid UTF-8"},
      {"an overlong character", xaf_edited(good, "Test BV", "Test \xC0\xAF BV"),
       "Failed to read XAF file: stream did not contain valid UTF-8"},
      {"no header", missing_header, "XAF parse error: missing field `header`"},
      {"second run of journals",
       xaf_document({.journals = xaf_journal("") + "<x/>" + xaf_journal("")}),
       "XAF parse error: duplicate field `journal`"},
      {"period number out of range",
       xaf_document({.journals = "<journal><jrnID>J</jrnID><transaction><nr>1</nr>"
                                 "<periodNumber>256</periodNumber><trDt>2024-01-05</trDt>"
                                 "</transaction></journal>"}),
       "XAF parse error: invalid type: string \"256\", expected u8"},
  };
  for (const Case& c : cases) {
    auto read = read_auditfile(c.bytes);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind, storage::DomainError::Kind::Import) << c.name;
    EXPECT_EQ(read.error().message, c.error) << c.name;
  }
}

TEST(XafReaderTest, ReadsTheFileInTheFormsTheFormatAllows) {
  const std::string good = xaf_document({});
  std::string line_break = good;
  line_break.replace(line_break.find(" xmlns=\""), 1, "\n");
  std::string swapped = good;
  const std::size_t header_at = swapped.find("<header>");
  const std::size_t header_end = swapped.find("</header>") + 9;
  const std::string header = swapped.substr(header_at, header_end - header_at);
  swapped.erase(header_at, header_end - header_at);
  swapped.insert(swapped.find("</company>") + 10, header);
  std::string prefixed = good;
  prefixed.replace(prefixed.find("<companyName>"), 13, "<x:companyName xmlns:x=\"urn:x\">");
  prefixed.replace(prefixed.find("</companyName>"), 14, "</x:companyName>");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"declaration after a line break", line_break},
      {"company before header", swapped},
      {"prefixed element", prefixed},
      {"characters of two, three and four bytes",
       xaf_edited(good, "<softwareDesc>Test</softwareDesc>",
                  "<softwareDesc>Caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9D\x84\x9E</softwareDesc>")},
  };
  for (const auto& [name, bytes] : cases) {
    auto read = read_auditfile(bytes);
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().message;
    EXPECT_EQ(read->company_name, "Test BV") << name;
    EXPECT_EQ(read->header.fiscal_year, 2024) << name;
    EXPECT_EQ(read->transactions.size(), 1u) << name;
  }
}

TEST(XafReaderTest, ReadsWhatTheSchemaLeavesOutOrRepeats) {
  // A file the published schema accepts; each case leaves out an element the
  // schema makes optional, or repeats one it lets repeat.
  const std::string relation =
      "<customerSupplier><custSupID>D1</custSupID><custSupName>Klant</custSupName>"
      "<streetAddress><streetname>Markt 1</streetname></streetAddress>"
      "<postalAddress><streetname>Postbus 1</streetname></postalAddress>"
      "</customerSupplier>";
  const std::string period =
      "<period><periodNumber>1</periodNumber><periodDesc>Januari</periodDesc>"
      "<startDatePeriod>2024-01-01</startDatePeriod><endDatePeriod>2024-01-31</endDatePeriod>"
      "</period>";
  const std::string journals =
      "<journal><jrnID>M</jrnID><desc>Memoriaal</desc><jrnTp>M</jrnTp>"
      "<transaction><nr>1</nr><periodNumber>1</periodNumber><trDt>2024-01-05</trDt>"
      "<trLine><nr>1</nr><accID>1000</accID><docRef>F1</docRef><effDate>2024-01-05</effDate>"
      "<amnt>10.00</amnt><amntTp>D</amntTp></trLine></transaction></journal>";
  std::string valid = xaf_document({.journals = journals});
  valid = xaf_edited(valid, "<customersSuppliers/>",
                     "<customersSuppliers>" + relation + "</customersSuppliers>");
  valid = xaf_edited(valid, "<periods/>", "<periods>" + period + "</periods>");
  std::string no_sections = valid;
  for (std::string_view section :
       {"customersSuppliers", "generalLedger", "vatCodes", "periods", "transactions"}) {
    const std::string open = "<" + std::string(section);
    const std::string close = "</" + std::string(section) + ">";
    const std::size_t from = no_sections.find(open);
    std::size_t to = no_sections.find(close, from);
    to = to == std::string::npos ? no_sections.find("/>", from) + 2 : to + close.size();
    no_sections.erase(from, to - from);
  }
  struct Case {
    std::string name;
    std::string bytes;
    std::function<void(const XafAuditFile&, const ParsedAuditfile&)> check;
  };
  const std::vector<Case> cases = {
      {"no software named",
       xaf_edited(valid, "<softwareDesc>Test</softwareDesc><softwareVersion>1</softwareVersion>"),
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         EXPECT_EQ(read.header.software_desc, "");
         EXPECT_EQ(read.header.software_version, "");
       }},
      {"no company ident", xaf_edited(valid, "<companyIdent>T1</companyIdent>"),
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         EXPECT_EQ(read.company_ident, "");
         EXPECT_EQ(read.company_name, "Test BV");
       }},
      {"relation without a name", xaf_edited(valid, "<custSupName>Klant</custSupName>"),
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         ASSERT_EQ(read.relations.size(), 1u);
         EXPECT_EQ(read.relations[0].id, "D1");
         EXPECT_EQ(read.relations[0].name, "");
       }},
      {"period without a description", xaf_edited(valid, "<periodDesc>Januari</periodDesc>"),
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         ASSERT_EQ(read.periods.size(), 1u);
         EXPECT_EQ(read.periods[0].description, "");
         EXPECT_EQ(read.periods[0].end_date.to_string(), "2024-01-31");
       }},
      {"company without a street address", xaf_edited(valid, "<streetAddress/>"),
       [](const XafAuditFile& document, const ParsedAuditfile&) {
         EXPECT_EQ(document.company.streetAddress.city, std::nullopt);
       }},
      {"company with two street addresses",
       xaf_edited(valid, "<streetAddress/>",
                  "<streetAddress><city>Utrecht</city></streetAddress>"
                  "<streetAddress><city>Zeist</city></streetAddress>"),
       [](const XafAuditFile& document, const ParsedAuditfile&) {
         EXPECT_EQ(document.company.streetAddress.city, "Utrecht");
       }},
      {"relation with two street and two postal addresses",
       xaf_edited(xaf_edited(valid, "</streetAddress><postalAddress>",
                             "</streetAddress><streetAddress><streetname>Plein 2</streetname>"
                             "</streetAddress><postalAddress>"),
                  "</postalAddress>",
                  "</postalAddress><postalAddress><streetname>Postbus 2</streetname>"
                  "</postalAddress>"),
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         ASSERT_EQ(read.relations.size(), 1u);
         EXPECT_EQ(read.relations[0].street_address.street, "Markt 1");
         ASSERT_TRUE(read.relations[0].postal_address.has_value());
         EXPECT_EQ(read.relations[0].postal_address->street, "Postbus 1");
       }},
      {"no sections at all", no_sections,
       [](const XafAuditFile&, const ParsedAuditfile& read) {
         EXPECT_TRUE(read.relations.empty());
         EXPECT_TRUE(read.ledger_accounts.empty());
         EXPECT_TRUE(read.vat_codes.empty());
         EXPECT_TRUE(read.periods.empty());
         EXPECT_TRUE(read.journals.empty());
         EXPECT_TRUE(read.transactions.empty());
         EXPECT_EQ(read.total_debit, core::Decimal());
         EXPECT_EQ(read.total_credit, core::Decimal());
         EXPECT_EQ(read.lines_count, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = read_xaf32_document(c.bytes);
    ASSERT_TRUE(document.has_value()) << document.error();
    auto read = parse_xaf32_auditfile(c.bytes);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    c.check(*document, *read);
  }
}

TEST(XafReaderTest, ConversionRefusesValuesItCannotInterpret) {
  auto line = [](std::string_view eff, std::string_view amnt, std::string_view tp) {
    return "<trLine><nr>L7</nr><accID>1000</accID><effDate>" + std::string(eff) +
           "</effDate><amnt>" + std::string(amnt) + "</amnt><amntTp>" + std::string(tp) +
           "</amntTp></trLine>";
  };
  struct Case {
    XafParts parts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.journals = xaf_journal("<jrnTp>o</jrnTp>")}, "Unknown journal type 'o' for journal J1"},
      {{.journals = xaf_journal("<jrnTp>Memoriaal</jrnTp>")},
       "Unknown journal type 'Memoriaal' for journal J1"},
      {{.accounts = "<ledgerAccount><accID>9</accID><accDesc>X</accDesc><accTp/></ledgerAccount>"},
       "Unknown account type '' for account 9"},
      {{.accounts = "<ledgerAccount><accID>9</accID><accDesc>X</accDesc><accTp>b</accTp>"
                    "</ledgerAccount>"},
       "Unknown account type 'b' for account 9"},
      {{.journals = xaf_journal("", "1", line("2024-01-05", "10.00", "d"))},
       "Unknown amount type 'd' on line L7"},
      {{.journals = xaf_journal("", "1", line("2024-01-05", "1.234,56", "D"))},
       "Invalid amount '1.234,56': Invalid decimal: unknown character"},
      {{.journals = xaf_journal("", "1", line("2023-01-31T00:00:00", "1", "D"))},
       "Invalid date '2023-01-31T00:00:00': trailing input"},
      {{.journals = xaf_journal("", "1", line("2023-02-30", "1", "D"))},
       "Invalid date '2023-02-30': input is out of range"},
      {{.opening = "<openingBalance><opBalDate>01-01-2024</opBalDate><linesCount>0</linesCount>"
                   "<totalDebit>0</totalDebit><totalCredit>0</totalCredit></openingBalance>"},
       "Invalid date '01-01-2024': input contains invalid characters"},
      {{.opening = "<openingBalance><opBalDate>2024-01-01</opBalDate><linesCount>1</linesCount>"
                   "<totalDebit>5</totalDebit><totalCredit>0</totalCredit><obLine><nr>1</nr>"
                   "<accID>1000</accID><amnt>5</amnt><amntTp>X</amntTp></obLine></openingBalance>"},
       "Unknown amount type 'X' on opening balance line 1"},
  };
  for (const Case& c : cases) {
    auto read = parse_xaf32_auditfile(xaf_document(c.parts));
    ASSERT_FALSE(read.has_value()) << c.error;
    EXPECT_EQ(read.error().kind, storage::DomainError::Kind::Import);
    EXPECT_EQ(read.error().message, c.error);
  }
}

TEST(XafReaderTest, ReadingInOnePassGivesWhatReadingThenConvertingGives) {
  // Bookings are converted while the file is read; the first failure must
  // still be the one that reading everything before converting gives.
  auto booking = [](std::string_view nr, std::string_view date) {
    return "<transaction><nr>" + std::string(nr) + "</nr><periodNumber>1</periodNumber><trDt>" +
           std::string(date) +
           "</trDt><trLine><nr>1</nr><accID>1000</accID><effDate>2024-01-05</effDate>"
           "<amnt>10.00</amnt><amntTp>D</amntTp></trLine></transaction>";
  };
  // The journal's identifier and type after its bookings.
  auto journal = [](std::string_view id, std::string_view type, const std::string& bookings) {
    return "<journal>" + bookings + "<jrnID>" + std::string(id) + "</jrnID><jrnTp>" +
           std::string(type) + "</jrnTp></journal>";
  };
  const std::string good = booking("1", "2024-01-05") + booking("2", "2024-01-06");
  const std::string bad_date = booking("3", "2024-13-01");
  struct Case {
    std::string name;
    XafParts parts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two journals", {.journals = journal("V", "S", good) + journal("I", "P", good)}, ""},
      {"a bad booking in the second journal",
       {.journals = journal("V", "S", good) + journal("I", "P", good + bad_date)},
       "Invalid date '2024-13-01': input is out of range"},
      {"the journal's type before its bookings' dates",
       {.journals = journal("V", "x", bad_date)},
       "Unknown journal type 'x' for journal V"},
      {"the first journal's booking before the second journal's type",
       {.journals = journal("V", "S", bad_date) + journal("I", "x", good)},
       "Invalid date '2024-13-01': input is out of range"},
      {"the accounts before the bookings",
       {.accounts = "<ledgerAccount><accID>9</accID><accDesc>X</accDesc><accTp>Q</accTp>"
                    "</ledgerAccount>",
        .journals = journal("V", "S", bad_date)},
       "Unknown account type 'Q' for account 9"},
      {"a reading failure after a bad booking",
       {.journals = journal("V", "S", bad_date) + journal("I", "P",
                                                          "<transaction><nr>4</nr>"
                                                          "<nr>4</nr></transaction>")},
       "XAF parse error: duplicate field `nr`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = xaf_document(c.parts);
    auto one_pass = read_convert_xaf32(text);
    auto records = read_xaf32_document(text);
    auto two_steps =
        records
            ? convert_xaf32(std::move(*records))
            : storage::fail(storage::DomainError::import("XAF parse error: " + records.error()));
    if (c.error.empty()) {
      ASSERT_TRUE(one_pass.has_value()) << one_pass.error().message;
      ASSERT_TRUE(two_steps.has_value()) << two_steps.error().message;
      EXPECT_EQ(*one_pass, *two_steps);
      std::vector<std::string> bookings;
      for (const ParsedTransaction& t : one_pass->transactions) {
        bookings.push_back(t.journal_id + ":" + t.nr);
      }
      EXPECT_EQ(bookings, (std::vector<std::string>{"V:1", "V:2", "I:1", "I:2"}));
      ASSERT_EQ(one_pass->journals.size(), 2u);
      EXPECT_EQ(one_pass->journals[1].journal_type, JournalType::Purchase);
    } else {
      ASSERT_FALSE(one_pass.has_value());
      ASSERT_FALSE(two_steps.has_value());
      EXPECT_EQ(one_pass.error().message, c.error);
      EXPECT_EQ(two_steps.error().message, c.error);
    }
  }
}

TEST(XafReaderTest, JournalLettersOfTheFormatAllHaveAKind) {
  struct Case {
    std::string element;
    JournalType type;
  };
  const std::vector<Case> cases = {
      {"<jrnTp>O</jrnTp>", JournalType::Opening},  {"<jrnTp>P</jrnTp>", JournalType::Purchase},
      {"<jrnTp>S</jrnTp>", JournalType::Sales},    {"<jrnTp>B</jrnTp>", JournalType::Bank},
      {"<jrnTp>C</jrnTp>", JournalType::Cash},     {"<jrnTp>M</jrnTp>", JournalType::Memorial},
      {"<jrnTp>G</jrnTp>", JournalType::Memorial}, {"<jrnTp>T</jrnTp>", JournalType::Memorial},
      {"<jrnTp>Y</jrnTp>", JournalType::Memorial}, {"<jrnTp>Z</jrnTp>", JournalType::Memorial},
      {"<jrnTp/>", JournalType::Memorial},         {"", JournalType::Memorial},
  };
  for (const Case& c : cases) {
    auto read = parse_xaf32_auditfile(xaf_document({.journals = xaf_journal(c.element)}));
    ASSERT_TRUE(read.has_value()) << c.element << ": " << read.error().message;
    ASSERT_EQ(read->journals.size(), 1u);
    EXPECT_EQ(read->journals[0].journal_type, c.type) << c.element;
    EXPECT_EQ(read->journals[0].id, "J1");
  }
}

TEST(XafReaderTest, AccountLettersOfTheFormatAllHaveAKind) {
  const std::vector<std::pair<std::string, AccountType>> cases = {
      {"B", AccountType::Balance}, {"M", AccountType::Balance}, {"P", AccountType::ProfitLoss}};
  for (const auto& [letter, type] : cases) {
    XafParts parts;
    parts.accounts = "<ledgerAccount><accID> 0100 </accID><accDesc>Rekening</accDesc><accTp>" +
                     letter + "</accTp></ledgerAccount>";
    auto read = parse_xaf32_auditfile(xaf_document(parts));
    ASSERT_TRUE(read.has_value()) << letter << ": " << read.error().message;
    ASSERT_EQ(read->ledger_accounts.size(), 1u);
    EXPECT_EQ(read->ledger_accounts[0].account_type, type) << letter;
    EXPECT_EQ(read->ledger_accounts[0].id, "0100");
  }
}

TEST(XafReaderTest, BookingAndLineNumbersAreKeptAsText) {
  const std::string lines =
      "<trLine><nr>A1</nr><accID>1000</accID><effDate>2024-01-05</effDate><amnt>-25.00</amnt>"
      "<amntTp>C</amntTp><docRef> </docRef><custSupID>  D1 </custSupID></trLine>"
      "<trLine xsi:nil=\"true\"><nr>0002</nr><accID>1000</accID><effDate>2024-01-05</effDate>"
      "<amnt>25.00</amnt><amntTp>D</amntTp><custSupID>D2</custSupID><invRef>F1</invRef></trLine>";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-0001", "2025-0001"}, {"VK-001", "VK-001"}, {"       42", "42"}, {"0012", "0012"}};
  for (const auto& [written, kept] : cases) {
    auto read = parse_xaf32_auditfile(xaf_document({.journals = xaf_journal("", written, lines)}));
    ASSERT_TRUE(read.has_value()) << written << ": " << read.error().message;
    ASSERT_EQ(read->transactions.size(), 1u);
    const ParsedTransaction& booking = read->transactions[0];
    EXPECT_EQ(booking.nr, kept);
    EXPECT_EQ(booking.journal_id, "J1");
    ASSERT_EQ(booking.lines.size(), 2u);
    EXPECT_EQ(booking.lines[0].line_nr, "A1");
    EXPECT_EQ(booking.lines[1].line_nr, "0002");
    // The sign stays with the amount; blank optional texts are absent, and a
    // line marked nil has no optional values at all.
    EXPECT_EQ(booking.lines[0].amount.to_string(), "-25.00");
    EXPECT_EQ(booking.lines[0].debit_credit, DebitCredit::Credit);
    EXPECT_EQ(booking.lines[0].doc_ref, std::nullopt);
    EXPECT_EQ(booking.lines[0].relation_id, "D1");
    EXPECT_EQ(booking.lines[1].relation_id, std::nullopt);
    EXPECT_EQ(booking.lines[1].invoice_ref, std::nullopt);
  }
}

TEST(XafReaderTest, NoBreakSpacesAroundValuesAreTrimmed) {
  const std::string nbsp = "\xC2\xA0";
  const std::string line = "<trLine><nr>1</nr><accID>" + nbsp + "8000</accID><effDate>2024-01-05" +
                           nbsp + "</effDate><amnt>5.00" + nbsp + "</amnt><amntTp>D</amntTp>" +
                           "<custSupID>" + nbsp + "</custSupID><desc>Omzet" + nbsp +
                           "</desc></trLine>";
  XafParts parts;
  parts.journals = "<journal><jrnID>J2" + nbsp + "</jrnID><transaction><nr>" + nbsp + "7" + nbsp +
                   "</nr><periodNumber>1</periodNumber><trDt>2024-01-05</trDt>" + line +
                   "</transaction></journal>";
  auto read = parse_xaf32_auditfile(xaf_document(parts));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->journals.at(0).id, "J2");
  // The booking names its journal as the file wrote it.
  EXPECT_EQ(read->transactions.at(0).journal_id, "J2" + nbsp);
  EXPECT_EQ(read->transactions.at(0).nr, "7");
  const ParsedTransactionLine& l = read->transactions.at(0).lines.at(0);
  EXPECT_EQ(l.account_id, "8000");
  EXPECT_EQ(l.description, "Omzet");
  EXPECT_EQ(l.amount.to_string(), "5.00");
  EXPECT_EQ(l.effective_date.to_string(), "2024-01-05");
  EXPECT_EQ(l.relation_id, std::nullopt);
}

TEST(XafReaderTest, TheOpeningBalanceIsReadIntoTheRecord) {
  XafParts parts;
  parts.opening =
      "<openingBalance><opBalDate>2024-01-01</opBalDate><opBalDesc> Beginbalans </opBalDesc>"
      "<linesCount>2</linesCount><totalDebit>150.00</totalDebit><totalCredit>150.00</totalCredit>"
      "<obLine><nr>OB-1</nr><accID>1000</accID><amnt>150.00</amnt><amntTp>D</amntTp></obLine>"
      "<obLine><nr>OB-2</nr><accID> 0500 </accID><amnt>150.00</amnt><amntTp>C</amntTp></obLine>"
      "<obSubledgers><obSubledger><sbType>CS</sbType></obSubledger></obSubledgers>"
      "</openingBalance>";
  auto read = parse_xaf32_auditfile(xaf_document(parts));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_TRUE(read->opening_balance.has_value());
  const ParsedOpeningBalance& opening = *read->opening_balance;
  EXPECT_EQ(opening.date.to_string(), "2024-01-01");
  EXPECT_EQ(opening.description, "Beginbalans");
  EXPECT_EQ(opening.lines_count, 2);
  EXPECT_EQ(opening.total_debit.to_string(), "150.00");
  EXPECT_EQ(opening.total_credit.to_string(), "150.00");
  const std::vector<ParsedOpeningLine> expected = {
      {"OB-1", "1000", core::Decimal::parse("150.00").value(), DebitCredit::Debit},
      {"OB-2", "0500", core::Decimal::parse("150.00").value(), DebitCredit::Credit}};
  EXPECT_EQ(opening.lines, expected);

  auto without = parse_xaf32_auditfile(xaf_document({}));
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->opening_balance.has_value());
}

TEST(XafSampleTest, TheOwnLayoutSampleReadsWithItsOneLineBookings) {
  const std::string bytes = xaf_sample("voorbeeldbedrijf-2016.xaf");
  ASSERT_FALSE(is_clair_auditfile(bytes.substr(0, 2048)));
  ASSERT_EQ(bytes.find('\n'), std::string::npos) << "the sample keeps its CR line ends";
  auto read = read_auditfile(bytes);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->header.fiscal_year, 2016);
  EXPECT_EQ(read->header.start_date, "2016-01-01");
  EXPECT_EQ(read->header.end_date, "2016-12-31");
  EXPECT_EQ(read->company_name, "Voorbeeldbedrijf");
  ASSERT_EQ(read->transactions.size(), 1u);
  EXPECT_EQ(read->transactions[0].nr, "String");
  ASSERT_EQ(read->transactions[0].lines.size(), 1u);
  EXPECT_EQ(read->transactions[0].lines[0].line_nr, "String");
  EXPECT_EQ(read->journals.at(0).journal_type, JournalType::Bank);
  ASSERT_TRUE(read->opening_balance.has_value());
  EXPECT_EQ(read->opening_balance->lines.size(), 1u);
  EXPECT_EQ(read->relations.size(), 1u);
  EXPECT_EQ(read->ledger_accounts.size(), 1u);
  EXPECT_EQ(read->vat_codes.size(), 1u);
}

TEST(XafSampleTest, TheRealisticSampleReadsAsTheFileStatesIt) {
  auto read = read_auditfile(xaf_sample("xaf-3.2-sample-with-findings.xaf"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->header.fiscal_year, 2025);
  EXPECT_EQ(read->company_name, "Bakkerij De Korenschoof B.V.");
  std::vector<std::string> nrs;
  for (const ParsedTransaction& t : read->transactions) nrs.push_back(t.nr);
  EXPECT_EQ(nrs, (std::vector<std::string>{"2025-0001", "2025-0002", "2025-0003"}));
  std::vector<JournalType> types;
  for (const ParsedJournal& j : read->journals) types.push_back(j.journal_type);
  EXPECT_EQ(types, (std::vector<JournalType>{JournalType::Sales, JournalType::Memorial}));

  // Reading judges nothing: the unbalanced booking and the unknown customer
  // stay as the file has them, and the declared totals are the lines' sums.
  core::Decimal debit, credit;
  std::int64_t count = 0;
  for (const ParsedTransaction& t : read->transactions) {
    for (const ParsedTransactionLine& l : t.lines) {
      (l.debit_credit == DebitCredit::Debit ? debit : credit) += l.amount;
      ++count;
    }
  }
  EXPECT_EQ(debit, read->total_debit);
  EXPECT_EQ(credit, read->total_credit);
  EXPECT_EQ(count, read->lines_count);
  EXPECT_EQ(read->total_debit.to_string(), "1272.80");
  EXPECT_EQ(read->transactions[1].lines[0].relation_id, "D9999");

  ASSERT_TRUE(read->opening_balance.has_value());
  EXPECT_EQ(read->opening_balance->date.to_string(), "2025-01-01");
  std::map<std::string, std::string> opening;
  for (const ParsedOpeningLine& l : read->opening_balance->lines) {
    opening[l.account_id] =
        std::string(l.debit_credit == DebitCredit::Debit ? "D " : "C ") + l.amount.to_string();
  }
  EXPECT_EQ(opening,
            (std::map<std::string, std::string>{{"1100", "D 2500.00"}, {"1300", "C 2500.00"}}));
}

}  // namespace
}  // namespace tallvane::xaf
