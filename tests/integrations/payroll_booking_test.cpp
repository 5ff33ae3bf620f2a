// The payroll booking the three payroll connectors share: the month a run
// asks for, the draft of a month, amounts read exactly, the booking accounts
// from the configuration, and a month stored once whatever happens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_value.hpp"
#include "integrations/payroll/payroll_booking.hpp"
#include "integrations/payroll/payroll_sync.hpp"
#include "payroll_fixture.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;
using testing::dec;

// Dereferences the result of from_ymd without checking it, so only real calendar dates may be
// passed.
core::Date day(std::int32_t y, unsigned m, unsigned d) { return *core::Date::from_ymd(y, m, d); }

TEST(PayrollPeriodFromCursor, TheMonthAfterTheCursorElseTheMonthBeforeToday) {
  struct Case {
    std::optional<std::string> cursor;
    core::Date today;
    PayrollPeriod want;
  };
  const core::Date jan15 = day(2025, 1, 15);
  const core::Date jun10 = day(2025, 6, 10);
  // A cursor names the last month done, so "2024-12" asks for 2025-01, the month carrying into the
  // year. With no cursor the month before today is taken, and in January that is December of the
  // year before. Text that does not read as a year and a month from 1 to 12 counts as no cursor:
  // "2025-13" on 10 June gives 2025-05, not 2026-01. A missing leading zero or a plus sign is
  // accepted; a minus sign, an inner space or a day after the month is not.
  const std::vector<Case> cases = {
      {std::nullopt, jan15, {2024, 12}},
      {std::nullopt, jun10, {2025, 5}},
      {"2024-12", jan15, {2025, 1}},
      {"2025-3", jun10, {2025, 4}},
      {"2025-03", jun10, {2025, 4}},
      {"+2025-+03", jun10, {2025, 4}},
      {"2025-13", jun10, {2025, 5}},
      {"2025-0", jun10, {2025, 5}},
      {"2025", jun10, {2025, 5}},
      {"2025-03-01", jun10, {2025, 5}},
      {"abc", jun10, {2025, 5}},
      {"", jun10, {2025, 5}},
      {"2025-", jun10, {2025, 5}},
      {"-2025-03", jun10, {2025, 5}},
      {"2025-256", jun10, {2025, 5}},
      {"2025- 3", jun10, {2025, 5}},
      // The year after the largest one cannot be formed: read as no cursor.
      {"2147483647-12", jun10, {2025, 5}},
      {"2147483647-11", jun10, {2147483647, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("<none>"));
    EXPECT_EQ(payroll_period_from_cursor(c.cursor, c.today), c.want);
  }
}

TEST(PayrollPeriodEnded, OnlyMonthsBeforeTodaysMonth) {
  // The first of April is the earliest day on which March counts as ended. Two cases need the year
  // compared before the month: 2024-12 has ended although 12 is above 4, and 2026-01 has not
  // although 1 is below 4.
  const core::Date today = day(2025, 4, 1);
  EXPECT_TRUE(payroll_period_ended({2025, 3}, today));
  EXPECT_TRUE(payroll_period_ended({2024, 12}, today));
  EXPECT_FALSE(payroll_period_ended({2025, 4}, today));
  EXPECT_FALSE(payroll_period_ended({2025, 5}, today));
  EXPECT_FALSE(payroll_period_ended({2026, 1}, today));
  // The month is padded to two digits, the form the external ids and stored cursors below also
  // use.
  EXPECT_EQ(payroll_cursor({2025, 3}), "2025-03");
  EXPECT_EQ(payroll_cursor({2025, 12}), "2025-12");
}

// The figures hang together: gross 5000 equals wage tax 1200, net 3500 and the employee's pension
// share of 300, which is the total of 600 less the employer's 300. Changing one figure alone
// unbalances the booking and breaks the 6500 totals checked below.
PayrollTotals march_totals() {
  PayrollTotals t;
  t.gross_salary = dec("5000");
  t.employer_social_contributions = dec("800");
  t.employer_pension_contribution = dec("300");
  t.holiday_allowance_accrual = dec("400");
  t.wage_tax = dec("1200");
  t.total_pension_contribution = dec("600");
  t.net_salary = dec("3500");
  t.year = 2025;
  t.month = 3;
  t.employee_count = 12;
  return t;
}

TEST(BuildPayrollDraft, NineLinesInOrderBothSidesOfTheDoubleItems) {
  const SuggestedBooking draft =
      build_payroll_draft(march_totals(), default_payroll_booking_config(), "loket");
  EXPECT_EQ(draft.date, "2025-03-31");
  EXPECT_EQ(draft.description, "Loonjournaal loket 03/2025 (12 werknemers)");
  EXPECT_TRUE(draft.issues.empty());
  struct Want {
    const char* account;
    const char* debit;
    const char* credit;
    const char* text;
  };
  // Holiday allowance (400) and social charges (800) each appear twice, as a cost in debit and as
  // a debt in credit. Pension does not mirror itself: the cost line holds the employer's 300, the
  // debt line the whole 600. The order is part of the check, since the lines are compared by
  // index.
  const std::vector<Want> want = {
      {"4100", "5000", "0", "Brutoloon"},
      {"4110", "800", "0", "Sociale lasten werkgever"},
      {"4120", "300", "0", "Pensioenpremie werkgever"},
      {"4130", "400", "0", "Reservering vakantiegeld"},
      {"1820", "0", "1200", "Loonheffing"},
      {"1830", "0", "600", "Pensioen te betalen"},
      {"1840", "0", "3500", "Netto loon te betalen"},
      {"1850", "0", "400", "Vakantiegeld reservering"},
      {"1860", "0", "800", "Sociale lasten te betalen"},
  };
  // This must stop the test on a mismatch, because the loop indexes draft.lines up to want.size().
  ASSERT_EQ(draft.lines.size(), want.size());
  core::Decimal debit, credit;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const SuggestedLine& l = draft.lines[i];
    EXPECT_EQ(l.account_id, want[i].account);
    EXPECT_EQ(l.debit, dec(want[i].debit));
    EXPECT_EQ(l.credit, dec(want[i].credit));
    EXPECT_EQ(l.description, want[i].text);
    EXPECT_FALSE(l.relation_id);
    EXPECT_FALSE(l.matched_transaction_id);
    debit = debit + l.debit;
    credit = credit + l.credit;
  }
  // Debit is 5000 + 800 + 300 + 400; credit is 1200 + 600 + 3500 + 400 + 800.
  EXPECT_EQ(debit, dec("6500"));
  EXPECT_EQ(credit, dec("6500"));
}

