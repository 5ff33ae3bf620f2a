// The functions the sign-in handlers and user administration share: counting
// users, group names, password and TOTP checks, the last active
// administrator, and the small SQL and address helpers.
#include <gtest/gtest.h>

#include <chrono>

#include "api/request_context.hpp"
#include "api/routes/auth/auth_functions.hpp"
#include "api/routes/auth/sessions.hpp"
#include "auth_fixture.hpp"
#include "api/permissions/admin_guard.hpp"

namespace tallvane::api::testing {
namespace {

namespace auth = routes::auth;

class AuthFunctionsTest : public AuthTest {};

// Company memberships and user rows are built in steps, so each expectation rests on exactly the
// rows added above it.
TEST_F(AuthFunctionsTest, CountsAndGroupNames) {
  // An error would read as -1, which no count can be, so a failed query cannot pass for an empty
  // table.
  EXPECT_EQ(auth::count_users(db()).value_or(-1), 0);
  add_company("acme");
  add_company("beta");
  add_user("u1", {{"acme", "Admin"}, {"beta", "Admin"}, {"default", "Readonly"}});
  add_user("u2", {});
  // An inactive user still counts: u1, u2 and u3 give 3 below.
  add_user("u3", {}, {}, /*active=*/false);
  EXPECT_EQ(auth::count_users(db()).value_or(-1), 3);
  // Three memberships in three companies give two names. Admin of acme and Admin of beta fold into
  // one, and the vector comparison also fixes the order of the names.
  EXPECT_EQ(auth::user_group_names(db(), "u1"), (std::vector<std::string>{"Admin", "Readonly"}));
  EXPECT_TRUE(auth::user_group_names(db(), "u2").empty());
  EXPECT_TRUE(auth::user_group_names(db(), "nobody").empty());
}

TEST_F(AuthFunctionsTest, AnAdministratorRemainsOnlyThroughTheAdminGroupOfDefault) {
  add_company("acme");
  // The Admin group of another company makes nobody an administrator.
  add_user("a2", {{"acme", "Admin"}});
  // The fallback is the opposite of the expected answer here and below, so a query that fails also
  // fails the test.
  EXPECT_EQ(permissions::administrator_remains(db()).value_or(true), false);
  add_user("a1", {{"default", "Admin"}});
  EXPECT_EQ(permissions::administrator_remains(db()).value_or(false), true);
  exec("UPDATE users SET active = 0 WHERE id = 'a1'");
  EXPECT_EQ(permissions::administrator_remains(db()).value_or(true), false);
  exec("UPDATE users SET active = 1 WHERE id = 'a1'");
  // The group must still hold `admin.users` in `default`.
  exec(
      "DELETE FROM group_permissions WHERE company_id = 'default' AND permission_key = "
      "'admin.users'");
  EXPECT_EQ(permissions::administrator_remains(db()).value_or(true), false);
}

TEST_F(AuthFunctionsTest, PasswordChecks) {
  auto hash = auth::hash_password("geheim");
  ASSERT_TRUE(hash);
  // The parameters are part of the stored text: 19456 KiB of memory, two passes, one lane.
  // Changing them in the hashing code breaks this line.
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
  EXPECT_EQ(auth::verify_password("geheim", *hash).value_or(false), true);
  EXPECT_EQ(auth::verify_password("Geheim", *hash).value_or(true), false);
  // Another algorithm's hash is a mismatch, not an error.
  EXPECT_EQ(auth::verify_password("geheim",
                                  "$2b$12$KIXQJ5VuNmyTHXxfD2m0ye0eSOt1yh6P3R2Lx7nW5nRz3jz2V7k0S")
                .value_or(true),
            false);
  // Text that is no hash at all is an error of kind Internal, while a well-formed hash that does
  // not match is a plain false. Callers have to tell the two apart.
  auto broken = auth::verify_password("geheim", "plain text");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, storage::DomainError::Kind::Internal);
  EXPECT_TRUE(broken.error().message.starts_with("Invalid password hash: "))
      << broken.error().message;
}

TEST_F(AuthFunctionsTest, TotpCodesOfTheNeighbouringStepsOnly) {
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  auto key = core::decode_totp_secret(secret);
  ASSERT_TRUE(key);
  // The check reads this same clock, so the codes below are computed for the very moment at which
  // they are verified.
  const std::int64_t now = clock_.now().unix_seconds();
  struct Case {
    std::int64_t offset;
    bool valid;
  };
  // A step lasts 30 seconds. At second 100 the step is 3: offsets of -30 and 30 land in steps 2
  // and 4, which are accepted, and -60 and 60 land in steps 1 and 5, which are not.
  const Case cases[] = {{-60, false}, {-30, true}, {0, true}, {30, true}, {60, false}};
  for (const Case& c : cases) {
    const std::string code = core::totp_code(*key, now + c.offset);
    EXPECT_EQ(auth::verify_totp_code(secret, code, clock_).value_or(!c.valid), c.valid) << c.offset;
  }
  // The right code with a leading space is a mismatch: the input is not trimmed.
  EXPECT_EQ(auth::verify_totp_code(secret, " " + core::totp_code(*key, now), clock_).value_or(true),
            false);
  // Base32 in lower case is refused as a secret, with an error instead of a false.
  auto lower = auth::verify_totp_code("jbswy3dpehpk3pxp", "123456", clock_);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message, "Invalid TOTP secret");
  // This secret decodes, as 16 characters of 5 bits make 80 bits, but it is too short for the
  // check. Its message therefore differs from that of an undecodable secret.
  auto short_secret = auth::verify_totp_code("JBFHX9CSUMMI2IFV", "123456", clock_);  // 10 bytes
  ASSERT_FALSE(short_secret);
  EXPECT_TRUE(short_secret.error().message.starts_with("TOTP error: "))
      << short_secret.error().message;
}

TEST(AuthHelpers, NumberedPlaceholdersAndAddresses) {
  EXPECT_TRUE(auth::numbered_sql_placeholders(0).empty());
  // Numbering starts at ?2, which leaves ?1 free for another value in the same statement.
  EXPECT_EQ(auth::numbered_sql_placeholders(3), (std::vector<std::string>{"?2", "?3", "?4"}));
  struct Case {
    std::string address;
    bool loopback;
  };
  // The whole 127 block counts, also when mapped into IPv6. The name localhost is not resolved and
  // so is no loopback address.
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.9.8.7", true},  {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},  {"::ffff:10.0.0.1", false},
      {"203.0.113.7", false},     {"localhost", false}, {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(api::is_loopback_address(c.address), c.loopback) << c.address;
  }
}

TEST(AuthHelpers, SessionExpiryText) {
  const core::Timestamp now = *core::Timestamp::parse_rfc3339("2025-03-01T10:00:00.500+00:00");
  EXPECT_EQ(auth::session_expiry(now, 48), "2025-03-03T10:00:00.500+00:00");
  EXPECT_EQ(auth::session_expiry(now, 0), "2025-03-01T10:00:00.500+00:00");
  // Past the range of a time stamp the lifetime falls back to 24 hours.
  EXPECT_EQ(auth::session_expiry(now, std::numeric_limits<std::int64_t>::max()),
            "2025-03-02T10:00:00.500+00:00");
}

}  // namespace
}  // namespace tallvane::api::testing
