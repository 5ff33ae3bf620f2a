// api::permissions::AdminGuard — the rule that keeps an installation
// administrable: after any change to users, memberships, groups or their
// permission keys, at least one active user is still in the `Admin` group of
// company `default` and holds `admin.users` there. A change takes the guard
// inside its own BEGIN IMMEDIATE transaction before its statements and checks
// it after them, before the commit, so two concurrent changes cannot each
// remove one of the last two administrators. An installation that had no such
// administrator before the change (a fresh one, or single-user mode) is not
// refused for lacking one afterwards.
// Thread-safety: a value used on one connection by one thread.
#pragma once

#include <string_view>

#include "storage/db.hpp"

namespace tallvane::api::permissions {

// Whether an active user is in the `Admin` group of `default` and holds
// `admin.users` in `default`, read on `conn`.
storage::Result<bool> administrator_remains(storage::Connection& conn);

class AdminGuard {
 public:
  // Reads whether an administrator exists now. Call inside the transaction.
  static storage::Result<AdminGuard> before_change(storage::Connection& conn);

  // After the change's statements: the Validation error `refusal_key` when an
  // administrator existed before and none remains; the caller then rolls back.
  storage::Result<void> after_change(storage::Connection& conn, std::string_view refusal_key) const;

 private:
  explicit AdminGuard(bool had_administrator) : had_administrator_(had_administrator) {}
  bool had_administrator_;
};

}  // namespace tallvane::api::permissions
