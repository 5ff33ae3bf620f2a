// Analysis dimensions, values and line tags against a fresh database: the
// trimmed codes and names on create and update, updates of what the company
// lacks, the clearable members, deletes refused while tags use them, the
// value's dimension and the booking's line checked before a tag is written,
// a batch stored whole or not at all, the usage counts and the tag reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/dimensions.hpp"
#include "analysis/line_tags.hpp"
#include "analysis/values.hpp"
#include "journal/journal_service.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::analysis {
namespace {

using storage::DomainError;
using testing::kCompany;

// Passed to the updates in these tests as the time of change. It is stored as given, so a row's
// updated_at equals this text exactly after a successful update, and a refused update can be
// recognised by its absence.
constexpr std::string_view kChangedAt = "2026-03-01T10:15:30.123+00:00";

// The helpers below return the id of what they create. A function that returns a value cannot use
// ASSERT_*, so a failed creation is recorded with EXPECT_TRUE and "" is handed back; the test then
// runs on and may report further failures that merely follow from the first.
class AnalysisTest : public testing::LedgerTest {
 protected:
  // The name is derived from the code, so dimension("KPA") is named "KPA naam", which the tag
  // reads rely on. Dimensions made without a sort order share 0.
  std::string dimension(std::string code, std::int64_t sort_order = 0,
                        std::string_view company = kCompany) {
    auto id = create_dimension(
        db(), company,
        NewDimension{.code = code, .name = code + " naam", .sort_order = sort_order});
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id.value_or("");
  }
  // The dimension must belong to the same company as the value. A parent makes the new value a
  // child of another one, as WEB-FE is of WEB in the usage test.
  std::string value(const std::string& dimension_id, std::string code,
                    std::optional<std::string> parent = std::nullopt,
                    std::string_view company = kCompany) {
    auto id = create_value(db(), company,
                           NewValue{.dimension_id = dimension_id,
                                    .code = code,
                                    .name = code + " naam",
                                    .parent_id = std::move(parent)});
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id.value_or("");
  }
  // A second booking of two lines, 2024-04-02.
  std::int64_t second_booking() {
    // Debit and credit are both 500.00, so the booking balances; its lines are numbered 1 and 2,
    // the numbers the usage test tags.
    auto id = journal::create_transaction(
        db(), testing::booking("MEM", "2024-04-02", "Huur april",
                               {{"4300", "500.00", testing::D}, {"1100", "500.00", testing::C}}));
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id.value_or(0);
  }
  // Counts the tags of the whole table, whatever the company or booking, so 0 means that nothing
  // was written anywhere.
  std::int64_t tag_rows() { return count("SELECT COUNT(*) FROM transaction_line_analysis"); }
};

// A template because creates return an id and updates and deletes return nothing. The key is
// compared whole, parameters after "|" included.
template <class T>
void expect_validation(const storage::Result<T>& r, std::string_view key) {
  // Stops before error() is read from a result that succeeded. It leaves only this helper: the
  // calling test continues.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DomainError::Kind::Validation);
  EXPECT_EQ(r.error().message, key);
}

// The error must name the id that was asked for, also where that id exists but belongs to another
// company.
void expect_not_found(const storage::Result<void>& r, std::string_view entity,
                      std::string_view id) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DomainError::Kind::NotFound);
  EXPECT_EQ(r.error().entity, entity);
  EXPECT_EQ(r.error().id, id);
}

