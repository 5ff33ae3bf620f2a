// ensure_company, the first administrator and the single-user (kiosk) decision.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/password.hpp"
#include "seed_test_db.hpp"
#include "storage/companies.hpp"
#include "storage/seed.hpp"

namespace tallvane::storage {
namespace {

// Parts of the log lines start-up writes, looked for as substrings, so the text around them may
// change but the wording here may not.
constexpr const char* kAccountLine = "Admin account aangemaakt met het opgegeven wachtwoord";
constexpr const char* kKioskLine =
    "Single-user kiosk: lokale admin aangemaakt (willekeurig wachtwoord)";
constexpr const char* kWizardLine =
    "Geen ADMIN_PASSWORD gezet en geen users \u2014 de first-run setup-wizard verschijnt bij het "
    "openen van de loginpagina";
// Off loopback the wizard is refused: the warning says how to get an administrator.
constexpr const char* kNoWizardLine =
    "No ADMIN_PASSWORD and no users. First-run setup works only from this machine "
    "while the server listens on a loopback address (TALLVANE_BIND=127.0.0.1). To make the first "
    "administrator otherwise, set ADMIN_PASSWORD and restart";
constexpr const char* kIgnoredLine = "Single-user mode (TALLVANE_SINGLE_USER) is ignored";

// Adds the start-up state and the lookups shared by the tests below; the database, the log and the
// count and exec helpers come from the base fixture.
class CompaniesTest : public test_db::SeedDbTest {
 protected:
  // Companies, catalogue and built-in groups, as start-up has them before
  // the first administrator.
  void seed_groups() {
    // These assertions check that the call succeeded, not that it inserted something, so the
    // helper can run again on a database that already has the companies. A failed assertion leaves
    // only this helper, not the test that called it.
    ASSERT_TRUE(ensure_company(db(), "default", "Mijn Administratie"));
    ASSERT_TRUE(ensure_company(db(), "system", "System"));
    ASSERT_TRUE(seed_permissions(db()));
  }

