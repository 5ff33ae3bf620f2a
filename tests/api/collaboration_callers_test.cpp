// Every caller of companies A and B against every route of the question
// threads, the client portal, the time entries and the workbench, in A and in
// B, from one table of expected answers. A refused request leaves every table
// these routes write as it was and answers the coded error; no answer to a
// caller of A shows anything of B; the admitted writes are all there after.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collaboration_callers.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using CallersJson = nlohmann::ordered_json;

// What these routes may write.
const std::vector<std::string> kCallersTables = {"transaction_questions",
                                                 "transaction_question_threads",
                                                 "transactions",
                                                 "mailbox_messages",
                                                 "mailbox_attachments",
                                                 "time_entries",
                                                 "companies",
                                                 "audit_log"};

// What B holds that no caller of A may see.
const std::string kCallersBQuestion = "Vraag van B";
const std::string kCallersBBooking = "Broodlevering Korenschoof";

struct CallersRoute {
  std::string name;
  std::string method;  // "UPLOAD": a multipart POST of one file
  // "@c@" the company the row is about, "@o@" the other one, "@a@" A,
  // "@tx@" and "@txo@" their first sales bookings, "@id@" a time entry of
  // "@c@". The workbench keeps A in the query and names the company in the
  // body, so its own checks decide.
  std::string target;
  std::optional<std::string> body;
};

const std::vector<CallersRoute> kCallersRoutes = {
    {"question read", "GET", "/api/v1/transactions/@tx@/questions?company_id=@c@", std::nullopt},
    {"question list", "GET", "/api/v1/questions/threads?status=all&company_id=@c@", std::nullopt},
    {"question post", "POST", "/api/v1/transactions/@tx@/questions?company_id=@c@",
     R"({"company_id":"@c@","body":"Bericht"})"},
    {"question resolve", "POST", "/api/v1/transactions/@tx@/questions/resolve?company_id=@c@",
     std::nullopt},
    {"question reopen", "POST", "/api/v1/transactions/@tx@/questions/reopen?company_id=@c@",
     std::nullopt},
    {"question read of the other's booking", "GET",
     "/api/v1/transactions/@txo@/questions?company_id=@c@", std::nullopt},
    {"question post naming the other", "POST",
     "/api/v1/transactions/@txo@/questions?company_id=@c@",
     R"({"company_id":"@o@","body":"Naar de ander"})"},
    {"portal dashboard", "GET", "/api/v1/client/dashboard?company_id=@c@", std::nullopt},
    {"portal list", "GET", "/api/v1/client/transactions?company_id=@c@", std::nullopt},
    {"portal toggle", "POST", "/api/v1/client/transactions/@tx@/toggle-private?company_id=@c@",
     std::nullopt},
    {"portal upload", "UPLOAD", "/api/v1/client/upload?company_id=@c@", std::nullopt},
    {"time list", "GET", "/api/v1/time-entries?company_id=@c@", std::nullopt},
    {"time summary", "GET", "/api/v1/time-entries/summary?company_id=@c@", std::nullopt},
    {"time create", "POST", "/api/v1/time-entries?company_id=@c@",
     R"({"company_id":"@c@","action":"controle","minutes":30})"},
    {"time delete", "DELETE", "/api/v1/time-entries/@id@?company_id=@c@", std::nullopt},
    {"bulk-workflow", "POST", "/api/v1/workbench/bulk-workflow?company_id=@a@",
     R"({"company_ids":["@c@"],"status":"in_progress"})"},
    {"bulk-jaarrekening", "POST", "/api/v1/workbench/bulk-jaarrekening?company_id=@a@",
     R"({"company_ids":["@c@"],"fiscal_year":2025})"},
};

std::string callers_fill(std::string text,
                         const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [from, to] : values) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// One letter per answer: o 200; D 400 "error.permission_denied"; B another
// 400; L 403 refused for want of the company; C 403 a client who may not
// resolve or reopen; N 404; ? anything else.
char callers_code(const http::ClientResponse& r) {
  const CallersJson body = CallersJson::parse(r.body, nullptr, false);
  const std::string error = body.is_object() ? body.value("error", "") : "";
  const std::string key = body.is_object() ? body.value("error_key", "") : "";
  if (r.status == 200) return 'o';
  if (error.empty()) return '?';  // a refusal is the coded error
  if (r.status == 400) return key == "error.permission_denied" ? 'D' : 'B';
  if (r.status == 403) return error == "error.question.client_cannot_resolve" ? 'C' : 'L';
  if (r.status == 404) return 'N';
  return '?';
}