// Surrounding blanks include tabs and Unicode spaces: the name begins with a no-break space
// (U+00A0), and U+3000 alone counts as blank further down.
TEST_F(AnalysisTest, CodesAndNamesAreTrimmedAndNeverBlankOnCreateOrUpdate) {
  auto created = create_dimension(db(), kCompany,
                                  NewDimension{.code = "  KP \t", .name = "\u00a0Kostenplaats "});
  ASSERT_TRUE(created) << created.error().display();
  // The id is the 4 characters of "dim_" followed by 32 more.
  EXPECT_EQ(created->size(), 36u);
  EXPECT_EQ(created->substr(0, 4), "dim_");
  auto listed = list_dimensions(db(), kCompany);
  // The size is asserted in the same condition so that the indexing below cannot read past an
  // empty list.
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ((*listed)[0].code, "KP");
  EXPECT_EQ((*listed)[0].name, "Kostenplaats");
  const std::string dim = *created;

  // The value is created while the arguments are evaluated, so it exists before the update runs.
  // Only the code is changed, from the trimmed V1 to the trimmed V2.
  auto trimmed = update_value(db(), kCompany, value(dim, " V1 "),
                              ValueChanges{.code = std::string(" V2 ")}, kChangedAt);
  ASSERT_TRUE(trimmed) << trimmed.error().display();
  EXPECT_EQ(text("SELECT code FROM analysis_values"), "V2");

  const std::string dim_key = "error.analysis.dimension.code_or_name_empty";
  const std::string val_key = "error.analysis.value.code_or_name_empty";
  // Each blank is tried as code and as name with the other member valid, or left out on an update,
  // so the error can only come from the blank one.
  for (std::string blank : {"", "   ", "\t\n", "\u3000"}) {
    SCOPED_TRACE("blank '" + blank + "'");
    expect_validation(create_dimension(db(), kCompany, NewDimension{.code = blank, .name = "N"}),
                      dim_key);
    expect_validation(create_dimension(db(), kCompany, NewDimension{.code = "C", .name = blank}),
                      dim_key);
    expect_validation(
        create_value(db(), kCompany, NewValue{.dimension_id = dim, .code = blank, .name = "N"}),
        val_key);
    expect_validation(
        update_dimension(db(), kCompany, dim, DimensionChanges{.code = blank}, kChangedAt),
        dim_key);
    expect_validation(
        update_dimension(db(), kCompany, dim, DimensionChanges{.name = blank}, kChangedAt),
        dim_key);
    // The subquery finds the right id because the table holds a single value throughout the loop.
    expect_validation(update_value(db(), kCompany, text("SELECT id FROM analysis_values"),
                                   ValueChanges{.name = blank}, kChangedAt),
                      val_key);
  }
  // Equal timestamps show that the refused updates wrote nothing at all: one that had got through
  // would have set updated_at to kChangedAt.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_dimensions WHERE code = 'KP' "
                  "AND name = 'Kostenplaats' AND updated_at = created_at"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_values"), 1);
}

TEST_F(AnalysisTest, UpdatesOfWhatTheCompanyLacksAreNotFound) {
  add_company("acme", "Acme");
  const std::string dim = dimension("KP");
  const std::string val = value(dim, "VERKOOP");
  // The changes are empty here, so an unknown id is reported even when there is nothing to change.
  expect_not_found(update_dimension(db(), kCompany, "dim_nope", {}, kChangedAt),
                   "AnalysisDimension", "dim_nope");
  // The dimension exists, but under kCompany. For acme the answer is the same as for an id that
  // was never given out.
  expect_not_found(update_dimension(db(), "acme", dim, DimensionChanges{.name = "X"}, kChangedAt),
                   "AnalysisDimension", dim);
  expect_not_found(update_value(db(), kCompany, "av_nope", {}, kChangedAt), "AnalysisValue",
                   "av_nope");
  expect_not_found(update_value(db(), "acme", val, ValueChanges{.name = "X"}, kChangedAt),
                   "AnalysisValue", val);
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_dimensions WHERE name = 'X'") +
                count("SELECT COUNT(*) FROM analysis_values WHERE name = 'X'"),
            0);
  // An update without changes to an existing dimension succeeds and still moves updated_at.
  ASSERT_TRUE(update_dimension(db(), kCompany, dim, {}, kChangedAt));
  EXPECT_EQ(text("SELECT updated_at FROM analysis_dimensions"), kChangedAt);
}

