// The section routes and the proposed sections through the server: the
// status answers, the record readers' refusals, the body's company checked
// before anything is written, `Klant` refused on every write, and the
// methods a path does not list answered 405.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json_write.hpp"
#include "support/dutch_books.hpp"

namespace tallvane::api::testing {
namespace {

// Drives the section routes over HTTP against a started server, with three sessions: an
// administrator who makes the valid writes, a `Klant` user and a bookkeeper of the company acme.
// Tests create their sections through the create route, then compare statuses, error keys or whole
// response bodies. Tests that expect refusals also count rows in annual_report_sections by SQL, so
// a request that is refused but still changes the counted row does not pass. Users and sessions
// are put in place before the server starts.
const std::string kSections = "/api/v1/annual-report/sections";

class AnnualReportSectionsApiTest : public ApiTest {
 protected:
  // The base SetUp comes first because the helpers after it work on its database. Each user is
  // added before the session that names it, and start() comes last so that the server finds all of
  // them in place.
  void SetUp() override {
    ApiTest::SetUp();
    admin_ = tallvane::testing::add_admin_session(db());
    add_user("klant", {{"default", "Klant"}}, {"default"});
    klant_ = add_session("klant");
    add_company("acme");
    add_user("acme_bookkeeper", {{"acme", "Boekhouder"}}, {"acme"});
    acme_ = add_session("acme_bookkeeper");
    start();
  }

  // Parses with exceptions off, so a plain-text refusal gives a discarded value instead of a parse
  // error. Looking up a member in that value still throws, so check the status or the form of the
  // body first.
  core::json::Json json_of(const http::ClientResponse& r) {
    return core::json::Json::parse(r.body, nullptr, false);
  }
  // Takes the whole JSON body, either an object or an array of values by position. The status
  // check does not stop the test: if an error object without an id comes back, the helper returns
  // 0 and the caller goes on with that.
  std::int64_t create(const std::string& body) {
    auto r = as(admin_, "POST", kSections, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r).value("id", std::int64_t{0});
  }

  std::string admin_;
  std::string klant_;
  std::string acme_;
};

TEST_F(AnnualReportSectionsApiTest, CreateListUpdateReorderDelete) {
  // The unknown key `note` is ignored, not refused. The fields left out get their defaults, which
  // the listing below shows: sort_order 0, show_detail true, calculated false and a null formula.
  auto created = as(admin_, "POST", kSections, R"({"parent":"pl_tax","label":"Vpb","note":[1]})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::int64_t tax = json_of(created)["id"];
  EXPECT_EQ(created.body, R"({"status":"created","id":)" + std::to_string(tax) + "}");
  // The array form goes by position: company, parent, label, sort_order, show_detail, calculated,
  // formula. So 5 is the sort order, false hides the detail and true marks the section as
  // calculated.
  std::int64_t margin =
      create(R"(["default","pl_expenses","Marge",5,false,true,"pl_revenue - pl_cost_of_sales"])");

  auto listed = as(admin_, "GET", kSections);
  ASSERT_EQ(listed.status, 200);
  // Marge was created second and has sort_order 5 against 0, yet it comes first: neither creation
  // order nor sort_order alone decides, and the parents run pl_expenses, then pl_tax. Comparing
  // the raw text also fixes key order and spacing.
  EXPECT_EQ(listed.body,
            R"([{"id":)" + std::to_string(margin) +
                R"(,"company_id":"default","parent":"pl_expenses","sort_order":5,"label":"Marge",)"
                R"("show_detail":false,"calculated":true,)"
                R"("calculated_formula":"pl_revenue - pl_cost_of_sales"},{"id":)" +
                std::to_string(tax) +
                R"(,"company_id":"default","parent":"pl_tax","sort_order":0,"label":"Vpb",)"
                R"("show_detail":true,"calculated":false,"calculated_formula":null}])");

  auto updated = as(admin_, "PUT", kSections + "/update",
                    R"({"id":)" + std::to_string(margin) +
                        R"(,"label":"Bruto-marge",)"
                        R"("calculated_formula":null})");
  EXPECT_EQ(updated.body, R"({"status":"updated","id":)" + std::to_string(margin) + "}");
  // The update sent a null formula along with the new label. The label changed and the formula is
  // still there, so null counts as "not sent" and cannot clear the field.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE label = 'Bruto-marge' "
                  "AND calculated_formula IS NOT NULL"),
            1);