class CollaborationCallersTest : public CollaborationApiTest {
 protected:
  void SetUp() override {
    CollaborationApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_collaboration_callers();
    if (HasFatalFailure()) return;
    start();
    invoice_a_ = first_invoice_id(kCollabCompanyA);
    invoice_b_ = first_invoice_id(kCollabCompanyB);
    exec("UPDATE transactions SET description = ?3 WHERE company_id = ?1 AND id = ?2",
         {std::string(kCollabCompanyB), invoice_b_, kCallersBBooking});
  }

  // A time entry of `company` for a route to delete; none for other routes.
  std::string entry_for(const CallersRoute& route, const std::string& company) {
    if (route.target.find("@id@") == std::string::npos) return "";
    exec(
        "INSERT INTO time_entries (company_id, action, minutes, entry_date) "
        "VALUES (?1, 'intake', 15, '2025-05-01')",
        {company});
    return std::to_string(count("SELECT MAX(id) FROM time_entries"));
  }

  http::ClientResponse request(const CollaborationCaller& c, const CallersRoute& route,
                               const std::string& company, const std::string& entry) {
    const std::string a(kCollabCompanyA);
    const bool in_a = company == a;
    const std::vector<std::pair<std::string, std::string>> values = {
        {"@txo@", std::to_string(in_a ? invoice_b_ : invoice_a_)},
        {"@tx@", std::to_string(in_a ? invoice_a_ : invoice_b_)},
        {"@id@", entry},
        {"@c@", company},
        {"@o@", in_a ? std::string(kCollabCompanyB) : a},
        {"@a@", a}};
    const std::string target = callers_fill(route.target, values);
    if (route.method != "UPLOAD") {
      return as_caller(
          c, route.method, target,
          route.body ? std::optional(callers_fill(*route.body, values)) : std::nullopt);
    }
    http::ClientRequest upload;
    upload.method = "POST";
    upload.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    upload.headers = c.headers;
    upload.body = http::MultipartBody{{{"file", "%PDF-1.4 bon", "bon.pdf", "application/pdf"}}};
    auto r = http::Client().send(std::move(upload));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.value_or(http::ClientResponse{});
  }

  std::int64_t invoice_a_ = 0;
  std::int64_t invoice_b_ = 0;
};

// Each caller's answers in A and in B, one letter per route in the order of
// kCallersRoutes, and the role its admitted question posts are written with.
struct CallersRow {
  std::string caller, in_a, in_b, role;
};

