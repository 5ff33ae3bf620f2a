/*
 * Answers every lookup with no pending change and every application with an error text, using
 * neither the connection nor the change.
 */
#include "api/approvals/apply.hpp"

namespace tallvane::api::approvals {

storage::Result<std::optional<PendingChange>> load_pending_change(storage::Connection&,
                                                                  std::string_view,
                                                                  std::string_view) {
  // A success holding nothing: callers see an absent row, not a storage error.
  return std::optional<PendingChange>();
}

std::expected<void, std::string> apply_pending_change(storage::Connection&,
                                                      const PendingChange&) {
  return std::unexpected(std::string("applying approved changes is not available"));
}

}  // namespace tallvane::api::approvals