// These members have three states: left out keeps the stored value, an empty inner optional clears
// it, and a filled one replaces it.
TEST_F(AnalysisTest, ClearableMembersKeepClearOrReplace) {
  const std::string dim = dimension("PRJ");
  ASSERT_TRUE(
      update_dimension(db(), kCompany, dim,
                       DimensionChanges{.description = std::optional<std::string>("Projecten"),
                                        .icon = std::optional<std::string>("P")},
                       kChangedAt));
  // The explicitly typed empty optional is what says "clear". A bare std::nullopt would leave the
  // outer optional empty, which means "keep". The description is left out and must survive.
  ASSERT_TRUE(update_dimension(db(), kCompany, dim,
                               DimensionChanges{.icon = std::optional<std::string>()}, kChangedAt));
  auto dims = list_dimensions(db(), kCompany);
  ASSERT_TRUE(dims && dims->size() == 1u);
  EXPECT_EQ((*dims)[0].description, "Projecten");
  EXPECT_EQ((*dims)[0].icon, std::nullopt);

  auto val = create_value(db(), kCompany,
                          NewValue{.dimension_id = dim,
                                   .code = "WEB",
                                   .name = "Website",
                                   .end_date = "2026-12-31",
                                   .budget_amount = "1250.50"});
  ASSERT_TRUE(val);
  // The two members end differently: the end date is cleared to no value, while the budget is
  // replaced by an empty string and reads back as "", not as none.
  ASSERT_TRUE(update_value(db(), kCompany, *val,
                           ValueChanges{.end_date = std::optional<std::string>(),
                                        .budget_amount = std::optional<std::string>("")},
                           kChangedAt));
  auto values = list_values(db(), kCompany, dim, false);
  ASSERT_TRUE(values && values->size() == 1u);
  EXPECT_EQ((*values)[0].end_date, std::nullopt);
  EXPECT_EQ((*values)[0].budget_amount, "");
  EXPECT_EQ((*values)[0].name, "Website");
}

TEST_F(AnalysisTest, ValueListFiltersByDimensionAndStatus) {
  const std::string kp = dimension("KP");
  const std::string prj = dimension("PRJ");
  const std::string verkoop = value(kp, "VERKOOP");
  const std::string service = value(kp, "SERVICE");
  const std::string web = value(prj, "WEB");
  ASSERT_TRUE(
      update_value(db(), kCompany, service, ValueChanges{.status = "archived"}, kChangedAt));
  // An unknown status comes back as a Storage error, not as a Validation error with a key. The
  // value stays unarchived, as the first case below still lists it.
  auto bad_status = update_value(db(), kCompany, web, ValueChanges{.status = "gone"}, kChangedAt);
  ASSERT_FALSE(bad_status);
  EXPECT_EQ(bad_status.error().kind, DomainError::Kind::Storage);

  // No dimension and an empty string both mean all dimensions; an unknown id gives an empty list,
  // not an error. With archived false, archived values are left out.
  struct Case {
    std::optional<std::string> dimension;
    bool archived;
    std::vector<std::string> ids;
  };
  for (const Case& c :
       {Case{std::nullopt, false, {verkoop, web}},
        Case{std::string(""), true, {service, verkoop, web}}, Case{kp, false, {verkoop}},
        Case{kp, true, {service, verkoop}}, Case{std::string("dim_none"), true, {}}}) {
    auto listed = list_values(db(), kCompany, c.dimension, c.archived);
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const AnalysisValue& v : *listed) ids.push_back(v.id);
    // Whole vectors are compared, so the order counts too: SERVICE was created after VERKOOP but
    // is listed before it, by code.
    EXPECT_EQ(ids, c.ids) << c.dimension.value_or("<none>") << " " << c.archived;
  }
}

