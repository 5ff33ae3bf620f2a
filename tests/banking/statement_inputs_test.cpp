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
  bank::StagingIdentity base{"acme", "2024-03-01",         "10.00", "Credit", "Huur",
                             "REF1", "NL01BANK0123456789", 0};
  const std::string h = bank::staging_dedup_hash(base);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h, bank::staging_dedup_hash(base));
  auto differs = [&](auto change) {
    bank::StagingIdentity other = base;
    change(other);
    return bank::staging_dedup_hash(other) != h;
  };
  EXPECT_TRUE(differs([](auto& i) { i.company_id = "other"; }));
  EXPECT_TRUE(differs([](auto& i) { i.statement_date = "2024-03-02"; }));
  EXPECT_TRUE(differs([](auto& i) { i.amount = "10.0"; }));
  EXPECT_TRUE(differs([](auto& i) { i.side = "Debit"; }));
  EXPECT_TRUE(differs([](auto& i) { i.description = "Huur maart"; }));
  EXPECT_TRUE(differs([](auto& i) { i.entry_reference = "REF2"; }));
  EXPECT_TRUE(differs([](auto& i) { i.counterparty_iban = ""; }));
  EXPECT_TRUE(differs([](auto& i) { i.occurrence = 1; }));
  // A separator inside a text cannot make two different lines one.
  bank::StagingIdentity a = base, b = base;
  a.description = "Huur|REF1";
  a.entry_reference = "";
  b.description = "Huur";
  b.entry_reference = "REF1";
  EXPECT_NE(bank::staging_dedup_hash(a), bank::staging_dedup_hash(b));
}

TEST(BankUtf8Check, NamesTheFirstBadSequence) {
  EXPECT_FALSE(bank::utf8_fault("caf\xC3\xA9"));
  EXPECT_EQ(bank::utf8_fault("ab\xFF").value_or(""),
            "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(bank::utf8_fault("a\xE2\x82z").value_or(""),
            "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(bank::utf8_fault("a\xE2\x82").value_or(""),
            "incomplete utf-8 byte sequence from index 1");
}

}  // namespace
}  // namespace tallvane::banking