TEST_F(CollaborationCallersTest, EveryCallerOfEachCompanyAgainstEveryRoute) {
  const std::string a(kCollabCompanyA);
  const std::string b(kCollabCompanyB);
  // A thread on each company's booking, opened by its client.
  for (const auto& [who, company, id, text] :
       {std::tuple{"Klant", a, invoice_a_, std::string("Openingsvraag")},
        std::tuple{"Klant of B", b, invoice_b_, kCallersBQuestion}}) {
    auto r =
        as_caller(caller(who), "POST",
                  "/api/v1/transactions/" + std::to_string(id) + "/questions?company_id=" + company,
                  CallersJson{{"company_id", company}, {"body", text}}.dump());
    ASSERT_EQ(r.status, 200) << who << ": " << r.body;
  }

  // One letter per route, grouped: the questions (read, list, post,
  // resolve, reopen), the other company's booking (read, post naming the
  // other), the portal (dashboard, list, toggle, upload), the time entries
  // (list, summary, create, delete), the workbench (bulk-workflow,
  // bulk-jaarrekening).
  // clang-format off
  const std::vector<CallersRow> table = {
      // caller          in A                     in B                     posts as
      {"Admin",          "ooooo oB oooo oooo oo", "LLLLL LB LLLL LLLL DD", "accountant"},
      {"Boekhouder",     "ooooo oB oooo oooo oo", "LLLLL LB LLLL LLLL DD", "accountant"},
      {"Readonly",       "ooLLL oB DDLL DDLL LL", "LLLLL LB LLLL LLLL LL", ""},
      {"Api",            "ooooo oB DDDD DDDD DD", "LLLLL LB LLLL LLLL DD", "accountant"},
      {"Klant",          "oooCC oB oooo DDDD DD", "LLLLL LB LLLL LLLL DD", "client"},
      {"Klant unlinked", "LLLLL LB LLLL LLLL LL", "LLLLL LB LLLL LLLL LL", ""},
      {"Klant of B",     "LLLLL LB LLLL LLLL LL", "oooCC oB oooo DDDD LL", "client"},
      {"Admin of B",     "LLLLL LB LLLL LLLL LL", "ooooo oB oooo oooo LL", "accountant"},
      {"Klant key",      "oooCC oB oooo DDDD DD", "LLLLL LB LLLL LLLL DD", "client"},
      {"Boekhouder key", "ooooo oB oooo oooo DD", "LLLLL LB LLLL LLLL DD", "accountant"},
      {"Admin key",      "ooooo oB oooo oooo DD", "LLLLL LB LLLL LLLL DD", "accountant"},
      {"Api key",        "ooooo oB DDDD DDDD DD", "LLLLL LB LLLL LLLL DD", "accountant"},
      {"Admin of B key", "LLLLL LB LLLL LLLL LL", "ooooo oB oooo oooo LL", "accountant"},
  };
  // clang-format on
  ASSERT_EQ(table.size(), callers().size());

  for (const CallersRow& row : table) {
    const CollaborationCaller& c = caller(row.caller);
    for (const auto& [company, expected] : {std::pair{a, row.in_a}, std::pair{b, row.in_b}}) {
      std::string want = expected;
      std::erase(want, ' ');
      ASSERT_EQ(want.size(), kCallersRoutes.size()) << row.caller;
      std::string got;
      for (const CallersRoute& route : kCallersRoutes) {
        const std::string what = row.caller + " " + route.name + " in " + company;
        const std::string entry = entry_for(route, company);
        const std::string before = dump_tables(kCallersTables);
        const http::ClientResponse r = request(c, route, company, entry);
        got += callers_code(r);
        if (got.back() != 'o') {
          EXPECT_EQ(dump_tables(kCallersTables), before) << what << ": " << r.body;
        } else if (route.name == "question post") {
          EXPECT_EQ(CallersJson::parse(r.body, nullptr, false).value("author_role", ""), row.role)
              << what;
        }
        if (c.company == a) {
          EXPECT_EQ(r.body.find(kCallersBQuestion), std::string::npos) << what;
          EXPECT_EQ(r.body.find(kCallersBBooking), std::string::npos) << what;
        }
      }
      EXPECT_EQ(got, want) << row.caller << " in " << company;
    }
  }

  // The admitted writes are all there: a question per post, a toggle per
  // toggle, an upload waiting per upload, an entry per create and none left
  // of those deleted.
  auto admitted = [&](const std::string& company, const std::string& route_name) {
    std::size_t at = 0;
    while (kCallersRoutes[at].name != route_name) ++at;
    std::int64_t n = 0;
    for (const CallersRow& row : table) {
      std::string letters = company == a ? row.in_a : row.in_b;
      std::erase(letters, ' ');
      n += letters[at] == 'o';
    }
    return n;
  };
  for (const auto& [company, invoice] : {std::pair{a, invoice_a_}, std::pair{b, invoice_b_}}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_questions WHERE company_id = ?1", {company}),
              1 + admitted(company, "question post"))
        << company;
    EXPECT_EQ(count("SELECT is_private FROM transactions WHERE company_id = ?1 AND id = ?2",
                    {company, invoice}),
              admitted(company, "portal toggle") % 2)
        << company;
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND "
                    "source = 'client_upload'",
                    {company}),
              admitted(company, "portal upload"))
        << company;
    EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries WHERE company_id = ?1 AND "
                    "action = 'controle'",
                    {company}),
              admitted(company, "time create"))
        << company;
    EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries WHERE company_id = ?1 AND "
                    "action = 'intake'",
                    {company}),
              static_cast<std::int64_t>(table.size()) - admitted(company, "time delete"))
        << company;
  }
}

}  // namespace
}  // namespace tallvane::api::testing
