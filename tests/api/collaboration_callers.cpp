/*
 * Fills the test database with two companies and a set of users, and lets a test send requests as
 * any of them. Setup goes from companies and their groups to users with sessions and then to API
 * keys, as each step relies on rows of the one before. Every caller lands in callers_ with its
 * ready-made headers, which caller() finds by name and as_caller() sends along. The remaining
 * helpers read the database directly, past the routes under test.
 */
#include "collaboration_callers.hpp"

#include <string>
#include <utility>
#include <vector>

#include "storage/seed_permissions.hpp"
#include "support/dutch_books.hpp"

namespace tallvane::api::testing {

void CollaborationApiTest::add_collaboration_callers() {
  const std::string a(kCollabCompanyA);
  const std::string b(kCollabCompanyB);
  for (const auto& [id, name] :
       {std::pair{a, "Bouwcentrum Noord BV"}, std::pair{b, "Bakkerij De Korenschoof BV"}}) {
    add_company(id);
    // The built-in groups, with their keys, as start-up seeds them.
    auto seeded = storage::seed_company_groups(db(), id);
    // Failure here leaves the setup half done and returns to the fixture, which has to check
    // HasFatalFailure() before it goes on.
    ASSERT_TRUE(seeded) << seeded.error().display();
    exec("UPDATE companies SET name = ?2 WHERE id = ?1", {id, std::string(name)});
    tallvane::testing::book_a_dutch_year(db(), id);
  }
  for (const std::string group : {"Admin", "Boekhouder", "Readonly", "Api", "Klant"}) {
    const std::string user = a + "-" + group;
    // The office's accountants hold their rights in `default` as well.
    std::vector<std::pair<std::string, std::string>> groups = {{a, group}};
    std::vector<std::string> linked = {a};
    if (group == "Admin" || group == "Boekhouder") {
      groups.emplace_back("default", "Boekhouder");
      linked.emplace_back("default");
    }
    add_user(user, groups, linked, true, group + " van Bouwcentrum");
    callers_.push_back({group, user, a, session_headers(add_session(user))});
  }
  // In A's client group without a link to A: no link, no company.
  const std::string unlinked = a + "-Klant-zonder-koppeling";
  // The empty list is the set of linked companies; the group membership alone is what this user
  // has.
  add_user(unlinked, {{a, "Klant"}}, {}, true, "Klant zonder koppeling");
  callers_.push_back({"Klant unlinked", unlinked, a, session_headers(add_session(unlinked))});
  for (const char* group : {"Klant", "Admin"}) {
    const std::string user = b + "-" + group;
    add_user(user, {{b, group}}, {b}, true, std::string(group) + " van Korenschoof");
    callers_.push_back({std::string(group) + " of B", user, b, session_headers(add_session(user))});
  }
  // No users are added here: each key belongs to a user made above, so a key caller and its
  // session caller differ only in how they sign in.
  for (const char* group : {"Klant", "Boekhouder", "Admin", "Api"}) {
    const std::string user = a + "-" + group;
    callers_.push_back({std::string(group) + " key", user, a, key_headers(add_api_key(user, a))});
  }
  const std::string b_admin = b + "-Admin";
  callers_.push_back({"Admin of B key", b_admin, b, key_headers(add_api_key(b_admin, b))});
}

const CollaborationCaller& CollaborationApiTest::caller(std::string_view name) const {
  for (const CollaborationCaller& c : callers_) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no caller " << name;
  // A reference must be returned even after the failure is recorded, so callers_ has to be filled
  // before this is called.
  return callers_.front();
}

std::int64_t CollaborationApiTest::first_invoice_id(std::string_view company) {
  // First means the lowest id, not the earliest date.
  auto row = db().query_one(
      "SELECT MIN(id) FROM transactions WHERE company_id = ?1 AND journal_id = 'VERK'",
      {std::string(company)});
  EXPECT_TRUE(row && *row) << company;
  return row && *row ? (*row)->int64(0) : 0;
}

std::string CollaborationApiTest::dump_tables(const std::vector<std::string>& tables) {
  // The audit of an answered request is written behind it.
  wait_for_audit();
  std::string out;
  for (const std::string& table : tables) {
    auto columns = db().query("SELECT name FROM pragma_table_info(?1)", {table});
    EXPECT_TRUE(columns && !columns->empty()) << table;
    if (!columns || columns->empty()) continue;
    std::string select;
    for (const storage::Row& c : *columns) {
      // For columns id and body this builds quote("id") || '|' || quote("body"). quote() turns
      // NULL into the word NULL; without it one NULL would make the whole joined row NULL.
      select += (select.empty() ? "" : " || '|' || ") + ("quote(\"" + c.str(0) + "\")");
    }
    // The fixed order makes two dumps of unchanged tables equal as text.
    auto rows = db().query("SELECT " + select + " FROM \"" + table + "\" ORDER BY rowid");
    EXPECT_TRUE(rows) << table;
    if (!rows) continue;
    out += table + ":\n";
    for (const storage::Row& r : *rows) out += r.str(0) + "\n";
  }
  return out;
}

http::ClientResponse CollaborationApiTest::as_caller(const CollaborationCaller& c,
                                                     const std::string& method,
                                                     const std::string& target,
                                                     std::optional<std::string> json) {
  return send(method, target, c.headers, std::move(json));
}

}  // namespace tallvane::api::testing
