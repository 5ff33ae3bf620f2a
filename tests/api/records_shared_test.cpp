// The bulk items and company bodies, the report sort and insight settings,
// the custom report definition, the integration booking configurations and
// the suggested booking: reading, refusals and the written form.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/records/bulk_items.hpp"
#include "api/records/integration_config.hpp"
#include "api/records/report_definition.hpp"
#include "api/records/report_settings.hpp"
#include "api/records/suggested_booking.hpp"
#include "core/json_body.hpp"
#include "record_reading.hpp"

namespace tallvane::api::records {
namespace {

struct Case {
  std::string text;
  std::string expected;  // the beginning of the refusal, or "" for accepted
};

template <class Reader>
void check_table(const std::vector<Case>& cases, Reader reader) {
  for (const Case& c : cases) {
    auto r = read_json_body(c.text, reader);
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << refusal(r);
    } else {
      EXPECT_TRUE(refusal(r).starts_with(c.expected)) << c.text << "\n" << refusal(r);
    }
  }
}

TEST(BulkItems, RefusalsTable) {
  check_table(
      {{R"({"transaction_id":42,"line_nr":1,"dimension_id":"d","value_id":"v"})", ""},
       {R"({"transaction_id":"42","line_nr":1,"dimension_id":"d","value_id":"v"})",
        kMisfit + "transaction_id: invalid type: string \"42\", expected i64"},
       {R"({"transaction_id":42.0,"line_nr":1,"dimension_id":"d","value_id":"v"})",
        kMisfit + "transaction_id: invalid type: floating point `42.0`, expected i64"},
       {R"([42,1,"d"])", kMisfit + "invalid length 3, expected struct TagBatchItem with 4"}},
      read_TagBatchItem);
  check_table({{R"({"account_id":"4000","month":13,"amount":"100"})", ""},
               {R"(["4000",1,"100"])", ""},
               {R"({"account_id":"4000","month":256,"amount":"100"})",
                kMisfit + "month: invalid value: integer `256`, expected u8"},
               {R"({"account_id":"4000","month":-1,"amount":"100"})",
                kMisfit + "month: invalid value: integer `-1`, expected u8"},
               {R"({"account_id":"4000","month":1,"amount":100})",
                kMisfit + "amount: invalid type: integer `100`, expected a string"},
               {R"(["4000",1,"100","n","extra"])", kMalformed + "trailing characters"}},
              read_BulkItem);
  check_table({{R"({"id":1})", kMisfit + "missing field `sort_order`"},
               {R"({"id":1,"sort_order":2,"id2":[{}]})", ""}},
              read_ReorderItem);
  check_table({{R"({"section_id":1,"account_id":"4000"})", ""},
               {R"([1,null,"4000",null])",
                kMisfit + "invalid length 4, expected struct BulkMappingItem with 5 elements"}},
              read_BulkMappingItem);
  check_table({{R"({"account_nr":"NL01"})", ""},
               {R"({"bank_id":"INGB"})", kMisfit + "missing field `account_nr`"}},
              read_BankAccount);
  check_table({{"{}", ""},
               {"[null]", ""},
               {"[]", kMisfit + "invalid length 0, expected struct CompanyBody with 1 element"},
               {R"({"company_id":5})",
                kMisfit + "company_id: invalid type: integer `5`, expected a string"}},
              read_CompanyBody);
  auto account = read_json_body(R"({"account_nr":"NL01"})", read_BankAccount);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->bank_id, std::nullopt);
  auto mapping = read_json_body(R"({"section_id":1,"account_id":"4000"})", read_BulkMappingItem);
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->sort_order, std::nullopt);
}

