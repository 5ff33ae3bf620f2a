// Who may use the time entries and the workbench, one table per caller:
// companies A and B, a user of each built-in group in A (the accountants
// also in the office's `default`), A's API key, and B's `Klant`, `Admin` and
// key. Only A's accountants (and, for the time entries of A, A's key) get
// through; a `Klant` of A is refused both modules; no caller of A reaches B;
// every refused write leaves the tables as they were.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "storage/seed_permissions.hpp"

namespace tallvane::api::testing {
namespace {

const std::string kCallersA = "bakkerij";
const std::string kCallersB = "fietsen";

struct CallersRequest {
  std::string name;
  std::string method;
  // "@c@" the company named, "@id@" an entry of it; the workbench names its
  // companies in the body and keeps A in the query, so its own checks decide.
  std::string target;
  std::optional<std::string> body;
};

const std::vector<CallersRequest> kCallersRequests = {
    {"list", "GET", "/api/v1/time-entries?company_id=@c@", std::nullopt},
    {"summary", "GET", "/api/v1/time-entries/summary?company_id=@c@", std::nullopt},
    {"create", "POST", "/api/v1/time-entries?company_id=@c@",
     R"({"company_id":"@c@","action":"controle","minutes":30})"},
    {"delete", "DELETE", "/api/v1/time-entries/@id@?company_id=@c@", std::nullopt},
    {"bulk-workflow", "POST", "/api/v1/workbench/bulk-workflow?company_id=" + kCallersA,
     R"({"company_ids":["@c@"],"status":"in_progress"})"},
    {"bulk-jaarrekening", "POST", "/api/v1/workbench/bulk-jaarrekening?company_id=" + kCallersA,
     R"({"company_ids":["@c@"],"fiscal_year":2025})"},
};

std::string callers_fill(std::string text, const std::string& company, const std::string& id) {
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"@c@", company}, {"@id@", id}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

class WorkbenchCallersTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    for (const std::string& c : {kCallersA, kCallersB}) {
      add_company(c);
      ASSERT_TRUE(storage::seed_company_groups(db(), c));
    }
    for (const std::string group : {"Admin", "Boekhouder", "Readonly", "Api", "Klant"}) {
      // The office's accountants hold their rights in `default` as well.
      std::vector<std::pair<std::string, std::string>> groups = {{kCallersA, group}};
      std::vector<std::string> linked = {kCallersA};
      if (group == "Admin" || group == "Boekhouder") {
        groups.emplace_back("default", "Boekhouder");
        linked.push_back("default");
      }
      add_user("a-" + group, groups, linked);
    }
    add_user("b-klant", {{kCallersB, "Klant"}}, {kCallersB});
    add_user("b-admin", {{kCallersB, "Admin"}}, {kCallersB});
    start();
  }

  struct Caller {
    std::string name;
    http::Headers headers;
  };
  std::vector<Caller> callers() {
    std::vector<Caller> out;
    for (const std::string group : {"Admin", "Boekhouder", "Readonly", "Api", "Klant"}) {
      out.push_back({"A's " + group, session_headers(add_session("a-" + group))});
    }
    out.push_back({"A's API key", key_headers(add_api_key("a-Admin", kCallersA))});
    out.push_back({"B's Klant", session_headers(add_session("b-klant"))});
    out.push_back({"B's Admin", session_headers(add_session("b-admin"))});
    out.push_back({"B's API key", key_headers(add_api_key("b-admin", kCallersB))});
    return out;
  }

  std::string entry_of(const std::string& company) {
    exec(
        "INSERT INTO time_entries (company_id, action, minutes, entry_date) "
        "VALUES (?1, 'intake', 15, '2025-05-01')",
        {company});
    return std::to_string(count("SELECT MAX(id) FROM time_entries"));
  }

  // What these routes may change, row by row.
  std::string dump() {
    std::string out;
    auto rows = db().query(
        "SELECT 'T|' || id || '|' || company_id || '|' || COALESCE(user_id, '-') || '|' || action "
        "|| '|' || minutes || '|' || entry_date FROM time_entries "
        "UNION ALL SELECT 'C|' || id || '|' || workflow_status || '|' || "
        "COALESCE(workflow_status_at, '-') || '|' || COALESCE(workflow_note, '-') FROM companies "
        "UNION ALL SELECT 'A|' || action || '|' || details FROM audit_log "
        "WHERE company_id = 'system' ORDER BY 1");
    EXPECT_TRUE(rows);
    for (const storage::Row& r : *rows) out += r.str(0) + "\n";
    return out;
  }
};

TEST_F(WorkbenchCallersTest, OnlyTheOfficesAccountantsGetThroughAndNobodyOfAReachesB) {
  // Allowed in A, per route in table order (list, summary, create, delete,
  // bulk-workflow, bulk-jaarrekening).
  const std::map<std::string, std::string> allowed_in_a = {
      {"A's Admin", "111111"}, {"A's Boekhouder", "111111"}, {"A's Readonly", "000000"},
      {"A's Api", "000000"},   {"A's Klant", "000000"},      {"A's API key", "111100"},
      {"B's Klant", "000000"}, {"B's Admin", "000000"},      {"B's API key", "000000"},
  };
  for (const Caller& caller : callers()) {
    for (const std::string& company : {kCallersA, kCallersB}) {
      const bool in_a = company == kCallersA;
      for (std::size_t i = 0; i < kCallersRequests.size(); ++i) {
        const CallersRequest& req = kCallersRequests[i];
        const std::string id = entry_of(company);
        const std::string before = dump();
        auto r =
            send(req.method, callers_fill(req.target, company, id), caller.headers,
                 req.body ? std::optional(callers_fill(*req.body, company, id)) : std::nullopt);
        const bool of_a = caller.name.starts_with("A's");
        if (!of_a && !in_a) continue;  // B's callers in B: not what this table is about
        const bool expect_ok = in_a && allowed_in_a.at(caller.name)[i] == '1';
        const std::string what = caller.name + " " + req.name + " in " + company;
        if (expect_ok) {
          EXPECT_EQ(r.status, 200) << what << ": " << r.body;
          continue;
        }
        EXPECT_TRUE(r.status == 400 || r.status == 403)
            << what << ": " << r.status << " " << r.body;
        if (in_a && r.status == 400) {
          EXPECT_NE(r.body.find("error.permission_denied"), std::string::npos) << what << r.body;
        }
        EXPECT_EQ(dump(), before) << what;
      }
    }
  }
}

}  // namespace
}  // namespace tallvane::api::testing
