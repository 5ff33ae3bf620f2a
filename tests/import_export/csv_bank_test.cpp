// The bank CSV reader: the public exports of ING, Knab, ASN, Triodos and ABN
// AMRO read through the seeded profiles, and the field, direction and error
// rules as tables.
#include "import_export/bank/csv_bank.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bank_test_support.hpp"
#include "storage/seed_bank_profiles.hpp"

namespace tallvane::import_export::bank {
namespace {

using testing::bank_dec;
using testing::bank_sample;

// A seeded profile as the upload turns its row into a layout.
BankCsvProfile seeded_csv_profile(std::string_view id) {
  // Ids are compared exactly and the first matching row wins, so a caller has to pass the id just
  // as it is seeded.
  for (const auto& p : storage::BUILTIN_BANK_PROFILES) {
    if (p.id != id) continue;
    BankCsvProfile out;
    // The layout holds a single delimiter character, so whatever follows the first one in the row
    // is ignored. The row's delimiter must not be empty, because front() needs at least one
    // character.
    out.delimiter = p.delimiter.front();
    // The row stores a number where the layout has a yes or no. Going through the setter gives
    // tests the same reduction that HeaderLinesAsStored checks, in which a stored 2 becomes plain
    // "has a heading".
    set_profile_header_lines(out, p.has_header);
    out.date_column = static_cast<std::uint32_t>(p.date_column);
    out.date_format = std::string(p.date_format);
    out.amount_column = static_cast<std::uint32_t>(p.amount_column);
    out.description_column = static_cast<std::uint32_t>(p.description_column);
    // An unset optional column stays unset instead of becoming 0, which would be a real column:
    // the indexes count from zero.
    auto col = [](std::optional<std::int32_t> c) -> std::optional<std::uint32_t> {
      if (!c) return std::nullopt;
      // Stored columns are signed and layout columns unsigned, so a seeded value has to be zero or
      // more. A -1 would wrap to 4294967295 here, not to "no column".
      return static_cast<std::uint32_t>(*c);
    };
    out.counterparty_name_column = col(p.counterparty_name_column);
    out.counterparty_iban_column = col(p.counterparty_iban_column);
    out.reference_column = col(p.reference_column);
    out.amount_is_signed = p.amount_is_signed != 0;
    out.credit_debit_column = col(p.credit_debit_column);
    out.own_account_column = col(p.own_account_column);
    out.description_titles = testing::builtin_description_titles(p.description_titles);
    return out;
  }
  // ADD_FAILURE marks the test failed but lets it run on, so a value still has to be returned.
  // ASSERT macros cannot be used in this function because they return without a value.
  ADD_FAILURE() << "no seeded profile " << id;
  return default_csv_profile();
}

// A seeded profile with the titles and balance columns of its bank, as the
// upload reads a built-in row.
BankCsvProfile builtin_csv_profile(std::string_view id) {
  BankCsvProfile p = seeded_csv_profile(id);
  // These titles are what sets this profile apart from the plain seeded one. Tests that swap
  // amount or description columns start from the seeded profile, so what they read depends on the
  // column numbers they set.
  p.field_titles = builtin_csv_field_titles(id);
  return p;
}

// Reads content that must give exactly one statement. A file with several accounts fails the size
// check here, which is why tests reset own_account_column before passing one in.
BankStatement read_csv_one(std::string_view content, const BankCsvProfile& profile) {
  // The last argument is the account used where the file names none. Its recognisable value lets a
  // test tell the fallback from an account read out of the file.
  auto file = parse_bank_csv(content, profile, "NL00TEST0000000000");
  EXPECT_TRUE(file) << (file ? "" : file.error().display());
  if (!file) return {};
  EXPECT_EQ(file->source_format, SourceFormat::Csv);
  EXPECT_EQ(file->statements.size(), 1U);
  // at() throws on an empty list, so a result without statements ends the test with an exception
  // instead of reading past the end.
  return file->statements.at(0);
}

// Returns only the message, for comparison with the full expected text. An input that parses after
// all gives "" next to the recorded failure, so the caller's comparison fails as well.
std::string read_csv_error(std::string_view content, const BankCsvProfile& profile) {
  auto file = parse_bank_csv(content, profile, "");
  EXPECT_FALSE(file);
  if (file) return "";
  EXPECT_EQ(file.error().kind, storage::DomainError::Kind::Import);
  return file.error().message;
}

// An entry keeps its amount without a sign and its direction apart from it. This puts the two
// together for balance arithmetic: 2000.00 with Debit becomes -2000.00.
core::Decimal csv_signed_amount(const BankEntry& e) {
  return e.credit_debit == CreditDebit::Debit ? -e.amount : e.amount;
}

TEST(BankCsvSamples, IngCurrentExport) {
  const std::string content = bank_sample("bankcsv/ing/ing2ofx_Alle_rekeningen.csv");
  ASSERT_FALSE(content.empty());
  // The whole file as one run of lines, to check its figures across accounts.
  BankCsvProfile flat = seeded_csv_profile("ing");
  // Without an own-account column the reader has nothing to split on, so the lines of three
  // accounts land in one statement, under the account passed by the caller.
  flat.own_account_column.reset();
  const BankStatement s = read_csv_one(content, flat);
  ASSERT_EQ(s.entries.size(), 124U);
  EXPECT_EQ(s.account_iban, "NL00TEST0000000000");
  EXPECT_EQ(s.currency, "EUR");

  // The sums rely on a default-constructed Decimal being zero.
  core::Decimal credit;
  core::Decimal debit;
  int credits = 0;
  int with_iban = 0;
  for (const auto& e : s.entries) {
    if (e.credit_debit == CreditDebit::Credit) {
      credit += e.amount;
      ++credits;
    } else {
      debit += e.amount;
    }
    if (e.counterparty_iban) ++with_iban;
  }
  // 32 credits out of 124 lines leave 92 debits. Count and sums are checked together, since a line
  // with a flipped direction would change all three figures.
  EXPECT_EQ(credits, 32);
  EXPECT_EQ(credit.to_string(), "23814.37");
  EXPECT_EQ(debit.to_string(), "24899.22");
  EXPECT_EQ(with_iban, 54);

  const BankEntry& first = s.entries.front();
  EXPECT_EQ(first.date.to_string(), "2023-05-23");
  EXPECT_EQ(first.amount.to_string(), "2000.00");
  EXPECT_EQ(first.credit_debit, CreditDebit::Debit);
  EXPECT_EQ(first.counterparty_name, "a Acchouder 7");
  EXPECT_FALSE(first.counterparty_iban);
  EXPECT_EQ(first.description, "Naar Oranje spaarrekening K55512345 Valutadatum: 23-05-2023");
  EXPECT_EQ(s.entries[1].counterparty_iban, "NL58INGB0702712760");
  EXPECT_EQ(s.entries[1].credit_debit, CreditDebit::Credit);
  // The period is the date of the first and of the last line, not the earliest and the latest.
  // This file runs newest first, so from_date falls after to_date.
  EXPECT_EQ(s.from_date->to_string(), "2023-05-23");
  EXPECT_EQ(s.to_date->to_string(), "2023-05-02");

  // The file's own balance column (newest first, three accounts one after
  // the other): each balance is the account's older one plus the movement.
  BankCsvProfile balances = flat;
  // The balance is read by pointing the amount column at it, so the reader's own number parsing is
  // used. Entry i of this reading and entry i of the plain one come from the same line.
  balances.amount_column = 9;
  // A balance carries its own sign. Left unsigned, the profile would take the direction from the
  // movement's direction word and give the balance the wrong sign.
  balances.amount_is_signed = true;
  balances.description_column = 2;  // the own account
  const BankStatement b = read_csv_one(content, balances);
  ASSERT_EQ(b.entries.size(), 124U);
  int checked = 0;
  // Writing i + 1 < size() keeps the loop from running on an empty list, where size() - 1 would
  // wrap to a huge number.
  for (std::size_t i = 0; i + 1 < b.entries.size(); ++i) {
    // The description holds the own account here, so two neighbours that differ sit on a border
    // between accounts, where the balances have nothing to do with each other.
    if (b.entries[i].description != b.entries[i + 1].description) continue;
    SCOPED_TRACE(i);
    // Newest first means that entry i + 1 is the older one. Its balance plus the movement of entry
    // i has to give the balance shown on entry i.
    EXPECT_EQ(csv_signed_amount(b.entries[i]),
              csv_signed_amount(b.entries[i + 1]) + csv_signed_amount(s.entries[i]));
    ++checked;
  }
  // 124 lines make 123 neighbouring pairs, and three accounts in a row have two borders, which
  // leaves 121. Without this count the loop could skip everything and still pass.
  EXPECT_EQ(checked, 121);

  // Through the ING profile: one statement per own account ("Rekening"), in
  // the order the file first names them, the lines as in the file.
  auto file = parse_bank_csv(content, seeded_csv_profile("ing"), "NL00TEST0000000000");
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_EQ(file->statements.size(), 3U);
  // The pairs are account and line count in file order. 14 + 88 + 22 = 124, so no line is lost or
  // read twice by the split.
  const std::array<std::pair<std::string_view, std::size_t>, 3> accounts = {
      {{"NL90KNAB0445266309", 14}, {"NL94COBA0678011583", 88}, {"NL54BKMG0378842587", 22}}};
  // Runs on across the statements and is not reset per account. That works because each account's
  // lines form one block in this file, so the statements placed end to end equal the flat reading.
  std::size_t at = 0;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const BankStatement& own = file->statements[i];
    EXPECT_EQ(own.account_iban, accounts[i].first);
    ASSERT_EQ(own.entries.size(), accounts[i].second);
    EXPECT_EQ(own.from_date, own.entries.front().date);
    EXPECT_EQ(own.to_date, own.entries.back().date);
    for (const BankEntry& e : own.entries) {
      // Comparing the JSON covers every field that it writes at once, and shows that splitting by
      // account leaves the entries themselves unchanged.
      EXPECT_EQ(bank_entry_to_json(e), bank_entry_to_json(s.entries[at])) << at;
      ++at;
    }
  }
}

// Here the lines of two accounts alternate, unlike the previous sample with its blocks. The order
// of statements and the order of entries within each are therefore checked separately.
TEST(BankCsvSamples, IngAllAccountsExportGivesOneStatementPerOwnAccount) {
  const std::string content = bank_sample("bankcsv/ing/ing-alle-rekeningen.csv");
  ASSERT_FALSE(content.empty());
  auto file = parse_bank_csv(content, seeded_csv_profile("ing"), "");
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_EQ(file->statements.size(), 2U);
  const BankStatement& current = file->statements[0];
  const BankStatement& savings = file->statements[1];
  EXPECT_EQ(current.account_iban, "NL12INGB0001234567");
  EXPECT_EQ(savings.account_iban, "NL34INGB0007654321");
  ASSERT_EQ(current.entries.size(), 3U);
  ASSERT_EQ(savings.entries.size(), 2U);
  // Lines interleaved in the file keep their own order within their account.
  EXPECT_EQ(current.entries[0].counterparty_name, "Kosten OranjePakket");
  EXPECT_EQ(current.entries[1].counterparty_name, "Hout & Bouw Oost B.V.");
  EXPECT_EQ(current.entries[2].amount.to_string(), "500.00");
  EXPECT_EQ(current.entries[2].credit_debit, CreditDebit::Debit);
  EXPECT_EQ(savings.entries[0].counterparty_name, "Kosten OranjePakket");
  EXPECT_EQ(savings.entries[1].amount.to_string(), "500.00");
  EXPECT_EQ(savings.entries[1].credit_debit, CreditDebit::Credit);
  EXPECT_EQ(current.from_date->to_string(), "2024-04-02");
  EXPECT_EQ(current.to_date->to_string(), "2024-03-28");
  EXPECT_EQ(savings.from_date->to_string(), "2024-04-02");
  EXPECT_EQ(savings.to_date->to_string(), "2024-03-28");

  // A line without its own account belongs to the account the caller names.
  BankCsvProfile p = default_csv_profile();
  p.own_account_column = 3;
  // In the default profile columns 3 and 4 are the counterparty's name and IBAN. They are cleared
  // so that column 3 serves as the own account alone.
  p.counterparty_name_column.reset();
  p.counterparty_iban_column.reset();
  auto mixed =
      parse_bank_csv("d,b,o,r\n2024-01-01,1,a,NL01\n2024-01-02,2,b,\n2024-01-03,3,c\n", p, "NL99");
  ASSERT_TRUE(mixed) << mixed.error().display();
  // The first line names NL01. The second has an empty field and the third has no fourth field at
  // all. Both go to NL99, so a missing own account is no error, unlike a missing amount.
  ASSERT_EQ(mixed->statements.size(), 2U);
  EXPECT_EQ(mixed->statements[0].account_iban, "NL01");
  EXPECT_EQ(mixed->statements[0].entries.size(), 1U);
  EXPECT_EQ(mixed->statements[1].account_iban, "NL99");
  EXPECT_EQ(mixed->statements[1].entries.size(), 2U);
  // No lines: one empty statement of the caller's account.
  auto empty = parse_bank_csv("d,b,o,r\n", p, "NL99");
  ASSERT_TRUE(empty);
  // Callers can rely on there being a first statement even when the file has no payments.
  ASSERT_EQ(empty->statements.size(), 1U);
  EXPECT_EQ(empty->statements[0].account_iban, "NL99");
  EXPECT_TRUE(empty->statements[0].entries.empty());
}

// The profile of this test expects a heading, and the sample has a banner line above it. Neither
// may turn up as an entry or as an error, so the count of 28 covers payments alone.
TEST(BankCsvSamples, KnabExportWithItsBannerLine) {
  const BankStatement s =
      read_csv_one(bank_sample("bankcsv/knab/ofxstatement-dutch_Knab_transactieoverzicht_ok.csv"),
                   seeded_csv_profile("knab"));
  ASSERT_EQ(s.entries.size(), 28U);
  core::Decimal credit;
  core::Decimal debit;
  int credits = 0;
  for (const auto& e : s.entries) {
    if (e.credit_debit == CreditDebit::Credit) {
      credit += e.amount;
      ++credits;
    } else {
      debit += e.amount;
    }
    EXPECT_TRUE(e.reference);
  }
  EXPECT_EQ(credits, 13);
  EXPECT_EQ(credit.to_string(), "20834.77");
  EXPECT_EQ(debit.to_string(), "20827.76");
  const BankEntry& first = s.entries.front();
  EXPECT_EQ(first.date.to_string(), "2019-06-21");
  EXPECT_EQ(first.credit_debit, CreditDebit::Debit);
  EXPECT_EQ(first.amount.to_string(), "827.75");
  EXPECT_EQ(first.counterparty_iban, "FR9999999999999999999999999");
  EXPECT_EQ(first.counterparty_name, "Gert Janssen (FR)");
  EXPECT_EQ(first.description, "Tresorie");
  EXPECT_EQ(first.reference, "B9F21PGYA068V2KD");
  // An amount keeps the decimals it was written with: "2500" is not padded to "2500.00".
  EXPECT_EQ(s.entries[2].amount.to_string(), "2500");

  // Header only, and the banner line alone: no entries, no failure.
  EXPECT_TRUE(
      read_csv_one(
          bank_sample("bankcsv/knab/ofxstatement-dutch_Knab_transactieoverzicht_no_lines.csv"),
          seeded_csv_profile("knab"))
          .entries.empty());
  EXPECT_TRUE(
      read_csv_one(
          bank_sample("bankcsv/knab/ofxstatement-dutch_Knab_transactieoverzicht_no_header2.csv"),
          seeded_csv_profile("knab"))
          .entries.empty());
}

TEST(BankCsvSamples, AsnSnsAndRegioBankShareDeVolksbanksLayout) {
  const std::string content = bank_sample(
      "bankcsv/asn/ofxstatement-dutch_transactie-historie_NL00ASNB9999999999_20220717204133.csv");
  // One file is read through three ids, so a change to just one of the three seeded rows shows up
  // under the id given by SCOPED_TRACE.
  for (const char* id : {"asn", "sns", "regiobank"}) {
    SCOPED_TRACE(id);
    const BankStatement s = read_csv_one(content, seeded_csv_profile(id));
    ASSERT_EQ(s.entries.size(), 11U);
    core::Decimal total;
    for (const auto& e : s.entries) total += csv_signed_amount(e);
    // The same file is read with its balances further down, opening at 130.44 and closing at
    // 84.24. The difference is this -46.20.
    EXPECT_EQ(total.to_string(), "-46.20");
    EXPECT_EQ(s.entries[0].amount.to_string(), "223.77");
    EXPECT_EQ(s.entries[0].credit_debit, CreditDebit::Credit);
    EXPECT_EQ(s.entries[0].counterparty_iban, "NL99ASNB0000000000");
    EXPECT_EQ(s.entries[2].amount.to_string(), "2.20");
    EXPECT_EQ(s.entries[2].credit_debit, CreditDebit::Debit);
    EXPECT_FALSE(s.entries[2].counterparty_iban);
    // The single quotes belong to the text. Double quotes alone enclose a field, so these have to
    // survive the reading.
    EXPECT_EQ(s.entries[2].description, "'Kosten gebruik betaalrekening inclusief 1 betaalpas'");
    // This file runs oldest first, so the same rule of first and last line gives a period in
    // calendar order.
    EXPECT_EQ(s.from_date->to_string(), "2022-06-17");
    EXPECT_EQ(s.to_date->to_string(), "2022-07-11");

    // Column 8 holds the balance before each line: it runs on with the amounts.
    BankCsvProfile balances = seeded_csv_profile(id);
    balances.amount_column = 8;
    const BankStatement b = read_csv_one(content, balances);
    // The balance stands before the movement and the lines run oldest first, so entry i plus its
    // own movement gives entry i + 1. The last line has no successor to compare with, which leaves
    // 10 pairs out of 11 lines.
    for (std::size_t i = 0; i + 1 < b.entries.size(); ++i) {
      EXPECT_EQ(csv_signed_amount(b.entries[i]) + csv_signed_amount(s.entries[i]),
                csv_signed_amount(b.entries[i + 1]));
    }
  }
}

TEST(BankCsvSamples, TriodosQuotedDecimalCommaAndNoHeader) {
  const BankStatement s = read_csv_one(bank_sample("bankcsv/triodos/triodos-voorbeeld.csv"),
                                       seeded_csv_profile("triodos"));
  ASSERT_EQ(s.entries.size(), 2U);
  EXPECT_EQ(s.entries[0].date.to_string(), "2017-05-25");
  EXPECT_EQ(s.entries[0].amount.to_string(), "25.78");
  EXPECT_EQ(s.entries[0].credit_debit, CreditDebit::Credit);
  EXPECT_EQ(s.entries[0].counterparty_name, "Norberhuis Software");
  EXPECT_EQ(s.entries[0].counterparty_iban, "NL95TRIO0123456789");
  EXPECT_EQ(s.entries[0].description, "Betaling factuur mei");
  EXPECT_EQ(s.entries[1].amount.to_string(), "15.50");
  EXPECT_EQ(s.entries[1].credit_debit, CreditDebit::Debit);
  EXPECT_EQ(s.entries[1].description, "Licentie mei");
}

// Rabobank's export as the bank writes it: a heading of 26 quoted titles,
// signed amounts with a decimal comma and thousands points, the text in
// "Omschrijving-1" to "-3" with the payment reference after it. Without the
// heading the file reads as the profile's columns always read it
// (description column 18), and a user's profile of those columns keeps
// reading them, heading or not.
TEST(BankCsvSamples, RabobankExportWithItsHeadingAndWithout) {
  const std::string content = bank_sample("bankcsv/rabobank/rabobank-export.csv");
  ASSERT_FALSE(content.empty());
  const BankCsvProfile rabo = seeded_csv_profile("rabo");
  // One expected payment with both of its possible descriptions: the text found through the titles
  // of the heading, and what stands in column 18. The fourth line has no other text than its
  // reference, so both are equal there.
  struct Line {
    const char* date;
    const char* amount;
    CreditDebit side;
    const char* name;  // nullptr: none
    const char* iban;
    const char* description;
    const char* column_18;  // the payment reference, what a headerless file reads
  } lines[] = {
      {"2026-03-02", "1250.00", CreditDebit::Credit, "Lunchroom Noord", "NL02ABNA0123456789",
       "Factuur 2026-014 Bestelling februari", ""},
      {"2026-03-03", "242.00", CreditDebit::Debit, "Bakkerij Meelmans", "NL91ABNA0417164300",
       "Factuur I006 klantnr 5521", ""},
      {"2026-03-05", "49.99", CreditDebit::Debit, "KPN B.V.", "NL12INGB0001234567",
       "Abonnement maart 2026 Periode 01-03-2026 t/m 31-03-2026", ""},
      {"2026-03-09", "1034.75", CreditDebit::Debit, "Groothandel Zuid B.V.", "NL20INGB0009876543",
       "1234567890123456", "1234567890123456"},
      {"2026-04-02", "7.95", CreditDebit::Debit, nullptr, nullptr,
       "Kosten Rabo BasisPakket Periode 01-03-2026 t/m 31-03-2026", ""},
  };
  // Cuts the text just after the first line break, so the first payment becomes the first line.
  const std::string headerless = content.substr(content.find('\n') + 1);
  BankCsvProfile users = rabo;  // the same columns, saved without titles
  users.description_titles.clear();
  // The four combinations of file with or without heading and profile with or without titles. The
  // titled text is expected only where both are present, since the reader needs the titles to look
  // for and a heading to find them in.
  struct Reading {
    const char* name;
    std::string text;
    const BankCsvProfile* profile;
    bool titled;
  } readings[] = {{"with its heading", content, &rabo, true},
                  {"without heading", headerless, &rabo, false},
                  {"a user's profile", content, &users, false},
                  {"a user's profile without heading", headerless, &users, false}};
  for (const Reading& r : readings) {
    SCOPED_TRACE(r.name);
    const BankStatement s = read_csv_one(r.text, *r.profile);
    ASSERT_EQ(s.entries.size(), std::size(lines));
    for (std::size_t i = 0; i < std::size(lines); ++i) {
      SCOPED_TRACE(i);
      const BankEntry& e = s.entries[i];
      const Line& want = lines[i];
      EXPECT_EQ(e.date.to_string(), want.date);
      EXPECT_EQ(e.amount.to_string(), want.amount);
      EXPECT_EQ(e.credit_debit, want.side);
      // A missing name becomes "-" on both sides, so an absent optional matches a null pointer in
      // the table. The null has to be replaced before it is compared as a string.
      EXPECT_EQ(e.counterparty_name.value_or("-"), want.name ? want.name : "-");
      EXPECT_EQ(e.counterparty_iban.value_or("-"), want.iban ? want.iban : "-");
      EXPECT_EQ(e.description, r.titled ? want.description : want.column_18);
      // The payment reference of the fourth line arrives in the description. It does not fill the
      // reference field in any of the four readings.
      EXPECT_FALSE(e.reference);
    }
  }

  // A heading without the first title: the description column.
  BankCsvProfile other_titles = rabo;
  // The second title does occur in the heading, but the first does not. One later match is not
  // enough: the reader goes back to column 18, which is empty on the first line.
  other_titles.description_titles = {"Mededelingen", "Omschrijving-2"};
  EXPECT_EQ(read_csv_one(content, other_titles).entries.at(0).description, "");
  // A line too short for the first titled column fails as a missing column.
  EXPECT_EQ(read_csv_error(content.substr(0, content.find('\n') + 1) +
                               "\"NL44RABO0123456789\",\"EUR\",\"RABONL2U\",\"1\","
                               "\"2026-03-02\",\"2026-03-02\",\"-1,00\",\"+1,00\",\"\",\"\",\"\","
                               "\"\",\"\",\"db\",\"\",\"\",\"\",\"\",\"\"\r\n",
                           rabo),
            "Line 2: column 19 not found");
}

TEST(BankCsvSamples, AbnAmroTabFileWithoutItsCommentLines) {
  std::string content;
  const std::string sample = bank_sample("bankcsv/abnamro/TXT_SAMPLE.TAB");
  ASSERT_FALSE(sample.empty());
  // Walks over the sample line by line, with views into it rather than copies, so sample has to
  // stay alive and unchanged during the loop.
  for (std::string_view rest = sample; !rest.empty();) {
    // The line break stays part of the line, so the kept lines can be joined as they are. A last
    // line without a break is taken up to the end. Either way at least one character is removed,
    // so the loop ends.
    const std::size_t nl = rest.find('\n');
    const std::string_view line =
        rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.starts_with('#')) content += line;
    rest.remove_prefix(line.size());
  }
  // All 26 lines in one statement (the sample holds two own accounts).
  BankCsvProfile flat = seeded_csv_profile("abn");
  flat.own_account_column.reset();
  const BankStatement s = read_csv_one(content, flat);
  ASSERT_EQ(s.entries.size(), 26U);
  EXPECT_EQ(s.entries[0].date.to_string(), "2021-12-30");
  EXPECT_EQ(s.entries[0].amount.to_string(), "25.00");
  EXPECT_EQ(s.entries[0].credit_debit, CreditDebit::Debit);
  EXPECT_FALSE(s.entries[0].counterparty_iban);
  EXPECT_TRUE(s.entries[0].description.starts_with("BEA   NR:A1B23C   30.12.21/09.15 Hema"));
  EXPECT_TRUE(s.entries[0].description.ends_with("ZAANDAM"));
  EXPECT_EQ(s.entries[1].credit_debit, CreditDebit::Credit);
  EXPECT_EQ(s.entries[3].date.to_string(), "2022-12-20");

