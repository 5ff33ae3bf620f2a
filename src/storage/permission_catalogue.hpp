// The permission catalogue and the built-in user groups: fixed data compiled
// into the program. Seeding writes it into `permissions`, `groups` and
// `group_permissions`; the permission checks and the group administration
// read it. Constant data: safe to read from any thread.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace tallvane::storage {

// One catalogue entry. `namespace_` is the category the key is listed under
// in the interface; it is not always the key's first word.
struct PermissionDef {
  std::string_view key;
  std::string_view namespace_;
  std::string_view description;
};

// The 27 keys in catalogue order; the Admin and Boekhouder defaults follow it.
extern const std::array<PermissionDef, 27> ALL_PERMISSIONS;

// A group every company gets; recognised by its exact name within a company.
struct BuiltinGroup {
  std::string_view name;
  std::string_view description;  // written only when the group is created
};

// Admin, Boekhouder, Readonly, Api, Klant — in seeding order.
extern const std::array<BuiltinGroup, 5> BUILTIN_GROUPS;

// True exactly when `key` is one of the 27 catalogue keys (case-sensitive).
bool is_known_permission(std::string_view key);

// The default keys of the built-in group named `group_name` (exact match), in
// the order they are written; empty for any other name.
std::vector<std::string_view> default_group_permissions(std::string_view group_name);

}  // namespace tallvane::storage