TEST(ReportSettings, DefaultsAndForms) {
  struct Read {
    std::string text;
    InsightConfig expected;
  };
  const Read insights[] = {
      {"{}", InsightConfig{}},
      {R"({"enabled":true})", InsightConfig{true, 20.0, 100.0, 5}},
      {R"({"enabled":true,"top_n":3})", InsightConfig{true, 20.0, 100.0, 3}},
      {R"({"percent_threshold":15})", InsightConfig{false, 15.0, 100.0, 5}},
      {R"({"percent_threshold":12.5})", InsightConfig{false, 12.5, 100.0, 5}},
      {R"({"top_n":0})", InsightConfig{false, 20.0, 100.0, 0}},
      {R"([true,10])", InsightConfig{true, 10.0, 100.0, 5}},
  };
  for (const Read& c : insights) {
    auto r = read_json_body(c.text, read_InsightConfig);
    ASSERT_TRUE(r) << c.text << ": " << refusal(r);
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  auto direction = read_json_body(R"({"direction":"desc"})", read_SortSpec);
  ASSERT_TRUE(direction);
  EXPECT_EQ(*direction, (SortSpec{SortKey::Label, SortDirection::Desc}));
  auto code = read_json_body(R"(["code"])", read_SortSpec);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, (SortSpec{SortKey::Code, SortDirection::Asc}));
  auto object_form = read_json_body(R"({"by":{"total":null}})", read_SortSpec);
  ASSERT_TRUE(object_form);
  EXPECT_EQ(object_form->by, SortKey::Total);
}

TEST(ReportSettings, RefusalsTable) {
  check_table({{R"({"percent_threshold":"15"})", kMisfit + "percent_threshold: invalid type"},
               {R"({"top_n":2.0})", kMisfit + "top_n: invalid type: floating point `2.0`"},
               {R"({"top_n":-1})", kMisfit + "top_n: invalid value: integer `-1`, expected u32"},
               {R"({"top_n":5000000000})", kMisfit + "top_n: invalid value"},
               {R"({"enabled":1})", kMisfit + "enabled: invalid type: integer `1`"},
               {R"({"enabled":"true"})", kMisfit + "enabled: invalid type"},
               {R"({"enabled":null})", kMisfit + "enabled: invalid type: null"},
               {R"([true,1,2,3,4])", kMalformed + "trailing characters"}},
              read_InsightConfig);
  check_table(
      {{R"({"by":"Total"})",
        kMisfit + "by.Total: unknown variant `Total`, expected one of `label`, `total`, `code`"},
       {R"({"by":"Label"})", kMisfit + "by.Label: unknown variant `Label`"},
       {R"({"direction":"ASC"})",
        kMisfit + "direction.ASC: unknown variant `ASC`, expected `asc` or `desc`"},
       {R"({"by":null})", kMalformed + "by: expected value"},
       {R"({"by":{"total":1}})", kMisfit + "by.total: invalid type: integer `1`, expected unit"}},
      read_SortSpec);
}

TEST(ReportDefinition, ReadsAndWritesEveryDefault) {
  auto minimal =
      read_json_body(R"({"rows":{"type":"account"},"columns":{"type":"total"}})", read_ReportConfig);
  ASSERT_TRUE(minimal) << refusal(minimal);
  EXPECT_EQ(core::json::dump(core::json::Json(*minimal)),
            R"({"rows":{"type":"account"},"columns":{"type":"total"},)"
            R"("measure":"debit_minus_credit","filter":{"account_range":null,)"
            R"("account_ids":null,"journal_ids":null,"date_range":null,"relation_ids":null,)"
            R"("dimension_filters":[]},"sort":{"by":"label","direction":"asc"},)"
            R"("insights":{"enabled":false,"percent_threshold":20.0,"amount_threshold":100.0,)"
            R"("top_n":5}})");

  const std::string full =
      R"({"rows":{"type":"account_group","level":2},"columns":{"type":"period_comparison",)"
      R"("granularity":"quarter","current_year":2025,"previous_year":2024,)"
      R"("include_variance":true},"measure":"credit_total","filter":{"account_range":["4000",)"
      R"("4999"],"account_ids":[],"journal_ids":null,"date_range":{"from":"2025-01-01",)"
      R"("to":"2025-12-31"},"relation_ids":["R1"],"dimension_filters":[{"dimension_id":"d",)"
      R"("value_ids":["v"]}]},"sort":{"by":"total","direction":"desc"},"insights":)"
      R"({"enabled":true,"percent_threshold":12.5,"amount_threshold":100.0,"top_n":3}})";
  auto read = read_json_body(full, read_ReportConfig);
  ASSERT_TRUE(read) << refusal(read);
  EXPECT_EQ(core::json::dump(core::json::Json(*read)), full);
  auto again = read_json_body(core::json::dump(core::json::Json(*read)), read_ReportConfig);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);

  auto reordered = read_json_body(R"({"rows":{"level":2,"type":"account_group"},)"
                        R"("columns":{"type":"period","granularity":"quarter"},)"
                        R"("measure":{"line_count":null}})",
                        read_ReportConfig);
  ASSERT_TRUE(reordered) << refusal(reordered);
  EXPECT_EQ(reordered->rows.level, 2);
  EXPECT_EQ(reordered->measure, ReportMeasure::LineCount);
}

