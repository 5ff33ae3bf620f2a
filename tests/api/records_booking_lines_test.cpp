// The line-shaped booking records: batch rows, import lines and entries, bank
// bookings with splits, template lines, suggested lines and transaction lines.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/records/booking_lines.hpp"
#include "api/records/transaction_lines.hpp"
#include "booking_templates/template_lines.hpp"
#include "core/json_body.hpp"
#include "record_reading.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::api::records {
namespace {

using core::Decimal;
using core::json::Rejection;

// The 422 text for a body that is JSON but not the record.
std::string misfit(std::string_view message) {
  // The status is not part of this text, so it is compared with error().text while the status is
  // checked apart. kMisfit in record_reading.hpp starts with "422 " and goes with refusal();
  // swapping the two would make a starts_with check fail on the first character.
  return "Failed to deserialize the JSON body into the target type: " + std::string(message);
}

using tallvane::testing::dec;

// The object form is matched by name and passes over a key the record does not know, here extra
// with its nested value. The array form goes by position, so the order of the fields matters to
// callers too.
TEST(BatchRowRecord, ReadsObjectAndArrayForms) {
  auto row = read_json_body(R"({"date":"2024-03-01","journal_id":"MEM","description":"Huur",
                     "expense_account_id":"4300","counter_account_id":"1100","amount":"12.50",
                     "vat_rate":21,"kind":"Verkoop","extra":{"a":[1,2]}})",
                            read_BatchRow);
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_EQ(row->amount, "12.50");
  EXPECT_EQ(row->vat_rate, std::optional<std::uint8_t>(21));
  EXPECT_EQ(row->kind, std::optional<std::string>("Verkoop"));
  EXPECT_EQ(row->vat_account_id, std::nullopt);
  EXPECT_EQ(row->relation_id, std::nullopt);

  // Six of the eleven elements are given. The five left off read as none, and the refusals table
  // shows that five elements are one too few.
  auto array =
      read_json_body(R"(["2024-03-01","MEM","Huur","4300","1100","12.50"])", read_BatchRow);
  ASSERT_TRUE(array) << array.error().text;
  EXPECT_EQ(array->counter_account_id, "1100");
  EXPECT_EQ(array->vat_rate, std::nullopt);
  EXPECT_EQ(array->invoice_ref, std::nullopt);
}

TEST(BatchRowRecord, RefusalsTable) {
  // Four of the six required fields, without braces or a closing comma. The object rows put date
  // in front and amount behind, so one field can be misspelt, doubled or mistyped while the others
  // stay valid.
  const std::string base = R"("journal_id":"MEM","description":"d","expense_account_id":"4300",)"
                           R"("counter_account_id":"1100")";
  struct Case {
    std::string body;
    std::string expected;
  };
  // vat_rate takes whole numbers from 0 to 255. 21.0 and "21" have the wrong type, while -1 and
  // 256 are integers out of range and give "invalid value". Date with a capital is an unknown key,
  // which leaves date missing. Too few elements is a misfit with 422, but a twelfth element after
  // the eleven known ones counts as malformed JSON with 400.
  const Case cases[] = {
      {"{\"date\":\"d\"," + base + ",\"amount\":12.5}",
       misfit("amount: invalid type: floating point `12.5`, expected a string")},
      {"{\"date\":\"d\"," + base + ",\"amount\":\"1\",\"vat_rate\":21.0}",
       misfit("vat_rate: invalid type: floating point `21.0`, expected u8")},
      {"{\"date\":\"d\"," + base + ",\"amount\":\"1\",\"vat_rate\":-1}",
       misfit("vat_rate: invalid value: integer `-1`, expected u8")},
      {"{\"date\":\"d\"," + base + ",\"amount\":\"1\",\"vat_rate\":256}",
       misfit("vat_rate: invalid value: integer `256`, expected u8")},
      {"{\"date\":\"d\"," + base + ",\"amount\":\"1\",\"vat_rate\":\"21\"}",
       misfit("vat_rate: invalid type: string \"21\", expected u8")},
      {"{\"Date\":\"d\"," + base + ",\"amount\":\"1\"}", misfit("missing field `date`")},
      {"{\"date\":\"d\",\"date\":\"e\"," + base + ",\"amount\":\"1\"}",
       misfit("duplicate field `date`")},
      {R"(["2024-03-01","MEM","Huur","4300","1100"])",
       misfit("invalid length 5, expected struct BatchRow with 11 elements")},
      {R"(["a","b","c","d","e","f",null,null,null,null,null,"x"])",
       "Failed to parse the request body as JSON: trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = read_json_body(c.body, read_BatchRow);
    // ASSERT leaves the test at once, so error() is not asked of an accepted result. It also means
    // that one accepted body keeps the rows after it from running.
    ASSERT_FALSE(r) << c.body;
    // Only the beginning is compared, because the text goes on after the expected part with the
    // position in the body.
    EXPECT_TRUE(r.error().text.starts_with(c.expected)) << c.body << "\n" << r.error().text;
    // The status is derived from the expected text: the trailing characters row gives 400 and the
    // others 422. A row with another status would not fit this rule.
    const int want = c.expected.starts_with("Failed to parse") ? 400 : 422;
    EXPECT_EQ(r.error().status, want) << c.body;
  }
}

TEST(BatchRowRecord, NullForRequiredTextIsRefusedAndNullOptionalIsNone) {
  // In the array form a path step is the zero-based position, so null in the third element,
  // description, is reported as [2] and not by the field's name.
  auto nulled = read_json_body(R"(["d","j",null,"e","c","1"])", read_BatchRow);
  ASSERT_FALSE(nulled);
  EXPECT_TRUE(nulled.error().text.starts_with(misfit("[2]: invalid type: null, expected a string")))
      << nulled.error().text;
  auto ok = read_json_body(R"(["d","j","x","e","c","1",null,null,null,null,null])", read_BatchRow);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->relation_id, std::nullopt);
}

