// The pure parts of the statement upload: which reader a file goes to, the
// identity a staging line is stored under, and the encoding check.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "banking/staging_identity.hpp"
#include "banking/statement_inputs.hpp"

namespace tallvane::banking {
namespace {

namespace bank = tallvane::banking;

TEST(BankReaderChoice, FollowsFormatThenNameThenContent) {
  struct Case {
    std::optional<std::string> format;
    std::string file_name;
    std::string data;
    bank::StatementReader reader;
    std::string profile;
  };
  // A given format wins over name and content, and is matched exactly: "MT940" is not "mt940" and
  // so becomes a CSV profile of that name. A "csv_" prefix is cut off, giving "ing" for "csv_ing"
  // and an empty profile for "csv_", while "csv" has no underscore and stays whole. Without a
  // format the content can overrule the name: ":20:123" in "a.xml" goes to the MT940 reader, but
  // "date" in "afschrift.xml" stays with CAMT.053.
  const std::vector<Case> cases = {
      {"mt940", "a.csv", "x", bank::StatementReader::Mt940, ""},
      {"camt053", "a.csv", "x", bank::StatementReader::Camt053, ""},
      {"csv_ing", "a.xml", "<?xml", bank::StatementReader::Csv, "ing"},
      {"ing", "a.sta", ":20:", bank::StatementReader::Csv, "ing"},
      {"csv", "a.xml", "<?xml", bank::StatementReader::Csv, "csv"},
      {"csv_", "a.xml", "", bank::StatementReader::Csv, ""},
      {"MT940", "a.sta", ":20:", bank::StatementReader::Csv, "MT940"},
      {std::nullopt, "afschrift.xml", "date", bank::StatementReader::Camt053, ""},
      {std::nullopt, "afschrift.XML", "<?xml version", bank::StatementReader::Camt053, ""},
      {std::nullopt, "afschrift.XML", "\xEF\xBB\xBF<?xml", bank::StatementReader::Camt053, ""},
      {std::nullopt, "afschrift.sta", "date", bank::StatementReader::Mt940, ""},
      {std::nullopt, "afschrift.mt940", "date", bank::StatementReader::Mt940, ""},
      {std::nullopt, "a.txt", ":20:123", bank::StatementReader::Mt940, ""},
      {std::nullopt, "", "{1:F01", bank::StatementReader::Mt940, ""},
      {std::nullopt, "a.xml", ":20:123", bank::StatementReader::Mt940, ""},
      {std::nullopt, "a.txt", " :20:", bank::StatementReader::Mt940, ""},
      {std::nullopt, "a.csv", "date,amount\n", bank::StatementReader::Csv, ""},
  };
  for (const Case& c : cases) {
    const auto choice = bank::choose_statement_reader(c.format, c.file_name, c.data);
    EXPECT_EQ(choice.reader, c.reader) << c.format.value_or("-") << " " << c.file_name;
    EXPECT_EQ(choice.profile_id, c.profile) << c.format.value_or("-") << " " << c.file_name;
    // Without a format a CSV file gets the profile that reads it.
    EXPECT_EQ(choice.detect_profile, !c.format && c.reader == bank::StatementReader::Csv);
  }
}

TEST(BankStagingIdentity, EveryFieldAndTheOccurrenceCount) {
  // The trailing 0 is the occurrence. Raising it to 1 must change the hash, which lets two
  // otherwise identical movements of one statement both be stored.
  bank::StagingIdentity base{"acme", "2024-03-01",         "10.00", "Credit", "Huur",
                             "REF1", "NL01BANK0123456789", 0};
  const std::string h = bank::staging_dedup_hash(base);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h, bank::staging_dedup_hash(base));
  // Changes one field in a copy of the base. An unchanged hash would mean the field is left out,
  // and lines differing only there would be taken for duplicates.
  auto differs = [&](auto change) {
    bank::StagingIdentity other = base;
    change(other);
    return bank::staging_dedup_hash(other) != h;
  };
  EXPECT_TRUE(differs([](auto& i) { i.company_id = "other"; }));
  EXPECT_TRUE(differs([](auto& i) { i.statement_date = "2024-03-02"; }));
  // The amount is hashed as text, so "10.0" and "10.00" differ although the number is the same.
  // Callers have to write amounts in one fixed form, or a line read twice gets two identities.
  EXPECT_TRUE(differs([](auto& i) { i.amount = "10.0"; }));
  EXPECT_TRUE(differs([](auto& i) { i.side = "Debit"; }));
  EXPECT_TRUE(differs([](auto& i) { i.description = "Huur maart"; }));
  EXPECT_TRUE(differs([](auto& i) { i.entry_reference = "REF2"; }));
  EXPECT_TRUE(differs([](auto& i) { i.counterparty_iban = ""; }));
  EXPECT_TRUE(differs([](auto& i) { i.occurrence = 1; }));
  // A separator inside a text cannot make two different lines one.
  bank::StagingIdentity a = base, b = base;
  // The same characters, divided differently over description and reference, must still give two
  // hashes.
  a.description = "Huur|REF1";
  a.entry_reference = "";
  b.description = "Huur";
  b.entry_reference = "REF1";
  EXPECT_NE(bank::staging_dedup_hash(a), bank::staging_dedup_hash(b));
}

// A row an earlier reading stored against a line read now: the same movement
// only where the texts are the line's read another way, as the earlier
// readers stored them (blank text parts, a whole labelled text, the default
// columns of a six-column export, a wrapped text), never where another party
// or another text is named.
TEST(BankLineReadAgain, TextsAgreeOnlyWhereOneReadingHoldsTheOther) {
  using Agreement = bank::TextAgreement;
  // Every case is judged at two levels. Same is the stricter one: wherever it is expected to hold,
  // Contained is expected too, but not the other way round.
  struct Case {
    const char* what;
    bank::StagingLineTexts stored;
    bank::StagingLineTexts read;
    std::vector<std::string> own_accounts;
    bool same;
    bool contained;
  };
  // The whole bank text sits in the description and the other fields are empty. The newer reading
  // has split it, and its description, name and account can each be found in this one text, so the
  // rows agree as Contained but not as Same.
  const bank::StagingLineTexts abn_stored{
      "SEPA Overboeking                 IBAN: NL02ABNA0123456789        BIC: ABNANL2A            "
      "        Naam: Lunchroom Noord           Omschrijving: Factuur 2026-021",
      "", "", ""};
  // The default columns shifted the fields: the own account landed in the description, the other
  // party's account in the name, and the party's name in the account field.
  const bank::StagingLineTexts bunq_stored{"NL11BUNQ2025123456", "NL72BUNQ9900012345", "bunq", ""};
  // Names the account that the stored description holds. The empty entry must not make just any
  // text agree, as the case with another party of the same day shows.
  const std::vector<std::string> bunq_own{"NL11BUNQ2025123456", ""};
  // Some refusals guard against a bare substring test: "Factuur 12" is the start of "Factuur 123",
  // and "kos" of "Kosten", yet neither pair may agree. Two rows without any text give no evidence
  // and do not agree either. Spaces, in contrast, carry no weight: "NAAMXXX1 KostenPeriode" and
  // "NAAMXXX 1 Kosten Periode" are equal once they are dropped.
  const std::vector<Case> cases = {
      {"blank text parts", {"Lorem ipsum  ", "Tegenpartij 3", "NL01RABO1234567890", ""},
       {"Lorem ipsum", "Tegenpartij 3", "NL01RABO1234567890", ""}, {""}, true, true},
      {"a wrap's space", {"NAAMXXX1 KostenPeriode", "", "", ""},
       {"NAAMXXX 1 Kosten Periode", "", "", ""}, {}, true, true},
      {"another text of the same party", {"Lorem ipsum  ", "Tegenpartij 3", "NL01RABO1234567890", ""},
       {"Huur juli", "Tegenpartij 3", "NL01RABO1234567890", ""}, {""}, false, false},
      {"the party taken out of a labelled text", abn_stored,
       {"Factuur 2026-021", "Lunchroom Noord", "NL02ABNA0123456789", ""}, {"NL91ABNA0417164300"},
       false, true},
      {"another party beside a labelled text", abn_stored,
       {"Factuur 2026-021", "Bakkerij Zuid", "NL55RABO0987654321", ""}, {"NL91ABNA0417164300"},
       false, false},
      {"a six-column export read by the default columns", bunq_stored,
       {"invoice 410408", "bunq", "NL72BUNQ9900012345", ""}, bunq_own, false, true},
      {"another party of the same day and amount", bunq_stored,
       {"Broodjes mei", "Bakkerij Zuid", "NL55RABO0987654321", ""}, bunq_own, false, false},
      {"a reference the earlier reading kept in the text",
       {"Betaling 2024-031 REF778812", "Bakkerij Noord", "", ""},
       {"Betaling 2024-031", "Bakkerij Noord", "", "REF778812"}, {}, false, true},
      {"two equal direct debits told apart by their references",
       {"Incasso premie", "Verzekeraar Noord", "NL20INGB0001234567", "MNDT-1234"},
       {"Incasso premie", "Verzekeraar Noord", "NL20INGB0001234567", "MNDT-5678"}, {}, false,
       false},
      {"a reference an earlier reading ran on into the next field",
       {"Incasso premie", "Verzekeraar Noord", "", "MNDT-1234 Voor: J SMITH"},
       {"Incasso premie", "Verzekeraar Noord", "", "MNDT-1234"}, {}, true, true},
      {"another invoice number", {"Factuur 12", "Hout en Bouw Oost", "", ""},
       {"Factuur 123", "Hout en Bouw Oost", "", ""}, {}, false, false},
      {"a text too short to tell", {"Kosten betalingsverkeer", "", "", ""}, {"kos", "", "", ""}, {},
       false, false},
      {"no text at all", {"", "", "", ""}, {"", "", "", ""}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bank::staging_texts_read_alike(c.stored, c.read, c.own_accounts, Agreement::Same),
              c.same);
    EXPECT_EQ(
        bank::staging_texts_read_alike(c.stored, c.read, c.own_accounts, Agreement::Contained),
        c.contained);
  }
}

TEST(BankLineReadAgain, OwnAccountsAlikeAcrossTheirForms) {
  // The old account number is the end of the IBAN without its leading zero: 0417164300 against
  // 417164300.
  EXPECT_TRUE(bank::staging_own_accounts_alike("417164300", "NL91ABNA0417164300"));
  // Letter case and grouping spaces do not matter.
  EXPECT_TRUE(bank::staging_own_accounts_alike("NL91ABNA0417164300", "nl91 abna 0417 1643 00"));
  EXPECT_TRUE(bank::staging_own_accounts_alike("", ""));
  // An unknown account matches only another unknown one, never a known number.
  EXPECT_FALSE(bank::staging_own_accounts_alike("", "NL91ABNA0417164300"));
  EXPECT_FALSE(bank::staging_own_accounts_alike("417164300", "NL02ABNA0123456789"));
  // The same bank and the same first digits are not enough; the rest of the number has to match as
  // well.
  EXPECT_FALSE(bank::staging_own_accounts_alike("NL11BUNQ2025123456", "NL44BUNQ2025654321"));
}

TEST(BankUtf8Check, NamesTheFirstBadSequence) {
  EXPECT_FALSE(bank::utf8_fault("caf\xC3\xA9"));
  // 0xFF can never occur in UTF-8, so that one byte is the fault. Indexes count bytes from 0.
  EXPECT_EQ(bank::utf8_fault("ab\xFF").value_or(""),
            "invalid utf-8 sequence of 1 bytes from index 2");
  // 0xE2 opens a three-byte sequence and 0x82 continues it, but "z" cannot. The two bytes before
  // the "z" are reported, starting at index 1.
  EXPECT_EQ(bank::utf8_fault("a\xE2\x82z").value_or(""),
            "invalid utf-8 sequence of 2 bytes from index 1");
  // The same two bytes at the end of the text: nothing contradicts them, the third byte is just
  // absent, so the message says incomplete and gives no length.
  EXPECT_EQ(bank::utf8_fault("a\xE2\x82").value_or(""),
            "incomplete utf-8 byte sequence from index 1");
}

}  // namespace
}  // namespace tallvane::banking