  // Columns 3 and 4 are the balance before and after each line. The sample
  // was scrambled upstream: two of its lines (4 and 25) are off by a unit.
  BankCsvProfile before = flat;
  // Both balances stand on the payment's own line. Before plus movement must equal after, for
  // example 100.00 and -25.00 giving 75.00, so no neighbouring line is needed and account borders
  // do not matter.
  before.amount_column = 3;
  BankCsvProfile after = flat;
  after.amount_column = 4;
  const BankStatement b = read_csv_one(content, before);
  const BankStatement a = read_csv_one(content, after);
  // Deviating lines are collected instead of failing at once, and the list is compared as a whole.
  // A new deviation fails the test, and so does one that disappears. The indexes count from zero,
  // so 25 is the last of the 26 lines.
  std::vector<std::size_t> off;
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    if (csv_signed_amount(b.entries[i]) + csv_signed_amount(s.entries[i]) !=
        csv_signed_amount(a.entries[i])) {
      off.push_back(i);
    }
  }
  EXPECT_EQ(off, (std::vector<std::size_t>{4, 25}));
  // Fixes the amounts on the two deviating lines, so that a misread amount there cannot pass as
  // the known deviation.
  EXPECT_EQ(s.entries[4].amount.to_string(), "39.35");
  EXPECT_EQ(s.entries[25].amount.to_string(), "123.01");
}

