// The MT940 reader on a file of every bank in the public samples, and its
// field rules as tables: balances with their sign and currency, the :61:
// line, the :86: text with its subfields joined over continuation lines.
#include "import_export/bank/mt940.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bank_test_support.hpp"

namespace tallvane::import_export::bank {
namespace {

using testing::bank_dec;
using testing::bank_sample;

BankStatementFile read_mt940_file(std::string_view text) {
  auto file = parse_mt940(text);
  EXPECT_TRUE(file) << (file ? "" : file.error().display());
  if (!file) return {};
  EXPECT_EQ(file->source_format, SourceFormat::Mt940);
  return *file;
}

std::string mt940_error(std::string_view text) {
  auto file = parse_mt940(text);
  EXPECT_FALSE(file);
  if (file) return "";
  EXPECT_EQ(file.error().kind, storage::DomainError::Kind::Import);
  return file.error().message;
}

// Every entry of every statement of the file, in order.
std::vector<const BankEntry*> entries_of(const BankStatementFile& f) {
  std::vector<const BankEntry*> entries;
  for (const auto& s : f.statements) {
    for (const auto& e : s.entries) entries.push_back(&e);
  }
  return entries;
}

bool mt940_balances_add_up(const BankStatement& s) {
  core::Decimal total = s.opening_balance;
  for (const auto& e : s.entries) {
    total += e.credit_debit == CreditDebit::Debit ? -e.amount : e.amount;
  }
  return total == s.closing_balance;
}

TEST(Mt940Samples, OneFilePerBank) {
  struct Case {
    const char* file;
    std::size_t statements;
    std::size_t entries;  // over all statements
    const char* account;  // of the first statement
    const char* currency;
    const char* opening;
    const char* closing;
    bool adds_up;  // closing - opening equals the lines, in every statement
  } cases[] = {
      {"php-mt940/abn-issue48.txt", 1, 2, "NL87ABNA0534334164", "EUR", "1124.58", "1171.6", true},
      {"php-mt940/knab-sample2.txt", 1, 1, "NL52RABO0326203011", "EUR", "12490.07", "13057.49",
       true},
      {"zilverline-mt940/ing/mt940_iban.txt", 1, 21, "NL68INGB0000012345", "EUR", "436.90",
       "246.45", true},
      {"zilverline-mt940/knab/knab_two_blocks.txt", 2, 3, "NL50KNAB0222222222", "EUR", "0", "50",
       true},
      {"zilverline-mt940/sns/sns.txt", 16, 4, "NL16SNSB1234567809", "EUR", "534.03", "546.48",
       true},
      {"zilverline-mt940/triodos_iban_2.txt", 1, 4, "NL86TRIO07878788778", "EUR", "0.00", "7728.78",
       true},
      {"zilverline-mt940/rabobank_mt940_structured_dutch_tax.txt", 1, 1, "NL50RABO0123456789",
       "EUR", "5000.00", "3000.00", true},
      {"zilverline-mt940/van_lanschot/to_private_account_86.txt", 1, 1, "NL88FVLB0878787878", "EUR",
       "2737.51", "2584.37", true},
      {"wolph-mt940/ASNB/asn-2020-01-redacted.940.txt", 31, 8, "NL81ASNB9999999999", "EUR",
       "444.29", "379.29", true},
      // Fixtures whose figures were made up: read as written.
      {"php-mt940/rabo-sample4.txt", 1, 3, "NL50RABO0123456789", "EUR", "1147.95", "18846.34",
       false},
      {"php-mt940/triodos-sample.txt", 2, 8, "NL44TRIO0666666666", "EUR", "1000.00", "850.00",
       false},
      {"wolph-mt940/jejik/abnamro.sta", 2, 10, "NL20ABNA0517852257", "EUR", "3236.28", "876.84",
       false},
      {"wolph-mt940/jejik/ing.sta", 1, 7, "NL20INGB0001234567", "EUR", "0.00", "3.47", false},
      {"wolph-mt940/cmxl/mt940.sta", 3, 16, "45050050/76198810", "DEM", "84349.74", "84437.04",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = bank_sample(std::string("mt940/") + c.file);
    ASSERT_FALSE(text.empty());
    const BankStatementFile f = read_mt940_file(text);
    ASSERT_EQ(f.statements.size(), c.statements);
    std::size_t entries = 0;
    bool adds_up = true;
    for (const auto& s : f.statements) {
      entries += s.entries.size();
      adds_up = adds_up && mt940_balances_add_up(s);
    }
    EXPECT_EQ(entries, c.entries);
    const BankStatement& s = f.statements.front();
    EXPECT_EQ(s.account_iban, c.account);
    EXPECT_EQ(s.currency, c.currency);
    EXPECT_EQ(s.opening_balance.to_string(), c.opening);
    EXPECT_EQ(s.closing_balance.to_string(), c.closing);
    if (c.adds_up) {
      EXPECT_TRUE(adds_up);
    }
  }
}

TEST(Mt940Samples, AbnAmroStructuredTextWrappedOverLines) {
  BankStatementFile f = read_mt940_file(
      bank_sample("mt940/zilverline-mt940/abn/abn_structured_sepa_overboeking.txt"));
  ASSERT_EQ(f.statements.size(), 1U);
  ASSERT_EQ(f.statements[0].entries.size(), 1U);
  const BankEntry& e = f.statements[0].entries[0];
  EXPECT_EQ(e.counterparty_name, "CAFE MON AMI");
  EXPECT_EQ(e.counterparty_iban, "NL57INGB0001212121");
  EXPECT_EQ(e.description, "897789005");
  EXPECT_EQ(e.amount.to_string(), "10.5");
  EXPECT_EQ(e.credit_debit, CreditDebit::Credit);
  EXPECT_EQ(e.date.to_string(), "2015-01-20");

  // Wrapped inside the name and inside a word.
  f = read_mt940_file(bank_sample("mt940/php-mt940/abn-issue48.txt"));
  ASSERT_EQ(f.statements.at(0).entries.size(), 2U);
  const BankEntry& a = f.statements[0].entries[0];
  EXPECT_EQ(a.counterparty_name, "HR K XXXXXXX EN/OF MW H XXXXXXX");
  EXPECT_EQ(a.counterparty_iban, "NL75INGB0001234567");
  EXPECT_EQ(a.description, "RES.NR 00042");
  const BankEntry& b = f.statements[0].entries[1];
  EXPECT_EQ(b.counterparty_name, "XXXXXXXX B.V.");
  EXPECT_EQ(b.counterparty_iban, "NL37DEUT0123456789");
  EXPECT_EQ(b.description, "/INV/1511682351 1.12.2016");
  EXPECT_EQ(b.credit_debit, CreditDebit::Debit);
  EXPECT_EQ(b.amount.to_string(), "62.63");
}

TEST(Mt940Samples, IngCounterpartyFieldAndTheSummaryAfterTheBalance) {
  const BankStatementFile f =
      read_mt940_file(bank_sample("mt940/zilverline-mt940/ing/mt940_iban.txt"));
  const auto& entries = f.statements.at(0).entries;
  ASSERT_EQ(entries.size(), 21U);
  EXPECT_EQ(entries[0].counterparty_name, "B Bert");
  EXPECT_EQ(entries[0].counterparty_iban, "NL57ABNA0876543211");
  EXPECT_EQ(entries[0].description, "22-08-2014 Omschrijving");
  EXPECT_EQ(entries[0].reference, "14237654096217");
  EXPECT_EQ(entries[0].amount.to_string(), "192.36");
  EXPECT_EQ(entries[0].credit_debit, CreditDebit::Debit);
  EXPECT_EQ(entries[2].counterparty_name, "BERTYU M");
  EXPECT_EQ(entries[2].credit_debit, CreditDebit::Credit);
  // "/SUM/..." after :62F: sums up the statement; it is no line's description.
  EXPECT_EQ(entries.back().description, "17-08-2014 Lange omschrijving");
  for (const auto& e : entries) EXPECT_FALSE(e.description.starts_with("/SUM/"));
}

TEST(Mt940Samples, RabobankAccountLineBelongsToTheLineField) {
  const BankStatementFile f =
      read_mt940_file(bank_sample("mt940/zilverline-mt940/rabobank_mt940_structured.txt"));
  ASSERT_FALSE(f.statements.empty());
  const BankEntry& e = f.statements.at(0).entries.at(0);
  EXPECT_EQ(e.counterparty_name, "Nespresso Nederland B.V.");
  // The IBAN under the :61: is the other party's.
  EXPECT_EQ(e.counterparty_iban, "NL96RBOS0523149468");
  EXPECT_EQ(e.description, "674725433 1120000153447185 14144467636004962");
  EXPECT_EQ(e.amount.to_string(), "127.50");
  for (const auto& s : f.statements) {
    for (const auto& entry : s.entries) {
      EXPECT_NE(entry.counterparty_name.value_or(""), "NL96RBOS0523149468");
    }
  }
}

TEST(Mt940Samples, AsnDayStatementsAndTheirPaddedText) {
  const BankStatementFile f =
      read_mt940_file(bank_sample("mt940/wolph-mt940/ASNB/asn-2020-01-redacted.940.txt"));
  ASSERT_EQ(f.statements.size(), 31U);
  for (const auto& s : f.statements) EXPECT_TRUE(mt940_balances_add_up(s)) << s.opening_balance;
  const BankEntry& e = f.statements[0].entries.at(0);
  // The account and name begin the text; the rest describes the payment.
  EXPECT_EQ(e.description, "Betaling sieraden");
  EXPECT_EQ(e.counterparty_name, "hr abcd voorbeeld");
  EXPECT_EQ(e.counterparty_iban, "NL47INGB9999999999");
  EXPECT_EQ(f.statements.back().closing_balance.to_string(), "501.23");
}

TEST(Mt940Samples, EveryDutchBankNamesTheOtherPartyInItsOwnForm) {
  struct Party {
    std::string iban;  // "-" for none
    std::string name;  // "-" for none
    std::string description;
  };
  struct Case {
    const char* file;
    std::vector<Party> entries;  // of all statements, in file order
  };
  const std::string card =
      "000000000000000000000000000000000 0000000000000000 Betaling aan I CS "
      "99999999999 ICS Referentie: ";
  const std::vector<Case> cases = {
      // Knab: "REK: <account>/NAAM: <name>" on a line of its own; a card
      // payment's last line "NAAM: <name>". A second line of free text is
      // text.
      {"wolph-mt940/jejik/knab.sta",
       {{"-", "-",
         "HIER EEN MOOIE OMSCHRIJVING IN HOOFDLETTERS WANT DAT IS ZOALS DE NEDERLANDSE BANKEN "
         "COMMUNICEREN"},
        {"NL65INGB0123456789", "PICQER", "FACTUUR 201403110, 201403113"},
        {"NL84INGB0234561789", "MMS ONLINE NEDERLAND B.V.",
         "12160475 0050001631430920 ORDERID: 264267 MEDIA MARKT ONLINE NE"}}},
      {"zilverline-mt940/knab/knab_with_iban.txt",
       {{"NL26ABNA0999999999", "BEDRIJF VOF", ""},
        {"NL76INGB0444444444", "STICHTING DERDEN JAAP JANSSEN",
         "DIT IS EEN OMSCHRIJVING DIE BEST WEL LANG IS"}}},
      {"php-mt940/knab-sample.txt",
       {{"-", "-", ""},
        {"NL52RABO0326203011", "SOME NAME",
         "61385002542767281000000000000000000 6676341986995664 TEST PURCHAS 567890"},
        {"-", "ATM (DESCRIPTION)", "03-12-2015 16:04 PAS: 1122"},
        {"-", "POS", "03-12-2015 16:04 PAS: 1122"},
        {"NL83ABNA0437015300", "ACHMEA SCHADEVERZEKERINGEN N.V.",
         "EERSTE MAAND, MAART VERZEKERING 5002100023 310160"}}},
      // de Volksbank (ASN, SNS): the name under the :61:, the text begins
      // with the account and that name.
      {"wolph-mt940/ASNB/asn-2020-01-redacted.940.txt",
       {{"NL47INGB9999999999", "hr abcd voorbeeld", "Betaling sieraden"},
        {"NL56ASNB9999999999", "voorbeeld a b c d", "INTERNE OVERBOEKING VIA MOBIEL"},
        {"NL08ABNA9999999999", "international card services",
         card + "2020-01-05 19:47 000000000000000"},
        {"-", "-", "Kosten gebruik betaalrekening inclusief 1 betaalpas"},
        {"NL25INGB9999999999", "transfer solutions bv",
         "2020-01-28T14:32:46-000000000000089-NL25INGB9999999999-Transfer S olutions "
         "BV-DIVIDEND 28/01/2020"},
        {"NL08ABNA9999999999", "international card services",
         card + "2020-01-29 18:36 000000000000000"},
        {"NL56ASNB9999999999", "voorbeeld a b c d", "INTERNE OVERBOEKING VIA MOBIEL"},
        {"NL08ABNA9999999999", "international card services",
         card + "2020-01-31 21:27 000000000000000"}}},
      {"zilverline-mt940/sns/sns.txt",
       {{"-", "-", "creditrente                     01-01-13 tot 01-01-14"},
        {"NL11RABO0987654321", "f. spark bedrijf n.v.",
         "358857495-nl11rabo0987654321-f. spark bedrijf n.v."},
        {"NL11RABO0987654321", "f. spark bedrijf n.v.",
         "362249636-nl11rabo0987654321-f. spark bedrijf n.v."},
        {"NL11RABO0987654321", "f. spark bedrijf n.v.",
         "366919158-nl11rabo0987654321-f. spark bedrijf n.v."}}},
      // Rabobank: the IBAN under the :61:, the name in /NAME/.
      {"php-mt940/rabo-sample4.txt",
       {{"NL44RABO0123456789", "Rabobank RCKV",
         "20151208123123987 0030001100999991 Rabobank.nl - Order 347347"},
        {"-", "-", "/PREF/PmtInfId-20151208-987"},
        {"-", "-", "/PREF/PmtInfId-20151208-987/SOMETHING ELSE"}}},
      // ABN AMRO: the labelled fields IBAN: and NAAM: of its SEPA texts.
      {"zilverline-mt940/abn/abn_sepa_overboeking.txt",
       {{"NL56CHAS0101010101", "AA GHGHGH NETHERLANDS B.V.",
         "SEPA OVERBOEKING                 IBAN: NL56CHAS0101010101 BIC: CHASNL2XXXX           "
         "      NAAM: AA GHGHGH NETHERLANDS B.V. OMSCHRIJVING: 1412DEC 2015 CONSU LTING "
         "KENMERK: 7541410"}}},
      {"zilverline-mt940/abn/anb_sepa_overboeking_belastingdienst.txt",
       {{"NL88DEUT0123456789", "XXX YYYYYYYS B.V.",
         "987654321 2251099132899546 FACTUURNUMMER E-02315467 HBM FOOBAR"},
        {"NL86INGB0002445588", "BELASTINGDIENST APELDOORN",
         "SEPA OVERBOEKING                 IBAN: NL86INGB0002445588 BIC: INGBNL2A              "
         "      NAAM: BELASTINGDIENST APELDOORN BETALINGSKENM.: 1234123412345678"}}},
      // ING before /CNTP/: the text begins with the IBAN.
      {"zilverline-mt940/ing_structured.txt",
       {{"-", "-",
         "RC afrekening betalingsverkeer Factuurnr. 123456 Betreft rekening 12.34.567 "
         "Periode: 01-04-2013 / 30-06-2013"},
        {"-", "-", "0001234567 VAN Zkl Kwartaal Spaarrekening"},
        {"NL57ABNA0987654321", "-",
         "NL57ABNA0987654321 ABNANL2A J AAP NOTPROVIDED kilometervergoed ing 2e kwartaal 2013"},
        {"NL57ABNA0987654321", "-",
         "NL57ABNA0987654321 ABNANL2A J AAP / FOO B.V. NOTPROVIDED parkeren"},
        {"NL86INGB0002445588", "-",
         "NL86INGB0002445588 INGBNL2A BELASTINGDIENST BTW 2e kwartaal 2013 "
         "SCOR/CUR/8850426741301240"},
        {"-", "-", "0001234567 VAN Zkl Kwartaal Spaarrekening"},
        {"NL57ABNA0987654321", "-",
         "NL57ABNA0987654321 ABNANL2A J AAP kilometervergoeding 3e kwart aal"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const BankStatementFile f = read_mt940_file(bank_sample(std::string("mt940/") + c.file));
    const std::vector<const BankEntry*> entries = entries_of(f);
    ASSERT_EQ(entries.size(), c.entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entries[i]->counterparty_iban.value_or("-"), c.entries[i].iban);
      EXPECT_EQ(entries[i]->counterparty_name.value_or("-"), c.entries[i].name);
      EXPECT_EQ(entries[i]->description, c.entries[i].description);
    }
  }

  // ING's /CNTP/ and the /BIC/ subfield give the other party's bank too.
  const BankStatementFile ing =
      read_mt940_file(bank_sample("mt940/zilverline-mt940/ing/mt940_iban.txt"));
  EXPECT_EQ(ing.statements.at(0).entries.at(0).counterparty_bic, "ABNANL2A");
  const BankStatementFile knab = read_mt940_file(bank_sample("mt940/php-mt940/knab-sample.txt"));
  EXPECT_EQ(knab.statements.at(0).entries.at(4).counterparty_bic, "ABNANL2AXXX");
  const BankStatementFile abn =
      read_mt940_file(bank_sample("mt940/zilverline-mt940/abn/abn_sepa_overboeking.txt"));
  EXPECT_EQ(abn.statements.at(0).entries.at(0).counterparty_bic, "CHASNL2XXXX");

  // An ASN line without its entry date: read whole, with its other party.
  const BankStatementFile asn = read_mt940_file(
      ":20:0000000000\n:25:NL81ASNB9999999999\n:60F:C200101EUR444,29\n"
      ":61:200101    D65,00NOVBNL47INGB9999999999\nhr abcd voorbeeld\n"
      ":86:NL47INGB9999999999 hr abcd voorbeeld\n" +
      std::string(65, ' ') + "\nBetaling sieraden" + std::string(48, ' ') +
      "\n:62F:C200101EUR379,29\n");
  ASSERT_EQ(asn.statements.size(), 1U);
  ASSERT_EQ(asn.statements[0].entries.size(), 1U);
  const BankEntry& paid = asn.statements[0].entries[0];
  EXPECT_EQ(paid.credit_debit, CreditDebit::Debit);
  EXPECT_EQ(paid.amount.to_string(), "65.00");
  EXPECT_EQ(paid.counterparty_iban, "NL47INGB9999999999");
  EXPECT_EQ(paid.counterparty_name, "hr abcd voorbeeld");
  EXPECT_EQ(paid.description, "Betaling sieraden");
  EXPECT_TRUE(mt940_balances_add_up(asn.statements[0]));
}

// Triodos' ">NN" subfields: the free text of >20 to >29 joined without the
// codes (a word runs from one into the next), >31 the other party's account
// unless it is the statement's own (which Triodos writes there), >32 and >33
// the other party's name; a SEPA line's bank identifier and IBAN in >20 and
// >21. The reading as the subfields alone gave it (the identity of lines
// stored before) keeps the text as it stands.
TEST(Mt940Samples, TriodosSubfieldsWithoutTheirCodes) {
  struct Want {
    const char* iban;
    const char* bic;
    std::string description;
  };
  const std::string plain =
      "TENAAMSTELLING TEGENREKENING EN ADRES TEGENREKENING EN PLAATS TEGENREKENING EN EEN LANGE "
      "OMSCHRIJVING VAN DE TRANSACTIE";
  struct Case {
    const char* file;
    std::vector<Want> entries;
  } cases[] = {
      {"zilverline-mt940/triodos.txt",
       {{"-", "-", "ALGEMENE TUSSENREKENING KOSTEN VAN 01-10-2010 TOT EN MET 31-12-2010"},
        {"-", "-", "HUUR KANTOOR - FEB 2010"}}},
      {"php-mt940/triodos-sample.txt",
       {{"-", "-", plain},
        {"-", "-", "TENAAMSTELLING TEGENREKENING 1111222233334444"},
        {"AA99BBBB0555555555", "BBBBAA2U", plain},
        {"AA99BBBB0555555555", "BBBBAA2U", plain + " 1111222233334444"},
        {"-", "-", plain},
        {"-", "-", "TENAAMSTELLING TEGENREKENING 1111222233334444"},
        {"AA99BBBB0888888888", "BBBBAA2U", plain},
        {"AA99BBBB0888888888", "BBBBAA2U", plain + " 1111222233334444"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = bank_sample(std::string("mt940/") + c.file);
    const BankStatementFile f = read_mt940_file(text);
    const std::vector<const BankEntry*> entries = entries_of(f);
    ASSERT_EQ(entries.size(), c.entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entries[i]->counterparty_iban.value_or("-"), c.entries[i].iban);
      EXPECT_EQ(entries[i]->counterparty_bic.value_or("-"), c.entries[i].bic);
      EXPECT_FALSE(entries[i]->counterparty_name);
      EXPECT_EQ(entries[i]->description, c.entries[i].description);
    }
  }
  auto before =
      parse_mt940(bank_sample("mt940/zilverline-mt940/triodos.txt"), Mt940Reading::SubfieldsOnly);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->statements.at(0).entries.at(0).description,
            "000>100987654321 >20ALGEMENE TUSSENREKENING KOS>21TEN VAN 01-10-2010 TOT EN M "
            ">22ET 31-12-2010>310390123456");

  // Another party's account in >31 and its name in >32 and >33, split in a word.
  const BankStatementFile other = read_mt940_file(
      ":20:1/1\n:25:TRIODOSBANK/0390123456\n:60F:C260301EUR100,00\n"
      ":61:260302D50,00N000NONREF\n:86:000>100000000000\n>20SERVICEKOSTEN MAART\n"
      ">310123456789>32VERHUURKANTOOR DE LINDE B>33.V.\n:62F:C260302EUR50,00\n");
  const BankEntry& paid = other.statements.at(0).entries.at(0);
  EXPECT_EQ(paid.description, "SERVICEKOSTEN MAART");
  EXPECT_EQ(paid.counterparty_iban, "0123456789");
  EXPECT_EQ(paid.counterparty_name, "VERHUURKANTOOR DE LINDE B.V.");
}

TEST(Mt940Samples, OldRabobankGivesEachTextLineItsOwnTag) {
  const BankStatementFile f = read_mt940_file(bank_sample("mt940/wolph-mt940/jejik/rabobank.sta"));
  ASSERT_FALSE(f.statements.empty());
  EXPECT_EQ(f.statements[0].entries.at(0).description,
            "Terugboeking NIET AKKOORD MET AFSCHRIJVING KOSTEN KINDEROPVANG JUNI 20095731");
}

TEST(Mt940Samples, CurrencyAndFundsCode) {
  const BankStatementFile f = read_mt940_file(bank_sample("mt940/wolph-mt940/cmxl/mt940.sta"));
  ASSERT_EQ(f.statements.size(), 3U);
  EXPECT_EQ(f.statements[0].currency, "DEM");
  EXPECT_EQ(f.statements[2].currency, "PLN");
  // ":61:0211011102DR800,..." is a debit of 800 with funds code R.
  const BankEntry& e = f.statements[1].entries.at(0);
  EXPECT_EQ(e.credit_debit, CreditDebit::Debit);
  EXPECT_EQ(e.amount.to_string(), "800");
  EXPECT_EQ(e.reference, "55555");
}

TEST(Mt940Samples, FebruaryThirtiethFails) {
  EXPECT_EQ(mt940_error(bank_sample("mt940/wolph-mt940/self-provided/february_30.sta")),
            "Invalid date in :61:: 160230");
}

TEST(Mt940Fields, Balances) {
  struct Case {
    const char* field;
    const char* expected;  // amount, or the error message
    bool ok;
  } cases[] = {
      {"C240101EUR1500,00", "1500.00", true},
      {"D240101EUR1500,00", "-1500.00", true},
      {"C240101EUR1000,", "1000", true},
      {"D240101EUR0,00", "0.00", true},
      {"C24010EUR", "MT940 balance too short: C24010EUR", false},
      {"X240101EUR1,00", "MT940 balance mark is not C or D: X240101EUR1,00", false},
      {"C240101EUR1.234,56", "Invalid balance '1.234.56': Invalid decimal: two decimal points",
       false},
      // The mark is the sign: a signed or grouped figure is no MT940 amount.
      {"D240101EUR-1500,00", "Invalid balance '-1500.00': Invalid decimal: unknown character",
       false},
      {"C240101EUR+1,00", "Invalid balance '+1.00': Invalid decimal: unknown character", false},
      {"C240101EUR1_000,00", "Invalid balance '1_000.00': Invalid decimal: unknown character",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto r = parse_mt940_balance(c.field);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->to_string(), c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.expected);
    }
  }
}

TEST(Mt940Fields, LineField) {
  struct Case {
    const char* line;
    const char* date;
    CreditDebit direction;
    const char* amount;
    const char* reference;  // "-" for absent
  } cases[] = {
      {":61:2401150115D12,50NTRFNONREF//PREF123", "2024-01-15", CreditDebit::Debit, "12.50",
       "PREF123"},
      {":61:240115RC100,00NTRF", "2024-01-15", CreditDebit::Debit, "100.00", "-"},
      {":61:240115RD100,00NTRF", "2024-01-15", CreditDebit::Credit, "100.00", "-"},
      {":61:2401150116RC100,00NTRF", "2024-01-15", CreditDebit::Debit, "100.00", "-"},
      {":61:240115C1000,NTRFNONREF//A//B", "2024-01-15", CreditDebit::Credit, "1000", "A"},
      {":61:240115D5,NDDTNONREF", "2024-01-15", CreditDebit::Debit, "5", "-"},
      {":61:2401150115CR7,5NTRFX//", "2024-01-15", CreditDebit::Credit, "7.5", ""},
      // No entry date, its four places left blank (ASN).
      {":61:200101    D65,00NOVBNL47INGB9999999999", "2020-01-01", CreditDebit::Debit, "65.00",
       "-"},
      {":61:200105    C1000,00NIOBNL56ASNB9999999999//X1", "2020-01-05", CreditDebit::Credit,
       "1000.00", "X1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const BankStatementFile f =
        read_mt940_file(std::string(":25:NL12BANK0123456789EUR\n") + c.line + "\n");
    ASSERT_EQ(f.statements.size(), 1U);
    ASSERT_EQ(f.statements[0].entries.size(), 1U);
    const BankEntry& e = f.statements[0].entries[0];
    EXPECT_EQ(e.date.to_string(), c.date);
    EXPECT_EQ(e.credit_debit, c.direction);
    EXPECT_EQ(e.amount.to_string(), c.amount);
    EXPECT_EQ(e.reference.value_or("-"), c.reference);
    EXPECT_EQ(e.description, "");
  }

  struct Bad {
    const char* line;
    const char* message;
  } bad[] = {
      {":61:240115C1,00", "MT940 :61: line too short: 240115C1,00"},
      {":61:XX0115D12,50NTRFNONREF", "Invalid date in :61:: XX0115"},
      {":61:24AB15D12,50NTRFNONREF", "Invalid date in :61:: 24AB15"},
      {":61:240230D12,50NTRFNONREF", "Invalid date in :61:: 240230"},
      // Characters outside ASCII where the date stands: an error, no crash.
      {":61:2401éD12,50NTRFNONREF", "Invalid date in :61:: 2401é"},
      {":61:240115é12,50NTRFNONREF", "No C/D indicator in :61:: 240115é12,50NTRFNONREF"},
      {":61:240115X12,50NTRFNONREF", "No C/D indicator in :61:: 240115X12,50NTRFNONREF"},
      {":61:240115D12.5.0NTRFNONREF",
       "Invalid amount '12.5.0': Invalid decimal: two decimal points"},
      // A signed amount would book a payment as a receipt (D with -10).
      {":61:240115D-10,00NTRFNONREF",
       "Invalid amount '-10.00': Invalid decimal: unknown character"},
      {":61:240115C+10,00NTRFNONREF",
       "Invalid amount '+10.00': Invalid decimal: unknown character"},
      {":61:240115C1_0,00NTRFNONREF",
       "Invalid amount '1_0.00': Invalid decimal: unknown character"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.line);
    EXPECT_EQ(mt940_error(std::string(":25:X\n") + b.line + "\n"), b.message);
  }
}

TEST(Mt940Fields, AccountCurrencyAndBlocks) {
  BankStatementFile f = read_mt940_file(
      ":20:A\n:25:NL12BANK0123456789EUR\n:60F:C240101EUR100,00\n"
      ":61:2401020102D12,50NTRFNONREF\n:86:Huur\n:61:2401030103C2,NTRFNONREF\n"
      ":62F:C240103EUR89,50\n");
  ASSERT_EQ(f.statements.size(), 1U);
  const BankStatement& s = f.statements[0];
  EXPECT_EQ(s.account_iban, "NL12BANK0123456789");
  EXPECT_EQ(s.currency, "EUR");
  ASSERT_EQ(s.entries.size(), 2U);
  EXPECT_EQ(s.entries[0].description, "Huur");
  EXPECT_EQ(s.from_date->to_string(), "2024-01-02");
  EXPECT_EQ(s.to_date->to_string(), "2024-01-03");
  EXPECT_TRUE(mt940_balances_add_up(s));

  f = read_mt940_file(
      ":25:BANKNL2A/NL12BANK0123456789\n:60F:D240101USD5,00\n:62F:D240101USD5,00\n");
  ASSERT_EQ(f.statements.size(), 1U);
  EXPECT_EQ(f.statements[0].account_iban, "BANKNL2A/NL12BANK0123456789");
  EXPECT_EQ(f.statements[0].currency, "USD");
  EXPECT_EQ(f.statements[0].opening_balance.to_string(), "-5.00");
  EXPECT_FALSE(f.statements[0].from_date);

  f = read_mt940_file(":25:1700.59.308JPY\n");
  EXPECT_EQ(f.statements.at(0).account_iban, "1700.59.308");
  EXPECT_EQ(f.statements.at(0).currency, "JPY");

  // Two blocks: two statements; the header piece gives none.
  f = read_mt940_file(
      "{1:F01BANK}{2:I940}{4:\n:20:1\n:25:A\n:61:240101C1,00NTRFNONREF\n-}\n"
      "{1:F01BANK}{2:I940}{4:\n:20:2\n:25:B\n:86:before any line\n-}{5:}\n");
  ASSERT_EQ(f.statements.size(), 2U);
  EXPECT_EQ(f.statements[0].account_iban, "A");
  EXPECT_EQ(f.statements[1].account_iban, "B");
  EXPECT_TRUE(f.statements[1].entries.empty());

  // Without blocks, each :20: starts the next message.
  f = read_mt940_file(
      ":20:1\n:25:A\n:60F:C240101EUR0,\n:62F:C240101EUR0,\n-\n:20:2\n:25:A\n"
      ":60F:C240102EUR0,\n:61:240102C1,NTRFNONREF\n:62F:C240102EUR1,\n-\n");
  ASSERT_EQ(f.statements.size(), 2U);
  EXPECT_EQ(f.statements[1].entries.size(), 1U);
  EXPECT_TRUE(mt940_balances_add_up(f.statements[0]));
  EXPECT_TRUE(mt940_balances_add_up(f.statements[1]));

  EXPECT_TRUE(read_mt940_file("not a statement\n").statements.empty());
}

TEST(Mt940Fields, DetailsAndTheirSubfields) {
  struct Case {
    const char* details;  // everything after the :61: line
    const char* name;     // "-" for absent
    const char* iban;
    const char* description;
  } cases[] = {
      // Free text followed by subfield lines.
      {":86:Betaling\n/NAME/Bakkerij Noord\n/IBAN/NL12BANK0123456789\n", "Bakkerij Noord",
       "NL12BANK0123456789", "Betaling"},
      // Subfields on the text's own line: the description is the free text.
      {":86:Parkeren centrum december /NAME/Gemeente Zuidhaven /IBAN/NL38BANK0123456789\n",
       "Gemeente Zuidhaven", "NL38BANK0123456789", "Parkeren centrum december"},
      {":86:Parkeren centrum december /NAME/Gemeente\nZuidhaven /IBAN/NL38BANK0123456789\n",
       "Gemeente Zuidhaven", "NL38BANK0123456789", "Parkeren centrum december"},
      {":86:Betaling\n/NAME/Bakkerij Noord\n/IBAN/NL12BANK0123456789\n/REMI/Factuur 2024-001\n",
       "Bakkerij Noord", "NL12BANK0123456789", "Factuur 2024-001"},
      // Structured text wrapped inside a word.
      {":86:/TRTP/SEPA OVERBOEKING/IBAN/NL12BANK01234/BIC/BANKNL2A/NAME/Bakk\nerij/REMI/F 1\n"
       "2/EREF/X\n",
       "Bakkerij", "NL12BANK01234", "F 12"},
      // A free line under a short text is text, not a name: no bank labels
      // it so.
      {":86:Parkeren centrum december\nGemeente Zuidhaven\n", "-", "-",
       "Parkeren centrum december Gemeente Zuidhaven"},
      // ... also when subfield lines follow it.
      {":86:Parkeren centrum december\nGemeente Zuidhaven\n"
       "/EREF/E-77/IBAN/NL38BANK0123456789/BIC/BANKNL2A\n",
       "-", "NL38BANK0123456789", "Parkeren centrum december Gemeente Zuidhaven"},
      {":86:Betaling\nBakkerij Noord\n/IBAN/NL12BANK0123456789/REMI/Factuur 7\n", "-",
       "NL12BANK0123456789", "Factuur 7"},
      // A structured text wrapped where a blank stood keeps the blank, at
      // the end of the line or at the start of the next.
      {":86:/TRTP/SEPA OVERBOEKING/IBAN/NL12BANK0123456789/BIC/BANKNL2A/NAME/NAAMXXX \n"
       "1/REMI/Kosten\n Periode 01-01-2013/EREF/NOTPROV\nIDED\n",
       "NAAMXXX 1", "NL12BANK0123456789", "Kosten Periode 01-01-2013"},
      // A text wrapped at the field's width, or of several lines, stays text.
      {":86:GIRO   428428 KPN - DIGITENNE    BETALINGSKENM.  000000042188659\n"
       "BETREFT FACTUUR D.D. 20-05-2011\n",
       "-", "-",
       "GIRO   428428 KPN - DIGITENNE    BETALINGSKENM.  000000042188659 BETREFT FACTUUR D.D. "
       "20-05-2011"},
      {":86:Maandhuur\nkantoor januari\nen februari\n", "-", "-",
       "Maandhuur kantoor januari en februari"},
      // ING: account, BIC, name, city; the remittance unstructured.
      {":86:/CNTP/NL57ABNA0876543211/ABNANL2A/B Bert///REMI/USTD//22-08\n-2014 Omschrijving/\n",
       "B Bert", "NL57ABNA0876543211", "22-08-2014 Omschrijving"},
      {":86:/CNTP/0007654332/////REMI/USTD//Spaar/\n", "-", "0007654332", "Spaar"},
      {":86:/NAME//IBAN//REMI/x\n", "-", "-", "x"},
      // No text at all.
      {"", "-", "-", ""},
      {":86:\n", "-", "-", ""},
      // Text that ends in a letter or a blank outside ASCII.
      {":86:Bakkerij Caf\xC3\xA9\n", "-", "-", "Bakkerij Caf\xC3\xA9"},
      {":86:\xC3\xA9\n", "-", "-", "\xC3\xA9"},
      {":86:Huur\xC2\xA0\n", "-", "-", "Huur"},
      {":86:/NAME/\xC3\x89"
       "en/IBAN/NL12BANK0123456789\n",
       "\xC3\x89"
       "en",
       "NL12BANK0123456789",
       "/NAME/\xC3\x89"
       "en/IBAN/NL12BANK0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details);
    const BankStatementFile f = read_mt940_file(std::string(":25:A\n:61:240101C1,00NTRFNONREF\n") +
                                                c.details + ":62F:C240101EUR1,00\n:86:/SUM/1/\n");
    ASSERT_EQ(f.statements.at(0).entries.size(), 1U);
    const BankEntry& e = f.statements[0].entries[0];
    EXPECT_EQ(e.counterparty_name.value_or("-"), c.name);
    EXPECT_EQ(e.counterparty_iban.value_or("-"), c.iban);
    EXPECT_EQ(e.description, c.description);
  }
}

struct Mt940LayoutLine {
  CreditDebit direction;
  const char* amount;
  const char* iban;  // "-" for none
  const char* name;
  const char* description;
};
struct Mt940LayoutCase {
  const char* what;
  std::string text;
  const char* account;
  const char* opening;
  const char* closing;
  std::vector<Mt940LayoutLine> lines;  // of the first statement
};

void expect_mt940_layout(const Mt940LayoutCase& c) {
  ASSERT_FALSE(c.text.empty());
  const BankStatementFile f = read_mt940_file(c.text);
  ASSERT_FALSE(f.statements.empty());
  const BankStatement& s = f.statements[0];
  EXPECT_EQ(s.account_iban, c.account);
  EXPECT_EQ(s.opening_balance.to_string(), c.opening);
  EXPECT_EQ(s.closing_balance.to_string(), c.closing);
  ASSERT_GE(s.entries.size(), c.lines.size());
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    SCOPED_TRACE(i);
    const BankEntry& e = s.entries[i];
    EXPECT_EQ(e.credit_debit, c.lines[i].direction);
    EXPECT_EQ(e.amount.to_string(), c.lines[i].amount);
    EXPECT_EQ(e.counterparty_iban.value_or("-"), c.lines[i].iban);
    EXPECT_EQ(e.counterparty_name.value_or("-"), c.lines[i].name);
    EXPECT_EQ(e.description, c.lines[i].description);
  }
}

// The layouts of each bank as it writes them: the mark in either case, the
// old account number as the IBAN the bank's other exports give it, and the
// other party where an old layout puts it (Rabobank in the :61:, ING at the
// start of the :86:), never a free line of text.
TEST(Mt940Samples, EachBankAsItWritesIt) {
  const std::vector<Mt940LayoutCase> cases = {
      // ABN AMRO's own example writes a lower-case mark; its account is the
      // nine-digit number its TAB export turns into NL02ABNA0123456789.
      {"abn lower-case mark",
       "ABNANL2A\n940\nABNANL2A\n:20:ABN AMRO BANK NV\n:25:123456789\n:28:13501/1\n"
       ":60F:C120511EUR100,00\n:61:1205120514d1,01N946NONREF\n"
       ":86:/TRTP/SEPA OVERBOEKING/IBAN/NL86INGB0002445588/BIC/INGBNL2A/NAME/NAAMXXX \n"
       "1/REMI/OMSCHRIJVING/EREF/NOTPROVIDED\n"
       ":61:1205140514c2,50N196NONREF\n:86:RENTE\n:62F:c120514EUR101,49\n-\n",
       "NL02ABNA0123456789",
       "100.00",
       "101.49",
       {{CreditDebit::Debit, "1.01", "NL86INGB0002445588", "NAAMXXX 1", "OMSCHRIJVING"},
        {CreditDebit::Credit, "2.50", "-", "-", "RENTE"}}},
      {"abn public sample",
       bank_sample("mt940/zilverline-mt940/abn/anb_sepa_overboeking_belastingdienst.txt"),
       "NL02ABNA0123456789",
       "10000.00",
       "95350.00",
       {{CreditDebit::Debit, "150.00", "NL88DEUT0123456789", "XXX YYYYYYYS B.V.",
         "987654321 2251099132899546 FACTUURNUMMER E-02315467 HBM FOOBAR"},
        {CreditDebit::Debit, "500", "NL86INGB0002445588", "BELASTINGDIENST APELDOORN",
         "SEPA OVERBOEKING                 IBAN: NL86INGB0002445588 BIC: INGBNL2A              "
         "      NAAM: BELASTINGDIENST APELDOORN BETALINGSKENM.: 1234123412345678"}}},
      // Old ING: the other party's account begins the text, the line under
      // it is text.
      {"old ing",
       bank_sample("mt940/php-mt940/ing-sample.txt"),
       "0000000000",
       "0.00",
       "3.47",
       {{CreditDebit::Credit, "25.03", "0111111111", "-",
         "0111111111 ING Bank N.V. inzake TEST EJ004GREENP29052010T1137"},
        {CreditDebit::Debit, "3.03", "0111111111", "-",
         "0111111111 GPSEOUL SPOEDBETALING MPBZS1016000047 GPSEOUL"}}},
      {"old ing, own account",
       "0000 01INGBNL2AXXXX00001\n940 00\n:20:MPBZ\n:25:0001234567\n:28C:000\n"
       ":60F:C100722EUR10,00\n:61:100722C1,00NTRFNONREF\n"
       ":86:0123456789 J JANSEN\nStarters Investeri 11.22.33.444 TERMIJN 3\n"
       ":61:100722D2,00NTRFNONREF\n:86:0001234567 VAN Zkl Kwartaal Spaarrekening\n"
       ":62F:C100722EUR9,00\n-XXX\n",
       "NL20INGB0001234567",
       "10.00",
       "9.00",
       {{CreditDebit::Credit, "1.00", "0123456789", "-",
         "0123456789 J JANSEN Starters Investeri 11.22.33.444 TERMIJN 3"},
        {CreditDebit::Debit, "2.00", "-", "-", "0001234567 VAN Zkl Kwartaal Spaarrekening"}}},
      // Old Rabobank: the other party's account and name in the :61:.
      {"old rabobank",
       // Its account number 1567.50.961 is the IBAN its later files write.
       bank_sample("mt940/zilverline-mt940/two_accounts.txt"),
       "NL50RABO0156750961",
       "9265.12",
       "2666.37",
       {{CreditDebit::Debit, "6098.75", "P002445588", "Belastingdienst Apeldoor",
         "BETALINGSKENM.  0189827218201120"},
        {CreditDebit::Debit, "500.00", "0266050522", "Arvato Fin Serv Ltd",
         "BETALINGSKENM.  3010675705 GOOGLE GOOG6291713437 1402786401"}}},
  };
  for (const Mt940LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    expect_mt940_layout(c);
  }

  // The old Rabobank sample: the bank's own charge names itself in the :61:
  // and gives no account; its period stands in the :86:.
  const BankStatementFile rabo =
      read_mt940_file(bank_sample("mt940/zilverline-mt940/rabobank.txt"));
  const BankEntry* charge = nullptr;
  for (const auto& st : rabo.statements) {
    for (const auto& e : st.entries) {
      if (e.amount.to_string() == "30.25") charge = &e;
    }
  }
  ASSERT_NE(charge, nullptr);
  EXPECT_EQ(charge->counterparty_name, "Kosten");
  EXPECT_FALSE(charge->counterparty_iban);
  EXPECT_EQ(charge->description, "Periode 01-07-2012 t/m 30-09-2012");
  EXPECT_EQ(rabo.statements.at(0).entries.at(0).counterparty_iban, "1313131319");
  EXPECT_EQ(rabo.statements.at(0).entries.at(0).counterparty_name, "J. DOE");

  // A file that gives no opening balance answers none, not 0.
  const BankStatementFile no_opening =
      read_mt940_file(":20:X\n:25:NL12BANK0123456789\n:61:240101C1,00NTRFNONREF\n");
  EXPECT_TRUE(bank_statement_to_json(no_opening.statements.at(0))["opening_balance"].is_null());
}

}  // namespace
}  // namespace tallvane::import_export::bank
