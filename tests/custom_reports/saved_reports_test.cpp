// The saved-report store without a server: a run's date range in place of the
// stored one, the dashboard's id list, the chart types, and who sees a report.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "custom_reports/dashboard.hpp"
#include "custom_reports/saved_reports.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::custom_reports {
namespace {

TEST(SavedReportRunDates, GivenDatesReplaceTheRangeForTheRunOnly) {
  struct Case {
    std::optional<DateRange> stored;
    RunDates dates;
    std::optional<DateRange> expected;
  };
  const DateRange year{"2025-01-01", "2025-12-31"};
  // Each end is settled separately: a given date wins, then the stored one, then an open end of
  // 1970-01-01 or 2099-12-31. With neither date given the range is left alone, so a report without
  // a range does not gain one.
  const std::vector<Case> cases = {
      {std::nullopt, {}, std::nullopt},
      {year, {}, year},
      {std::nullopt, {"2024-03-01", std::nullopt}, DateRange{"2024-03-01", "2099-12-31"}},
      {std::nullopt, {std::nullopt, "2024-03-31"}, DateRange{"1970-01-01", "2024-03-31"}},
      {year, {std::nullopt, "2025-06-30"}, DateRange{"2025-01-01", "2025-06-30"}},
      {year, {"2025-07-01", std::nullopt}, DateRange{"2025-07-01", "2025-12-31"}},
      {year, {"2023-01-01", "2023-12-31"}, DateRange{"2023-01-01", "2023-12-31"}},
      // Not looked at here: an empty bound is the definition check's to refuse.
      {year, {"", std::nullopt}, DateRange{"", "2025-12-31"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ReportConfig config;
    config.filter.date_range = cases[i].stored;
    // Copied before the call and changed only in its range, so comparing whole configs also
    // catches a change to any other field.
    ReportConfig expected = config;
    expected.filter.date_range = cases[i].expected;
    apply_run_dates(config, cases[i].dates);
    EXPECT_EQ(config, expected) << "case " << i;
  }
}

TEST(SavedReportDashboardIds, CutAtCommasTrimmedBlanksDroppedRepeatsKept) {
  struct Case {
    std::string ids;
    std::vector<std::string> expected;
  };
  // Order and repeats survive, so " a , b,,a" gives a, b, a. Trimming covers Unicode spaces too:
  // the last case has a no-break space before rep_2 and an em space after it.
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,,\t", {}},
      {"a", {"a"}},
      {" a , b,,a", {"a", "b", "a"}},
      {"rep_1,\u00a0rep_2\u2003", {"rep_1", "rep_2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_dashboard_ids(c.ids), c.expected) << c.ids;
}

TEST(SavedReportChartType, OnlyTheThreeNamesExactly) {
  for (std::string_view ok : {"none", "bar", "line"}) EXPECT_TRUE(check_report_chart_type(ok));
  // Names are matched without trimming or case folding, so "Bar" and "line " are refused like an
  // unknown name.
  for (std::string_view bad : {"", "Bar", " bar", "pie", "line "}) {
    auto r = check_report_chart_type(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "error.report.invalid_chart_type");
  }
}

// Runs the store against the fixture's database, with a clock that stands still so that creation
// does not depend on the real time.
class SavedReportStoreTest : public tallvane::testing::LedgerDbTest {
 protected:
  core::ManualClock clock_{*core::Timestamp::parse_rfc3339("2025-05-01T09:00:00+00:00")};

  std::string create_as(const ReportViewer& owner, std::string name, std::string visibility) {
    NewSavedReport report;
    report.name = std::move(name);
    report.visibility = std::move(visibility);
    auto id = create_saved_report(db(), "default", report, owner, clock_);
    // The message is evaluated only on failure, so error() is not called on a successful result. A
    // failed creation is recorded and the test continues with an empty id.
    EXPECT_TRUE(id) << id.error().debug();
    return id.value_or("");
  }
};

TEST_F(SavedReportStoreTest, APrivateReportIsSeenByItsOwnerAndWhoSeesAll) {
  const ReportViewer ann{"ann", false};
  const std::string private_id = create_as(ann, "Privé", "private");
  const std::string shared_id = create_as(ann, "Gedeeld", "shared");
  // Made without a user (single-user mode): owned by nobody.
  const std::string ownerless_id = create_as(ReportViewer{std::nullopt, true}, "Zonder", "private");
  struct Case {
    ReportViewer viewer;
    std::vector<std::string> sees;
  };
  // A private report needs a matching user id or sees_all. Having no user does not match a report
  // without an owner: the third viewer gets only the shared one, and the ownerless report shows up
  // only for the viewer who sees all.
  const std::vector<Case> cases = {
      {ann, {private_id, shared_id}},
      {{"bob", false}, {shared_id}},
      {{std::nullopt, false}, {shared_id}},
      {{"bob", true}, {private_id, shared_id, ownerless_id}},
  };
  for (const Case& c : cases) {
    // Label for failure messages: "bob+" is bob with sees_all, "-" a viewer without a user.
    const std::string who = c.viewer.user_id.value_or("-") + (c.viewer.sees_all ? "+" : "");
    auto listed = list_saved_reports(db(), "default", c.viewer);
    ASSERT_TRUE(listed) << who;
    std::vector<std::string> ids;
    for (const SavedReportSummary& s : *listed) ids.push_back(s.id);
    // Both lists are sorted because this test checks which reports are listed, not their order.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected = c.sees;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected) << who;
    // Listing, fetching and finding the definition must agree for each report, so a visibility
    // rule changed in one of them has to be changed in the others.
    for (const std::string& id : {private_id, shared_id, ownerless_id}) {
      const bool seen = std::find(expected.begin(), expected.end(), id) != expected.end();
      auto got = get_saved_report(db(), "default", id, c.viewer);
      EXPECT_EQ(got.has_value(), seen) << who << " " << id;
      if (!seen) {
        // A hidden report answers NotFound, so the error kind does not tell the viewer that the
        // report exists.
        EXPECT_EQ(got.error().kind, storage::DomainError::Kind::NotFound) << who;
      }
      // Here a hidden report is no error but a successful result holding an empty optional, hence
      // value() before has_value().
      EXPECT_EQ(find_report_definition(db(), "default", id, c.viewer).value().has_value(), seen)
          << who << " " << id;
    }
  }
  // The owner is the creator; another company's reader finds nothing.
  EXPECT_EQ(get_saved_report(db(), "default", private_id, ann)->summary.owner_user_id, "ann");
  // The report is shared and this viewer sees all, yet the lookup fails: visibility applies only
  // within the company that is asked for.
  EXPECT_FALSE(get_saved_report(db(), "other", shared_id, ReportViewer{"ann", true}));
}

}  // namespace
}  // namespace tallvane::custom_reports