TEST(ReportDefinition, RefusalsTable) {
  const std::string columns = R"("columns":{"type":"total"})";
  check_table(
      {{R"({"columns":{"type":"total"}})", kMisfit + "missing field `rows`"},
       {R"({"rows":{"type":"accounts"},)" + columns + "}",
        kMisfit + "rows.type.accounts: unknown variant `accounts`"},
       {R"({"rows":{"level":1},)" + columns + "}", kMisfit + "rows: missing field `type`"},
       {R"({"rows":{"type":"account_group"},)" + columns + "}",
        kMisfit + "rows: missing field `level`"},
       {R"({"rows":{"type":"account_group","level":256},)" + columns + "}",
        kMisfit + "rows.level: invalid value"},
       {R"({"rows":{"type":"account"},"columns":{"type":"comparison","current_year":2025,)"
        R"("previous_year":2024}})",
        kMisfit + "columns: missing field `include_variance`"},
       {R"({"rows":{"type":"account"},)" + columns + R"(,"measure":"Credit_total"})",
        kMisfit + "measure.Credit_total: unknown variant `Credit_total`"},
       {R"({"rows":{"type":"account"},)" + columns + R"(,"filter":{"dimension_filters":null}})",
        kMisfit + "filter.dimension_filters: invalid type: null"},
       {R"({"rows":{"type":"account"},)" + columns + R"(,"filter":{"account_range":["1"]}})",
        kMisfit + "filter.account_range: invalid length 1, expected a tuple of size 2"},
       {R"({"rows":{"type":"account"},)" + columns +
            R"(,"filter":{"account_range":["1","2","3"]}})",
        kMalformed + "filter.account_range: trailing characters"},
       {R"({"rows":{"type":"account"},)" + columns + R"(,"filter":{"account_ids":null}})", ""}},
      read_ReportConfig);
}

