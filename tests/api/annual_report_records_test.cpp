// The annual-report module's further request records: what each body and
// query reads, and the status and reason of each refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes/annual_report/request_records.hpp"
#include "core/json_body.hpp"
#include "record_reading.hpp"

namespace tallvane::api::routes::annual_report {
namespace {

using records::kMalformed;
using records::kMisfit;
using records::kQuery;
using records::read_json_body;
using records::refusal;

// One row of a table-driven check. An empty prefix marks a text the reader must accept, and reason
// is then never looked at. The text is a JSON body or a raw query string, depending on the reader
// that check_records is given.
struct RecordCase {
  std::string text;
  std::string prefix;  // kMisfit, kMalformed or kQuery; "" for accepted
  std::string reason;  // a part of the refusal's text
};

// Read is a callable that takes the text and gives a result that tests true on success and that
// refusal can turn into text. The checks are EXPECT, so a failing row does not hide the rows after
// it, and each message carries the row's text because every row fails on the same source line.
template <class Read>
void check_records(const std::vector<RecordCase>& cases, Read read) {
  for (const RecordCase& c : cases) {
    auto r = read(c.text);
    // An accepted row shows only that the reading succeeds. The values that were read are compared
    // separately, on single readings after the tables.
    if (c.prefix.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << refusal(r);
      continue;
    }
    const std::string why = refusal(r);
    // The prefix pins the kind of refusal at the front of the text and the reason pins the cause
    // anywhere in it. With the reason alone, a row would still pass if the same words came under
    // another kind of refusal.
    EXPECT_TRUE(why.starts_with(c.prefix)) << c.text << "\n" << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << "\n" << why;
  }
}

// Turns a record reader into the one-argument callable that check_records wants. The reader is
// captured by value because the lambda outlives this call. No content type is passed, so
// read_json_body uses its default, which these rows rely on being accepted.
template <class Reader>
auto body_with(Reader reader) {
  return [reader](std::string_view text) { return read_json_body(text, reader); };
}

// The query counterpart of body_with. The raw string goes in still percent-encoded, so decoding is
// part of what the rows test.
template <class Reader>
auto query_with(Reader reader) {
  return [reader](std::string_view raw) { return core::query::read_query(raw, reader); };
}

// A body may be an object or an array that gives the fields by position. The two differ on what
// may be left out: sort_order can be absent from the object, yet the array of four elements is
// refused for want of the fifth. Unknown keys such as note are skipped, whatever they hold, but a
// known key given twice is refused.
TEST(AnnualReportRecords, MappingBodies) {
  check_records(
      {{R"({"section_id":1,"account_id":"4000"})", "", ""},
       {R"({"section_id":1,"account_id":"4000","sort_order":null,"note":[{"x":1}]})", "", ""},
       {R"({"section_id":"1","account_id":"4000"})", kMisfit,
        "section_id: invalid type: string \"1\", expected i64"},
       {R"({"section_id":1})", kMisfit, "missing field `account_id`"},
       {R"({"section_id":1,"account_id":"4000","company_id":"a","company_id":"b"})", kMisfit,
        "duplicate field `company_id`"},
       {R"([null,1,"4000",null])", kMisfit,
        "invalid length 4, expected struct AddSectionAccountBody with 5 elements"},
       {"5", kMisfit, "expected struct AddSectionAccountBody"}},
      body_with(read_AddSectionAccountBody));
  // The index in the refusal counts from zero and names the item at fault: the first two mappings
  // are complete, the third lacks account_id, so the text says mappings[2].
  check_records({{R"({"mappings":[]})", "", ""},
                 {"{}", kMisfit, "missing field `mappings`"},
                 {R"({"mappings":[{"section_id":1,"account_id":"a"},{"section_id":1,)"
                  R"("account_id":"b"},{"section_id":2}]})",
                  kMisfit, "mappings[2]: missing field `account_id`"},
                 {R"({"mappings":[5]})", kMisfit, "mappings[0]: invalid type: integer `5`"},
                 {"[null]", kMisfit, "invalid length 1, expected struct BulkMappingBody with 2"}},
                body_with(read_BulkMappingBody));

  // A null company_id must read the same as one left out: the expected record does not set it.
  // Comparing whole records also catches a value that lands in a field nobody gave.
  auto added = read_json_body(R"({"section_id":7,"account_id":"4000","company_id":null})",
                              read_AddSectionAccountBody);
  // ASSERT rather than EXPECT, since the next line dereferences the result and needs a value to be
  // there.
  ASSERT_TRUE(added) << refusal(added);
  EXPECT_EQ(*added, (AddSectionAccountBody{.section_id = 7, .account_id = "4000"}));
  auto bulk = read_json_body(
      R"({"company_id":"c","mappings":[{"section_id":3,"account_id":"8000","sort_order":2}]})",
      read_BulkMappingBody);
  ASSERT_TRUE(bulk) << refusal(bulk);
  // The size is asserted first because indexing an empty vector would be undefined behaviour.
  ASSERT_EQ(bulk->mappings.size(), 1U);
  EXPECT_EQ(bulk->mappings[0],
            (BulkMappingItem{.section_id = 3, .account_id = "8000", .sort_order = 2}));
}

// The same body is accepted in MappingBodies, so only the content type can cause this refusal. The
// whole text is compared, status included.
TEST(AnnualReportRecords, WrongContentTypeIsRefusedBeforeReading) {
  auto r = read_json_body(R"({"section_id":1,"account_id":"4000"})", read_AddSectionAccountBody,
                          "text/plain");
  EXPECT_EQ(refusal(r), "415 Expected request with `Content-Type: application/json`");
}

TEST(AnnualReportRecords, CapitalMutationBodies) {
  // The fields common to several rows, without braces, so that each row can append its own amount
  // and close the object itself.
  const std::string correction =
      R"("fiscal_year":2024,"stakeholder_id":"s1","offset_account_id":"0800")";
  // Amounts travel as text, so a bare number is refused even when its value is fine. The year must
  // be a whole-number literal within 32 bits: 2024.0 fails on its type, and 3000000000 fails
  // because it is above 2147483647. In the array form offset_account_id is the sixth element, so
  // six elements are enough and five are not.
  check_records({{"{" + correction + R"(,"target_opening_balance":"-350.10"})", "", ""},
                 {"{" + correction + R"(,"target_opening_balance":-350.10})", kMisfit,
                  "target_opening_balance: invalid type: floating point `-350.1"},
                 {R"({"fiscal_year":2024.0,"stakeholder_id":"s1","offset_account_id":"0800",)"
                  R"("target_opening_balance":"1"})",
                  kMisfit, "fiscal_year: invalid type: floating point `2024.0`"},
                 {R"({"fiscal_year":3000000000,"stakeholder_id":"s1","offset_account_id":"0800",)"
                  R"("target_opening_balance":"1"})",
                  kMisfit, "fiscal_year: invalid value: integer `3000000000`, expected i32"},
                 {R"({"fiscal_year":2024,"stakeholder_id":"s1","target_opening_balance":"1"})",
                  kMisfit, "missing field `offset_account_id`"},
                 {R"([null,2024,"s1","1",null,"0800"])", "", ""},
                 {R"([null,2024,"s1","1",null])", kMisfit,
                  "invalid length 5, expected struct BookCorrectionBody with 8 elements"}},
                body_with(read_BookCorrectionBody));
  // The period is read into eight bits, 0 to 255, so 256 and -1 sit just outside either end. Zero
  // passes the reading. An array may stop after kostprijs_account_id, the fourth element, so three
  // are too few. A tenth element, one more than the record has, is reported as malformed text and
  // not as a misfit.
  check_records(
      {{R"({"fiscal_year":2024,"voorraad_account_id":"3000","kostprijs_account_id":"7000",)"
        R"("period_number":0})",
        "", ""},
       {R"({"fiscal_year":2024,"voorraad_account_id":"3000","kostprijs_account_id":"7000",)"
        R"("period_number":256})",
        kMisfit, "period_number: invalid value: integer `256`, expected u8"},
       {R"({"fiscal_year":2024,"voorraad_account_id":"3000","kostprijs_account_id":"7000",)"
        R"("period_number":-1})",
        kMisfit, "period_number: invalid value: integer `-1`, expected u8"},
       {R"({"fiscal_year":2024,"voorraad_account_id":"3000","kostprijs_account_id":"7000",)"
        R"("mutation_amount":12.5})",
        kMisfit, "mutation_amount: invalid type: floating point `12.5`"},
       {R"([null,2024,"3000"])", kMisfit,
        "invalid length 3, expected struct BookVoorraadMutationBody with 9 elements"},
       {R"([null,2024,"3000","7000",null,null,null,null,null,"x"])", kMalformed,
        "trailing characters"}},
      body_with(read_BookVoorraadMutationBody));

  // The amount keeps its sign and final zero exactly as sent, and the nested unknown note leaves
  // no trace in the record.
  auto opening = read_json_body(
      "{" + correction + R"(,"target_opening_balance":"-350.10","note":{"a":[1,2]}})",
      read_BookCorrectionBody);
  ASSERT_TRUE(opening) << refusal(opening);
  EXPECT_EQ(*opening, (BookCorrectionBody{.fiscal_year = 2024,
                                          .stakeholder_id = "s1",
                                          .target_opening_balance = "-350.10",
                                          .offset_account_id = "0800"}));
  // Neither amount given: the reading leaves both empty, in either form.
  const BookVoorraadMutationBody bare{
      .fiscal_year = 2024, .voorraad_account_id = "3000", .kostprijs_account_id = "7000"};
  for (std::string_view text :
       {R"({"fiscal_year":2024,"voorraad_account_id":"3000","kostprijs_account_id":"7000"})",
        R"([null,2024,"3000","7000"])"}) {
    auto r = read_json_body(text, read_BookVoorraadMutationBody);
    ASSERT_TRUE(r) << text << ": " << refusal(r);
    EXPECT_EQ(*r, bare) << text;
  }
}

TEST(AnnualReportRecords, StakeholderAndProfitShareBodies) {
  // Only name is required. Null is accepted for company_id and sort_order, while share_pct is text
  // and sort_order a number, so swapping the two JSON types is refused in both directions.
  check_records({{R"({"name":"Anna"})", "", ""},
                 {R"({"name":"Anna","company_id":null,"sort_order":null})", "", ""},
                 {R"({"role":"partner"})", kMisfit, "missing field `name`"},
                 {R"({"name":"Anna","share_pct":50})", kMisfit,
                  "share_pct: invalid type: integer `50`, expected a string"},
                 {R"({"name":"Anna","sort_order":"1"})", kMisfit,
                  "sort_order: invalid type: string \"1\", expected i64"}},
                body_with(read_CreateStakeholderBody));
  // An update needs the id and nothing else; other fields without it are not enough.
  check_records({{R"({"id":"s1"})", "", ""},
                 {R"({"name":"Anna","role":"partner"})", kMisfit, "missing field `id`"},
                 {R"({"id":5})", kMisfit, "id: invalid type: integer `5`, expected a string"}},
                body_with(read_UpdateStakeholderBody));
  const std::string share = R"("stakeholder_id":"s1","fiscal_year":2025,"share_pct":"50")";
  // Leaving a field out and sending null are not the same here: notes may be null, but
  // fixed_interest_amount may only be left out.
  check_records({{"{" + share + R"(,"id":7,"notes":null})", "", ""},
                 {"{" + share + R"(,"fixed_interest_amount":null})", kMisfit,
                  "fixed_interest_amount: invalid type: null, expected a string"},
                 {R"({"stakeholder_id":"s1","fiscal_year":2025,"share_pct":50})", kMisfit,
                  "share_pct: invalid type: integer `50`"},
                 {R"({"stakeholder_id":"s1","fiscal_year":null,"share_pct":"50"})", kMisfit,
                  "fiscal_year: invalid type: null"},
                 {R"([null,null,"s1",2025,"50","0"])", kMisfit,
                  "invalid length 6, expected struct ProfitShareRow with 7 elements"}},
                body_with(read_ProfitShareRow));

  auto row = read_json_body("{" + share + "}", read_ProfitShareRow);
  ASSERT_TRUE(row) << refusal(row);
  // The text "0" for fixed_interest_amount was not in the body; it is the default for the absent
  // field.
  EXPECT_EQ(*row, (ProfitShareRow{.stakeholder_id = "s1",
                                  .fiscal_year = 2025,
                                  .share_pct = "50",
                                  .fixed_interest_amount = "0"}));
  auto update = read_json_body(R"({"id":"s1","share_pct":"50.0"})", read_UpdateStakeholderBody);
  ASSERT_TRUE(update) << refusal(update);
  // A percentage stays the text that was sent: "50.0" is not shortened to "50".
  EXPECT_EQ(*update, (UpdateStakeholderBody{.id = "s1", .share_pct = "50.0"}));
}

TEST(AnnualReportRecords, FixedAssetBodies) {
  const std::string asset =
      R"("description":"Bus","purchase_date":"2025-01-01","purchase_price":"1000.00")";
  // Three fields suffice in an object, but an array of twelve elements is still refused because
  // the record has thirteen. Prices are text, while depreciation_years must be a JSON number.
  check_records(
      {{"{" + asset + "}", "", ""},
       {"{" + asset + R"(,"residual_value":null,"depreciation_years":null})", "", ""},
       {R"({"description":"Bus","purchase_date":"2025-01-01","purchase_price":1000})", kMisfit,
        "purchase_price: invalid type: integer `1000`, expected a string"},
       {"{" + asset + R"(,"depreciation_years":"5"})", kMisfit,
        "depreciation_years: invalid type: string \"5\", expected i64"},
       {R"({"description":"Bus","purchase_price":"1"})", kMisfit, "missing field `purchase_date`"},
       {R"(["c","Bus",null,"2025-01-01","1",null,null,null,null,null,null,null])", kMisfit,
        "invalid length 12, expected struct CreateFixedAssetBody with 13 elements"}},
      body_with(read_CreateFixedAssetBody));
  // An empty disposed_date is accepted as text, so the reading does not check that it is a date.
  check_records(
      {{R"({"id":"a1"})", "", ""},
       {R"({"id":"a1","disposed_date":""})", "", ""},
       {R"({"description":"Bus"})", kMisfit, "missing field `id`"},
       {R"({"id":"a1","residual_value":0})", kMisfit, "residual_value: invalid type: integer `0`"},
       {R"(["a1",null,null,null,null,null,null,null,null,null,null,null,null])", kMisfit,
        "invalid length 13, expected struct UpdateFixedAssetBody with 14 elements"}},
      body_with(read_UpdateFixedAssetBody));

  auto created = read_json_body("{" + asset + "}", read_CreateFixedAssetBody);
  ASSERT_TRUE(created) << refusal(created);
  EXPECT_EQ(*created,
            (CreateFixedAssetBody{
                .description = "Bus", .purchase_date = "2025-01-01", .purchase_price = "1000.00"}));
  auto cleared =
      read_json_body(R"({"id":"a1","disposed_date":"","notes":null})", read_UpdateFixedAssetBody);
  ASSERT_TRUE(cleared) << refusal(cleared);
  // The empty disposed_date is kept as it was sent, and the null for notes gives the same record
  // as no notes at all.
  EXPECT_EQ(*cleared, (UpdateFixedAssetBody{.id = "a1", .disposed_date = ""}));
}

TEST(AnnualReportRecords, SetUpImportModeIsATextWithADefault) {
  // A null data counts as given, but an absent one is refused; mode is the reverse, with a default
  // when absent and a refusal on null. The array of one element is reported as length 2, not 1:
  // mode can be filled from its default, so the count moves past it to the element that cannot.
  check_records(
      {{R"({"data":null})", "", ""},
       {R"({"mode":"replace","data":[1,{"a":2}]})", "", ""},
       {R"({"mode":null,"data":{}})", kMisfit, "mode: invalid type: null, expected a string"},
       {R"({"mode":"merge"})", kMisfit, "missing field `data`"},
       {R"(["c"])", kMisfit, "invalid length 2, expected struct ConfigImportBody with 3 elements"}},
      body_with(read_ConfigImportBody));
  auto merged = read_json_body(R"({"data":{"sections":[]}})", read_ConfigImportBody);
  ASSERT_TRUE(merged) << refusal(merged);
  EXPECT_EQ(merged->mode, "merge");
  // The data value is handed on as JSON text, not as a parsed tree.
  EXPECT_EQ(merged->data, R"({"sections":[]})");

  // Here sort_order is required for each item, unlike in the mapping bodies.
  check_records({{R"({"items":[]})", "", ""},
                 {"{}", kMisfit, "missing field `items`"},
                 {R"({"items":[{"id":1}]})", kMisfit, "items[0]: missing field `sort_order`"}},
                body_with(read_ReorderBody));
  check_records({{R"({"parent":"pl_tax","label":"x","extra":{"y":[]}})", "", ""},
                 {R"({"parent":"pl_tax","label":"x","show_detail":1})", kMisfit,
                  "show_detail: invalid type: integer `1`, expected a boolean"}},
                body_with(read_CreateSectionBody));
  check_records({{"include_global_rules=false", "", ""},
                 {"include_global_rules=1", kQuery, "provided string was not `true` or `false`"}},
                query_with(read_ConfigExportQuery));
  // %2B decodes to a plus sign, which an integer may carry in front. A key with nothing after the
  // equals sign is a failed number, not a missing field.
  check_records({{"fiscal_year=%2B2024&years=3", "", ""},
                 {"fiscal_year=", kQuery, "cannot parse integer from empty string"}},
                query_with(read_MultiYearQuery));
}

TEST(AnnualReportRecords, QueryRefusalsTable) {
  // Unknown keys are ignored, but a known key given twice is refused, even the optional
  // company_id, so neither value silently wins.
  check_records({{"year=2024", "", ""},
                 {"year=%2B2024&other=x", "", ""},
                 {"year=20x4", kQuery, "invalid digit found in string"},
                 {"year=", kQuery, "cannot parse integer from empty string"},
                 {"company_id=a", kQuery, "missing field `year`"},
                 {"year=3000000000", kQuery, "number too large to fit in target type"},
                 {"year=2024&year=2025", kQuery, "duplicate field `year`"},
                 {"year=2024&company_id=a&company_id=b", kQuery, "duplicate field `company_id`"}},
                query_with(read_PostDepreciationQuery));
  check_records({{"legal_form=bv", "", ""},
                 {"company_id=a", kQuery, "missing field `legal_form`"},
                 {"legal_form=bv&legal_form=nv", kQuery, "duplicate field `legal_form`"}},
                query_with(read_ApplyTemplateQuery));
  // Flags take exactly true or false in lower case: both 1 and True are refused.
  check_records({{"fiscal_year=2025&post_result_destination=true", "", ""},
                 {"post_result_destination=true", kQuery, "missing field `fiscal_year`"},
                 {"fiscal_year=2025&exclude_result_accounts=1", kQuery,
                  "provided string was not `true` or `false`"},
                 {"fiscal_year=2025&post_result_destination=True", kQuery,
                  "provided string was not `true` or `false`"}},
                query_with(read_AnnualReportQuery));
  check_records({{"fiscal_year=2025", "", ""}, {"company_id=a", kQuery, "missing field"}},
                query_with(read_CapitalMutationsQuery));
  // The empty query is accepted because no field is required, yet a year that is given must still
  // be a number.
  check_records({{"", "", ""}, {"fiscal_year=abc", kQuery, "invalid digit found in string"}},
                query_with(read_CompanyFiscalYearQuery));
  check_records({{"section_id=4", "", ""},
                 {"section_id=four", kQuery, "invalid digit found in string"},
                 {"company_id=a", kQuery, "missing field `section_id`"}},
                query_with(read_SectionAccountListQuery));
  // Both keys are needed to name one placement; the section alone is refused.
  check_records({{"section_id=4&account_id=4000", "", ""},
                 {"section_id=4", kQuery, "missing field `account_id`"}},
                query_with(read_SectionAccountDeleteQuery));
  check_records(
      {{"category=auto&year=2025", "", ""}, {"year=abc", kQuery, "invalid digit found in string"}},
      query_with(read_FixedAssetListQuery));
  // The two delete queries share the key id but not its type: a7 is refused for a profit share,
  // whose id is a number, and accepted for a fixed asset, whose id is text.
  check_records({{"id=7", "", ""}, {"id=a7", kQuery, "invalid digit found in string"}},
                query_with(read_ProfitShareDeleteQuery));
  check_records({{"id=a7", "", ""}, {"company_id=a", kQuery, "missing field `id`"}},
                query_with(read_FixedAssetDeleteQuery));
}

TEST(AnnualReportRecords, QueriesReadTheirValues) {
  auto year = core::query::read_query("year=%2B2024", read_PostDepreciationQuery);
  ASSERT_TRUE(year) << refusal(year);
  EXPECT_EQ(year->year, 2024);
  // A company_id that is absent reads as no value; compare the ReclassifyQuery reading below,
  // where company_id= gives a present but empty text. Callers have to handle the two separately.
  EXPECT_EQ(year->company_id, std::nullopt);

  auto report = core::query::read_query(
      "fiscal_year=2025&exclude_result_accounts=true&company_id=b", read_AnnualReportQuery);
  ASSERT_TRUE(report) << refusal(report);
  EXPECT_EQ(report->fiscal_year, 2025);
  // A flag that is not in the query reads as false.
  EXPECT_FALSE(report->post_result_destination);
  EXPECT_TRUE(report->exclude_result_accounts);
  EXPECT_EQ(report->company_id, std::optional<std::string>("b"));

  auto shares = core::query::read_query("fiscal_year=-3", read_ProfitShareListQuery);
  ASSERT_TRUE(shares) << refusal(shares);
  // The reading sets no lower bound on the year: -3 comes through as it is.
  EXPECT_EQ(shares->fiscal_year, std::optional<std::int32_t>(-3));
  auto all_years = core::query::read_query("company_id=", read_ReclassifyQuery);
  ASSERT_TRUE(all_years) << refusal(all_years);
  EXPECT_EQ(all_years->fiscal_year, std::nullopt);
  EXPECT_EQ(all_years->company_id, std::optional<std::string>(""));

  auto removal =
      core::query::read_query("section_id=4&account_id=4000%2B1", read_SectionAccountDeleteQuery);
  ASSERT_TRUE(removal) << refusal(removal);
  EXPECT_EQ(removal->section_id, 4);
  // The account id is text and is percent-decoded, so 4000%2B1 becomes 4000+1, whereas section_id
  // becomes a number.
  EXPECT_EQ(removal->account_id, "4000+1");
}

}  // namespace
}  // namespace tallvane::api::routes::annual_report