TEST(ImportLineRecord, OnlyAccountIsRequired) {
  auto line = read_json_body(R"({"account_id":"1000"})", read_ImportLine);
  ASSERT_TRUE(line) << line.error().text;
  // Comparing the whole record checks in one step that the five fields left out are empty.
  EXPECT_EQ(*line, (ImportLine{"1000", {}, {}, {}, {}, {}}));
  auto nulls = read_json_body(R"({"account_id":"1000","description":null,"relation_id":null})",
                              read_ImportLine);
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->description, std::nullopt);
  // The array form has no optional tail.
  auto short_array = read_json_body(R"(["1000","10.00",null])", read_ImportLine);
  ASSERT_FALSE(short_array);
  // refusal() puts the status and a space before the text, so the first four characters are enough
  // to check the 422.
  EXPECT_EQ(refusal(short_array).substr(0, 4), "422 ");
  EXPECT_NE(short_array.error().text.find("struct ImportLine with 6 elements"), std::string::npos);
}

// A booking without splits and one with an empty list are kept apart: a missing key and null both
// give none, while [] gives a list that is present and has no elements.
TEST(BookEntryRecord, SplitsNoneDiffersFromEmpty) {
  // The object is left open on purpose. Each body adds its own tail and the closing brace, so head
  // alone is not valid JSON.
  const std::string head =
      R"({"date":"2024-01-02","amount":"100","credit_debit":"C","description":"x",)"
      R"("counter_account_id":"1300")";
  auto absent = read_json_body(head + "}", read_BookEntry);
  ASSERT_TRUE(absent) << absent.error().text;
  EXPECT_EQ(absent->splits, std::nullopt);
  auto null_splits = read_json_body(head + R"(,"splits":null})", read_BookEntry);
  ASSERT_TRUE(null_splits);
  EXPECT_EQ(null_splits->splits, std::nullopt);
  auto empty = read_json_body(head + R"(,"splits":[]})", read_BookEntry);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->splits.has_value());
  EXPECT_TRUE(empty->splits->empty());
  // The two splits use different forms, the first an object and the second an array. The form is
  // chosen per element, and the list keeps the order of the body.
  auto two = read_json_body(head + R"(,"splits":[{"invoice_ref":"F1","amount":"60"},["F2","40"]]})",
                            read_BookEntry);
  ASSERT_TRUE(two) << two.error().text;
  EXPECT_EQ(*two->splits, (std::vector<BookEntrySplit>{{"F1", "60"}, {"F2", "40"}}));
}

TEST(BookEntryRecord, RefusalsTable) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // The path leads to the place of the fault. A wrong value is named down to its field,
  // splits[0].amount, but a missing field has no place of its own, so the path stops at the split
  // that lacks it.
  const Case cases[] = {
      {R"({"date":"d","amount":12.5,"credit_debit":"C","description":"x","counter_account_id":"1"})",
       misfit("amount: invalid type: floating point `12.5`, expected a string")},
      {R"({"date":"d","amount":"1","credit_debit":"C","description":"x","counter_account_id":"1",)"
       R"("splits":[{"invoice_ref":"F","amount":25}]})",
       misfit("splits[0].amount: invalid type: integer `25`, expected a string")},
      {R"({"date":"d","amount":"1","credit_debit":"C","description":"x","counter_account_id":"1",)"
       R"("splits":[{"amount":"25"}]})",
       misfit("splits[0]: missing field `invoice_ref`")},
      // Field 6 may be null in the array form, but not left off.
      {R"(["d","1","C","x","1"])",
       misfit("invalid length 5, expected struct BookEntry with 8 elements")},
  };
  for (const Case& c : cases) {
    auto r = read_json_body(c.body, read_BookEntry);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, 422) << c.body;
    EXPECT_TRUE(r.error().text.starts_with(c.expected)) << r.error().text;
  }
  // Six of the eight elements are enough: the sixth is null and the last two are left off. Compare
  // the five-element row above, which is refused.
  auto six = read_json_body(R"(["d","1","C","x","1",null])", read_BookEntry);
  ASSERT_TRUE(six) << six.error().text;
  EXPECT_EQ(six->invoice_ref, std::nullopt);
}