TEST(ReportDefinition, InvariantsInOrder) {
  const std::string total = R"("columns":{"type":"total"})";
  struct Invariant {
    std::string text;
    std::string key;  // empty: accepted
  };
  const Invariant cases[] = {
      {R"({"rows":{"type":"account_group","level":7},)" + total + "}",
       "error.report.invalid_account_group_level"},
      {R"({"rows":{"type":"account_group","level":0},)" + total + "}",
       "error.report.invalid_account_group_level"},
      {R"({"rows":{"type":"dimension","dimension_id":"  "},)" + total + "}",
       "error.report.empty_dimension_id"},
      {R"({"rows":{"type":"account"},)" + total + R"(,"filter":{"account_range":["","9"]}})",
       "error.report.invalid_account_range"},
      {R"({"rows":{"type":"account"},)" + total +
           R"(,"filter":{"date_range":{"from":"2025-01-01","to":""}}})",
       "error.report.invalid_date_range"},
      {R"({"rows":{"type":"account"},)" + total +
           R"(,"filter":{"dimension_filters":[{"dimension_id":"d","value_ids":[]}]}})",
       "error.report.invalid_dimension_filter"},
      {R"({"rows":{"type":"account"},"columns":{"type":"comparison","current_year":2024,)"
       R"("previous_year":2024,"include_variance":false}})",
       "error.report.comparison_years_equal"},
      {R"({"rows":{"type":"account"},"columns":{"type":"comparison","current_year":2024,)"
       R"("previous_year":1899,"include_variance":false}})",
       "error.report.invalid_comparison_year"},
      {R"({"rows":{"type":"account"},)" + total +
           R"(,"insights":{"enabled":true,)"
           R"("percent_threshold":-1}})",
       "error.report.insight_percent_negative"},
      {R"({"rows":{"type":"account"},)" + total +
           R"(,"insights":{"enabled":true,)"
           R"("amount_threshold":-1}})",
       "error.report.insight_amount_negative"},
      {R"({"rows":{"type":"account"},)" + total + R"(,"insights":{"enabled":true,"top_n":0}})",
       "error.report.insight_top_n_zero"},
      {R"({"rows":{"type":"account"},)" + total + R"(,"insights":{"enabled":false,"top_n":0}})",
       ""},
  };
  for (const Invariant& c : cases) {
    auto config = read_json_body(c.text, read_ReportConfig);
    ASSERT_TRUE(config) << c.text << ": " << refusal(config);
    auto checked = validate_report_config(*config);
    if (c.key.empty()) {
      EXPECT_TRUE(checked) << c.text;
    } else {
      ASSERT_FALSE(checked) << c.text;
      EXPECT_EQ(checked.error().message, c.key) << c.text;
    }
  }
}

TEST(IntegrationConfig, DefaultsAndForms) {
  auto empty = read_json_body("{}", read_PayrollBookingConfig);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PayrollBookingConfig{});
  EXPECT_EQ(empty->netto_te_betalen_account_id, "1840");
  auto mixed = read_json_body(R"({"salary_administration_id":"12","bruto_loon_account_id":"4000",)"
                    R"("auto_confirm_mode":"green_only"})",
                    read_PayrollBookingConfig);
  ASSERT_TRUE(mixed);
  PayrollBookingConfig expected;
  expected.bruto_loon_account_id = "4000";
  expected.auto_confirm_mode = AutoConfirmMode::GreenOnly;
  EXPECT_EQ(*mixed, expected);
  auto array = read_json_body(R"(["4000"])", read_PayrollBookingConfig);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->bruto_loon_account_id, "4000");
  EXPECT_EQ(array->sociale_lasten_kosten_account_id, "4110");
  auto always = read_json_body(R"({"auto_confirm_mode":{"always":null}})", read_WebshopBookingConfig);
  ASSERT_TRUE(always);
  EXPECT_EQ(always->auto_confirm_mode, AutoConfirmMode::Always);
  auto shop = read_json_body(R"(["1100","8000","1500"])", read_WebshopBookingConfig);
  ASSERT_TRUE(shop);
  EXPECT_EQ(*shop, (WebshopBookingConfig{"1100", "8000", "1500", AutoConfirmMode::Never}));
  auto no_vat = read_json_body(R"({"vat_account_id":null})", read_WebshopBookingConfig);
  ASSERT_TRUE(no_vat);
  EXPECT_EQ(no_vat->vat_account_id, std::nullopt);
}

TEST(IntegrationConfig, RefusalsTable) {
  check_table({{R"({"bruto_loon_account_id":null})", kMisfit + "bruto_loon_account_id: invalid"},
               {R"({"auto_confirm_mode":"Never"})",
                kMisfit + "auto_confirm_mode.Never: unknown variant `Never`"},
               {R"(["1","2","3","4","5","6","7","8","9","never","x"])", kMalformed},
               {R"("4000")", kMisfit + "invalid type"},
               {"null", kMisfit + "invalid type"}},
              read_PayrollBookingConfig);
  check_table({{R"({"vat_account_id":1600})", kMisfit + "vat_account_id: invalid type"},
               {R"(["1100","8000"])", kMisfit + "invalid length 2"}},
              read_WebshopBookingConfig);
  check_table({{R"(["1100"])", kMisfit + "invalid length 1"}, {R"(["1100",null])", ""}},
              read_MollieSettlementConfig);
}

