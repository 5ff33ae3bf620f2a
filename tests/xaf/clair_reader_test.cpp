#include "xaf/clair_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/text.hpp"
#include "xaf/read_auditfile.hpp"

namespace {

namespace xaf = tallvane::xaf;
using tallvane::core::Date;
using tallvane::core::Decimal;
using tallvane::storage::AccountType;
using tallvane::storage::Address;
using tallvane::storage::DebitCredit;
using tallvane::storage::DomainError;
using tallvane::storage::JournalType;

Date clair_day(std::string_view text) { return *Date::parse(text); }
Decimal clair_dec(std::string_view text) { return *Decimal::parse(text); }

// A CLAIR file in UTF-8 with one of everything the conversion interprets.
constexpr std::string_view kClairFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<auditfile>
  <header>
    <auditfileVersion>CLAIR2.00.00</auditfileVersion>
    <companyID> 12345678 </companyID>
    <taxRegistrationNr>NL001234567B01</taxRegistrationNr>
    <companyName>  Bakkerij &amp; Zn  </companyName>
    <fiscalYear>2024</fiscalYear>
    <startDate>2024-01-01</startDate>
    <endDate>2024-12-31</endDate>
    <currencyCode>EUR</currencyCode>
    <dateCreated>2025-01-15</dateCreated>
    <productID>Kasboek</productID>
    <productVersion>7.1</productVersion>
  </header>
  <generalLedger>
    <ledgerAccount><accountID> 1000 </accountID><accountDesc>Kas</accountDesc><accountType>Balans</accountType></ledgerAccount>
    <ledgerAccount><accountID>8000</accountID><accountDesc>Omzet</accountDesc><accountType>Winst en verlies</accountType></ledgerAccount>
    <ledgerAccount><accountID>4000</accountID><accountDesc>Kosten</accountDesc><accountType/></ledgerAccount>
  </generalLedger>
  <customersSuppliers>
    <customerSupplier>
      <custSupID>D100</custSupID><taxRegistrationNr>nl0099</taxRegistrationNr>
      <companyName>Klant BV</companyName><contact> </contact><eMail>info@klant.example</eMail>
      <streetAddress><address>Dorpsstraat 1</address><city>Utrecht</city><postalCode>3511 AA</postalCode><country/></streetAddress>
    </customerSupplier>
    <customerSupplier><custSupID>C200</custSupID><taxRegistrationNr>NL0088</taxRegistrationNr><postalAddress/></customerSupplier>
  </customersSuppliers>
  <transactions>
    <numberEntries>abc</numberEntries>
    <totalDebit>121.00</totalDebit>
    <totalCredit>999.00</totalCredit>
    <journal>
      <journalID>V1</journalID><description>Verkopen</description><type>&#160;Verkoop&#160;</type>
      <transaction>
        <transactionID>VK-007</transactionID><description>Factuur 7</description>
        <period>2024-03</period><transactionDate>2024-03-15</transactionDate>
        <line><recordID>1</recordID><accountID>1300</accountID><custSupID>D100</custSupID><debitAmount>121.00</debitAmount></line>
        <line><recordID>2</recordID><accountID>8000</accountID><effectiveDate>2024-03-16</effectiveDate><creditAmount>121.00</creditAmount></line>
      </transaction>
      <transaction><transactionID>8</transactionID><period>13</period><transactionDate>2024-05-02</transactionDate></transaction>
    </journal>
    <journal>
      <journalID>M1</journalID>
      <transaction><transactionID>9</transactionID><period>2</period><transactionDate>2024-02-10</transactionDate></transaction>
      <transaction><transactionID>10</transactionID><period>3</period><transactionDate>2024-03-01</transactionDate></transaction>
      <transaction><transactionID>11</transactionID><period>€</period><transactionDate>2024-06-30</transactionDate></transaction>
    </journal>
  </transactions>
</auditfile>
)";

