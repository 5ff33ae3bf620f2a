// identity groups — per company, groups hold permission keys of the catalogue
// and members. Reading a company's groups and one group with its keys and
// members; creating, renaming, deleting groups, setting their keys and their
// members. Every change that can take away the last installation
// administrator runs in one BEGIN IMMEDIATE transaction under AdminGuard
// (refusal "error.group.last_admin"); no group takes a built-in group's name
// ("error.group.reserved_name"); only an installation administrator adds
// himself to a group or sets the keys of a group he belongs to
// ("error.permission_denied").
// Thread-safety: stateless; Connections are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::identity {

struct GroupSummary {
  std::string id;
  std::string name;
  std::string description;  // none stored: ""
  bool is_system = false;
  std::string created_at;
  std::int64_t member_count = 0;
  std::int64_t permission_count = 0;
};

// The company's groups: built-in ones first, then by name in byte order.
storage::Result<std::vector<GroupSummary>> list_company_groups(storage::Connection& conn,
                                                               std::string_view company_id);

struct GroupMember {
  std::string id;
  std::string username;
  std::string display_name;
};

struct GroupDetails {
  std::string id;
  std::string name;
  std::string description;  // none stored: ""
  bool is_system = false;
  std::string created_at;
  std::vector<std::string> permissions;  // in row order
  std::vector<GroupMember> members;      // by display name
};

// NotFound ("Group", id) for an id that is no group of the company.
storage::Result<GroupDetails> read_company_group(storage::Connection& conn,
                                                 std::string_view company_id, std::string_view id);

struct NewGroup {
  std::string name;  // trimmed here
  std::string description;
  std::vector<std::string> permissions;  // unknown keys are skipped
};

// Gives the new group's id ("grp_" and 32 lower-case hex digits).
// Validation "error.group.name_required" for a blank name.
storage::Result<std::string> create_group(storage::Connection& conn, std::string_view company_id,
                                          const NewGroup& group);

// A name or description that is none leaves the stored value unchanged;
// sending a group's own name back is no refusal, built-in or not.
struct GroupChange {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
};
storage::Result<void> update_group(storage::Connection& conn, std::string_view company_id,
                                   const GroupChange& change);

// The group with its keys and memberships; Validation
// "error.group.system_protected" for a built-in group.
storage::Result<void> delete_group(storage::Connection& conn, std::string_view company_id,
                                   std::string_view group_id);

// Who asks for a change of rights: the user the permission checks see, or
// none (single-user mode, or no caller), whom the own-rights rule lets pass.
using ActingUser = std::optional<std::string>;

// Replaces the group's keys with the known ones of `keys`, in their order.
storage::Result<void> set_group_permissions(storage::Connection& conn, std::string_view company_id,
                                            std::string_view group_id,
                                            const std::vector<std::string>& keys,
                                            const ActingUser& acting_user);

// A membership already there is kept; NotFound ("User", id) for an unknown user.
storage::Result<void> add_group_member(storage::Connection& conn, std::string_view company_id,
                                       std::string_view group_id, std::string_view user_id,
                                       const ActingUser& acting_user);

storage::Result<void> remove_group_member(storage::Connection& conn, std::string_view company_id,
                                          std::string_view group_id, std::string_view user_id);

}  // namespace tallvane::identity