TEST(BuildPayrollDraft, ZeroFiguresLeaveTheirLinesOutAndNothingIsBalanced) {
  PayrollTotals t = march_totals();
  // Zero is judged by value, so neither the extra decimals of "0.00" nor the sign of "-0" keeps a
  // line alive. Each of these two figures feeds two lines, which takes the nine lines down to
  // five.
  t.holiday_allowance_accrual = dec("0.00");
  t.employer_social_contributions = dec("-0");
  SuggestedBooking draft = build_payroll_draft(t, default_payroll_booking_config(), "employes");
  std::vector<std::string> texts;
  for (const auto& l : draft.lines) texts.push_back(l.description);
  EXPECT_EQ(texts, (std::vector<std::string>{"Brutoloon", "Pensioenpremie werkgever", "Loonheffing",
                                             "Pensioen te betalen", "Netto loon te betalen"}));

  // Net 3400: the sides differ by 100 and the draft says so by not balancing.
  t.net_salary = dec("3400");
  // Debit is now 5000 + 300 = 5300 and credit 1200 + 600 + 3400 = 5200. The builder adds no
  // balancing line and raises no issue, so whoever uses a draft has to compare the sides.
  draft = build_payroll_draft(t, default_payroll_booking_config(), "employes");
  core::Decimal debit, credit;
  for (const auto& l : draft.lines) {
    debit = debit + l.debit;
    credit = credit + l.credit;
  }
  EXPECT_EQ(debit - credit, dec("100"));
  EXPECT_EQ(draft.lines.size(), 5u);
  EXPECT_TRUE(draft.issues.empty());

  // Without any amounts there is still a draft: the date and description depend only on the year,
  // the month and the head count, which starts at 0.
  PayrollTotals none;
  none.year = 2025;
  none.month = 3;
  draft = build_payroll_draft(none, default_payroll_booking_config(), "nmbrs");
  EXPECT_TRUE(draft.lines.empty());
  EXPECT_EQ(draft.date, "2025-03-31");
  EXPECT_EQ(draft.description, "Loonjournaal nmbrs 03/2025 (0 werknemers)");
}