// The file with every occurrence of `from` replaced.
std::string clair_replaced(std::string_view from, std::string_view to) {
  std::string text(kClairFile);
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  for (; at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string clair_message(const tallvane::storage::Result<xaf::ParsedAuditfile>& result) {
  if (result) return "read without error";
  EXPECT_EQ(result.error().kind, DomainError::Kind::Import);
  return result.error().message;
}

TEST(ClairReaderTest, ReadsEveryPartOfAFile) {
  auto read = xaf::parse_clair_auditfile(kClairFile);
  ASSERT_TRUE(read) << read.error().message;
  const xaf::ParsedAuditfile& file = *read;

  EXPECT_EQ(file.header.fiscal_year, 2024);
  EXPECT_EQ(file.header.start_date, "2024-01-01");
  EXPECT_EQ(file.header.software_desc, "Kasboek");
  EXPECT_EQ(file.header.software_version, "7.1");
  EXPECT_EQ(file.company_ident, "12345678");
  EXPECT_EQ(file.company_name, "Bakkerij & Zn");
  EXPECT_EQ(file.tax_registration_country, "NL");
  EXPECT_EQ(file.total_debit, clair_dec("121.00"));
  EXPECT_EQ(file.total_credit, clair_dec("999.00"));
  EXPECT_EQ(file.lines_count, 0);
  EXPECT_TRUE(file.vat_codes.empty());
  EXPECT_FALSE(file.opening_balance);

  ASSERT_EQ(file.ledger_accounts.size(), 3u);
  EXPECT_EQ(file.ledger_accounts[0],
            (xaf::ParsedLedgerAccount{"1000", "Kas", AccountType::Balance, {}, {}}));
  EXPECT_EQ(
      file.ledger_accounts[1],
      (xaf::ParsedLedgerAccount{"8000", "Omzet", AccountType::ProfitLoss, "Winst en verlies", {}}));
  EXPECT_EQ(file.ledger_accounts[2],
            (xaf::ParsedLedgerAccount{"4000", "Kosten", AccountType::ProfitLoss, {}, {}}));

  ASSERT_EQ(file.relations.size(), 2u);
  const xaf::ParsedRelation& klant = file.relations[0];
  EXPECT_EQ(klant.name, "Klant BV");
  EXPECT_FALSE(klant.contact);
  EXPECT_EQ(klant.email, "info@klant.example");
  EXPECT_FALSE(klant.tax_registration_country);
  EXPECT_EQ(klant.tax_ident, "nl0099");
  EXPECT_EQ(klant.street_address, (Address{"Dorpsstraat 1", "Utrecht", "3511 AA", "NL"}));
  EXPECT_FALSE(klant.postal_address);
  const xaf::ParsedRelation& leverancier = file.relations[1];
  EXPECT_EQ(leverancier.tax_registration_country, "NL");
  EXPECT_EQ(leverancier.street_address, Address{});
  EXPECT_EQ(leverancier.postal_address, (Address{"", "", "", "NL"}));

  ASSERT_EQ(file.journals.size(), 2u);
  EXPECT_EQ(file.journals[0], (xaf::ParsedJournal{"V1", "Verkopen", JournalType::Sales}));
  EXPECT_EQ(file.journals[1], (xaf::ParsedJournal{"M1", "M1", JournalType::Memorial}));

  // Periods come from the bookings' period texts; 13 and a text ending in a
  // character of several bytes name none, and those bookings take their month.
  ASSERT_EQ(file.periods.size(), 2u);
  EXPECT_EQ(file.periods[0],
            (xaf::ParsedPeriod{2, "Periode 02", clair_day("2024-02-01"), clair_day("2024-02-29")}));
  EXPECT_EQ(file.periods[1],
            (xaf::ParsedPeriod{3, "Periode 03", clair_day("2024-03-01"), clair_day("2024-03-31")}));

  ASSERT_EQ(file.transactions.size(), 5u);
  const xaf::ParsedTransaction& sale = file.transactions[0];
  EXPECT_EQ(sale.journal_id, "V1");
  EXPECT_EQ(sale.nr, "VK-007");
  EXPECT_EQ(sale.date, clair_day("2024-03-15"));
  EXPECT_EQ(sale.period_number, 3);
  ASSERT_EQ(sale.lines.size(), 2u);
  EXPECT_EQ(sale.lines[0].line_nr, "1");
  EXPECT_EQ(sale.lines[0].relation_id, "D100");
  EXPECT_EQ(sale.lines[0].debit_credit, DebitCredit::Debit);
  EXPECT_EQ(sale.lines[0].amount, clair_dec("121.00"));
  EXPECT_EQ(sale.lines[1].debit_credit, DebitCredit::Credit);
  EXPECT_EQ(sale.lines[1].effective_date, clair_day("2024-03-16"));
  EXPECT_EQ(file.transactions[1].period_number, 5);
  EXPECT_EQ(file.transactions[2].journal_id, "M1");
  EXPECT_EQ(file.transactions[4].period_number, 6);
}

// The test writes the file in ISO-8859-1: accented letters are single bytes.
TEST(ClairReaderTest, Latin1FileKeepsItsAccentedNames) {
  std::string file = clair_replaced(R"(encoding="UTF-8")", R"(encoding="ISO-8859-1")");
  const auto put = [&](std::string_view from, std::string_view to) {
    const std::size_t at = file.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    file.replace(at, from.size(), to);
  };
  put("  Bakkerij &amp; Zn  ", "Caf\xE9 M\xFCller");
  put("<companyName>Klant BV</companyName>", "<companyName>Cr\xE8merie \xC5se</companyName>");
  put("<description>Factuur 7</description>", "<description>Lever\xE9 iso-8859-1</description>");
  ASSERT_FALSE(tallvane::core::is_valid_utf8(file));

  // Through the upload reader: the Latin-1 bytes in the head must not hide the version.
  auto read = xaf::read_auditfile(file);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->company_name, "Café Müller");
  EXPECT_EQ(read->relations[0].name, "Crèmerie Åse");
  EXPECT_EQ(read->transactions[0].description, "Leveré iso-8859-1");
}

TEST(ClairReaderTest, ManyAccentedBytesBeforeTheVersionDoNotHideIt) {
  // 1200 Latin-1 bytes before the marker: the decoded head grows past 2048
  // bytes, the marker still lies within the file's first 2048.
  std::string file = clair_replaced(R"(encoding="UTF-8"?>)",
                                    R"(encoding="ISO-8859-1"?><!-- )" + std::string(1200, '\xE9') +
                                        " -->");
  ASSERT_LT(file.find("CLAIR2."), 2048u);
  auto read = xaf::read_auditfile(file);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->header.fiscal_year, 2024);

  // The version test looks at the file's first 2048 bytes only.
  file = clair_replaced(R"(encoding="UTF-8"?>)",
                        R"(encoding="ISO-8859-1"?><!-- )" + std::string(2100, '\xE9') + " -->");
  EXPECT_EQ(clair_message(xaf::read_auditfile(file)),
            "Failed to read XAF file: stream did not contain valid UTF-8");
}

