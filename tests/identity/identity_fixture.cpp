/*
 * Prepares the database the identity tests start from and writes their users straight into it with
 * SQL. SetUp makes the companies, seeds them and then sets the clock; add_user looks up the seeded
 * groups by name, so it works only after that. The stored password hash is a bare 'x', which makes
 * these users fit for checks of rights and flags, not of passwords.
 */
#include "identity_fixture.hpp"

#include "storage/companies.hpp"
#include "storage/seed.hpp"

namespace tallvane::identity::testing {

void IdentityDbTest::SetUp() {
  LedgerDbTest::SetUp();
  // A fatal failure in the base SetUp returns from that function only; without this line the code
  // below would go on with a database that may not be open.
  if (HasFatalFailure()) return;
  // Companies "acme" and "beta" beside "default", seeded with their built-in
  // groups and permission keys as an installation has them.
  for (const char* company : {"acme", "beta"}) {
    auto made = storage::ensure_company(db(), company, company);
    ASSERT_TRUE(made) << made.error().display();
  }
  storage::FirstAdminOptions admin;
  admin.loopback_bind = true;
  auto seeded = storage::seed_database(db(), admin);
  ASSERT_TRUE(seeded) << seeded.error().display();
  clock_.set(*core::Timestamp::parse_rfc3339("2025-06-01T12:00:00+00:00"));
}

void IdentityDbTest::add_user(const std::string& id,
                              std::vector<std::pair<std::string, std::string>> groups,
                              std::vector<std::string> companies, bool active) {
  exec(
      "INSERT INTO users (id, username, password_hash, display_name, role, active) "
      "VALUES (?1, ?2, 'x', ?3, 'Boekhouder', ?4)",
      {id, id, "User " + id, std::int64_t{active ? 1 : 0}});
  for (const auto& [company, group] : groups) {
    // An unknown group name makes the SELECT empty and inserts nothing, without an error. The
    // count that follows turns such a typing mistake into a failure.
    exec(
        "INSERT INTO user_groups (company_id, user_id, group_id) "
        "SELECT ?1, ?2, id FROM groups WHERE company_id = ?1 AND name = ?3",
        {company, id, group});
    ASSERT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE company_id = ?1 AND user_id = ?2 "
                    "AND group_id = (SELECT id FROM groups WHERE company_id = ?1 AND name = ?3)",
                    {company, id, group}),
              1)
        << "group " << group << " of " << company;
  }
  for (const std::string& company : companies) {
    exec("INSERT INTO user_companies (user_id, company_id) VALUES (?1, ?2)", {id, company});
  }
}

}  // namespace tallvane::identity::testing