TEST(BuildPayrollDraft, DatedTheLastDayOfTheMonth) {
  struct Case {
    std::int32_t year;
    std::uint8_t month;
    const char* date;
  };
  // The February cases cover the whole leap year rule: 2024 divides by 4, 1900 is a century and
  // has 28 days, 2000 divides by 400 and has 29. The totals carry no amounts, as only the date
  // matters here.
  for (const Case& c :
       {Case{2024, 2, "2024-02-29"}, Case{2025, 2, "2025-02-28"}, Case{1900, 2, "1900-02-28"},
        Case{2000, 2, "2000-02-29"}, Case{2025, 4, "2025-04-30"}, Case{2025, 12, "2025-12-31"},
        Case{2025, 11, "2025-11-30"}}) {
    PayrollTotals t;
    t.year = c.year;
    t.month = c.month;
    EXPECT_EQ(build_payroll_draft(t, default_payroll_booking_config(), "loket").date, c.date);
  }
}

TEST(ReadJsonAmount, TextsExactlyNumbersFromTheirTextAnythingElseZero) {
  // The long number has more digits than a double can hold, so it survives only if the amount is
  // taken from the source text.
  const auto doc = core::json::Document::parse(
      R"({"text":"1234.56","comma":"12,50","number":1234.5,"long":0.1000000000000000055511151231,)"
      R"("int":6000,"null":null,"bool":true,"array":[1],"object":{"a":1},"neg":"-5.00",)"
      R"("big":1e40,"count":12,"negative_count":-1,"fraction_count":2.0,"huge_count":4294967296})");
  const auto root = doc.root();
  struct Case {
    const char* key;
    const char* want;
  };
  for (const Case& c :
       {Case{"text", "1234.56"}, Case{"comma", "0"}, Case{"number", "1234.5"},
        Case{"long", "0.1000000000000000055511151231"}, Case{"int", "6000"}, Case{"null", "0"},
        Case{"bool", "0"}, Case{"array", "0"}, Case{"object", "0"}, Case{"absent", "0"},
        Case{"neg", "-5.00"}, Case{"big", "0"}}) {
    SCOPED_TRACE(c.key);
    // Comparing the texts instead of the values makes the written decimals count too, as in
    // "-5.00". A comma, a wrong type, a missing key and the oversized 1e40 all end as zero,
    // without an error the caller could see.
    EXPECT_EQ(read_json_amount(root, c.key).to_string(), dec(c.want).to_string());
  }
  // A JSON number's text, not its double: 1234.56 stays exactly that.
  const auto exact = core::json::Document::parse(R"({"a":1234.56})");
  EXPECT_EQ(read_json_amount(exact.root(), "a").to_string(), "1234.56");
  // A count must be written as a whole number that is not negative: 2.0 gives 0 although its value
  // is whole, and so does 4294967296, one more than 32 unsigned bits can hold.
  EXPECT_EQ(read_json_count(root, "count"), 12u);
  EXPECT_EQ(read_json_count(root, "negative_count"), 0u);
  EXPECT_EQ(read_json_count(root, "fraction_count"), 0u);
  EXPECT_EQ(read_json_count(root, "huge_count"), 0u);
  EXPECT_EQ(read_json_count(root, "text"), 0u);
  // A root that is not an object has no keys to look up and reads as zero.
  const auto array = core::json::Document::parse("[1,2]");
  EXPECT_TRUE(read_json_amount(array.root(), "a").is_zero());
}

class PayrollStoreTest : public payroll_test::PayrollConnectorTest {};

TEST_F(PayrollStoreTest, AccountsFromTheConfigurationOrItNamesTheRecord) {
  // No integration "x" is ever created, so the accounts have to come from the configuration in the
  // context and not from a stored row.
  const auto read = [&](Json config) {
    return payroll_booking_config(context("x", std::move(config), Json::object()));
  };
  // Keys left out keep their defaults and an unrelated key is ignored, which is why the expected
  // value is a default configuration with one field changed.
  auto partial = read(Json{{"bruto_loon_account_id", "4000"}, {"salary_administration_id", "A"}});
  ASSERT_TRUE(partial);
  PayrollBookingConfig want;
  want.bruto_loon_account_id = "4000";
  EXPECT_EQ(*partial, want);
  // An empty text is a value like any other and is not replaced by the default account.
  auto empty_text = read(Json{{"loonheffing_account_id", ""}});
  ASSERT_TRUE(empty_text);
  EXPECT_EQ(empty_text->loonheffing_account_id, "");
  // A broken configuration stops the run instead of booking to accounts
  // nobody chose.
  for (const Json& broken :
       {Json{{"bruto_loon_account_id", 4000}}, Json{{"bruto_loon_account_id", nullptr}},
        Json{{"auto_confirm_mode", "sometimes"}}}) {
    auto r = read(broken);
    ASSERT_FALSE(r) << broken.dump();
    EXPECT_EQ(r.error().kind, IntegrationError::Kind::Config);
    // Only the prefix naming the record is fixed; the rest of the detail may change freely.
    EXPECT_TRUE(r.error().detail.starts_with("PayrollBookingConfig: ")) << r.error().detail;
  }
}

