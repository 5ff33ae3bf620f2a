// The records of the integration framework: the booking and connection
// configurations, the proposed booking of a draft and its lines, and the
// auto-confirm mode a sync run reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/record_reading.hpp"
#include "core/json.hpp"
#include "integrations/config_records.hpp"
#include "integrations/suggested_booking.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::integrations {
namespace {

using api::records::kMalformed;
using api::records::kMisfit;
using api::records::read_json_body;
using api::records::refusal;
using testing::dec;

using Case = api::records::RecordCase;
using api::records::check_record_table;

// The 422 text for a body that is JSON but not the record.
std::string misfit(std::string_view message) {
  // The decimal test passes only the start of a reason and compares with starts_with, so whatever
  // the reader adds after that reason does not matter.
  return "Failed to deserialize the JSON body into the target type: " + std::string(message);
}

// An object fills fields by name and an array fills them by position; in both forms what is left
// out here keeps the record's default.
TEST(IntegrationConfig, DefaultsAndForms) {
  auto empty = read_json_body("{}", read_PayrollBookingConfig);
  ASSERT_TRUE(empty);
  // Comparing with a default-constructed record would still pass if a default changed, so the next
  // check pins one of them to its literal account number.
  EXPECT_EQ(*empty, PayrollBookingConfig{});
  EXPECT_EQ(empty->netto_te_betalen_account_id, "1840");
  // salary_administration_id is no member of this record: it is skipped without an error and
  // leaves no trace in the expected value.
  auto mixed = read_json_body(R"({"salary_administration_id":"12","bruto_loon_account_id":"4000",)"
                              R"("auto_confirm_mode":"green_only"})",
                              read_PayrollBookingConfig);
  ASSERT_TRUE(mixed);
  PayrollBookingConfig expected;
  expected.bruto_loon_account_id = "4000";
  expected.auto_confirm_mode = AutoConfirmMode::GreenOnly;
  EXPECT_EQ(*mixed, expected);
  // One element fills the first field only; the field read in the last check was not given and
  // stays at 4110.
  auto array = read_json_body(R"(["4000"])", read_PayrollBookingConfig);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->bruto_loon_account_id, "4000");
  EXPECT_EQ(array->sociale_lasten_kosten_account_id, "4110");
  // The mode may also be written as an object with the variant as its key and null as its value.
  // read_auto_confirm_mode does not take that form and answers Never for it.
  auto always =
      read_json_body(R"({"auto_confirm_mode":{"always":null}})", read_WebshopBookingConfig);
  ASSERT_TRUE(always);
  EXPECT_EQ(always->auto_confirm_mode, AutoConfirmMode::Always);
  // Three elements are enough for this record: the fourth field, the mode, falls back to Never.
  auto shop = read_json_body(R"(["1100","8000","1500"])", read_WebshopBookingConfig);
  ASSERT_TRUE(shop);
  EXPECT_EQ(*shop, (WebshopBookingConfig{"1100", "8000", "1500", AutoConfirmMode::Never}));
  // null is a value for the optional VAT account and clears it, whereas null for the payroll
  // record's bruto_loon_account_id is refused.
  auto no_vat = read_json_body(R"({"vat_account_id":null})", read_WebshopBookingConfig);
  ASSERT_TRUE(no_vat);
  EXPECT_EQ(no_vat->vat_account_id, std::nullopt);
}

TEST(IntegrationConfig, RefusalsTable) {
  // The right column is the expected refusal. The array row gives ten elements that fit the record
  // and an eleventh too many, which is reported as malformed and not as a misfit.
  check_record_table(
      {{R"({"bruto_loon_account_id":null})", kMisfit + "bruto_loon_account_id: invalid"},
       {R"({"auto_confirm_mode":"Never"})",
        kMisfit + "auto_confirm_mode.Never: unknown variant `Never`"},
       {R"(["1","2","3","4","5","6","7","8","9","never","x"])", kMalformed},
       {R"("4000")", kMisfit + "invalid type"},
       {"null", kMisfit + "invalid type"}},
      read_PayrollBookingConfig);
  // Array length is judged by which fields have a default: two elements are refused here, while
  // the payroll record accepts a single one.
  check_record_table({{R"({"vat_account_id":1600})", kMisfit + "vat_account_id: invalid type"},
                      {R"(["1100","8000"])", kMisfit + "invalid length 2"}},
                     read_WebshopBookingConfig);
  // An optional last field may be null in an array but may not be left out, so one element is
  // refused and two are accepted, the empty text standing for no refusal.
  check_record_table({{R"(["1100"])", kMisfit + "invalid length 1"}, {R"(["1100",null])", ""}},
                     read_MollieSettlementConfig);
}