  auto reordered = as(admin_, "POST", kSections + "/reorder",
                      R"({"items":[{"id":)" + std::to_string(tax) +
                          R"(,"sort_order":9},{"id":999999,"sort_order":1}]})");
  // The count is the number of items in the request, not of rows changed: 999999 is no section
  // here, yet the answer is 2 and not an error.
  EXPECT_EQ(reordered.body, R"({"status":"reordered","count":2})");
  EXPECT_EQ(json_of(as(admin_, "GET", kSections + "?parent=pl_tax"))[0]["sort_order"], 9);
  // The parent filter is case-sensitive, and an unknown parent gives an empty list instead of a
  // refusal.
  EXPECT_EQ(as(admin_, "GET", kSections + "?parent=PL_TAX").body, "[]");

  const std::string del = kSections + "/delete?id=" + std::to_string(tax);
  EXPECT_EQ(as(admin_, "DELETE", del).body,
            R"({"status":"deleted","id":)" + std::to_string(tax) + "}");
  auto again = as(admin_, "DELETE", del);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(json_of(again)["error_key"], "error.not_found");
}

TEST_F(AnnualReportSectionsApiTest, RefusalsBeforeAndInTheHandler) {
  // Gives the update cases a real id, and is the one row that must be left when all refusals are
  // done.
  std::int64_t id = create(R"({"parent":"balance_assets","label":"Kas"})");
  struct Case {
    std::string method, target, body;
    int status;
    std::string starts;  // the plain-text refusal, or the error_key
  };
  const std::string update = kSections + "/update";
  // Well-formed JSON that does not fit the record is 422: a missing label, a repeated key, a
  // string for a number, an array that is too short. JSON that breaks off and bad query strings
  // are 400. `Pl_tax` with a blank label answers error.validation and not label_required, so the
  // parent is checked before the label. A blank label has a different key on update than on
  // create. With one section in the table, id + 50 finds nothing.
  const std::vector<Case> cases = {
      {"POST", kSections, R"({"parent":"pl_tax"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", kSections, R"({"parent":"pl_tax","label":"x","company_id":"a","company_id":"b"})",
       422, "Failed to deserialize the JSON body into the target type: "},
      {"POST", kSections, R"({"parent":"pl_tax","label":"x","sort_order":"1"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"PUT", update, R"(["default",1])", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", kSections, R"({"parent":)", 400, "Failed to parse the request body as JSON: "},
      {"DELETE", kSections + "/delete", "", 400, "Failed to deserialize query string: "},
      {"DELETE", kSections + "/delete?id=x", "", 400, "Failed to deserialize query string: "},
      {"GET", "/api/v1/annual-report/suggest-mappings?company_id=default&company_id=default", "",
       400, "Failed to deserialize query string: "},
      {"POST", kSections, R"({"parent":"Pl_tax","label":"  "})", 400, "error.validation"},
      {"POST", kSections, R"({"parent":"pl_tax","label":" \t "})", 400,
       "error.annual_report.label_required"},
      {"PUT", update, R"({"id":)" + std::to_string(id) + R"(,"label":"  "})", 400,
       "error.validation"},
      {"PUT", update, R"({"id":)" + std::to_string(id + 50) + "}", 404, "error.not_found"},
  };
  for (const Case& c : cases) {
    // An empty string in the table means that no body is sent at all, which is not the same as
    // sending an empty one.
    auto r = as(admin_, c.method, c.target,
                c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << " " << r.body;
    // Coded errors are JSON objects and are compared by error_key. The readers' refusals are plain
    // text, of which only the fixed opening is compared, because the detail after the colon
    // depends on the input.
    if (r.body.starts_with("{")) {
      EXPECT_EQ(json_of(r)["error_key"], c.starts) << c.body << " " << r.body;
    } else {
      EXPECT_TRUE(r.body.starts_with(c.starts)) << c.body << " " << r.body;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections"), 1);

  // Plain text, not JSON: the reader's refusal of the content type.
  auto not_json = send(
      "POST", kSections,
      [&] {
        // Keeps the admin's session and changes only the content type. The body is a valid create,
        // so the 415 cannot come from the login or the data.
        auto h = session_headers(admin_);
        h.set("content-type", "text/plain");
        return h;
      }(),
      R"({"parent":"pl_tax","label":"x"})");
  EXPECT_EQ(not_json.status, 415) << not_json.body;
}

TEST_F(AnnualReportSectionsApiTest, BodyCompanyIsCheckedBeforeAnythingIsWritten) {
  std::int64_t ours = create(R"({"parent":"pl_tax","label":"Vpb"})");
  // The acme bookkeeper names default in the body: with his own company in the
  // query the request names two companies; without one he may not use default.
  struct Case {
    std::string method, path, body;
  };
  // Each body is complete and names an existing default section where it needs one, so the company
  // is the only ground for refusal.
  for (const Case& c : std::vector<Case>{
           {"POST", kSections, R"({"company_id":"default","parent":"pl_tax","label":"x"})"},
           {"PUT", kSections + "/update",
            R"({"company_id":"default","id":)" + std::to_string(ours) + R"(,"label":"x"})"},
           {"POST", kSections + "/reorder",
            R"({"company_id":"default","items":[{"id":)" + std::to_string(ours) +
                R"(,"sort_order":3}]})"},
       }) {
    auto mixed = as(acme_, c.method, c.path + "?company_id=acme", c.body);
    EXPECT_EQ(mixed.status, 400) << c.path << " " << mixed.body;
    EXPECT_EQ(json_of(mixed)["error_key"], "error.request.company_mismatch") << c.path;
    EXPECT_EQ(as(acme_, c.method, c.path, c.body).status, 403) << c.path;
  }
  // A body without a company acts on "default", not on the query's company.
  auto r = as(acme_, "PUT", kSections + "/update?company_id=acme",
              R"({"id":)" + std::to_string(ours) + "}");
  // Only the 4xx class is fixed here, not the exact status or key.
  EXPECT_GE(r.status, 400) << r.body;
  EXPECT_LT(r.status, 500) << r.body;
  // In acme the default section does not exist.
  auto theirs = as(acme_, "PUT", kSections + "/update?company_id=acme",
                   R"({"company_id":"acme","id":)" + std::to_string(ours) + R"(,"label":"x"})");
  // Now query and body agree on acme, which this user may use, so the company check passes and the
  // lookup fails: 404 instead of 400 or 403.
  EXPECT_EQ(theirs.status, 404) << theirs.body;
  auto gone = as(acme_, "DELETE", kSections + "/delete?company_id=acme&id=" + std::to_string(ours));
  EXPECT_EQ(gone.status, 404) << gone.body;
  // Label Vpb and sort order 0 are the values from the create. The requests above tried label x,
  // sort order 3 and a delete, and any of these taking effect would bring the count to 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE label = 'Vpb' "
                  "AND sort_order = 0"),
            1);
}

TEST_F(AnnualReportSectionsApiTest, KlantReadsButNeverWrites) {
  std::int64_t id = create(R"({"parent":"pl_tax","label":"Vpb"})");
  EXPECT_EQ(as(klant_, "GET", kSections).status, 200);
  EXPECT_EQ(as(klant_, "GET", "/api/v1/annual-report/suggest-mappings").status, 200);
  struct Case {
    std::string method, target, body;
  };
  // The reorder has an empty list and could change nothing anyway, so for that case the status is
  // the whole check, while the row count below covers the update and the delete.
  for (const Case& c : std::vector<Case>{
           {"POST", kSections, R"({"parent":"pl_tax","label":"x"})"},
           {"PUT", kSections + "/update", R"({"id":)" + std::to_string(id) + R"(,"label":"x"})"},
           {"POST", kSections + "/reorder", R"({"items":[]})"},
           {"DELETE", kSections + "/delete?id=" + std::to_string(id), ""},
       }) {
    auto r = as(klant_, c.method, c.target,
                c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_GE(r.status, 400) << c.target;
    EXPECT_LT(r.status, 500) << c.target;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE label = 'Vpb'"), 1);
}

TEST_F(AnnualReportSectionsApiTest, MethodsNotListedAre405) {
  struct Case {
    std::string method, path, allow;
  };
  for (const Case& c :
       std::vector<Case>{{"DELETE", kSections, "GET"},
                         {"GET", kSections + "/update", "PUT"},
                         {"PUT", "/api/v1/annual-report/suggest-mappings", "GET"}}) {
    auto r = as(admin_, c.method, c.path);
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    // Searches within the header because it may list more methods than the one named here: the
    // sections path also takes POST. A missing header becomes an empty string and fails the check.
    EXPECT_NE(r.headers.get("allow").value_or("").find(c.allow), std::string::npos) << c.path;
  }
  // HEAD is answered on a path that lists GET, with the same status but no body.
  auto head = as(admin_, "HEAD", kSections);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(AnnualReportSectionsApiTest, SuggestionsAreAnObjectByAccount) {
  // Empties the stored rules so that none of them can produce or change the suggestion checked
  // below.
  exec("DELETE FROM account_suggestion_rules");
  std::int64_t cash = create(R"({"parent":"balance_assets","label":"Liquide middelen"})");
  // Account 1000 has an RGS code and 0900 has none. The exact comparison below shows that an
  // account without a suggestion is left out of the object, not listed with null.
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type, rgs_code) VALUES "
      "('default', '1000', 'Kas', 'Balance', 'BLimKas01'), "
      "('default', '0900', 'Iets', 'Balance', NULL)");
  auto r = as(admin_, "GET", "/api/v1/annual-report/suggest-mappings");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"1000":{"section_id":)" + std::to_string(cash) +
                        R"(,"section_label":"Liquide middelen","confidence":"high",)"
                        R"("reason":"RGS BLimKas01 → Liquide middelen"}})");
}

}  // namespace
}  // namespace tallvane::api::testing