TEST(BankCsvFields, QuotedFieldsFollowRfc4180) {
  BankCsvProfile p = default_csv_profile();
  p.has_header = false;
  // The quoted comma in the first line is a decimal comma, not a separator. Spaces around a quoted
  // field are dropped while those inside the quotes stay. A doubled quote stands for one quote, a
  // line break within quotes is text, and text after the closing quote is appended, so "a"b reads
  // as ab.
  const BankStatement s = read_csv_one(
      "2024-01-15,\"-12,50\",\"Huur \"\"januari\"\", kantoor\",\"Jansen, B.V.\",NL01\n"
      "2024-01-16, \"3,00\" ,\"twee\nregels\",x,\n"
      "2024-01-17,4,\"  binnen  \" ,\"\"\"quoted\"\"\"\n"
      "2024-01-18,5,\"a\"b\n",
      p);
  ASSERT_EQ(s.entries.size(), 4U);
  EXPECT_EQ(s.entries[0].amount.to_string(), "12.50");
  EXPECT_EQ(s.entries[0].credit_debit, CreditDebit::Debit);
  EXPECT_EQ(s.entries[0].description, "Huur \"januari\", kantoor");
  EXPECT_EQ(s.entries[0].counterparty_name, "Jansen, B.V.");
  EXPECT_EQ(s.entries[0].counterparty_iban, "NL01");
  EXPECT_EQ(s.entries[1].amount.to_string(), "3.00");
  EXPECT_EQ(s.entries[1].description, "twee\nregels");
  EXPECT_FALSE(s.entries[1].counterparty_iban);  // empty last field
  EXPECT_EQ(s.entries[2].description, "  binnen  ");
  EXPECT_EQ(s.entries[2].counterparty_name, "\"quoted\"");
  EXPECT_EQ(s.entries[3].description, "ab");

  // A line after a quoted line break keeps its own line number.
  EXPECT_EQ(read_csv_error("2024-01-16,1,\"twee\nregels\"\nfout,1,x\n", p),
            "Line 3: invalid date 'fout': input does not match the format");
  EXPECT_EQ(read_csv_error("2024-01-16,1,x\n2024-01-17,1,\"open\n\n", p),
            "Line 2: unterminated quoted field");
}

