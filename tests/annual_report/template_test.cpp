// The built-in layout: the two fixed texts' length and lines, the worded
// texts shared between legal forms, applying it (sort orders, texts replaced,
// refusals), and an apply that meets another write in progress.
#include "annual_report/template.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "support/ledger_fixture.hpp"
#include "support/write_lock_race.hpp"

namespace tallvane::annual_report {
namespace {

using storage::DomainError;
using testing::kCompany;

// Checks the built-in layout in two stages: the plain TEST cases read the table that
// annual_report_template_table returns, and the ApplyTemplateTest cases write it to a fixture
// database and read the rows back with SQL. template_text finds a text by its key and
// template_lines splits it, so blank lines can be checked by position. The expected rows of the
// apply test are built from TEMPLATE_SECTIONS itself, so that test pins numbering and column
// mapping, with a few literal rows beside it. Refusals are followed by row counts, because a
// refused apply must leave both tables as they were.
std::vector<std::string> template_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each line feed closes one line, so two in a row give an empty line: "a\n\nb" becomes "a", "",
  // "b".
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos;
       nl = text.find('\n', start)) {
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // The rest after the last line feed counts as a line even when it is empty, so the result has at
  // least one element and a text ending in a line feed would show one line more.
  lines.emplace_back(text.substr(start));
  return lines;
}

// Returns a view that callers keep after the table they passed has gone, often a temporary in the
// same expression. The value must therefore refer to storage that outlives the table object.
std::string_view template_text(const AnnualReportTemplate& t, std::string_view key) {
  for (const ReportText& text : t.texts) {
    if (text.key == key) return text.value;
  }
  // A missing key is recorded as a failure here, so a caller that expects an empty text cannot
  // pass merely because the key is absent.
  ADD_FAILURE() << "no text " << key;
  return {};
}

TEST(AnnualReportTemplateTable, FixedTextsHaveTheirLengthAndLines) {
  struct Case {
    std::string_view key;
    std::size_t characters;
    std::vector<std::size_t> empty_lines;  // 1-based
    std::size_t lines;
  };
  const AnnualReportTemplate bv = annual_report_template_table("bv");
  // The line totals include the blank ones: 13 lines with blanks at 3, 5, 8 and 11 leave nine with
  // words, and 8 lines with blanks at 3 and 6 leave six.
  for (const Case& c : {Case{"valuation_principles", 857, {3, 5, 8, 11}, 13},
                        Case{"result_principles", 669, {3, 6}, 8}}) {
    const std::string_view text = template_text(bv, c.key);
    EXPECT_EQ(core::char_count(text), c.characters) << c.key;
    const auto lines = template_lines(text);
    // Fatal on purpose: the positions checked below mean nothing once the number of lines differs.
    ASSERT_EQ(lines.size(), c.lines) << c.key;
    EXPECT_EQ(lines.front(), "Algemeen") << c.key;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool empty = std::ranges::find(c.empty_lines, i + 1) != c.empty_lines.end();
      EXPECT_EQ(lines[i].empty(), empty) << c.key << " line " << i + 1;
    }
    // The same for every legal form, and for an unknown one.
    for (std::string_view form : LEGAL_FORMS)
      EXPECT_EQ(template_text(annual_report_template_table(form), c.key), text) << form;
    EXPECT_EQ(template_text(annual_report_template_table("BV"), c.key), text);
  }
}

TEST(AnnualReportTemplateTable, WordedTextsPerLegalForm) {
  // Continuity statements: five distinct texts, shared as the forms' kinds go.
  std::set<std::string_view> continuity;
  // string_view compares by content, so wording that is stored twice still counts once in the set.
  for (std::string_view form : LEGAL_FORMS)
    continuity.insert(template_text(annual_report_template_table(form), "continuity_statement"));
  EXPECT_EQ(continuity.size(), 5u);
  auto same = [](std::string_view key, std::string_view a, std::string_view b) {
    return template_text(annual_report_template_table(a), key) ==
           template_text(annual_report_template_table(b), key);
  };
  // Sharing goes per key, not per form: cooperatie has the continuity statement of bv but its own
  // profit destination, while nv shares the profit destination of bv under another legal form
  // name.
  EXPECT_TRUE(same("continuity_statement", "bv", "cooperatie"));
  EXPECT_TRUE(same("continuity_statement", "vof", "cv"));
  EXPECT_TRUE(same("continuity_statement", "vof", "maatschap"));
  EXPECT_FALSE(same("continuity_statement", "stichting", "vereniging"));
  EXPECT_FALSE(same("legal_form", "bv", "nv"));
  EXPECT_TRUE(same("profit_destination", "bv", "nv"));
  EXPECT_FALSE(same("profit_destination", "bv", "cooperatie"));
  // The search compares bytes, so the "ï" has to be encoded in the table exactly as it is here.
  EXPECT_NE(template_text(annual_report_template_table("bv"), "continuity_statement")
                .find("continuïteit"),
            std::string_view::npos);

  // The table function does not refuse an unknown form: it returns the full set of sections with
  // the four form-dependent texts left empty. The refusal comes from apply_annual_report_template.
  const AnnualReportTemplate unknown = annual_report_template_table("BV");
  for (std::string_view key :
       {"legal_form", "business_activity", "profit_destination", "continuity_statement"})
    EXPECT_TRUE(template_text(unknown, key).empty()) << key;
  EXPECT_EQ(unknown.sections.size(), 23u);
}