TEST_F(AnalysisTest, BatchTagsAllOrNothing) {
  const std::string kp = dimension("KP");
  const std::string prj = dimension("PRJ");
  const std::string verkoop = value(kp, "VERKOOP");
  const std::string web = value(prj, "WEB");
  const std::int64_t tx = first_booking_id;
  // Both items are valid and come before the bad one in each batch, so the failure is met only
  // after items that could have been stored.
  const std::vector<TagItem> good = {{tx, 1, kp, verkoop}, {tx, 2, prj, web}};

  struct Case {
    std::string name;
    TagItem bad;
    std::optional<std::string> key;  // none: a foreign-key failure of the database
  };
  for (const Case& c : {
           Case{"value of another dimension",
                {tx, 3, kp, web},
                "error.invalid_reference|field=value_id"},
           Case{"unknown value", {tx, 3, kp, "av_none"}, "error.invalid_reference|field=value_id"},
           Case{"unknown dimension",
                {tx, 3, "dim_none", verkoop},
                "error.invalid_reference|field=value_id"},
           Case{"line the booking lacks",
                {tx, 4, kp, verkoop},
                "error.invalid_reference|field=line_nr"},
           Case{"line zero", {tx, 0, kp, verkoop}, "error.invalid_reference|field=line_nr"},
           Case{"unknown booking", {tx + 100, 1, kp, verkoop}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<TagItem> items = good;
    items.push_back(c.bad);
    auto r = tag_lines(db(), kCompany, items);
    ASSERT_FALSE(r);
    if (c.key) {
      expect_validation(r, *c.key);
    } else {
      EXPECT_EQ(r.error().kind, DomainError::Kind::Storage);
      EXPECT_NE(r.error().message.find("FOREIGN KEY"), std::string::npos) << r.error().message;
    }
    // Checked after every case: the two good items must not remain either.
    EXPECT_EQ(tag_rows(), 0);
  }

  // A later item for the same line and dimension wins; a second batch replaces.
  ASSERT_TRUE(tag_lines(db(), kCompany, {{tx, 1, kp, verkoop}, {tx, 1, kp, verkoop}}));
  const std::string service = value(kp, "SERVICE");
  ASSERT_TRUE(tag_lines(db(), kCompany, {{tx, 1, kp, service}, {tx, 1, prj, web}}));
  // A line holds one tag per dimension. SERVICE took the place of VERKOOP under KP and WEB was
  // added under PRJ, which makes two rows and not three.
  EXPECT_EQ(tag_rows(), 2);
  EXPECT_EQ(text("SELECT value_id FROM transaction_line_analysis WHERE dimension_id = ?1", {kp}),
            service);
  ASSERT_TRUE(untag_line(db(), kCompany, tx, 1, kp));
  // Removing a tag that is already gone succeeds, unlike deleting a value twice.
  ASSERT_TRUE(untag_line(db(), kCompany, tx, 1, kp));
  EXPECT_EQ(tag_rows(), 1);
}

TEST_F(AnalysisTest, AnotherCompanysValuesAndBookingsAreUnknown) {
  add_company("acme", "Acme");
  const std::string kp = dimension("KP");
  const std::string verkoop = value(kp, "VERKOOP");
  const std::string acme_kp = dimension("KP", 0, "acme");
  const std::string acme_val = value(acme_kp, "VERKOOP", std::nullopt, "acme");
  // Both companies have a KP with a VERKOOP, so matching codes are not enough: the value's id must
  // belong to the company and the dimension of the tag.
  expect_validation(tag_lines(db(), kCompany, {{first_booking_id, 1, kp, acme_val}}),
                    "error.invalid_reference|field=value_id");
  // Dimension and value are acme's own here; only the booking is another company's, and that fails
  // with the same kind of error as a booking that does not exist.
  auto other_books = tag_lines(db(), "acme", {{first_booking_id, 1, acme_kp, acme_val}});
  ASSERT_FALSE(other_books);
  EXPECT_EQ(other_books.error().kind, DomainError::Kind::Storage);
  auto usage = value_usage(db(), "acme", verkoop);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->lines, 0);
  EXPECT_EQ(tag_rows(), 0);
}

TEST_F(AnalysisTest, UsageCountsAndDeletesRefusedWhileTagged) {
  const std::string prj = dimension("PRJ");
  const std::string web = value(prj, "WEB");
  const std::string web_fe = value(prj, "WEB-FE", web);
  const std::int64_t second = second_booking();
  ASSERT_TRUE(tag_lines(db(), kCompany,
                        {{first_booking_id, 1, prj, web},
                         {first_booking_id, 2, prj, web},
                         {second, 1, prj, web},
                         {second, 2, prj, web_fe}}));
  auto usage = value_usage(db(), kCompany, web);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->transactions, 2);
  EXPECT_EQ(usage->lines, 3);
  // An unknown value has a usage of zero and is no error.
  auto unknown = value_usage(db(), kCompany, "av_none");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->transactions + unknown->lines, 0);

  expect_validation(delete_value(db(), kCompany, web), "error.analysis.value.in_use");
  // The two refusals differ: a value in use has a validation key of its own, a dimension in use
  // gives a Storage error.
  auto dim_in_use = delete_dimension(db(), kCompany, prj);
  ASSERT_FALSE(dim_in_use);
  EXPECT_EQ(dim_in_use.error().kind, DomainError::Kind::Storage);
  // One dimension plus two values: neither refused delete removed anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_dimensions") +
                count("SELECT COUNT(*) FROM analysis_values"),
            3);
  EXPECT_EQ(tag_rows(), 4);

  // This was the only tag on WEB-FE, so the value can be deleted now, while its parent remains in
  // use.
  ASSERT_TRUE(untag_line(db(), kCompany, second, 2, prj));
  ASSERT_TRUE(delete_value(db(), kCompany, web_fe));
  expect_not_found(delete_value(db(), kCompany, web_fe), "AnalysisValue", web_fe);
  // Deleting the bookings deletes their tags; then the dimension goes with its values.
  exec("DELETE FROM transaction_lines");
  exec("DELETE FROM transactions");
  EXPECT_EQ(tag_rows(), 0);
  ASSERT_TRUE(delete_dimension(db(), kCompany, prj));
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_values"), 0);
  expect_not_found(delete_dimension(db(), kCompany, prj), "AnalysisDimension", prj);
}