// With unsigned amounts the direction comes from a word in its own column. Case and surrounding
// spaces do not matter, as " CREDIT " shows.
TEST(BankCsvFields, DirectionWordsOfUnsignedProfiles) {
  BankCsvProfile p = default_csv_profile();
  p.has_header = false;
  p.amount_is_signed = false;
  p.credit_debit_column = 3;
  // Column 3 is the counterparty's name by default. Cleared, it no longer doubles as the name when
  // it holds the direction word.
  p.counterparty_name_column.reset();
  p.counterparty_iban_column.reset();
  struct Case {
    const char* word;
    CreditDebit expected;
  } cases[] = {{"D", CreditDebit::Debit},       {"d", CreditDebit::Debit},
               {"Af", CreditDebit::Debit},      {"AF", CreditDebit::Debit},
               {"Debet", CreditDebit::Debit},   {"DEBET", CreditDebit::Debit},
               {"Debit", CreditDebit::Debit},   {"debit", CreditDebit::Debit},
               {"C", CreditDebit::Credit},      {"c", CreditDebit::Credit},
               {"Bij", CreditDebit::Credit},    {"bij", CreditDebit::Credit},
               {"Credit", CreditDebit::Credit}, {" CREDIT ", CreditDebit::Credit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // The amount is written as -7 on purpose. The word decides and the minus is dropped, so "-7"
    // with "C" is 7 received.
    const BankStatement s = read_csv_one(std::string("2024-01-15,-7,x,") + c.word + "\n", p);
    ASSERT_EQ(s.entries.size(), 1U);
    EXPECT_EQ(s.entries[0].credit_debit, c.expected);
    EXPECT_EQ(s.entries[0].amount.to_string(), "7");
  }
  // Anything else is an error, never money received.
  EXPECT_EQ(read_csv_error("2024-01-15,7,x,Onbekend\n", p),
            "Line 1: invalid credit/debit 'Onbekend'");
  EXPECT_EQ(read_csv_error("2024-01-15,7,x,\n", p), "Line 1: invalid credit/debit ''");
  // Columns count from zero in messages too: this line has columns 0 to 2, so the fourth is
  // reported as column 3. A field that is present but empty, as in the check above, gives a
  // different message.
  EXPECT_EQ(read_csv_error("2024-01-15,7,x\n", p), "Line 1: column 3 not found");
  p.credit_debit_column.reset();
  EXPECT_EQ(read_csv_error("2024-01-15,7,x,C\n", p),
            "Line 1: no credit/debit column in the profile");
}

TEST(BankCsvFields, LinesHeaderAndErrors) {
  BankCsvProfile p = default_csv_profile();
  // Only a header: one statement without entries or period.
  const BankStatement empty = read_csv_one("datum,bedrag,omschrijving\n", p);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_FALSE(empty.from_date);
  EXPECT_FALSE(empty.to_date);
  // Empty input is no error either. It gives the one statement that read_csv_one insists on,
  // without entries.
  EXPECT_TRUE(read_csv_one("", p).entries.empty());

  struct Case {
    const char* content;
    const char* message;
  } cases[] = {
      // The header and blank lines count in the numbering.
      {"h\n\n2024-13-01,1,x\n", "Line 3: invalid date '2024-13-01': no such date"},
      {"h\r\n2024-01-01,1.234,56,x\r\n2024-01-02,1.234\r\n", "Line 3: column 2 not found"},
      {"h\n2024-01-01,abc,x\n", "Line 2: invalid amount 'abc': Invalid decimal: unknown character"},
      {"h\n2024-01-01\n", "Line 2: column 1 not found"},
      {"h\n2024/01/01,1,x\n", "Line 2: invalid date '2024/01/01': input does not match the format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(read_csv_error(c.content, p), c.message);
  }

  // Optional columns that are empty or missing are absent; CR LF line breaks.
  const BankStatement s =
      read_csv_one("h\r\n2024-01-02,12,50,x,,\r\n   \r\n2024-01-01,-0.5,y\r\n", p);
  // The line holding just spaces is skipped like a blank one, and the surplus empty field at the
  // end of the first payment is ignored.
  ASSERT_EQ(s.entries.size(), 2U);
  EXPECT_EQ(s.entries[0].amount.to_string(), "12");  // unquoted: the comma splits
  EXPECT_EQ(s.entries[0].description, "50");
  EXPECT_EQ(s.entries[0].counterparty_name, "x");
  EXPECT_FALSE(s.entries[0].counterparty_iban);
  EXPECT_EQ(s.entries[1].credit_debit, CreditDebit::Debit);
  EXPECT_EQ(s.entries[1].amount.to_string(), "0.5");
  EXPECT_FALSE(s.entries[1].counterparty_name);
  EXPECT_EQ(s.from_date->to_string(), "2024-01-02");
  EXPECT_EQ(s.to_date->to_string(), "2024-01-01");
}

TEST(BankCsvFields, DateFormats) {
  // %Y wants four digits, while day and month may have one. The input has to be used up
  // completely, so a trailing space is refused. February 29 is accepted in 2024 and refused in
  // 2023, so the calendar is checked besides the pattern.
  struct Case {
    const char* text;
    const char* format;
    const char* expected;  // date, or "" for a failure
  } cases[] = {
      {"20240229", "%Y%m%d", "2024-02-29"},   {"20230229", "%Y%m%d", ""},
      {"1-2-2024", "%d-%m-%Y", "2024-02-01"}, {"01-02-2024", "%d-%m-%Y", "2024-02-01"},
      {"01-02-2024 ", "%d-%m-%Y", ""},        {"2024-01-15", "%Y-%m-%d", "2024-01-15"},
      {"24-01-15", "%Y-%m-%d", ""},           {"15.01.2024", "%d.%m.%Y", "2024-01-15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_date_with_format(c.text, c.format);
    // The empty string marks a case that must fail. The parsed date may not be touched on this
    // path, because there is none.
    if (*c.expected == '\0') {
      EXPECT_FALSE(d);
    } else {
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(d->to_string(), c.expected);
    }
  }
}

TEST(BankCsvFields, HeaderLinesAsStored) {
  // The same profile is set four times in a row, so every call has to overwrite what the one
  // before it left.
  BankCsvProfile p;
  set_profile_header_lines(p, 0);
  EXPECT_FALSE(p.has_header);
  EXPECT_EQ(profile_header_lines(p), 0);
  set_profile_header_lines(p, 1);
  EXPECT_TRUE(p.has_header);
  EXPECT_EQ(profile_header_lines(p), 1);
  // An earlier version stored 2 for Knab's banner: still a heading, no count.
  set_profile_header_lines(p, 2);
  EXPECT_TRUE(p.has_header);
  EXPECT_EQ(profile_header_lines(p), 1);
  // Zero and negative counts both mean no heading. Any positive count means that there is one.
  set_profile_header_lines(p, -3);
  EXPECT_FALSE(p.has_header);
}

// Banner and heading are known by their content: an export without the
// banner, or without banner and heading, keeps every payment.
TEST(BankCsvHeading, KnabWithAndWithoutBannerAndHeading) {
  const std::string sample =
      bank_sample("bankcsv/knab/ofxstatement-dutch_Knab_transactieoverzicht_ok.csv");
  ASSERT_FALSE(sample.empty());
  // Each substr removes exactly one line: first the banner, then the heading. The third text
  // therefore starts with a payment even though the profile still announces a heading.
  const std::string no_banner = sample.substr(sample.find('\n') + 1);
  const std::string no_heading = no_banner.substr(no_banner.find('\n') + 1);
  // The loop goes over pointers to avoid copying the three texts. They live in this test for
  // longer than the loop does.
  for (const std::string* content : {&sample, &no_banner, &no_heading}) {
    const BankStatement s = read_csv_one(*content, seeded_csv_profile("knab"));
    ASSERT_EQ(s.entries.size(), 28U);
    EXPECT_EQ(s.entries.front().counterparty_name, "Gert Janssen (FR)");
    EXPECT_EQ(s.entries.front().amount.to_string(), "827.75");
  }
  // A saved copy of the profile as the save route stores it (a heading: yes).
  BankCsvProfile copy = seeded_csv_profile("knab");
  set_profile_header_lines(copy, 1);
  // A stored 1 is not a number of lines to skip: banner and heading are two lines, and still all
  // 28 payments come through.
  EXPECT_EQ(read_csv_one(sample, copy).entries.size(), 28U);

  // A line that reads as data is never taken for a heading; a heading that is
  // followed by a bad line does not hide it.
  BankCsvProfile p = default_csv_profile();
  // The default profile announces a heading, but the first line has a valid date and amount.
  // Skipping it blindly would lose a payment of 5.00.
  EXPECT_EQ(read_csv_one("2024-03-01,5.00,eerste\n2024-03-02,6.00,tweede\n", p).entries.size(), 2U);
  EXPECT_EQ(read_csv_error("2024-13-01,5.00,eerste\n", p),
            "Line 1: invalid date '2024-13-01': no such date");
}

TEST(BankCsvAmounts, ThousandsSeparators) {
  BankCsvProfile p = default_csv_profile();
  // The single line of each case has to count as data. With a heading announced, a bad amount
  // might be passed over as a title instead of being reported.
  p.has_header = false;
  // When both separators occur, the last one is the decimal mark: "1.250,00" and "1,250.00" are
  // both 1250.00. A separator that repeats marks thousands, so "1.250.000" is 1250000, while the
  // single point in "1.5" is decimal. Thousands need groups of three digits, which refuses
  // "1.25,00", "1.2345,00" and "1,234,56".
  struct Case {
    const char* field;
    const char* amount;  // "" for a failure
    CreditDebit side;
  } cases[] = {
      {"\"-1.034,75\"", "1034.75", CreditDebit::Debit},
      {"\"1.250,00\"", "1250.00", CreditDebit::Credit},
      {"\"1,250.00\"", "1250.00", CreditDebit::Credit},
      {"\"12.345.678,9\"", "12345678.9", CreditDebit::Credit},
      {"\"1.250.000\"", "1250000", CreditDebit::Credit},
      {"\"-12,50\"", "12.50", CreditDebit::Debit},
      {"1.5", "1.5", CreditDebit::Credit},
      {"\"1.25,00\"", "", CreditDebit::Credit},
      {"\"1.2345,00\"", "", CreditDebit::Credit},
      {"\"1,234,56\"", "", CreditDebit::Credit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string line = std::string("2024-01-15,") + c.field + ",x\n";
    auto file = parse_bank_csv(line, p, "");
    // For a case that must fail, the start of the message is enough, and the side given in the
    // table is not looked at.
    if (*c.amount == '\0') {
      ASSERT_FALSE(file);
      EXPECT_TRUE(file.error().message.starts_with("Line 1: invalid amount"))
          << file.error().message;
      continue;
    }
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_EQ(file->statements[0].entries.size(), 1U);
    EXPECT_EQ(file->statements[0].entries[0].amount.to_string(), c.amount);
    EXPECT_EQ(file->statements[0].entries[0].credit_debit, c.side);
  }
}

TEST(BankCsvSamples, BunqExportInItsOwnColumns) {
  const BankStatement s =
      read_csv_one(bank_sample("bankcsv/bunq/bunq-voorbeeld.csv"), seeded_csv_profile("bunq"));
  ASSERT_EQ(s.entries.size(), 3U);
  EXPECT_EQ(s.entries[0].date.to_string(), "2024-03-01");
  EXPECT_EQ(s.entries[0].amount.to_string(), "1034.75");
  EXPECT_EQ(s.entries[0].credit_debit, CreditDebit::Debit);
  EXPECT_EQ(s.entries[0].counterparty_name, "Hout & Bouw Oost B.V.");
  EXPECT_EQ(s.entries[0].counterparty_iban, "NL20INGB0001234567");
  EXPECT_EQ(s.entries[0].description, "Factuur 2024-112 eikenhout");
  EXPECT_EQ(s.entries[1].amount.to_string(), "2500.00");
  EXPECT_EQ(s.entries[1].credit_debit, CreditDebit::Credit);
  // A payment without a counterparty IBAN leaves the optional unset instead of holding an empty
  // string.
  EXPECT_FALSE(s.entries[2].counterparty_iban);
  EXPECT_EQ(s.entries[2].amount.to_string(), "12.50");
}

TEST(BankCsvSamples, IngCommaExportAndWindows1252Text) {
  // ING's export with commas instead of semicolons, through the same profile.
  const BankStatement comma = read_csv_one(bank_sample("bankcsv/ing/ofxstatement-dutch_ing_ok.csv"),
                                           seeded_csv_profile("ing"));
  // The profile is passed unchanged, so the reader itself has to notice that this file uses
  // another delimiter. With the wrong one the line would not fall apart into these fields.
  ASSERT_FALSE(comma.entries.empty());
  EXPECT_EQ(comma.entries[0].date.to_string(), "2020-02-13");
  EXPECT_EQ(comma.entries[0].amount.to_string(), "1.25");
  EXPECT_EQ(comma.entries[0].credit_debit, CreditDebit::Debit);
  EXPECT_EQ(comma.entries[0].counterparty_name, "Kosten OranjePakket met korting");

  const std::string bytes = bank_sample("bankcsv/ing/ing-windows-1252.csv");
  ASSERT_FALSE(bytes.empty());
  // The conversion to UTF-8 is a separate step before parsing: parse_bank_csv gets text, not the
  // bytes of the file.
  const std::string text = bank_csv_text(bytes);
  const BankStatement s = read_csv_one(text, seeded_csv_profile("ing"));
  ASSERT_EQ(s.entries.size(), 2U);
  EXPECT_EQ(s.entries[0].counterparty_name, "Cr\xC3\xAAperie Le Cr\xC3\xA8me");
  EXPECT_EQ(s.entries[1].counterparty_name, "Caf\xC3\xA9 Ni\xC3\xABl");
  // The euro sign is the single byte 0x80 in Windows-1252 and three bytes in UTF-8. ISO 8859-1 has
  // no euro sign, so this tells the two encodings apart where the accented letters do not.
  EXPECT_NE(s.entries[1].description.find("Factuur 88 \xE2\x82\xAC"), std::string::npos);
  // UTF-8 stays as it is.
  EXPECT_EQ(bank_csv_text(text), text);
}

// The expected account, line count and balances of one statement. The balances are compared as
// text, so 1000.00 and 1000 would not be equal.
struct CsvLayoutStatement {
  const char* account;
  std::size_t entries;
  const char* opening;  // "-": null
  const char* closing;
};
// first_date belongs to the first entry of the first statement, so a case needs at least one
// statement with at least one entry.
struct CsvLayoutCase {
  const char* profile;
  const char* file;
  std::vector<CsvLayoutStatement> statements;
  const char* first_date;
};

// Maps a JSON null to the "-" of the tables. Any other value has to be a string: get throws on a
// number, which also shows that balances are written as text.
std::string csv_text_or_dash(const nlohmann::ordered_json& v) {
  return v.is_null() ? std::string("-") : v.get<std::string>();
}

// The function returns void so that it can use ASSERT macros. A failed one leaves just this
// function, and the calling loop goes on with the next case.
void expect_csv_layout(const CsvLayoutCase& c) {
  const std::string content = bank_sample(c.file);
  ASSERT_FALSE(content.empty());
  auto file = parse_bank_csv(content, builtin_csv_profile(c.profile), "NL00TEST0000000000");
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_EQ(file->statements.size(), c.statements.size());
  EXPECT_EQ(file->statements[0].entries.at(0).date.to_string(), c.first_date);
  for (std::size_t i = 0; i < c.statements.size(); ++i) {
    SCOPED_TRACE(i);
    const BankStatement& s = file->statements[i];
    const CsvLayoutStatement& want = c.statements[i];
    EXPECT_EQ(s.account_iban, want.account);
    EXPECT_EQ(s.entries.size(), want.entries);
    // The object is const, and operator[] on a const JSON object needs the key to exist. A
    // statement without balances must therefore still write these keys, with null as their value.
    const auto json = bank_statement_to_json(s);
    EXPECT_EQ(csv_text_or_dash(json["opening_balance"]), want.opening);
    EXPECT_EQ(csv_text_or_dash(json["closing_balance"]), want.closing);
    // The opening balance alone decides which branch is checked, so a case gives both balances or
    // neither. The test looks at the first character only, which means that an expected opening
    // balance in the table has to be zero or more.
    if (*want.opening != '-') {
      EXPECT_EQ(json["balances_agree"], true);
    } else {
      EXPECT_TRUE(json["balances_agree"].is_null());
    }
  }
}

// Each bank's export through its built-in profile, read as the bank writes
// it: the own account of every line (de Volksbank's second column, ING's
// "Account"), ING's English titles and dates without leading zeros, the
// balance before each line (de Volksbank) or after it ("Resulting balance"),
// and no balance at all where the file gives none.
TEST(BankCsvSamples, OwnAccountsAndBalancesAsEachBankWritesThem) {
  // Opening and closing balance span the statement's movements. The single line that goes from
  // 154.21 to 150.71 is a cost of 3.50: with a balance given before each line, the closing figure
  // has to be worked out. The savings file goes from 2497.50 to 2750.00, a net 252.50 received.
  const std::vector<CsvLayoutCase> cases = {
      {"asn",
       "bankcsv/asn/ofxstatement-dutch_transactie-historie_NL00ASNB9999999999_20220717204133.csv",
       {{"NL00ASNB9999999999", 11, "130.44", "84.24"}},
       "2022-06-17"},
      // Two own accounts, their lines interleaved.
      {"sns",
       "bankcsv/sns/sns-twee-rekeningen.csv",
       {{"NL00SNSB9999999999", 3, "1000.00", "1956.50"},
        {"NL00SNSB8888888888", 2, "5000.00", "4512.34"}},
       "2026-01-02"},
      {"regiobank",
       "bankcsv/regiobank/regiobank-kosten.csv",
       {{"NL00RBRB9999999999", 1, "154.21", "150.71"}},
       "2026-04-01"},
      {"ing",
       "bankcsv/ing/ing-savings-english.csv",
       {{"V 123-45678", 3, "2497.50", "2750.00"}},
       "2023-10-02"},
      {"ing",
       "bankcsv/ing/ing-current-english.csv",
       {{"NL12INGB0001234567", 2, "1290.00", "1465.25"}},
       "2023-10-02"},
      {"knab", "bankcsv/knab/knab-kosten.csv", {{"NL99KNAB9999999999", 1, "-", "-"}}, "2026-04-01"},
      {"triodos",
       "bankcsv/triodos/triodos-kosten.csv",
       {{"NL06TRIO0123456789", 1, "-", "-"}},
       "2026-04-01"},
  };
  for (const CsvLayoutCase& c : cases) {
    SCOPED_TRACE(c.file);
    expect_csv_layout(c);
  }

  // English savings lines: the text, the direction and the amount to the cent.
  auto savings = parse_bank_csv(bank_sample("bankcsv/ing/ing-savings-english.csv"),
                                builtin_csv_profile("ing"), "");
  ASSERT_TRUE(savings) << savings.error().display();
  // This is a reference into savings, so it is valid for as long as that result lives and is not
  // changed.
  const BankEntry& in = savings->statements.at(0).entries.at(0);
  EXPECT_EQ(in.credit_debit, CreditDebit::Credit);
  EXPECT_EQ(in.amount.to_string(), "500.00");
  EXPECT_EQ(in.counterparty_iban, "NL12INGB0001234567");
  EXPECT_EQ(in.description, "Transfer from current account NL12INGB0001234567");
  EXPECT_EQ(savings->statements[0].entries.at(1).credit_debit, CreditDebit::Debit);
  // The last of three entries has the oldest date, so this export runs newest first as well.
  EXPECT_EQ(savings->statements[0].entries.at(2).date.to_string(), "2023-09-01");
}

}  // namespace
}  // namespace tallvane::import_export::bank
