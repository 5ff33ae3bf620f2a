// The report definition and its two settings records: defaults, the forms
// they are read in, refusals with their texts, the stored form and the check.
#include "custom_reports/report_definition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/record_reading.hpp"
#include "core/json_body.hpp"
#include "custom_reports/report_settings.hpp"

namespace tallvane::custom_reports::definition_tests {
namespace {

using api::records::kMalformed;
using api::records::kMisfit;
using api::records::read_json_body;
using api::records::refusal;

using Case = api::records::RecordCase;
using api::records::check_record_table;

// Members that are left out take their defaults, and a record may come as an object or as an array
// in member order.
TEST(ReportSettings, DefaultsAndForms) {
  struct Read {
    std::string text;
    InsightConfig expected;
  };
  // The defaults are off, 20.0, 100.0 and 5. In the array form [true,10] the values fill the
  // members from the front, so 10 becomes the percentage and the last two keep their defaults. A
  // whole number such as 15 is accepted for a threshold, and a top_n of 0 can be read here because
  // only the later check refuses it.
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
    // A failed read must end the test here, since the next line dereferences the result.
    ASSERT_TRUE(r) << c.text << ": " << refusal(r);
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // Only the direction is sent, so the key stays at Label; the array form further down is the
  // reverse case, with the key sent and the direction left at Asc.
  auto direction = read_json_body(R"({"direction":"desc"})", read_SortSpec);
  ASSERT_TRUE(direction);
  EXPECT_EQ(*direction, (SortSpec{SortKey::Label, SortDirection::Desc}));
  auto code = read_json_body(R"(["code"])", read_SortSpec);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, (SortSpec{SortKey::Code, SortDirection::Asc}));
  // A choice without a payload may also be written as an object with the choice as its one member
  // and null as the value.
  auto object_form = read_json_body(R"({"by":{"total":null}})", read_SortSpec);
  ASSERT_TRUE(object_form);
  EXPECT_EQ(object_form->by, SortKey::Total);
}

// Two prefixes tell the refusals apart. In these tables kMalformed goes with an array that is too
// long and with null where a choice is expected, and kMisfit with the remaining refusals.
TEST(ReportSettings, RefusalsTable) {
  // Nothing is converted between kinds: "15" is no number, 1 is no boolean, and 2.0 is no integer
  // although it is whole. 5000000000 lies above 4294967295, the largest value of an unsigned
  // 32-bit integer. Null does not stand for the default of enabled; the member has to be left out
  // for that.
  check_record_table(
      {{R"({"percent_threshold":"15"})", kMisfit + "percent_threshold: invalid type"},
       {R"({"top_n":2.0})", kMisfit + "top_n: invalid type: floating point `2.0`"},
       {R"({"top_n":-1})", kMisfit + "top_n: invalid value: integer `-1`, expected u32"},
       {R"({"top_n":5000000000})", kMisfit + "top_n: invalid value"},
       {R"({"enabled":1})", kMisfit + "enabled: invalid type: integer `1`"},
       {R"({"enabled":"true"})", kMisfit + "enabled: invalid type"},
       {R"({"enabled":null})", kMisfit + "enabled: invalid type: null"},
       {R"([true,1,2,3,4])", kMalformed + "trailing characters"}},
      read_InsightConfig);
  // Names of choices are compared with their case, so Total, Label and ASC are refused, and the
  // refused name becomes the last part of the path, as in by.Total. In the object form null is the
  // only payload, so 1 is an invalid type there.
  check_record_table(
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
  // Rows and columns are the only members without a default, so this is the shortest definition
  // that can be read.
  auto minimal = read_json_body(R"({"rows":{"type":"account"},"columns":{"type":"total"}})",
                                read_ReportConfig);
  ASSERT_TRUE(minimal) << refusal(minimal);
  // Unset lists and ranges are written as null, but dimension_filters as an empty list. Thresholds
  // get a fraction part, so 20 is written as 20.0. The comparison is on text, so the order of the
  // members counts as well.
  EXPECT_EQ(core::json::dump(core::json::Json(*minimal)),
            R"({"rows":{"type":"account"},"columns":{"type":"total"},)"
            R"("measure":"debit_minus_credit","filter":{"account_range":null,)"
            R"("account_ids":null,"journal_ids":null,"date_range":null,"relation_ids":null,)"
            R"("dimension_filters":[]},"sort":{"by":"label","direction":"asc"},)"
            R"("insights":{"enabled":false,"percent_threshold":20.0,"amount_threshold":100.0,)"
            R"("top_n":5}})");

  // This text is already in the stored form, with each member present, in the written order and
  // with fraction parts, which is why it must come back unchanged. The empty account_ids beside
  // the null journal_ids shows that the two are kept apart.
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
  // Equal text alone would miss a member that is read but not written, so the second read is
  // compared as a record too.
  auto again = read_json_body(core::json::dump(core::json::Json(*read)), read_ReportConfig);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);

  // The level stands before the tag that says which kind of rows it belongs to, so the reader
  // cannot depend on seeing the type first.
  auto reordered = read_json_body(R"({"rows":{"level":2,"type":"account_group"},)"
                                  R"("columns":{"type":"period","granularity":"quarter"},)"
                                  R"("measure":{"line_count":null}})",
                                  read_ReportConfig);
  ASSERT_TRUE(reordered) << refusal(reordered);
  EXPECT_EQ(reordered->rows.level, 2);
  EXPECT_EQ(reordered->measure, ReportMeasure::LineCount);
}

// The texts carry the path to the member at fault, such as rows.level. A missing member is
// reported at the record that lacks it, so the path stops at rows when type is absent.
TEST(ReportDefinition, RefusalsTable) {
  const std::string columns = R"("columns":{"type":"total"})";
  // Level 256 is refused while reading, whereas level 7 in the next test is read and refused only
  // by the check. A range of one element has the wrong length, but one of three is reported as
  // trailing characters under the other prefix. In the filter, null is accepted for account_ids
  // and refused for dimension_filters.
  check_record_table(
      {{R"({"columns":{"type":"total"}})", kMisfit + "missing field `rows`"},
       {R"({"rows":{"type":"accounts"},)" + columns + "}",
        kMisfit + "rows.type.accounts: unknown variant `accounts`"},
       {R"({"rows":{"level":1},)" + columns + "}", kMisfit + "rows: missing field `type`"},
       {R"({"rows":{"type":"account_group"},)" + columns + "}",
        kMisfit + "rows: missing field `level`"},
       {R"({"rows":{"type":"account_group","level":256},)" + columns + "}",
        kMisfit + "rows.level: invalid value"},
       {R"({"rows":{"type":"account"},"columns":{"type":"comparison","current_year":2025}})",
        kMisfit + "columns: missing field `previous_year`"},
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

// The reader settles form and type, validate_report_config the meaning. Each text here must
// therefore pass the reader, so that a refusal can only come from the check.
TEST(ReportDefinition, InvariantsInOrder) {
  const std::string total = R"("columns":{"type":"total"})";
  struct Invariant {
    std::string text;
    std::string key;  // empty: accepted
  };
  // Each refused definition breaks one rule. The last two differ only in enabled: a top_n of 0 is
  // refused with insights on and accepted with them off, so the limits for insights bind only when
  // these are in use.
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
    // A text that cannot be read is a mistake in the table, and the check below needs the record.
    ASSERT_TRUE(config) << c.text << ": " << refusal(config);
    auto checked = validate_report_config(*config);
    if (c.key.empty()) {
      EXPECT_TRUE(checked) << c.text;
    } else {
      // The error may be read only when the check has failed, so a pass must stop the test here.
      ASSERT_FALSE(checked) << c.text;
      EXPECT_EQ(checked.error().message, c.key) << c.text;
    }
  }
}

// Read, then written in the stored form: what each input becomes.
TEST(ReportDefinition, StoredFormOfWhatWasSent) {
  // The fragment has no braces, so the same piece can go into the text that is sent and into the
  // text that is expected.
  const std::string account = R"("rows":{"type":"account"})";
  // The two closing braces at the end close the insights and the whole definition, so this piece
  // has to come last.
  const std::string defaults_after_filter =
      R"("sort":{"by":"label","direction":"asc"},"insights":{"enabled":false,)"
      R"("percent_threshold":20.0,"amount_threshold":100.0,"top_n":5}})";
  // It ends in a comma and must be followed by the sort member.
  const std::string empty_filter =
      R"("filter":{"account_range":null,"account_ids":null,"journal_ids":null,)"
      R"("date_range":null,"relation_ids":null,"dimension_filters":[]},)";
  struct Stored {
    std::string text;
    std::string expected;
  };
  // The array form follows the member order: rows, columns, measure, filter, and inside the filter
  // the account range, accounts, journals, dates, relations and dimension filters. Its date range
  // runs backwards, from 2024-12-31 to 2024-01-01, and is stored that way, because neither reading
  // nor writing puts bounds in order.
  const Stored cases[] = {
      // Variance defaults to off; unknown members beside a tag and at any level drop out.
      {R"({"name":"x","rows":{"type":"account","label":"y"},"columns":{"current_year":2025,)"
       R"("type":"comparison","previous_year":2024,"extra":1}})",
       "{" + account +
           R"(,"columns":{"type":"comparison","current_year":2025,"previous_year":2024,)"
           R"("include_variance":false},"measure":"debit_minus_credit",)" +
           empty_filter + defaults_after_filter},
      // A present empty list stays a list; a null list reads as absent.
      {"{" + account +
           R"(,"columns":{"type":"total"},"filter":{"account_ids":[],"date_range":null,)"
           R"("journal_ids":null,"other":[1]}})",
       "{" + account +
           R"(,"columns":{"type":"total"},"measure":"debit_minus_credit","filter":)"
           R"({"account_range":null,"account_ids":[],"journal_ids":null,"date_range":null,)"
           R"("relation_ids":null,"dimension_filters":[]},)" +
           defaults_after_filter},
      // Thresholds of disabled insights are kept as sent, whole numbers with a fraction part.
      {"{" + account + R"(,"columns":{"type":"total"},"insights":{"percent_threshold":-5}})",
       "{" + account + R"(,"columns":{"type":"total"},"measure":"debit_minus_credit",)" +
           empty_filter +
           R"("sort":{"by":"label","direction":"asc"},"insights":{"enabled":false,)"
           R"("percent_threshold":-5.0,"amount_threshold":100.0,"top_n":5}})"},
      // The array forms, members left off the end.
      {R"([{"type":"journal"},{"type":"period","granularity":"year"},"line_count",)"
       R"([null,null,null,["2024-12-31","2024-01-01"],null,[["d",["v"]]]]])",
       R"({"rows":{"type":"journal"},"columns":{"type":"period","granularity":"year"},)"
       R"("measure":"line_count","filter":{"account_range":null,"account_ids":null,)"
       R"("journal_ids":null,"date_range":{"from":"2024-12-31","to":"2024-01-01"},)"
       R"("relation_ids":null,"dimension_filters":[{"dimension_id":"d","value_ids":["v"]}]},)" +
           defaults_after_filter},
  };
  for (const Stored& c : cases) {
    auto read = read_json_body(c.text, read_ReportConfig);
    ASSERT_TRUE(read) << c.text << ": " << refusal(read);
    const std::string written = core::json::dump(core::json::Json(*read));
    EXPECT_EQ(written, c.expected) << c.text;
    // The stored form must itself be readable and give an equal record, or a definition would
    // change each time it is saved and loaded.
    auto again = read_json_body(written, read_ReportConfig);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ(*again, *read);
  }
}

TEST(ReportDefinition, MoreRefusals) {
  const std::string columns = R"("columns":{"type":"total"})";
  // Unlike the fragment of the same name in the test above, this one opens the object and ends in
  // a comma, so the columns or a further member can follow at once.
  const std::string account = R"({"rows":{"type":"account"},)";
  // A repeated member is refused, even where the second value would be valid, so neither the first
  // nor the last one wins silently. 2147483648 is one more than a signed 32-bit year can hold. The
  // filter itself may be left out but not be null, although most lists inside it may. List
  // positions are part of the path, as in dimension_filters[0] and account_range[1].
  check_record_table(
      {{R"({"rows":"account",)" + columns + "}", kMisfit + "rows: invalid type: string"},
       {R"({"rows":{"type":"Account"},)" + columns + "}",
        kMisfit + "rows.type.Account: unknown variant `Account`"},
       {R"({"rows":{"type":"account","type":"journal"},)" + columns + "}",
        kMisfit + "rows.type: duplicate field `type`"},
       {account + columns + R"(,"rows":{"type":"journal"}})", kMisfit + "duplicate field `rows`"},
       {R"({"rows":{"type":"account_group","level":-1},)" + columns + "}",
        kMisfit + "rows.level: invalid value: integer `-1`"},
       {account + R"("columns":{"type":"period","granularity":"Month"}})",
        kMisfit + "columns.granularity.Month: unknown variant `Month`"},
       {account + R"("columns":{"type":"comparison","current_year":2147483648,)"
                  R"("previous_year":2024}})",
        kMisfit + "columns.current_year: invalid value"},
       {account + R"("columns":{"type":"comparison","current_year":2025.5,)"
                  R"("previous_year":2024}})",
        kMisfit + "columns.current_year: invalid type: floating point"},
       {account + columns + R"(,"measure":null})", kMalformed + "measure: expected value"},
       {account + columns + R"(,"filter":null})",
        kMisfit + "filter: invalid type: null, expected struct ReportFilter"},
       {account + columns + R"(,"insights":{"top_n":2.5}})",
        kMisfit + "insights.top_n: invalid type: floating point"},
       {account + columns + R"(,"filter":{"date_range":{"from":"2024-01-01"}}})",
        kMisfit + "filter.date_range: missing field `to`"},
       {account + columns + R"(,"filter":{"dimension_filters":[{"dimension_id":"d"}]}})",
        kMisfit + "filter.dimension_filters[0]: missing field `value_ids`"},
       {account + columns + R"(,"filter":{"account_range":["1",2]}})",
        kMisfit + "filter.account_range[1]: invalid type: integer `2`"}},
      read_ReportConfig);
}

TEST(ReportDefinition, CheckEdgesAndYearBounds) {
  // The years are passed as text and put into the JSON as bare numbers. They are turned into
  // std::string first because a string_view cannot be joined to a string with +. The variance
  // member is left out and takes its default, off.
  const auto comparison = [](std::string_view current, std::string_view previous) {
    return R"({"rows":{"type":"account"},"columns":{"type":"period_comparison",)"
           R"("granularity":"month","current_year":)" +
           std::string(current) + R"(,"previous_year":)" + std::string(previous) + "}}";
  };
  // The outer brace is left open on purpose: each use adds one more member and then closes the
  // object.
  const std::string total = R"({"rows":{"type":"account"},"columns":{"type":"total"})";
  struct Check {
    std::string text;
    std::string key;  // empty: passes
  };
  // Years 1900 and 9999 are both allowed. Where two rules are broken the first check decides: 1899
  // against 1899 is reported as equal years, not as a year out of bounds, and a half-empty account
  // range is reported before equal comparison years. Group level 5 passes and 6 does not. A
  // no-break space counts as blank in the grouped dimension. Reversed ranges pass, and so does
  // -0.0, which is not less than zero.
  const Check cases[] = {
      {comparison("1900", "2024"), ""},
      {comparison("9999", "2024"), ""},
      {comparison("1899", "2024"), "error.report.invalid_comparison_year"},
      {comparison("1899", "1899"), "error.report.comparison_years_equal"},
      // Five-digit years would compare wrongly as date text.
      {comparison("99999", "2024"), "error.report.invalid_comparison_year"},
      {comparison("2024", "10000"), "error.report.invalid_comparison_year"},
      {R"({"rows":{"type":"account_group","level":6},"columns":{"type":"total"}})",
       "error.report.invalid_account_group_level"},
      {R"({"rows":{"type":"account_group","level":5},"columns":{"type":"total"}})", ""},
      // A blank dimension filter id is not trimmed, unlike the grouped dimension.
      {total + R"(,"filter":{"dimension_filters":[{"dimension_id":" ","value_ids":["v"]}]}})", ""},
      {R"({"rows":{"type":"dimension","dimension_id":"\u00a0\t"},"columns":{"type":"total"}})",
       "error.report.empty_dimension_id"},
      {total + R"(,"filter":{"account_range":["9","1"],"date_range":{"from":"2024-12-31",)"
               R"("to":"2024-01-01"}}})",
       ""},
      {R"({"rows":{"type":"account"},"columns":{"type":"comparison","current_year":2024,)"
       R"("previous_year":2024},"filter":{"account_range":["1",""]}})",
       "error.report.invalid_account_range"},
      {total + R"(,"insights":{"enabled":true,"percent_threshold":-0.0,"amount_threshold":0}})",
       ""},
      {total + R"(,"insights":{"percent_threshold":-5,"top_n":0}})", ""},
  };
  for (const Check& c : cases) {
    auto config = read_json_body(c.text, read_ReportConfig);
    ASSERT_TRUE(config) << c.text << ": " << refusal(config);
    auto checked = validate_report_config(*config);
    // A pass is turned into empty text, so one comparison covers both outcomes and a failure shows
    // the key that was returned.
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.key) << c.text;
  }
}

}  // namespace
}  // namespace tallvane::custom_reports::definition_tests