TEST(TemplateLineRecord, AmountOptionalSideRequired) {
  auto line = read_json_body(R"({"account_id":"4000","description":"Huur","debit_credit":"Debit"})",
                             booking_templates::read_TemplateLine);
  ASSERT_TRUE(line) << line.error().text;
  EXPECT_EQ(line->amount, std::nullopt);
  auto no_side = read_json_body(R"({"account_id":"4000","description":"Huur","amount":"5"})",
                                booking_templates::read_TemplateLine);
  ASSERT_FALSE(no_side);
  EXPECT_TRUE(no_side.error().text.starts_with(misfit("missing field `debit_credit`")));
  auto null_description =
      read_json_body(R"({"account_id":"4000","description":null,"debit_credit":"Debit"})",
                     booking_templates::read_TemplateLine);
  // For a required text null is a refusal, not an empty text. Only the status is checked here.
  ASSERT_FALSE(null_description);
  EXPECT_EQ(null_description.error().status, 422);
}

TEST(BookingLineRecords, WrittenInFieldOrder) {
  // The values are given by position, so this line depends on the order in which TemplateLine
  // declares its fields.
  booking_templates::TemplateLine t{"4000", "Huur", std::nullopt, "Debit", "R1"};
  // The exact text is compared, which fixes the order of the keys and shows that an empty amount
  // is written as null instead of being dropped.
  EXPECT_EQ(core::json::dump(core::json::Json(t)),
            R"({"account_id":"4000","description":"Huur","amount":null,"debit_credit":"Debit",)"
            R"("relation_id":"R1"})");
  // A stored template line reads back as the same record.
  auto back =
      read_json_body(core::json::dump(core::json::Json(t)), booking_templates::read_TemplateLine);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

// Several spellings lead to the same value: month and day without leading zeros, an amount with an
// exponent, and a side given as an object whose one key is the variant and whose value is null.
TEST(TransactionLineRecord, ReadsTheRequestForm) {
  auto line =
      read_json_body(R"({"line_nr":1,"account_id":"8000","effective_date":"2024-2-5",)"
                     R"("description":"Omzet","amount":"1e2","debit_credit":{"Credit":null}})",
                     read_TransactionLine);
  ASSERT_TRUE(line) << line.error().text;
  EXPECT_EQ(line->effective_date.to_string(), "2024-02-05");
  EXPECT_EQ(line->amount, dec("100"));
  EXPECT_EQ(line->debit_credit, DebitCredit::Credit);
  EXPECT_EQ(line->base_amount, std::nullopt);

  auto with_base =
      read_json_body(R"({"line_nr":1,"account_id":"8000","effective_date":"2024-02-05",)"
                     R"("description":"x","amount":"100.00","debit_credit":"Debit",)"
                     R"("base_amount":"12.50"})",
                     read_TransactionLine);
  ASSERT_TRUE(with_base) << with_base.error().text;
  // Compared as text because the number of decimals counts here: "100.00" has to come back with
  // both zeros, which a comparison by value need not show.
  EXPECT_EQ(with_base->amount.to_string(), "100.00");
  EXPECT_EQ(with_base->base_amount->to_string(), "12.50");

  // Nine of the ten elements are enough, with null for the empty ones. Without the last null,
  // eight elements are refused, although the value dropped was empty.
  auto nine = read_json_body(R"([1,"8000",null,"2024-03-31","Omzet","100","Credit",null,null])",
                             read_TransactionLine);
  ASSERT_TRUE(nine) << nine.error().text;
  EXPECT_EQ(nine->base_amount, std::nullopt);
  auto eight = read_json_body(R"([1,"8000",null,"2024-03-31","Omzet","100","Credit",null])",
                              read_TransactionLine);
  ASSERT_FALSE(eight);
  EXPECT_TRUE(eight.error().text.starts_with(
      misfit("invalid length 8, expected struct TransactionLine with 10 elements")))
      << eight.error().text;
}

TEST(TransactionLineRecord, RefusalsTable) {
  // Builds a body from six valid fields and changes one. The value is raw JSON, so a text brings
  // its own quotes: line_nr with 1.0 gives {"line_nr":1.0,"account_id":"8000" and so on. A field
  // name that is not in the list changes nothing.
  auto body = [](std::string_view field, std::string_view value) {
    std::string fields[][2] = {
        {"line_nr", "1"},         {"account_id", "\"8000\""}, {"effective_date", "\"2024-03-31\""},
        {"description", "\"x\""}, {"amount", "\"1\""},        {"debit_credit", "\"Debit\""}};
    std::string out = "{";
    for (auto& f : fields) {
      if (f[0] == field) {
        // Skipping before the comma is added keeps the object well formed when a field is left
        // out.
        if (value.empty()) continue;
        f[1] = std::string(value);
      }
      // A size of one means that only the opening brace is there, so the first field written gets
      // no comma, whichever field that is.
      if (out.size() > 1) out += ",";
      out += "\"" + f[0] + "\":" + f[1];
    }
    return out + "}";
  };
  struct Case {
    std::string field;
    std::string value;  // empty: left out
    std::string expected;
  };
  // The effective_date rows check the path and not the reason: one date does not exist in the
  // calendar, the other has the day first. 18446744073709551615 is the largest unsigned 64-bit
  // number and does not fit i64, so it is refused and not wrapped to -1.
  const Case cases[] = {
      {"amount", "100", "amount: invalid type: integer `100`, expected a Decimal type"},
      {"amount", "\"abc\"", "amount: invalid value: string \"abc\", expected a Decimal type"},
      // The path names the variant that was not found, as the reader's paths do.
      {"debit_credit", "\"debit\"",
       "debit_credit.debit: unknown variant `debit`, expected `Debit` or `Credit`"},
      {"effective_date", "", "missing field `effective_date`"},
      {"effective_date", "\"2024-02-30\"", "effective_date: "},
      {"effective_date", "\"31-03-2024\"", "effective_date: "},
      {"line_nr", "1.0", "line_nr: invalid type: floating point `1.0`, expected i64"},
      {"line_nr", "\"1\"", "line_nr: invalid type: string \"1\", expected i64"},
      {"line_nr", "18446744073709551615", "line_nr: invalid value: integer"},
      {"description", "null", "description: invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    const std::string text = body(c.field, c.value);
    auto r = read_json_body(text, read_TransactionLine);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().status, 422) << text;
    EXPECT_TRUE(r.error().text.starts_with(misfit(c.expected))) << text << "\n" << r.error().text;
  }
}

// The date stays plain text in this record, so "31-03-2024" is kept as written, while
// TransactionLine refuses the same text for its effective_date.
TEST(ImportEntryRecord, ReadsLinesAndKeepsTheDateText) {
  auto entry = read_json_body(R"({"date":"31-03-2024","description":"Opening","lines":[]})",
                              read_ImportEntry);
  ASSERT_TRUE(entry) << entry.error().text;
  EXPECT_EQ(entry->journal_id, std::nullopt);
  EXPECT_EQ(entry->date, "31-03-2024");
  EXPECT_TRUE(entry->lines.empty());

  // An empty list is accepted above, but lines itself has to be there.
  auto missing = read_json_body(R"({"date":"x","description":"y"})", read_ImportEntry);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with(misfit("missing field `lines`")));

  auto nested =
      read_json_body(R"({"journal_id":null,"date":"x","description":"y",)"
                     R"("lines":[{"account_id":"1"},{"account_id":"2","debit":7}],"z":{}})",
                     read_ImportEntry);
  // The first line is valid and the second has a number for debit, hence index 1 in the path. The
  // unknown key z plays no part in the refusal.
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().text.starts_with(
      misfit("lines[1].debit: invalid type: integer `7`, expected a string")))
      << nested.error().text;

  auto array =
      read_json_body(R"([null,"x","y",[["1",null,"5.00",null,null,null]]])", read_ImportEntry);
  ASSERT_TRUE(array) << array.error().text;
  // The third element of the inner array is credit. at() throws on an empty list, so a lost line
  // fails the test instead of reading past the end.
  EXPECT_EQ(array->lines.at(0).credit, std::optional<std::string>("5.00"));
  // The record is written as an object with names even though it was read from arrays, and its
  // empty fields are written as null.
  EXPECT_EQ(core::json::dump(core::json::Json(*array)),
            R"({"journal_id":null,"date":"x","description":"y","lines":[{"account_id":"1",)"
            R"("debit":null,"credit":"5.00","description":null,"relation_id":null,)"
            R"("invoice_ref":null}]})");
}

}  // namespace
}  // namespace tallvane::api::records
