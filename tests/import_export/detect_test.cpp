// Which reader an upload without a named format goes to: MT940 by its tags
// and bank headers, CAMT.053 by its XML root, a CSV export by the profile
// that reads it; and the refusal of a file that no reader takes.
#include "import_export/bank/detect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bank_test_support.hpp"
#include "storage/seed_bank_profiles.hpp"

namespace tallvane::import_export::bank {
namespace {

using testing::bank_sample;

// The built-in profiles as the upload tries them ("camt053" names XML).
std::vector<NamedCsvProfile> detectable_builtin_profiles() {
  // The order of the table is kept. The tests rely on it for profiles[0] and for the list of tried
  // ids in the refusal message.
  std::vector<NamedCsvProfile> out;
  for (const auto& p : storage::BUILTIN_BANK_PROFILES) {
    // This entry has no CSV layout to try. If it were let through, its id would also turn up among
    // the tried profiles.
    if (p.id == "camt053") continue;
    BankCsvProfile profile;
    // Only the first character is used, and front() needs at least one, so each CSV entry in the
    // table must have a delimiter.
    profile.delimiter = p.delimiter.front();
    set_profile_header_lines(profile, p.has_header);
    // The casts check nothing: an index of -1 would become 4294967295, so the table must hold no
    // negative columns.
    profile.date_column = static_cast<std::uint32_t>(p.date_column);
    profile.date_format = std::string(p.date_format);
    profile.amount_column = static_cast<std::uint32_t>(p.amount_column);
    profile.description_column = static_cast<std::uint32_t>(p.description_column);
    // An absent column stays absent. Turning it into a number such as 0 would point the reader at
    // a real column.
    const auto col = [](std::optional<std::int32_t> c) -> std::optional<std::uint32_t> {
      if (!c) return std::nullopt;
      return static_cast<std::uint32_t>(*c);
    };
    profile.counterparty_name_column = col(p.counterparty_name_column);
    profile.counterparty_iban_column = col(p.counterparty_iban_column);
    profile.reference_column = col(p.reference_column);
    profile.amount_is_signed = p.amount_is_signed != 0;
    profile.credit_debit_column = col(p.credit_debit_column);
    profile.own_account_column = col(p.own_account_column);
    profile.description_titles = testing::builtin_description_titles(p.description_titles);
    out.push_back({std::string(p.id), profile});
  }
  return out;
}

TEST(BankFormatDetection, ByTagsRootAndName) {
  using F = StatementFormat;
  struct Case {
    // "x" has no extension, so in those cases the content alone must decide. The "datum" cases
    // turn this round: their content says nothing, and the extension decides, in capitals too.
    const char* file_name;
    std::string data;
    // nullopt means neither MT940 nor CAMT.053, which leaves the file to the CSV profiles. The
    // "Rekening;:20:" case shows that a tag in the middle of a line does not count.
    std::optional<F> expected;
  } cases[] = {
      {"x", ":20:123\n:25:NL01\n", F::Mt940},
      {"x", "{1:F01INGBNL2AXXXX}", F::Mt940},
      {"x", ":940:\n:20:940S130403\n", F::Mt940},
      {"x", "0000 01INGBNL2AXXXX00001\n0000 01INGBNL2AXXXX00001\n940 00\n:20:MPBZ\n:25:0001\n",
       F::Mt940},
      {"x", "ABNANL2A\r\n940\r\nABNANL2A\r\n:20:ABN AMRO BANK NV\r\n:25:517852257\r\n", F::Mt940},
      {"x", "\xEF\xBB\xBF :20:1\n", F::Mt940},
      {"a.xml", ":20:1\n:25:NL01\n", F::Mt940},  // the content decides
      {"x", "<?xml version=\"1.0\"?><Document>", F::Camt053},
      {"x", "\xEF\xBB\xBF<?xml version=\"1.0\"?>", F::Camt053},
      {"afschrift.XML", "datum", F::Camt053},
      {"afschrift.STA", "datum", F::Mt940},
      {"afschrift.940", "datum", F::Mt940},
      {"a.csv", "date,amount\n2024-01-01,1\n", std::nullopt},
      {"a.csv", "Rekening;:20:\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace shows the data, since most cases share the file name "x".
    SCOPED_TRACE(c.data);
    EXPECT_EQ(detect_statement_format(c.file_name, c.data), c.expected);
  }
  // The banks' own files.
  EXPECT_EQ(detect_statement_format("x", bank_sample("mt940/wolph-mt940/jejik/ing.sta")), F::Mt940);
  EXPECT_EQ(detect_statement_format("x", bank_sample("mt940/php-mt940/abn-issue48.txt")), F::Mt940);
  EXPECT_EQ(detect_statement_format(
                "x", bank_sample("mt940/zilverline-mt940/rabobank_mt940_structured.txt")),
            F::Mt940);
  EXPECT_EQ(detect_statement_format("x", bank_sample("camt053/ing2ofx-sns/sns-SNS_Enkele.xml")),
            F::Camt053);
}

TEST(BankFormatDetection, CsvProfileByHeadingOrShape) {
  struct Case {
    const char* file;
    // The id that detection must return, which need not be the bank's own: the ASN file is
    // expected as "sns", which comes before "asn" in the order tried.
    const char* profile;  // one of the profiles that read it
    // 0 means that the number of lines is not checked; the comparison with the named profile still
    // applies.
    std::size_t lines;
  } cases[] = {
      {"bankcsv/ing/ing2ofx_Alle_rekeningen.csv", "ing", 124},
      {"bankcsv/ing/ofxstatement-dutch_ing_ok.csv", "ing", 0},
      {"bankcsv/knab/ofxstatement-dutch_Knab_transactieoverzicht_ok.csv", "knab", 28},
      {"bankcsv/triodos/triodos-voorbeeld.csv", "triodos", 2},
      {"bankcsv/bunq/bunq-voorbeeld.csv", "bunq", 3},
      {"bankcsv/rabobank/rabobank-export.csv", "rabo", 5},
      {"bankcsv/asn/"
       "ofxstatement-dutch_transactie-historie_NL00ASNB9999999999_20220717204133.csv",
       "sns", 11},
  };
  const std::vector<NamedCsvProfile> profiles = detectable_builtin_profiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = bank_sample(c.file);
    // ASSERT ends the whole test and not just this case, so after a failure here the files further
    // down go unchecked.
    ASSERT_FALSE(text.empty());
    auto detected = read_csv_detecting_profile(text, profiles, "NL00");
    ASSERT_TRUE(detected) << detected.error().message;
    EXPECT_EQ(detected->profile_id, c.profile);
    // This first parse gives the variable its type and a starting value. The loop replaces it with
    // the result of the expected profile.
    auto named = parse_bank_csv(text, profiles[0].profile, "NL00");
    for (const auto& p : profiles) {
      if (p.id == c.profile) named = parse_bank_csv(text, p.profile, "NL00");
    }
    ASSERT_TRUE(named);
    std::size_t lines = 0;
    // A file can hold several statements, so the entries are added up over all of them.
    for (const auto& statement : detected->file.statements) lines += statement.entries.size();
    if (c.lines != 0) {
      EXPECT_EQ(lines, c.lines);
    }
    // Detection must give the same result as naming the profile. Comparing the JSON covers every
    // field written there, not just the count. Both calls get the same own account "NL00", as a
    // difference there could show up in the output.
    EXPECT_EQ(bank_statement_file_to_json(detected->file), bank_statement_file_to_json(*named));
  }

  // A month without payments: the bank's banner or heading and no line.
  const std::string empty_month =
      bank_sample("bankcsv/knab/ofxstatement-dutch_Knab_transactieoverzicht_no_lines.csv");
  ASSERT_FALSE(empty_month.empty());
  // The three texts are the whole sample, the sample without its first line, and a banner alone
  // behind a byte-order mark. The braced list holds copies that live as long as the loop, so the
  // references stay valid.
  for (const std::string& text :
       {empty_month, empty_month.substr(empty_month.find('\n') + 1),
        std::string("\xEF\xBB\xBF\"KNAB EXPORT\";;;\r\n")}) {
    SCOPED_TRACE(text);
    auto detected = read_csv_detecting_profile(text, profiles, "NL00");
    ASSERT_TRUE(detected) << detected.error().message;
    EXPECT_EQ(detected->profile_id, "knab");
    // A month without payments is a success with one empty statement, not a refusal and not an
    // empty list of statements.
    ASSERT_EQ(detected->file.statements.size(), 1u);
    EXPECT_TRUE(detected->file.statements[0].entries.empty());
  }

  // ING's comma-separated export of a month without payments: its heading alone.
  const std::string ing_old = bank_sample("bankcsv/ing/ofxstatement-dutch_ing_ok.csv");
  ASSERT_FALSE(ing_old.empty());
  // The two texts differ only in the closing line feed: a heading must be recognised whether or
  // not its line is ended.
  for (const std::string& text :
       {ing_old.substr(0, ing_old.find('\n') + 1), ing_old.substr(0, ing_old.find('\n'))}) {
    SCOPED_TRACE(text);
    auto detected = read_csv_detecting_profile(text, profiles, "NL00");
    ASSERT_TRUE(detected) << detected.error().message;
    EXPECT_EQ(detected->profile_id, "ing");
    ASSERT_EQ(detected->file.statements.size(), 1u);
    EXPECT_TRUE(detected->file.statements[0].entries.empty());
  }

  // Rabobank's export of a month without payments: its heading alone.
  const std::string rabo = bank_sample("bankcsv/rabobank/rabobank-export.csv");
  ASSERT_FALSE(rabo.empty());
  {
    // The + 1 keeps the line feed, so the text is one complete heading line.
    auto detected =
        read_csv_detecting_profile(rabo.substr(0, rabo.find('\n') + 1), profiles, "NL00");
    ASSERT_TRUE(detected) << detected.error().message;
    EXPECT_EQ(detected->profile_id, "rabo");
    ASSERT_EQ(detected->file.statements.size(), 1u);
    EXPECT_TRUE(detected->file.statements[0].entries.empty());
  }

  // A file no profile reads: every reader and profile named, and how to name one.
  auto refused = read_csv_detecting_profile("Datum|Bedrag\n13-2020-01|x\n", profiles, "");
  // The delimiter, the date "13-2020-01" and the amount "x" are all unusable here. ASSERT is
  // needed because the checks below read error(), which has meaning only after a refusal.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, storage::DomainError::Kind::Import);
  // The full text is compared, so adding, renaming or reordering a built-in CSV profile means
  // changing the list of ids here as well.
  EXPECT_EQ(refused.error().message,
            "Statement format not recognised: not MT940 (no :20: and :25: fields), not CAMT.053 "
            "(no XML document), and no CSV profile reads its lines (tried: ing, rabo, abn, "
            "knab, sns, asn, triodos, bunq, regiobank, csv). Name the format in the upload: "
            "format=mt940, format=camt053 or format=<profile id>");
}

}  // namespace
}  // namespace tallvane::import_export::bank