// The loaders return a Validation error for stored text they cannot read, so a caller never goes
// on with default accounts in place of the configured ones.
TEST(IntegrationConfig, ABrokenConfigurationIsReportedNotReplaced) {
  auto good = load_payroll_booking_config(R"({"loonheffing_account_id":"1821"})", "int-1");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->loonheffing_account_id, "1821");
  struct Broken {
    std::string text;
    std::string record;
  };
  // One case is valid JSON with a wrong value and the other is no JSON at all; both must end in
  // the same error.
  const Broken cases[] = {{R"({"bruto_loon_account_id":null})", "PayrollBookingConfig"},
                          {"not json", "PayrollBookingConfig"}};
  for (const Broken& c : cases) {
    auto r = load_payroll_booking_config(c.text, "int-1");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, storage::DomainError::Kind::Validation);
    // The message is a key followed by the record's name. Neither the integration id passed in nor
    // the faulty text appears in it.
    EXPECT_EQ(r.error().message, "error.integration.booking_config_invalid|record=" + c.record);
  }
  auto shop = load_webshop_booking_config(R"({"vat_account_id":1600})", "int-2");
  ASSERT_FALSE(shop);
  EXPECT_EQ(shop.error().message,
            "error.integration.booking_config_invalid|record=WebshopBookingConfig");
  EXPECT_FALSE(load_mollie_settlement_config("[]", "int-3"));
}

// Of the five entries two are kept. A numeric id, a missing id and an entry that is no object are
// dropped one by one without failing the rest.
TEST(IntegrationConfig, ProviderListItems) {
  auto page = core::json::Json::parse(
      R"([{"id":"tr_1","status":"paid"},{"id":7},{"status":"open"},{"id":"tr_2","status":null},)"
      R"("x"])");
  auto items = collect_provider_list_items(page);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (ProviderListItem{"tr_1", "paid", R"({"id":"tr_1","status":"paid"})"}));
  // An entry with an id but a null status is kept as "unknown", and its third member still holds
  // the entry's own JSON with the null in it.
  EXPECT_EQ(items[1], (ProviderListItem{"tr_2", "unknown", R"({"id":"tr_2","status":null})"}));
  // A page that is not an array gives an empty list, not an error.
  EXPECT_TRUE(collect_provider_list_items(core::json::Json::parse("{}")).empty());
}

TEST(SuggestedBookingRecord, ReadsAndWrites) {
  // The members stand in the order the writer uses, so the text must come back character for
  // character.
  const std::string text =
      R"({"date":"2025-03-01","description":"Uitbetaling","lines":[],"issues":[]})";
  auto empty = read_json_body(text, read_SuggestedBooking);
  ASSERT_TRUE(empty) << refusal(empty);
  EXPECT_EQ(suggested_booking_text(*empty), text);

  auto full =
      read_json_body(R"({"date":"2025-03-01","description":"d","lines":[{"account_id":"1100",)"
                     R"("debit":"12.50","credit":"0","description":"x","relation_id":null}],)"
                     R"("issues":[{"i18n_key":"integrations.draft.issue.revenue_missing"}]})",
                     read_SuggestedBooking);
  ASSERT_TRUE(full) << refusal(full);
  // An issue stored as an object is read as its key and written as the key.
  EXPECT_EQ(full->issues, std::vector<std::string>{"integrations.draft.issue.revenue_missing"});
  // relation_id was null in the input and is absent here, because an empty optional is not
  // written. The debit keeps its two decimals.
  const std::string written =
      R"({"date":"2025-03-01","description":"d","lines":[{"account_id":"1100",)"
      R"("debit":"12.50","credit":"0","description":"x"}],"issues":[)"
      R"("integrations.draft.issue.revenue_missing"]})";
  EXPECT_EQ(suggested_booking_text(*full), written);
  // Reading the written text back must give an equal record, although the first input spelled the
  // issue and relation_id differently.
  auto again = parse_suggested_booking(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *full);

  // A refusal names the place by field and index, such as lines[0].debit, and a bare number is
  // refused for an amount even though it is valid JSON.
  check_record_table(
      {{R"({"date":"d","description":"x","lines":[]})", kMisfit + "missing field `issues`"},
       {R"({"date":"d","description":"x","lines":[{"account_id":"1","debit":10,)"
        R"("credit":"0","description":"x"}],"issues":[]})",
        kMisfit + "lines[0].debit: invalid type: integer `10`"},
       {R"({"date":"d","description":"x","lines":[],"issues":[{"detail":"x"}]})",
        kMisfit + "issues[0]: missing field `i18n_key`"},
       {R"({"date":"d","description":"x","lines":[],"issues":[7]})",
        kMisfit + "issues[0]: invalid type: integer `7`"}},
      read_SuggestedBooking);
}

TEST(SuggestedLineRecord, DecimalsFromStringsOnly) {
  struct Case {
    std::string debit;
    std::optional<std::string> value;  // none: refused
    std::string reason;
  };
  // The debit column is pasted into the body as raw JSON, so the quotes inside a row decide
  // whether the reader sees a string or a number.
  const Case cases[] = {
      {R"("10")", "10", ""},
      {R"("1.5e1")", "15", ""},
      {R"("12.50")", "12.50", ""},
      {"10", std::nullopt,
       "debit: invalid type: integer `10`, expected a Decimal type representing a fixed-point "
       "number"},
      {R"("ten")", std::nullopt,
       "debit: invalid value: string \"ten\", expected a Decimal type representing a fixed-point "
       "number"},
  };
  for (const Case& c : cases) {
    const std::string body =
        R"({"account_id":"1","debit":)" + c.debit + R"(,"credit":"0","description":"x"})";
    auto line = read_json_body(body, read_SuggestedLine);
    if (c.value) {
      ASSERT_TRUE(line) << body << ": " << line.error().text;
      EXPECT_EQ(line->debit, dec(*c.value)) << body;
      // Comparing the text as well pins the scale: 12.50 must not come back as 12.5, while 1.5e1
      // is written out as 15.
      EXPECT_EQ(line->debit.to_string(), *c.value) << body;
    } else {
      ASSERT_FALSE(line) << body;
      EXPECT_TRUE(line.error().text.starts_with(misfit(c.reason))) << line.error().text;
    }
  }
}