  // Reads a user without naming one, so it is meant for tables holding at most one. The tests use
  // the columns by position: 0 id, 1 username, 2 hash, 3 display name, 4 role, 5 active. No user
  // gives nullopt, and so does a failed query, which is also recorded as a test failure.
  std::optional<Row> admin_row() {
    auto row =
        db().query_one("SELECT id, username, password_hash, display_name, role, active FROM users");
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  // True only if the user has exactly one membership of the built-in Admin group of `default` and
  // exactly one link to that company. The is_system condition keeps out a group that merely shares
  // the name.
  bool admin_in_default_admin_group(const std::string& user_id) {
    return count(
               "SELECT COUNT(*) FROM user_groups ug JOIN groups g ON g.company_id = "
               "ug.company_id AND g.id = ug.group_id WHERE ug.user_id = ?1 AND "
               "ug.company_id = 'default' AND g.name = 'Admin' AND g.is_system = 1",
               {user_id}) == 1 &&
           count(
               "SELECT COUNT(*) FROM user_companies WHERE user_id = ?1 AND "
               "company_id = 'default'",
               {user_id}) == 1;
  }

  static bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(CompaniesTest, EnsureCompanyInsertsOnceAndKeepsTheName) {
  auto first = ensure_company(db(), "acme", "Acme");
  ASSERT_TRUE(first);
  // The result is the number of rows inserted: 1 for a new company, 0 when the id already exists,
  // which is a success and not an error.
  EXPECT_EQ(*first, 1);
  auto second = ensure_company(db(), "acme", "Other name");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0);
  auto row = db().query_one(
      "SELECT name, country, workflow_status, is_scenario FROM companies "
      "WHERE id = 'acme'");
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->str(0), "Acme");
  // Country, status and the scenario flag were not passed in; these are the values a new company
  // gets by itself.
  EXPECT_EQ((*row)->str(1), "NL");
  EXPECT_EQ((*row)->str(2), "active");
  EXPECT_EQ((*row)->int64(3), 0);
}

TEST_F(CompaniesTest, FirstAdminWithAdminPassword) {
  seed_groups();
  auto out = ensure_first_admin(
      db(), test_db::admin_options("S3cret pass", false, true, "sqlite:./data/tallvane.db"));
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_TRUE(out->admin_created);
  EXPECT_FALSE(out->single_user);

  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  auto row = admin_row();
  ASSERT_TRUE(row);
  const std::string id = row->str(0);
  // The id has the shape of a version 4 UUID: 36 characters with hyphens, and the version digit at
  // index 14, after 8 + 1 + 4 + 1 characters.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(row->str(1), "admin");
  EXPECT_EQ(row->str(3), "Administrator");
  // A NULL role would show up as the text "NULL" in the failure message instead of passing for an
  // empty string.
  EXPECT_EQ(row->text(4).value_or("NULL"), "Admin");
  EXPECT_EQ(row->int64(5), 1);
  const std::string hash = row->str(2);
  // The prefix pins the algorithm and its cost: Argon2id with 19456 KiB of memory, two passes and
  // one lane. Changing the cost settings means changing this line too.
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
  EXPECT_TRUE(core::password_matches("S3cret pass", hash));
  // The trailing space must make a difference: passwords are compared as given, without trimming.
  EXPECT_FALSE(core::password_matches("S3cret pass ", hash));
  EXPECT_TRUE(admin_in_default_admin_group(id));

  const std::string log = logged();
  EXPECT_TRUE(has(log, "Database initialized at sqlite:./data/tallvane.db")) << log;
  EXPECT_TRUE(has(log, kAccountLine)) << log;
  EXPECT_FALSE(has(log, kKioskLine));
  // Only the first part of the password is searched for, so a log line with a cut-off password
  // fails as well.
  EXPECT_FALSE(has(log, "S3cret")) << "a password reached the log";
}

TEST_F(CompaniesTest, PasswordSourcesAndSingleUserDecision) {
  // One start on a database without users: the password and flags going in, then whether an
  // administrator is made, whether single-user mode is on, and which log lines must and must not
  // appear.
  struct Case {
    const char* name;
    std::optional<std::string> password;
    bool single_user_requested;
    bool loopback;
    bool created;
    bool single_user;
    std::vector<const char*> logged;
    std::vector<const char*> not_logged;
  };
  // Account creation and single-user mode are decided separately. With a password and an allowed
  // kiosk the account takes the given password and the mode is still on; off loopback the password
  // still makes the account, but the mode is refused. The empty string and three spaces mark the
  // border between no password and a password.
  const Case cases[] = {
      {"neither",
       std::nullopt,
       false,
       true,
       false,
       false,
       {kWizardLine},
       {kAccountLine, kNoWizardLine}},
      {"empty password counts as unset", "", false, true, false, false, {kWizardLine}, {}},
      {"spaces are a password", "   ", false, true, true, false, {kAccountLine}, {}},
      {"kiosk on loopback", std::nullopt, true, true, true, true, {kKioskLine}, {kIgnoredLine}},
      {"kiosk refused off loopback",
       std::nullopt,
       true,
       false,
       false,
       false,
       {kIgnoredLine, kNoWizardLine},
       {kKioskLine, kWizardLine}},
      {"neither off loopback",
       std::nullopt,
       false,
       false,
       false,
       false,
       {kNoWizardLine},
       {kWizardLine}},
      {"password wins over kiosk", "pw", true, true, true, true, {kAccountLine}, {kKioskLine}},
      {"password off loopback", "pw", true, false, true, false, {kAccountLine, kIgnoredLine}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start without users, or the first administrator would not be made. The
    // linking rows go before the users they refer to, so a foreign key cannot stand in the way.
    exec("DELETE FROM user_groups");
    exec("DELETE FROM user_companies");
    exec("DELETE FROM users");
    // The log keeps growing across the cases, so its length is noted here and only the text after
    // it is searched; otherwise a line from an earlier case would satisfy or break a later one.
    const auto log_before = logged().size();
    seed_groups();
    auto out = ensure_first_admin(
        db(), test_db::admin_options(c.password, c.single_user_requested, c.loopback));
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(out->admin_created, c.created);
    EXPECT_EQ(out->single_user, c.single_user);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), c.created ? 1 : 0);
    if (c.created) {
      auto row = admin_row();
      ASSERT_TRUE(row);
      EXPECT_TRUE(admin_in_default_admin_group(row->str(0)));
      // A kiosk administrator has a random password that the test does not know, so the hash is
      // checked only where a password was given.
      if (c.password) {
        EXPECT_TRUE(core::password_matches(*c.password, row->str(2)));
      }
    }
    const std::string log = logged().substr(log_before);
    EXPECT_TRUE(has(log, "Database initialized at db")) << log;
    for (const char* line : c.logged) EXPECT_TRUE(has(log, line)) << line << "\n" << log;
    for (const char* line : c.not_logged) EXPECT_FALSE(has(log, line)) << line << "\n" << log;
  }
}

TEST_F(CompaniesTest, ExistingUsersAreNeverChanged) {
  seed_groups();
  ASSERT_TRUE(ensure_first_admin(db(), test_db::admin_options("first")));
  auto before = admin_row();
  ASSERT_TRUE(before);
  const auto log_before = logged().size();

  // A different password and a kiosk request together: neither may touch the existing user, yet
  // single-user mode is still granted, as it does not depend on an account being created in this
  // start.
  auto again = ensure_first_admin(db(), test_db::admin_options("second", true, true));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->admin_created);
  EXPECT_TRUE(again->single_user);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  auto after = admin_row();
  ASSERT_TRUE(after);
  // The same hash text shows that the stored password was not written again.
  EXPECT_EQ(after->str(2), before->str(2));
  EXPECT_TRUE(core::password_matches("first", after->str(2)));
  const std::string log = logged().substr(log_before);
  EXPECT_FALSE(has(log, kAccountLine));
  EXPECT_FALSE(has(log, kKioskLine));
}

