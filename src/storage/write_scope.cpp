#include "storage/write_scope.hpp"

#include "core/logging.hpp"

namespace tallvane::storage {

namespace {
constexpr std::string_view kSavepoint = "tallvane_write";
}

Result<WriteScope> WriteScope::begin(Connection& conn) {
  const bool nested = conn.in_transaction();
  auto r = conn.execute(nested ? "SAVEPOINT tallvane_write" : "BEGIN IMMEDIATE");
  if (!r) return fail(r.error());
  return WriteScope(&conn, nested);
}

WriteScope::~WriteScope() {
  if (done_) return;
  if (nested_) {
    // ROLLBACK TO keeps the savepoint open; RELEASE ends it. The caller's
    // transaction goes on without this scope's rows.
    auto undo = conn_->execute("ROLLBACK TO tallvane_write");
    auto release = conn_->execute("RELEASE tallvane_write");
    if (!undo || !release) {
      core::log::get("tallvane::storage")
          .warn("rollback of {} failed: {}", kSavepoint,
                (!undo ? undo.error() : release.error()).message);
    }
    return;
  }
  // A failed COMMIT or a statement error may already have ended the
  // transaction; only roll back what is still open.
  if (!conn_->in_transaction()) return;
  if (auto r = conn_->execute("ROLLBACK"); !r) {
    core::log::get("tallvane::storage").warn("rollback failed: {}", r.error().message);
  }
}

Result<void> WriteScope::commit() {
  if (done_) return {};
  auto r = conn_->execute(nested_ ? "RELEASE tallvane_write" : "COMMIT");
  if (!r) return fail(r.error());
  done_ = true;
  return {};
}

}  // namespace tallvane::storage
