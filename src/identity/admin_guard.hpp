// identity::AdminGuard — the rule that keeps an installation
// administrable: after any change to users, memberships, groups or their
// permission keys, at least one active user is still in the `Admin` group of
// company `default` and holds `admin.users` there. A change takes the guard
// inside its own BEGIN IMMEDIATE transaction before its statements and checks
// it after them, before the commit, so two concurrent changes cannot each
// remove one of the last two administrators. An installation that had no such
// administrator before the change (a fresh one, or single-user mode) is not
// refused for lacking one afterwards. run_guarded_change does all of that
// around a change.
// Thread-safety: a value used on one connection by one thread.
#pragma once

#include <string_view>
#include <utility>

#include "storage/db.hpp"

namespace tallvane::identity {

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

// Runs `change(conn)`, which gives a storage::Result, in one BEGIN IMMEDIATE
// transaction on `conn` between before_change and after_change, and commits
// only when the guard lets it: otherwise the Validation error `refusal_key`
// (or the change's own error), and nothing is kept.
template <class Change>
auto run_guarded_change(storage::Connection& conn, std::string_view refusal_key, Change&& change)
    -> decltype(change(conn)) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  auto guard = AdminGuard::before_change(c);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto result = std::forward<Change>(change)(c);
  if (!result) return result;
  if (auto kept = guard->after_change(c, refusal_key); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return result;
}

}  // namespace tallvane::identity
