// The bulk items and company bodies, the integration booking configurations
// and the suggested booking: reading, refusals and the written form.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/records/bulk_items.hpp"
#include "api/records/integration_config.hpp"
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