// The dimensions are created, and the tags given, in another order than the reads must return, so
// insertion order cannot pass for sorting.
TEST_F(AnalysisTest, TagReadsOrderByLineThenDimensionOrderAndCode) {
  const std::string proj = dimension("PRJ", 2);
  const std::string cc_b = dimension("KPB", 1);
  const std::string cc_a = dimension("KPA", 1);
  ASSERT_TRUE(update_dimension(
      db(), kCompany, cc_a, DimensionChanges{.icon = std::optional<std::string>("A")}, kChangedAt));
  const std::string web = value(proj, "WEB");
  const std::string b1 = value(cc_b, "B1");
  const std::string a1 = value(cc_a, "A1");
  const std::int64_t tx = first_booking_id;
  ASSERT_TRUE(
      tag_lines(db(), kCompany,
                {{tx, 3, proj, web}, {tx, 1, proj, web}, {tx, 1, cc_b, b1}, {tx, 1, cc_a, a1}}));

  auto all = list_transaction_line_tags(db(), kCompany, tx);
  ASSERT_TRUE(all);
  // Each tag becomes one string such as "1 KPA=A1 A", with "-" for no icon, so a single comparison
  // covers both content and order.
  std::vector<std::string> seen;
  for (const TransactionLineTag& t : *all) {
    seen.push_back(std::to_string(t.line_nr) + " " + t.dimension_code + "=" + t.value_code + " " +
                   t.dimension_icon.value_or("-"));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"1 KPA=A1 A", "1 KPB=B1 -", "1 PRJ=WEB -", "3 PRJ=WEB -"}));

  auto one = list_line_tags(db(), kCompany, tx, 1);
  ASSERT_TRUE(one && one->size() == 3u);
  EXPECT_EQ((*one)[0].dimension_name, "KPA naam");
  EXPECT_EQ((*one)[0].value_name, "A1 naam");
  EXPECT_EQ((*one)[2].value_id, web);
  auto none = list_line_tags(db(), kCompany, tx, 2);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tallvane::analysis
