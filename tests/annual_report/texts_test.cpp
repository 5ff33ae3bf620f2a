// Annual-report texts: the list in byte order of the key, the upsert with its
// blank-key refusal, the defaults per legal form, and the decimal check of
// request fields.
#include "annual_report/texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "annual_report/decimal_field.hpp"
#include "annual_report/legal_forms.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::annual_report {
namespace {

using testing::kCompany;

// Runs the text functions against a fixture database and the two pure functions, the defaults and
// the decimal check, without one. Upserts are judged by what list_annual_report_texts returns
// afterwards, refusals by their error and by an empty table. The defaults are checked by position,
// so the order of the keys is part of what the tests fix. Codes and keys are compared exactly,
// while the refusal messages repeat the caller's input unchanged.
class AnnualReportTextsTest : public testing::LedgerDbTest {};

TEST_F(AnnualReportTextsTest, ListsStoredTextsInByteOrderOfTheKey) {
  auto empty = list_annual_report_texts(db(), kCompany);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());

  // Stored in an order that differs from the sorted one. The key with a leading space is a key of
  // its own, not a variant of legal_form, and an empty value is accepted.
  for (const auto& [key, value] : std::vector<AnnualReportText>{{"legal_form", "BV"},
                                                                {"business_activity", "Handel"},
                                                                {"Zelf", "eigen sleutel"},
                                                                {" legal_form", "met spatie"},
                                                                {"off_balance_obligations", ""}}) {
    ASSERT_TRUE(upsert_annual_report_text(db(), kCompany, key, value)) << key;
  }
  // A second write to the same key replaces the value, so the list below still has five entries.
  ASSERT_TRUE(upsert_annual_report_text(db(), kCompany, "legal_form", "Besloten vennootschap"));

  auto texts = list_annual_report_texts(db(), kCompany);
  ASSERT_TRUE(texts) << texts.error().display();
  // Byte order puts the space (0x20) before "Z" (0x5A) and capitals before small letters; an order
  // that ignored case would move "Zelf" to the end.
  EXPECT_EQ(*texts, (std::vector<AnnualReportText>{{" legal_form", "met spatie"},
                                                   {"Zelf", "eigen sleutel"},
                                                   {"business_activity", "Handel"},
                                                   {"legal_form", "Besloten vennootschap"},
                                                   {"off_balance_obligations", ""}}));
}

TEST_F(AnnualReportTextsTest, BlankKeysAreRefusedAndNothingIsStored) {
  // The last two keys are blanks of more than one byte in UTF-8, which a check for ASCII
  // whitespace alone would let through.
  for (std::string_view key : {"", " ", "\t\r\n ", "\xC2\xA0", "\xE3\x80\x80"}) {
    auto refused = upsert_annual_report_text(db(), kCompany, key, "tekst");
    ASSERT_FALSE(refused) << '[' << key << ']';
    EXPECT_EQ(refused.error().kind, storage::DomainError::Kind::Validation);
    EXPECT_EQ(refused.error().message, "key is required");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_texts"), 0);
}

TEST_F(AnnualReportTextsTest, AnUnknownCompanyIsRefusedByTheTable) {
  // Only the failure itself is checked, not its kind or message.
  EXPECT_FALSE(upsert_annual_report_text(db(), "no-such-company", "legal_form", "BV"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_texts"), 0);
}

TEST(AnnualReportTextDefaultsTest, SevenTextsPerKnownLegalFormInTheirOrder) {
  // The checks below use positions in this list: 0 is legal_form, 2 valuation_principles and 4
  // off_balance_obligations.
  const std::vector<std::string> keys = {
      "legal_form",          "business_activity",       "valuation_principles",
      "result_principles",   "off_balance_obligations", "profit_destination",
      "continuity_statement"};
  std::string bv_valuation;
  for (std::string_view code : {"eenmanszaak", "vof", "maatschap", "cv", "bv", "nv", "stichting",
                                "vereniging", "cooperatie"}) {
    EXPECT_TRUE(is_known_legal_form(code)) << code;
    auto texts = annual_report_text_defaults(code);
    ASSERT_TRUE(texts) << code;
    ASSERT_EQ(texts->size(), keys.size()) << code;
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ((*texts)[i].first, keys[i]) << code;
    // The key is present for every form even though its default text is empty.
    EXPECT_EQ((*texts)[4].second, "") << code;
    EXPECT_FALSE((*texts)[0].second.empty()) << code;
    // Despite its name this holds the text of the first code in the list, eenmanszaak; the later
    // codes are compared with it.
    if (bv_valuation.empty()) bv_valuation = (*texts)[2].second;
    EXPECT_EQ((*texts)[2].second, bv_valuation) << code;
  }
  // Both temporary results live until the end of the full expression, so the references that at()
  // returns are still valid when they are compared.
  EXPECT_NE(annual_report_text_defaults("bv")->at(0).second,
            annual_report_text_defaults("vof")->at(0).second);
}

TEST(AnnualReportTextDefaultsTest, UnknownCodesAreRefusedQuotingTheCodeAsSent) {
  // Nothing is normalised before the lookup: capitals, a space on either side, the accented
  // spelling and added dots each make the code unknown.
  for (std::string_view code : {"BV", " bv", "bv ", "", "coöperatie", "b.v."}) {
    EXPECT_FALSE(is_known_legal_form(code)) << code;
    auto refused = annual_report_text_defaults(code);
    ASSERT_FALSE(refused) << code;
    EXPECT_EQ(refused.error().kind, storage::DomainError::Kind::Validation);
    EXPECT_EQ(refused.error().message, "Invalid legal_form '" + std::string(code) + "'");
  }
}

TEST(DecimalFieldTest, ExactDecimalsPassAnythingElseNamesFieldAndText) {
  // Only acceptance is checked here, not the number that comes out.
  for (std::string_view ok : {"1250.00", "-3", "0", "0.5"}) {
    EXPECT_TRUE(parse_decimal_field(ok, "purchase_price")) << ok;
  }
  struct Case {
    std::string_view text;
    std::string_view field;
    std::string_view message;
  };
  // The text is quoted as sent: " 5" gives two spaces after the colon, one from the message and
  // one from the input, and an empty text leaves the message ending in a space.
  for (const Case& c : {
           Case{"12,50", "purchase_price", "Invalid decimal for 'purchase_price': 12,50"},
           Case{"", "share_pct", "Invalid decimal for 'share_pct': "},
           Case{"abc", "residual_value", "Invalid decimal for 'residual_value': abc"},
           Case{" 5", "interest_rate_pct", "Invalid decimal for 'interest_rate_pct':  5"},
       }) {
    auto refused = parse_decimal_field(c.text, c.field);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().kind, storage::DomainError::Kind::Validation);
    EXPECT_EQ(refused.error().message, c.message);
  }
}

}  // namespace
}  // namespace tallvane::annual_report
