// Group and user administration, API keys and provider sign-in accounts,
// called directly: the last-administrator guard keeps each change whole or
// not at all, the own-rights rule, the checks made before anything is
// written, and who may issue a key to whom.
#include <gtest/gtest.h>

#include "identity/accounts.hpp"
#include "identity/api_keys.hpp"
#include "identity/groups.hpp"
#include "identity/oidc_providers.hpp"
#include "identity/user_admin.hpp"
#include "identity_fixture.hpp"

namespace tallvane::identity::testing {
namespace {

// Looks groups up by name, because the tests don't know the ids that seeding gave them, and counts
// memberships to show whether a change left rows behind.
class AdministrationTest : public IdentityDbTest {
 protected:
  // The company is part of the lookup because the same built-in name, such as Admin, exists in
  // more than one company under different ids.
  std::string group_id(const std::string& company, const std::string& name) {
    return text("SELECT id FROM groups WHERE company_id = ?1 AND name = ?2", {company, name});
  }
  // Counts over all companies together, so a row left in any of them shows.
  std::int64_t memberships(const std::string& user_id) {
    return count("SELECT COUNT(*) FROM user_groups WHERE user_id = ?1", {user_id});
  }
};

// Checks a refusal by kind and key. A NotFound error names what is missing in `entity`, while the
// other kinds used here carry a translation key in `message`, so `key` is compared with whichever
// applies. The ASSERT leaves this helper alone: the calling test goes on, but error() is not read
// from a success.
void expect_refusal(const storage::Result<void>& result, storage::DomainError::Kind kind,
                    const std::string& key) {
  ASSERT_FALSE(result) << key;
  EXPECT_EQ(result.error().kind, kind) << result.error().display();
  const storage::DomainError& error = result.error();
  EXPECT_EQ(error.kind == storage::DomainError::Kind::NotFound ? error.entity : error.message, key);
}

TEST_F(AdministrationTest, TheLastAdministratorCannotBeTakenAwayAndNothingIsKept) {
  add_user("a1", {{"default", "Admin"}}, {"default"});
  const std::string admin_group = group_id("default", "Admin");
  // Taken before the attempts, to compare with the count afterwards: set_group_permissions
  // replaces the group's keys, so a change kept by half would show as another number.
  const std::int64_t admin_keys =
      count("SELECT COUNT(*) FROM group_permissions WHERE company_id = 'default' AND group_id = ?1",
            {admin_group});
  const auto refused = storage::DomainError::Kind::Validation;

  // Six routes would leave the installation without an administrator: leaving the group, stripping
  // its keys, moving to another group, losing the company link, deactivation and deletion. All of
  // them must be refused, with a key that suits the action.
  expect_refusal(remove_group_member(db(), "default", admin_group, "a1"), refused,
                 "error.group.last_admin");
  expect_refusal(set_group_permissions(db(), "default", admin_group, {"report.view"}, std::nullopt),
                 refused, "error.group.last_admin");
  expect_refusal(set_user_groups(db(), "a1", "default", {group_id("default", "Readonly")}), refused,
                 "error.auth.last_admin_demote");
  // Replacing the links with acme would drop `default`, and with it the Admin membership there, so
  // a change of companies needs the same guard as a change of groups.
  expect_refusal(set_user_companies(db(), "a1", {"acme"}), refused, "error.auth.last_admin_demote");
  // The new name and the deactivation travel in one change. The name is harmless by itself but
  // must not be kept when the deactivation is refused.
  expect_refusal(update_user_account(db(), UserAccountChange{"a1", "Renamed", false, std::nullopt}),
                 refused, "error.auth.last_admin");
  expect_refusal(delete_user_account(db(), "a1"), refused, "error.auth.last_admin_delete");
  // Each refused change was rolled back whole, including its earlier statements.
  EXPECT_EQ(memberships("a1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions WHERE company_id = 'default' AND "
                  "group_id = ?1",
                  {admin_group}),
            admin_keys);
  // Joins both columns into one text, so that the old name and the active flag 1 are checked
  // together.
  EXPECT_EQ(text("SELECT display_name || '/' || active FROM users WHERE id = 'a1'"), "User a1/1");
  EXPECT_EQ(text("SELECT company_id FROM user_companies WHERE user_id = 'a1'"), "default");

  // With a second administrator the same removal goes through.
  add_user("a2", {{"default", "Admin"}});
  // a2 has no company link, yet counts as the second administrator: the membership in `default`
  // decides.
  ASSERT_TRUE(remove_group_member(db(), "default", admin_group, "a1"));
  EXPECT_EQ(memberships("a1"), 0);
}

TEST_F(AdministrationTest, GroupRulesNamesAndOwnRights) {
  // The name is trimmed and compared without regard to case, so "  admin " collides with the
  // built-in Admin.
  auto reserved = create_group(db(), "acme", NewGroup{"  admin ", "", {}});
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().message, "error.group.reserved_name");
  // Shows two clean-ups at once: the name is stored trimmed, and the unknown key `no.such` is
  // dropped without an error. Reading the group back gives "Sales" with report.view alone.
  auto made = create_group(db(), "acme", NewGroup{" Sales ", "desk", {"report.view", "no.such"}});
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(made->starts_with("grp_")) << *made;
  auto group = read_company_group(db(), "acme", *made);
  ASSERT_TRUE(group) << group.error().display();
  EXPECT_EQ(group->name, "Sales");
  EXPECT_EQ(group->permissions, std::vector<std::string>{"report.view"});
  // Built-in groups can't be deleted; other code, such as the administrator check, finds them by
  // name.
  expect_refusal(delete_group(db(), "acme", group_id("acme", "Admin")),
                 storage::DomainError::Kind::Validation, "error.group.system_protected");

