// The functions the sign-in handlers and user administration share: counting
// users, group names, password and TOTP checks, the last active
// administrator, permission sets, and the small SQL helpers.
#include <gtest/gtest.h>

#include <chrono>

#include "core/totp.hpp"
#include "identity/access.hpp"
#include "identity/accounts.hpp"
#include "identity/admin_guard.hpp"
#include "identity/sessions.hpp"
#include "identity_fixture.hpp"

namespace tallvane::identity::testing {
namespace {

// Adds nothing to the fixture; the subclass gives these tests a suite name of their own, and each
// still starts on a fresh database.
class AuthFunctionsTest : public IdentityDbTest {};

TEST_F(AuthFunctionsTest, CountsAndGroupNames) {
  // The fallback -1 is a number no count can give, so a failed query fails the check instead of
  // passing as 0.
  EXPECT_EQ(identity::count_users(db()).value_or(-1), 0);
  add_user("u1", {{"acme", "Admin"}, {"beta", "Admin"}, {"default", "Readonly"}});
  add_user("u2", {});
  add_user("u3", {}, {}, /*active=*/false);
  // The inactive u3 is counted too: the figure covers accounts, not active accounts.
  EXPECT_EQ(identity::count_users(db()).value_or(-1), 3);
  // Three memberships give two names: Admin is held in acme and in beta but comes back once.
  EXPECT_EQ(identity::user_group_names(db(), "u1"),
            (std::vector<std::string>{"Admin", "Readonly"}));
  EXPECT_TRUE(identity::user_group_names(db(), "u2").empty());
  EXPECT_TRUE(identity::user_group_names(db(), "nobody").empty());
}

TEST_F(AuthFunctionsTest, AnAdministratorRemainsOnlyThroughTheAdminGroupOfDefault) {
  // The Admin group of another company makes nobody an administrator.
  add_user("a2", {{"acme", "Admin"}});
  // The fallback is the opposite of the expected answer here and below, so an error can't pass for
  // a correct result.
  EXPECT_EQ(identity::administrator_remains(db()).value_or(true), false);
  add_user("a1", {{"default", "Admin"}});
  EXPECT_EQ(identity::administrator_remains(db()).value_or(false), true);
  // The membership row stays in place, so the answer turns on the active flag alone.
  exec("UPDATE users SET active = 0 WHERE id = 'a1'");
  EXPECT_EQ(identity::administrator_remains(db()).value_or(true), false);
  exec("UPDATE users SET active = 1 WHERE id = 'a1'");
  // The group must still hold `admin.users` in `default`.
  exec(
      "DELETE FROM group_permissions WHERE company_id = 'default' AND permission_key = "
      "'admin.users'");
  // a1 is active and still in the group here. Only the key is gone, which shows that the check
  // reads the group's permissions and not just its name.
  EXPECT_EQ(identity::administrator_remains(db()).value_or(true), false);
}

TEST_F(AuthFunctionsTest, PasswordChecks) {
  auto hash = identity::hash_password("geheim");
  ASSERT_TRUE(hash);
  // The prefix pins the algorithm, its version and its cost: 19456 KiB of memory, 2 passes, 1
  // lane. A change of cost has to be made here too.
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
  EXPECT_EQ(identity::verify_password("geheim", *hash).value_or(false), true);
  EXPECT_EQ(identity::verify_password("Geheim", *hash).value_or(true), false);
  // Another algorithm's hash is a mismatch, not an error.
  EXPECT_EQ(identity::verify_password(
                "geheim", "$2b$12$KIXQJ5VuNmyTHXxfD2m0ye0eSOt1yh6P3R2Lx7nW5nRz3jz2V7k0S")
                .value_or(true),
            false);
  // Text that isn't in the form of a hash is an error, unlike the wrong password above, which is a
  // plain false.
  auto broken = identity::verify_password("geheim", "plain text");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, storage::DomainError::Kind::Internal);
  EXPECT_TRUE(broken.error().message.starts_with("Invalid password hash: "))
      << broken.error().message;
}

TEST_F(AuthFunctionsTest, TotpCodesOfTheNeighbouringStepsOnly) {
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  auto key = core::decode_totp_secret(secret);
  ASSERT_TRUE(key);
  // The fixture sets the clock to noon exactly, the start of a 30-second step. An offset of -30
  // therefore falls in the step before and -60 two steps back, which is already too old.
  const std::int64_t now = clock_.now().unix_seconds();
  struct Case {
    std::int64_t offset;
    bool valid;
  };
  const Case cases[] = {{-60, false}, {-30, true}, {0, true}, {30, true}, {60, false}};
  for (const Case& c : cases) {
    const std::string code = core::totp_code(*key, now + c.offset);
    // Falling back to !c.valid makes an error fail the accepted and the refused cases alike.
    EXPECT_EQ(identity::verify_totp_code(secret, code, clock_).value_or(!c.valid), c.valid)
        << c.offset;
  }
  // The right code with a space in front is a mismatch: the code is compared as given, without
  // trimming.
  EXPECT_EQ(
      identity::verify_totp_code(secret, " " + core::totp_code(*key, now), clock_).value_or(true),
      false);
  auto lower = identity::verify_totp_code("jbswy3dpehpk3pxp", "123456", clock_);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message, "Invalid TOTP secret");
  // Sixteen base32 characters of 5 bits make 80 bits. The secret decodes but is refused for its
  // length, with another message than the lower-case one, which doesn't decode.
  auto short_secret = identity::verify_totp_code("JBFHX9CSUMMI2IFV", "123456", clock_);  // 10 bytes
  ASSERT_FALSE(short_secret);
  EXPECT_TRUE(short_secret.error().message.starts_with("TOTP error: "))
      << short_secret.error().message;
}

