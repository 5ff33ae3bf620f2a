// identity user administration — the installation-wide management of user
// accounts: the list with companies and memberships, creating, changing and
// deleting accounts, their memberships in one company, the companies they may
// use, and passwords an administrator sets. Changes that can take away the
// last administrator run in one BEGIN IMMEDIATE transaction under AdminGuard;
// creation writes the account, its companies and its memberships in one
// transaction. Every group and company is checked before anything is written.
// Refusals: NotFound ("User", id) for an unknown account, Validation
// "error.invalid_company_id" for an unknown company, "error.user.unknown_group"
// for a group the companies do not have.
// Thread-safety: stateless; Connections are the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::identity {

struct UserMembership {
  std::string group_id;
  std::string group_name;
  std::string company_id;
};

struct UserAccountEntry {
  std::string id;
  std::string username;
  std::string display_name;
  bool active = true;
  std::string created_at;
  std::optional<std::string> email;
  bool totp_enabled = false;
  std::vector<std::string> companies;  // `user_companies`, in row order
  std::vector<UserMembership> groups;  // by group name, then company
};

// Every account by username, read in one snapshot.
storage::Result<std::vector<UserAccountEntry>> list_user_accounts(storage::Connection& conn);

struct NewUserAccount {
  std::string username;
  std::string password_hash;
  std::string display_name;
  std::vector<std::string> companies;
  // Each id joins the account to the group of that id in every listed
  // company that has one; an id none of them has is refused.
  std::vector<std::string> group_ids;
};

// Gives the new account's id.
storage::Result<std::string> create_user_account(storage::Connection& conn,
                                                 const NewUserAccount& account);

// A field that is none is left unchanged. Refusal "error.auth.last_admin".
struct UserAccountChange {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<bool> active;
  std::optional<std::string> email;
};
storage::Result<void> update_user_account(storage::Connection& conn,
                                          const UserAccountChange& change);

// The account and its memberships. Refusal "error.auth.last_admin_delete".
storage::Result<void> delete_user_account(storage::Connection& conn, std::string_view user_id);

// Replaces the memberships in one company (an empty list for an unknown
// company changes nothing). Refusal "error.auth.last_admin_demote".
storage::Result<void> set_user_groups(storage::Connection& conn, std::string_view user_id,
                                      std::string_view company_id,
                                      const std::vector<std::string>& group_ids);

// Replaces the companies the user may use; his groups in a company unlinked
// end too. Refusal "error.auth.last_admin_demote".
storage::Result<void> set_user_companies(storage::Connection& conn, std::string_view user_id,
                                         const std::vector<std::string>& company_ids);

// Stores `password_hash` as the user's password and ends all his sessions,
// in one transaction; with `reset_by_admin` the account audit records an
// administrator's reset by that user id.
storage::Result<void> set_user_password(storage::Connection& conn, std::string_view user_id,
                                        std::string_view password_hash,
                                        const std::optional<std::string>& reset_by_admin);

}  // namespace tallvane::identity