TEST(IntegrationConfig, ABrokenConfigurationIsReportedNotReplaced) {
  auto good = load_payroll_booking_config(R"({"loonheffing_account_id":"1821"})", "int-1");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->loonheffing_account_id, "1821");
  struct Broken {
    std::string text;
    std::string record;
  };
  const Broken cases[] = {{R"({"bruto_loon_account_id":null})", "PayrollBookingConfig"},
                          {"not json", "PayrollBookingConfig"}};
  for (const Broken& c : cases) {
    auto r = load_payroll_booking_config(c.text, "int-1");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, storage::DomainError::Kind::Validation);
    EXPECT_EQ(r.error().message, "error.integration.booking_config_invalid|record=" + c.record);
  }
  auto shop = load_webshop_booking_config(R"({"vat_account_id":1600})", "int-2");
  ASSERT_FALSE(shop);
  EXPECT_EQ(shop.error().message,
            "error.integration.booking_config_invalid|record=WebshopBookingConfig");
  EXPECT_FALSE(load_mollie_settlement_config("[]", "int-3"));
}

TEST(IntegrationConfig, ProviderListItems) {
  auto page = core::json::Json::parse(
      R"([{"id":"tr_1","status":"paid"},{"id":7},{"status":"open"},{"id":"tr_2","status":null},)"
      R"("x"])");
  auto items = collect_provider_list_items(page);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (ProviderListItem{"tr_1", "paid", R"({"id":"tr_1","status":"paid"})"}));
  EXPECT_EQ(items[1], (ProviderListItem{"tr_2", "unknown", R"({"id":"tr_2","status":null})"}));
  EXPECT_TRUE(collect_provider_list_items(core::json::Json::parse("{}")).empty());
}

TEST(SuggestedBookingRecord, ReadsAndWrites) {
  const std::string text =
      R"({"date":"2025-03-01","description":"Uitbetaling","lines":[],"issues":[]})";
  auto empty = read_json_body(text, read_SuggestedBooking);
  ASSERT_TRUE(empty) << refusal(empty);
  EXPECT_EQ(suggested_booking_text(*empty), text);

  auto full = read_json_body(R"({"date":"2025-03-01","description":"d","lines":[{"account_id":"1100",)"
                   R"("debit":"12.50","credit":"0","description":"x","relation_id":null}],)"
                   R"("issues":[{"i18n_key":"integrations.draft.issue.revenue_missing"}]})",
                   read_SuggestedBooking);
  ASSERT_TRUE(full) << refusal(full);
  EXPECT_EQ(full->issues.at(0).detail, std::nullopt);
  EXPECT_EQ(suggested_booking_text(*full),
            R"({"date":"2025-03-01","description":"d","lines":[{"account_id":"1100",)"
            R"("debit":"12.50","credit":"0","description":"x"}],"issues":[{"i18n_key":)"
            R"("integrations.draft.issue.revenue_missing","detail":null}]})");

  check_table({{R"({"date":"d","description":"x","lines":[]})", kMisfit + "missing field `issues`"},
               {R"({"date":"d","description":"x","lines":[{"account_id":"1","debit":10,)"
                R"("credit":"0","description":"x"}],"issues":[]})",
                kMisfit + "lines[0].debit: invalid type: integer `10`"},
               {R"({"date":"d","description":"x","lines":[],"issues":[{"detail":"x"}]})",
                kMisfit + "issues[0]: missing field `i18n_key`"}},
              read_SuggestedBooking);
}

}  // namespace
}  // namespace tallvane::api::records