TEST(SuggestedLineRecord, WrittenInFieldOrder) {
  // The fifth member is empty and must vanish from the output, while the sixth is set and must
  // follow the description.
  SuggestedLine line{"8000", dec("12.50"), dec("0"), "Omzet", std::nullopt, "42"};
  EXPECT_EQ(core::json::dump(core::json::Json(line)),
            R"({"account_id":"8000","debit":"12.50","credit":"0","description":"Omzet",)"
            R"("matched_transaction_id":"42"})");
}

// This reader has no way to report an error: broken JSON, an empty text, an array, a wrong type or
// an unknown spelling all end as Never, the mode that confirms nothing. Other members are not
// checked, so a bad fee_pattern does not hide a valid mode.
TEST(AutoConfirm, ModeFromStoredConfiguration) {
  const std::pair<std::string_view, AutoConfirmMode> cases[] = {
      {R"({"auto_confirm_mode":"green_only"})", AutoConfirmMode::GreenOnly},
      {R"({"auto_confirm_mode":"always","fee_pattern":"Bogus"})", AutoConfirmMode::Always},
      {R"({"auto_confirm_mode":"never"})", AutoConfirmMode::Never},
      {R"({"auto_confirm_mode":"Always"})", AutoConfirmMode::Never},
      {R"({"auto_confirm_mode":{"green_only":null}})", AutoConfirmMode::Never},
      {R"({"auto_confirm_mode":1})", AutoConfirmMode::Never},
      {R"(["always"])", AutoConfirmMode::Never},
      {"{}", AutoConfirmMode::Never},
      {"{", AutoConfirmMode::Never},
      {"", AutoConfirmMode::Never},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(read_auto_confirm_mode(text), mode) << text;
}

// Always still needs a recognised confidence: "none", "HIGH" in capitals and a missing value are
// refused in every mode. GreenOnly accepts "high" alone.
TEST(AutoConfirm, ModeTimesConfidence) {
  const std::optional<std::string> confidences[] = {"high", "medium", "low",
                                                    "none", "HIGH",   std::nullopt};
  // Rows: never, green_only, always; columns as `confidences`.
  const bool expected[3][6] = {{false, false, false, false, false, false},
                               {true, false, false, false, false, false},
                               {true, true, true, false, false, false}};
  const AutoConfirmMode modes[] = {AutoConfirmMode::Never, AutoConfirmMode::GreenOnly,
                                   AutoConfirmMode::Always};
  // The loop bounds are written out, so a mode or confidence added above needs a new row or column
  // in the table and a new bound here.
  for (int m = 0; m < 3; ++m) {
    for (int c = 0; c < 6; ++c) {
      EXPECT_EQ(auto_confirm_accepts(modes[m], match_confidence_from_text(confidences[c])),
                expected[m][c])
          << to_string(modes[m]) << " x " << confidences[c].value_or("<null>");
    }
  }
}

TEST(ConnectionConfig, ReadsOwnMembersOnly) {
  // One stored configuration can serve two records: the booking account is passed over here, just
  // as the payroll record passes over salary_administration_id.
  auto loket = read_json_body(R"({"salary_administration_id":"12","bruto_loon_account_id":"4000",)"
                              R"("mock_base_url":null})",
                              read_LoketConfig);
  ASSERT_TRUE(loket) << refusal(loket);
  EXPECT_EQ(*loket, (LoketConfig{"12", std::nullopt}));
  auto shop = read_json_body(R"(["x.myshopify.com","http://127.0.0.1:9"])", read_ShopifyConfig);
  ASSERT_TRUE(shop) << refusal(shop);
  EXPECT_EQ(*shop, (ShopifyConfig{"x.myshopify.com", "http://127.0.0.1:9"}));
  check_record_table(
      {{R"({"shop_url":5})", kMisfit + "shop_url: invalid type: integer `5`"},
       {R"(["a"])", kMisfit + "invalid length 1"},
       {R"("x")", kMisfit + "invalid type: string \"x\", expected struct WooConfig"}},
      read_WooConfig);
  // Every member of this record is optional, so an empty object is accepted, but the array form
  // still needs both places filled, if only with null.
  check_record_table({{"{}", ""}, {"[null,null]", ""}, {"3", kMisfit + "invalid type"}},
                     read_NmbrsConfig);
  check_record_table({{R"({"company_id":"c1"})", ""}}, read_EmployesConfig);
}

}  // namespace
}  // namespace tallvane::integrations