class ApplyTemplateTest : public testing::LedgerDbTest {
 protected:
  // Gives one string per company, such as "parent/10/label/10/-|...", where the second "10" is
  // show_detail 1 next to calculated 0. The ORDER BY sits in the subquery because group_concat
  // takes rows as they are delivered. COALESCE is needed because joining a NULL makes the whole
  // row NULL, and group_concat skips those.
  std::string sections_of(std::string_view company) {
    return text(
        "SELECT group_concat(parent || '/' || sort_order || '/' || label || '/' || show_detail "
        "|| calculated || '/' || COALESCE(calculated_formula, '-'), '|') FROM (SELECT * FROM "
        "annual_report_sections WHERE company_id = ?1 ORDER BY id)",
        {std::string(company)});
  }
};

TEST_F(ApplyTemplateTest, WritesSectionsNumberedPerParentAndReplacesTexts) {
  // One key that the template also has, and one that it lacks: the first must be overwritten, the
  // second must survive.
  exec(
      "INSERT INTO annual_report_texts (company_id, key, value) VALUES ('default', "
      "'off_balance_obligations', 'Huurcontract'), ('default', 'employees_note', 'Twee')");
  auto applied = apply_annual_report_template(db(), kCompany, "vof");
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(applied->sections_created, 23);
  EXPECT_EQ(applied->texts_created, 7);

  std::string expected;
  // A missing parent starts at 0, so the first section under each parent gets 10, the next 20, and
  // another parent begins at 10 again.
  std::map<std::string_view, int> next;
  for (const TemplateSection& s : TEMPLATE_SECTIONS) {
    if (!expected.empty()) expected += "|";
    expected += std::string(s.parent) + "/" + std::to_string(next[s.parent] += 10) + "/" +
                std::string(s.label) + "/" + (s.show_detail ? "1" : "0") +
                (s.calculated ? "1" : "0") + "/" + std::string(s.calculated_formula.value_or("-"));
  }
  EXPECT_EQ(sections_of(kCompany), expected);
  // Literal positions beside the computed string: 80 is the eighth section under its parent, 10
  // the first.
  EXPECT_EQ(count("SELECT sort_order FROM annual_report_sections WHERE label = 'Algemene kosten'"),
            80);
  EXPECT_EQ(count("SELECT sort_order FROM annual_report_sections WHERE label = 'Bruto-marge'"), 10);
  EXPECT_EQ(text("SELECT value FROM annual_report_texts WHERE key = 'off_balance_obligations'"),
            "");
  EXPECT_EQ(text("SELECT value FROM annual_report_texts WHERE key = 'legal_form'"),
            "Vennootschap onder firma");
  EXPECT_EQ(text("SELECT value FROM annual_report_texts WHERE key = 'employees_note'"), "Twee");
  // The seven texts of the template plus employees_note; the overwritten key did not gain a second
  // row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_texts"), 8);
}

TEST_F(ApplyTemplateTest, RefusedForUnknownFormsAndCompaniesWithSections) {
  add_company("other", "Other BV");
  exec(
      "INSERT INTO annual_report_sections (company_id, parent, label) VALUES ('other', "
      "'pl_tax', 'Vpb')");
  struct Case {
    std::string company, form;
    DomainError::Kind kind;
    std::string display;
  };
  // The form is checked before the existing sections: "other" already has one, yet "bv " with its
  // trailing space is reported as an invalid form.
  const std::vector<Case> cases = {
      {"default", "BV", DomainError::Kind::Validation, invalid_legal_form_message("BV")},
      {"default", "", DomainError::Kind::Validation, invalid_legal_form_message("")},
      {"other", "bv ", DomainError::Kind::Validation, invalid_legal_form_message("bv ")},
      {"other", "bv", DomainError::Kind::AlreadyExists,
       "Already exists: AnnualReportTemplate with id 'other'"},
  };
  for (const Case& c : cases) {
    auto refused = apply_annual_report_template(db(), c.company, c.form);
    ASSERT_FALSE(refused) << c.form;
    EXPECT_EQ(refused.error().kind, c.kind) << c.form;
    if (c.kind == DomainError::Kind::Validation)
      EXPECT_EQ(refused.error().message, c.display);
    else
      EXPECT_EQ(refused.error().display(), c.display);
  }
  // The one remaining row is the section inserted above for "other".
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_texts"), 0);
}

// Another apply has written its first section and not yet committed when
// this one starts: this one counts after that commit and is refused.
TEST_F(ApplyTemplateTest, ApplyBehindAnotherWriteCountsItsSections) {
  auto writer = pool()->acquire();
  auto second = pool()->acquire();
  ASSERT_TRUE(writer && second);
  // Immediate mode takes SQLite's write lock at once, before the insert, so the second connection
  // has to wait from the start.
  auto tx = storage::Tx::begin(**writer, storage::Tx::Mode::Immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*writer)->execute(
      "INSERT INTO annual_report_sections (company_id, parent, label) VALUES ('default', "
      "'balance_assets', 'Materiele vaste activa')"));

  storage::Result<AppliedTemplate> result;
  // The first lambda is the apply on the waiting connection, the second commits the writer and so
  // frees the lock. An apply that counted before holding the lock would not see the writer's
  // section.
  testing::run_behind_write_lock(
      **second,
      [&](storage::Connection& conn) {
        result = apply_annual_report_template(conn, kCompany, "bv");
      },
      [&] { ASSERT_TRUE(tx->commit()); }, "apply");
  ASSERT_FALSE(result);
  // The kind matters: a lock or busy error would also be a failure, but would not show that the
  // sections were counted.
  EXPECT_EQ(result.error().kind, DomainError::Kind::AlreadyExists);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_texts"), 0);
}

}  // namespace
}  // namespace tallvane::annual_report
