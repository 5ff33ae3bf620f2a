#include "collaboration_callers.hpp"

#include <utility>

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
    ASSERT_TRUE(seeded) << seeded.error().display();
    exec("UPDATE companies SET name = ?2 WHERE id = ?1", {id, std::string(name)});
    tallvane::testing::book_a_dutch_year(db(), id);
  }
  for (const char* group : {"Admin", "Boekhouder", "Readonly", "Api", "Klant"}) {
    const std::string user = a + "-" + group;
    add_user(user, {{a, group}}, {a}, true, std::string(group) + " van Bouwcentrum");
    callers_.push_back({group, user, a, session_headers(add_session(user))});
  }
  const std::string b_client = b + "-Klant";
  add_user(b_client, {{b, "Klant"}}, {b}, true, "Klant van Korenschoof");
  callers_.push_back({"Klant of B", b_client, b, session_headers(add_session(b_client))});
  for (const char* group : {"Klant", "Boekhouder"}) {
    const std::string user = a + "-" + group;
    callers_.push_back({std::string(group) + " key", user, a, key_headers(add_api_key(user, a))});
  }
}

const CollaborationCaller& CollaborationApiTest::caller(std::string_view name) const {
  for (const CollaborationCaller& c : callers_) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no caller " << name;
  return callers_.front();
}

std::int64_t CollaborationApiTest::first_invoice_id(std::string_view company) {
  auto row = db().query_one(
      "SELECT MIN(id) FROM transactions WHERE company_id = ?1 AND journal_id = 'VERK'",
      {std::string(company)});
  EXPECT_TRUE(row && *row) << company;
  return row && *row ? (*row)->int64(0) : 0;
}

std::string CollaborationApiTest::dump_tables(const std::vector<std::string>& tables) {
  std::string out;
  for (const std::string& table : tables) {
    auto columns = db().query("SELECT name FROM pragma_table_info(?1)", {table});
    EXPECT_TRUE(columns && !columns->empty()) << table;
    if (!columns || columns->empty()) continue;
    std::string select;
    for (const storage::Row& c : *columns) {
      select += (select.empty() ? "" : " || '|' || ") + ("quote(\"" + c.str(0) + "\")");
    }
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