TEST(ClairReaderTest, DecodesByTheDeclarationAndRewritesOnlyIt) {
  struct Case {
    std::string_view what;
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"Latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>é</a>"},
      {"latin1 in single quotes", "<?xml version='1.0' encoding = 'latin1'?><a>\xFC</a>",
       "<?xml version='1.0' encoding = 'UTF-8'?><a>ü</a>"},
      {"valid UTF-8 declared Latin-1 is read byte by byte",
       "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\xC3\xA9</a>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>Ã©</a>"},
      {"the name outside the declaration stays",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>ISO-8859-1 iso-8859-1</a>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>ISO-8859-1 iso-8859-1</a>"},
      {"a name in a comment does not decide",
       "<?xml version=\"1.0\"?><!-- iso-8859-1 --><a>\xC3\xA9</a>",
       "<?xml version=\"1.0\"?><!-- iso-8859-1 --><a>é</a>"},
      {"UTF-8 declared and valid", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xC3\xA9</a>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>é</a>"},
      {"not UTF-8 without declaration", "<a>\xE9</a>", "<a>é</a>"},
      {"a byte-order mark says UTF-8",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>é</a>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xaf::decode_clair_text(c.bytes), c.text) << c.what;
  }
  EXPECT_EQ(xaf::decode_latin1("\x41\xE9\xFF"), "Aéÿ");
}

// One line of a booking dated 2024-03-15, read through the whole reader.
TEST(ClairReaderTest, ReadsALinesSideAmountAndDate) {
  struct Case {
    std::string_view children;
    DebitCredit side;
    std::string_view amount;
    std::string_view effective_date;
    std::string_view error;  // empty: reads
  };
  const Case cases[] = {
      {"<debitAmount>10.00</debitAmount>", DebitCredit::Debit, "10.00", "2024-03-15", ""},
      {"<debitAmount>0</debitAmount><creditAmount>7.50</creditAmount>", DebitCredit::Credit, "7.50",
       "2024-03-15", ""},
      {"<debitAmount/>", DebitCredit::Debit, "0", "2024-03-15", ""},
      {"<creditAmount>-25.00</creditAmount>", DebitCredit::Credit, "-25.00", "2024-03-15", ""},
      {"<debitAmount>1</debitAmount><effectiveDate> 2024-04-01 </effectiveDate>",
       DebitCredit::Debit, "1", "2024-04-01", ""},
      {"<debitAmount>10.00</debitAmount><creditAmount>5.00</creditAmount>", DebitCredit::Debit, "",
       "",
       "CLAIR line 2 of transaction VK-007 has both debitAmount '10.00' and creditAmount '5.00'"},
      {"<debitAmount>abc</debitAmount><creditAmount>1</creditAmount>", DebitCredit::Debit, "", "",
       "Invalid debitAmount 'abc': Invalid decimal: unknown character"},
      {"<creditAmount>1.234,56</creditAmount>", DebitCredit::Debit, "", "",
       "Invalid creditAmount '1.234,56': Invalid decimal: unknown character"},
      {"<debitAmount>1</debitAmount><effectiveDate>2024-02-30</effectiveDate>", DebitCredit::Debit,
       "", "", "Invalid date '2024-02-30': input is out of range"},
  };
  for (const Case& c : cases) {
    const std::string line = "<line><recordID>2</recordID><accountID>8000</accountID>" +
                             std::string(c.children) + "</line>";
    auto read = xaf::parse_clair_auditfile(clair_replaced(
        "<line><recordID>2</recordID><accountID>8000</accountID><effectiveDate>2024-03-16</"
        "effectiveDate><creditAmount>121.00</creditAmount></line>",
        line));
    if (!c.error.empty()) {
      EXPECT_EQ(clair_message(read), c.error) << c.children;
      continue;
    }
    ASSERT_TRUE(read) << c.children << ": " << read.error().message;
    const xaf::ParsedTransactionLine& got = read->transactions[0].lines[1];
    EXPECT_EQ(got.debit_credit, c.side) << c.children;
    EXPECT_EQ(got.amount.to_string(), c.amount) << c.children;
    EXPECT_EQ(got.effective_date.to_string(), c.effective_date) << c.children;
  }
}

TEST(ClairReaderTest, RefusesTheFileAtTheFirstValueItCannotRead) {
  struct Case {
    std::string_view from;
    std::string_view to;
    std::string_view message;
  };
  const Case cases[] = {
      {"<fiscalYear>2024</fiscalYear>", "<fiscalYear>20x4</fiscalYear>",
       "Invalid fiscalYear: invalid digit found in string"},
      {"<fiscalYear>2024</fiscalYear>", "<fiscalYear>2147483648</fiscalYear>",
       "Invalid fiscalYear: number too large to fit in target type"},
      {"<fiscalYear>2024</fiscalYear>", "<fiscalYear>10000</fiscalYear>",
       "Invalid fiscalYear: 10000 lies outside the years 1 to 9999"},
      {"<startDate>2024-01-01</startDate>", "", "Invalid date '': premature end of input"},
      {"<dateCreated>2025-01-15</dateCreated>", "<dateCreated>2025-01-15T10:00</dateCreated>",
       "Invalid date '2025-01-15T10:00': trailing input"},
      {"<type>&#160;Verkoop&#160;</type>", "<type>verkoop</type>",
       "Unknown CLAIR journal type 'verkoop' for journal V1"},
      {"<transactionDate>2024-05-02</transactionDate>", "",
       "Invalid date '': premature end of input"},
      {"<totalDebit>121.00</totalDebit>", "", "Invalid totalDebit: Invalid decimal: empty"},
      {"<totalCredit>999.00</totalCredit>", "<totalCredit>9,99</totalCredit>",
       "Invalid totalCredit: Invalid decimal: unknown character"},
      {"header>", "Header>", "CLAIR parse error: missing field `header`"},
      {"<productID>Kasboek</productID>", "<companyName>Twee</companyName>",
       "CLAIR parse error: duplicate field `companyName`"},
      {"<accountDesc>Omzet</accountDesc>", "", "CLAIR parse error: missing field `accountDesc`"},
      {"<custSupID>C200</custSupID>", "", "CLAIR parse error: missing field `custSupID`"},
      {"<recordID>1</recordID><accountID>1300</accountID>", "",
       "CLAIR parse error: missing field `recordID`"},
      {"<customerSupplier><custSupID>C200", "x<customerSupplier><custSupID>C200",
       "CLAIR parse error: invalid type: string \"x\", expected struct ClairCustomerSupplier"},
      {"</generalLedger>", "</generalLedger><generalLedger/>",
       "CLAIR parse error: duplicate field `generalLedger`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clair_message(xaf::parse_clair_auditfile(clair_replaced(c.from, c.to))), c.message)
        << c.from << " -> " << c.to;
  }
}

TEST(ClairReaderTest, NilMarksTheRelationsAbsent) {
  auto read = xaf::parse_clair_auditfile(clair_replaced(
      "<customersSuppliers>",
      R"(<customersSuppliers xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:nil="true">)"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->relations.empty());
}

}  // namespace