// The user here is inactive and not an administrator, and still keeps a new administrator from
// being made. The call then succeeds with false rather than failing.
TEST_F(CompaniesTest, InactiveUserCountsAsAUser) {
  seed_groups();
  exec(
      "INSERT INTO users (id, username, password_hash, display_name, role, active) "
      "VALUES ('u1', 'old', 'x', 'Old', 'Boekhouder', 0)");
  auto created = ensure_admin_user(db(), "admin", "$argon2id$v=19$m=19456,t=2,p=1$x$y");
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(CompaniesTest, AdminWithoutAdminGroupIsFatalAndLeavesNothing) {
  ASSERT_TRUE(ensure_company(db(), "default", "Mijn Administratie"));
  // No permission seeding: company `default` has no built-in Admin group.
  auto direct = ensure_admin_user(db(), "admin", "$argon2id$v=19$m=19456,t=2,p=1$x$y");
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().display().find("Admin"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  // The company link must be gone along with the user: a failure halfway leaves no part of the
  // administrator behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies"), 0);

  // A same-named group that is not the built-in one does not count either.
  exec(
      "INSERT INTO groups (id, company_id, name, description, is_system) "
      "VALUES ('grp_x', 'default', 'Admin', '', 0)");
  auto out = ensure_first_admin(db(), test_db::admin_options("pw"));
  ASSERT_FALSE(out);
  // ensure_first_admin puts its own message on top and keeps the underlying error as the single
  // cause.
  EXPECT_EQ(out.error().message, "Failed to create admin user");
  ASSERT_EQ(out.error().causes.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);

  // Once seeding has made the group, the next start creates the administrator.
  exec("DELETE FROM groups");
  ASSERT_TRUE(seed_permissions(db()));
  // This also relies on the failed attempts having left no user, since one leftover row would make
  // the call create nothing.
  auto retry = ensure_first_admin(db(), test_db::admin_options("pw"));
  ASSERT_TRUE(retry) << retry.error().debug();
  EXPECT_TRUE(retry->admin_created);
}

TEST_F(CompaniesTest, UsersTableWithoutRoleColumn) {
  seed_groups();
  // Rebuild `users` the way a database without the legacy column has it.
  exec("DROP TABLE users");
  // No role column here, so admin_row, which selects it, cannot be used in this test; the user is
  // counted by name instead.
  exec(
      "CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, "
      "password_hash TEXT NOT NULL, display_name TEXT NOT NULL, "
      "active INTEGER NOT NULL DEFAULT 1)");
  auto created = ensure_admin_user(db(), "admin", "hash");
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_TRUE(*created);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'admin'"), 1);
}

TEST_F(CompaniesTest, SeedDatabaseCreatesTheAdminInTheAdminGroup) {
  // No seed_groups first: seed_database itself has to make the company and the Admin group before
  // the administrator, on an empty start.
  auto out = seed_database(db(), test_db::admin_options("pw"));
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_TRUE(out->admin_created);
  auto row = admin_row();
  ASSERT_TRUE(row);
  EXPECT_TRUE(admin_in_default_admin_group(row->str(0)));
  // The second start: still one user, same hash.
  auto again = seed_database(db(), test_db::admin_options("pw"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->admin_created);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

}  // namespace
}  // namespace tallvane::storage