TEST_F(PayrollStoreTest, AMonthIsStoredOnceAndTheCursorMovesPastIt) {
  // The integration must exist as a row here, since storing a month also writes its last_cursor.
  const std::string id = create("loket", Json::object(), Json{{"api_key", "k"}});
  const auto ctx = context(id, Json::object(), Json::object(), "2025-02");
  const SuggestedBooking draft =
      build_payroll_draft(march_totals(), default_payroll_booking_config(), "loket");
  auto first = store_payroll_month(ctx, "loket", "ab c/1", {2025, 3}, R"({"n":1})", draft);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, (SyncOutcome{1, 0, "2025-03", std::nullopt}));
  // The second call brings another payload for the same month. It succeeds and counts one skipped
  // instead of one stored, and it still reports the cursor.
  auto again = store_payroll_month(ctx, "loket", "ab c/1", {2025, 3}, R"({"n":2})", draft);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, (SyncOutcome{0, 1, "2025-03", std::nullopt}));
  EXPECT_EQ(cursor_of(id), "2025-03");
  // One query checks the whole row. The external id is the given key, unescaped, followed by the
  // month, and the payload is still that of the first call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1 AND "
                  "provider = 'loket' AND external_id = 'ab c/1-2025-03' AND event_type = "
                  "'payroll.monthly' AND match_status = 'pending_review' AND payload_json = "
                  "'{\"n\":1}' AND match_confidence IS NULL AND match_reasons_json IS NULL AND "
                  "matched_invoice_id IS NULL AND matched_relation_id IS NULL AND "
                  "transaction_id IS NULL",
                  {id}),
            1);
  EXPECT_EQ(
      text("SELECT suggested_lines_json FROM integration_events WHERE integration_id = ?1", {id}),
      suggested_booking_text(draft));

  // A write that fails stores nothing, the cursor included.
  exec(
      "CREATE TRIGGER payroll_store_refuse BEFORE INSERT ON integration_events "
      "BEGIN SELECT RAISE(ABORT, 'refused month'); END");
  // April has an external id not stored yet, so this is a new event and the trigger stops its
  // insert.
  auto refused = store_payroll_month(ctx, "loket", "ab c/1", {2025, 4}, "{}", draft);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IntegrationError::Kind::Storage);
  EXPECT_NE(refused.error().detail.find("refused month"), std::string::npos);
  EXPECT_EQ(cursor_of(id), "2025-03");
  EXPECT_EQ(events_of(id), 1);
}

TEST(PayrollSyncHelpers, CredentialsStatusAndNote) {
  EXPECT_EQ(*payroll_credential(Json{{"api_key", "k"}}, "api_key"), "k");
  // Missing, empty, numeric and null keys, and credentials that are no object at all, give the
  // same error, so callers need to handle only one case.
  for (const Json& creds : {Json::object(), Json{{"api_key", ""}}, Json{{"api_key", 5}},
                            Json{{"api_key", nullptr}}, Json::array()}) {
    auto r = payroll_credential(creds, "api_key");
    ASSERT_FALSE(r) << creds.dump();
    EXPECT_EQ(r.error(), IntegrationError::invalid_credentials("api_key missing"));
  }
  EXPECT_EQ(payroll_status_error("Loket /me", 500),
            IntegrationError::provider("Loket /me returned 500 Internal Server Error"));
  // No standard reason phrase exists for 599, so a fixed text takes its place.
  EXPECT_EQ(payroll_status_error("Loket /me", 599),
            IntegrationError::provider("Loket /me returned 599 <unknown status code>"));
}

}  // namespace
}  // namespace tallvane::integrations