TEST_F(AuthFunctionsTest, PermissionSetsPerCompany) {
  add_user("portal", {{"acme", "Readonly"}, {"acme", "Klant"}}, {"acme"});
  auto keys = identity::load_user_permissions(*pool(), "acme", "portal");
  // The result is the union of the keys of both groups, and being a set it holds a shared key
  // once.
  EXPECT_EQ(keys, (std::unordered_set<std::string>{"report.view", "report.export", "client.view",
                                                   "client.upload", "client.tag_private"}));
  EXPECT_TRUE(identity::load_user_permissions(*pool(), "beta", "portal").empty());
  EXPECT_TRUE(identity::user_has_permission(*pool(), "acme", "portal", "client.upload"));
  // Permission keys are compared with their case.
  EXPECT_FALSE(identity::user_has_permission(*pool(), "acme", "portal", "Client.upload"));
  auto ro = identity::is_readonly_user(db(), "portal");
  ASSERT_TRUE(ro);
  // Membership of Readonly is enough, even with a second group beside it that grants uploads.
  EXPECT_TRUE(*ro);
}

TEST(AuthHelpers, NumberedPlaceholders) {
  EXPECT_TRUE(identity::numbered_sql_placeholders(0).empty());
  // Numbering starts at ?2, which leaves ?1 free for another value in the same statement.
  EXPECT_EQ(identity::numbered_sql_placeholders(3), (std::vector<std::string>{"?2", "?3", "?4"}));
}

TEST(AuthHelpers, SessionExpiryText) {
  const core::Timestamp now = *core::Timestamp::parse_rfc3339("2025-03-01T10:00:00.500+00:00");
  EXPECT_EQ(identity::session_expiry(now, 48), "2025-03-03T10:00:00.500+00:00");
  // A lifetime of 0 is taken as given and expires at `now`; it isn't replaced by the 24-hour
  // fallback.
  EXPECT_EQ(identity::session_expiry(now, 0), "2025-03-01T10:00:00.500+00:00");
  // Past the range of a time stamp the lifetime falls back to 24 hours.
  EXPECT_EQ(identity::session_expiry(now, std::numeric_limits<std::int64_t>::max()),
            "2025-03-02T10:00:00.500+00:00");
}

}  // namespace
}  // namespace tallvane::identity::testing