  // A user who is no installation administrator does not add himself to a
  // group, nor set the keys of a group he is in; without an acting user
  // (single-user mode) both pass.
  add_user("u1", {{"acme", "Boekhouder"}}, {"acme"});
  const std::string bookkeepers = group_id("acme", "Boekhouder");
  // u1 is the member to add and also the acting user, given as the last argument. That combination
  // is what gets refused.
  expect_refusal(add_group_member(db(), "acme", *made, "u1", std::string("u1")),
                 storage::DomainError::Kind::Validation, "error.permission_denied");
  // u1 belongs to this group, so giving it admin.users would raise his own rights.
  expect_refusal(set_group_permissions(db(), "acme", bookkeepers, {"admin.users"}, "u1"),
                 storage::DomainError::Kind::Validation, "error.permission_denied");
  // Still the one membership from add_user: the refused addition wrote no row.
  EXPECT_EQ(memberships("u1"), 1);
  ASSERT_TRUE(add_group_member(db(), "acme", *made, "u1", std::nullopt));
  EXPECT_EQ(memberships("u1"), 2);
  // An unknown user is a NotFound error, so the helper compares "User" with the error's entity
  // rather than its message.
  expect_refusal(add_group_member(db(), "acme", *made, "ghost", std::nullopt),
                 storage::DomainError::Kind::NotFound, "User");
}

TEST_F(AdministrationTest, AnAccountIsCreatedWholeOrNotAtAll) {
  // Serves both as the valid id beside grp_missing and as the group of the account that does get
  // made.
  const std::string acme_admin = group_id("acme", "Admin");
  // A group none of the companies has: refused after the account row was
  // written, so the transaction leaves nothing behind.
  auto refused = create_user_account(
      db(), NewUserAccount{"new", "x", "New", {"acme", "beta"}, {acme_admin, "grp_missing"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error.user.unknown_group");
  // The test adds no users before this, so zero rows means that nothing of the refused account
  // stayed, neither the account nor its company links.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies"), 0);
  // The group id is a real one here, so the refusal comes from the company.
  auto unknown_company =
      create_user_account(db(), NewUserAccount{"new", "x", "New", {"nowhere"}, {acme_admin}});
  ASSERT_FALSE(unknown_company);
  EXPECT_EQ(unknown_company.error().message, "error.invalid_company_id");

  // One list of group ids serves both companies. An id has to belong to at least one of them, not
  // to each.
  auto made =
      create_user_account(db(), NewUserAccount{"new", "x", "New", {"acme", "beta"}, {acme_admin}});
  ASSERT_TRUE(made) << made.error().display();
  auto accounts = list_user_accounts(db());
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].companies, (std::vector<std::string>{"acme", "beta"}));
  // Group ids are per company: only acme has this one.
  ASSERT_EQ((*accounts)[0].groups.size(), 1u);
  // The membership is filed under the company that owns the group id; beta gets a link but no
  // membership.
  EXPECT_EQ((*accounts)[0].groups[0].company_id, "acme");
  EXPECT_EQ((*accounts)[0].groups[0].group_name, "Admin");
  // Unlinking acme ends the membership there too.
  ASSERT_TRUE(set_user_companies(db(), *made, {"beta"}));
  // The account stays linked to beta but never had a group there, so no membership is left.
  EXPECT_EQ(memberships(*made), 0);
}

TEST_F(AdministrationTest, KeysAreIssuedToTheCallerOrByAnAdministratorWhoOutranksTheOwner) {
  // Four roles for the rules below: an installation administrator, an ordinary user, an
  // administrator of acme alone, and an inactive user. The membership in `default` is what sets
  // admin apart from boss.
  add_user("admin", {{"default", "Admin"}}, {"default"});
  add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
  add_user("boss", {{"acme", "Admin"}}, {"acme"});
  add_user("idle", {{"acme", "Boekhouder"}}, {"acme"}, /*active=*/false);

  // The fields are the caller, the owner of the key, the company and the key's name. clerk asks
  // for a key that would act as boss, which needs an administrator.
  auto refused = issue_api_key(*pool(), NewApiKey{"clerk", "boss", "acme", "k"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error.access_denied.api_key_owner");
  // admin may issue keys to others, so this request gets past the owner rule and fails on the
  // inactive owner.
  auto inactive = issue_api_key(*pool(), NewApiKey{"admin", "idle", "acme", "k"});
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().message, "error.api_key.owner_inactive");
  // Being one's own owner isn't enough: clerk has neither a link nor a membership in beta.
  auto no_access = issue_api_key(*pool(), NewApiKey{"clerk", "clerk", "beta", "k"});
  ASSERT_FALSE(no_access);
  EXPECT_EQ(no_access.error().message, "error.api_key.owner_no_company_access");
  // None of the three refusals left a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys"), 0);

  auto own = issue_api_key(*pool(), NewApiKey{"clerk", "clerk", "acme", "mine"});
  ASSERT_TRUE(own) << own.error().display();
  // The raw key is returned on issue. The row keeps its first 8 characters, by which a key can be
  // recognised, and a hash.
  EXPECT_EQ(own->raw_key.size(), 73u);
  EXPECT_EQ(text("SELECT key_prefix FROM api_keys WHERE id = ?1", {own->id}),
            own->raw_key.substr(0, 8));
  const std::string stored = text("SELECT key_hash FROM api_keys WHERE id = ?1", {own->id});
  // The key is hashed like a password, so verify_password can check it; the stored text is not the
  // key itself.
  EXPECT_EQ(verify_password(own->raw_key, stored).value_or(false), true);
  // boss is an Admin in acme only, so the administrator of `default` ranks above him and may issue
  // the key.
  ASSERT_TRUE(issue_api_key(*pool(), NewApiKey{"admin", "boss", "acme", "for boss"}));

  auto listed = list_api_keys(db(), std::string("acme"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "for boss");  // newest first
  EXPECT_EQ((*listed)[1].username, "clerk");
  ASSERT_TRUE(revoke_api_key(db(), own->id));
  // Revoking keeps the row and clears its flag. `count` reads the column's value here, not a
  // number of rows.
  EXPECT_EQ(count("SELECT active FROM api_keys WHERE id = ?1", {own->id}), 0);
  expect_refusal(revoke_api_key(db(), "none"), storage::DomainError::Kind::NotFound, "ApiKey");
}

TEST_F(AdministrationTest, AProviderSignInReachesItsLinkedAccountOrMakesOne) {
  // auto_create_users keeps its default here, and the refusal below shows that this default is
  // off.
  OidcProvider provider;
  provider.id = "idp";
  provider.default_role = "Boekhouder";
  // The first value is the subject, which ties the person to an account. The second becomes the
  // username of an account made from these claims.
  core::jwt::IdTokenClaims claims{"sub-1", std::string("ann@example.org"), std::nullopt,
                                  std::nullopt};

  auto unlinked = oidc_sign_in_account(db(), provider, claims, "Ann");
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().kind, storage::DomainError::Kind::AuthFailed);
  // The message carries the subject, so an administrator can see which identity still has to be
  // linked.
  EXPECT_NE(unlinked.error().message.find("(sub-1)"), std::string::npos)
      << unlinked.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);

  provider.auto_create_users = true;
  // Same provider and claims as before; the switch alone turns the refusal into a new account.
  auto made = oidc_sign_in_account(db(), provider, claims, "Ann");
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->username, "ann@example.org");
  EXPECT_EQ(made->display_name, "Ann");
  // The second sign-in finds the account through the link stored by the first. The other display
  // name doesn't lead to a second account.
  auto again = oidc_sign_in_account(db(), provider, claims, "Other name");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->user_id, made->user_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);

  exec("UPDATE users SET active = 0 WHERE id = ?1", {made->user_id});
  // The link is still there, but an inactive account is refused even with automatic creation
  // switched on.
  auto inactive = oidc_sign_in_account(db(), provider, claims, "Ann");
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().message, "Account is inactive");
}

}  // namespace
}  // namespace tallvane::identity::testing
