/*
 * Runs one master-data change through approval and, if let through, through its write. The
 * approval outcome decides the path: a held change is answered with its pending id and writes
 * nothing, a failed request gives an error, and a go-ahead opens a transaction for the caller's
 * write. Two helpers let callers refuse an unfitting change and build the short status answer.
 */
#include "api/routes/ledger/master_data_change.hpp"

#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "core/json_write.hpp"
#include "ledger/master_records.hpp"

namespace tallvane::api::routes::master_data {

http::Response carry_out_change(const AppState& state,
                                const tallvane::approvals::EntityChangeRequest& change,
                                const ChangeWrite& write,
                                const std::function<http::Response()>& done) {
  // The meaning of outcome.text depends on kind: the pending change's id when held, the error
  // message when failed, and a recorded change's id or nothing on a go-ahead.
  const tallvane::approvals::EntityApprovalOutcome outcome =
      tallvane::approvals::request_entity_change_approval(*state.db, change);
  switch (outcome.kind) {
    case tallvane::approvals::EntityApprovalOutcome::Kind::Held: {
      core::json::Json body = core::json::Json::object();
      body["status"] = "pending_approval";
      body["pending_change_id"] = outcome.text;
      return json_answer(body);
    }
    case tallvane::approvals::EntityApprovalOutcome::Kind::Failed:
      // A long write of the company: the same answer its write would get.
      if (outcome.long_write) return error_response(*outcome.long_write);
      return error_response(storage::DomainError::storage(outcome.text));
    case tallvane::approvals::EntityApprovalOutcome::Kind::GoAhead:
      break;
  }
  // Set when soft rules matched: the recorded change waits for this write.
  const std::string& soft_change = outcome.text;
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
    if (!tx) return error_response(std::move(tx.error()));
    // The write and the confirmation share one transaction, so if either fails neither is
    // committed.
    if (auto ok = write(tx->conn()); !ok) return error_response(std::move(ok.error()));
    if (!soft_change.empty()) {
      if (auto ok =
              tallvane::approvals::confirm_entity_change(tx->conn(), change.company_id, soft_change);
          !ok) {
        return error_response(std::move(ok.error()));
      }
    }
    if (auto ok = tx->commit(); !ok) return error_response(std::move(ok.error()));
  }
  // Comes after the commit, so a change whose write failed is not announced.
  if (!soft_change.empty()) {
    tallvane::approvals::announce_entity_change(*state.db, change.company_id, soft_change);
  }
  return done();
}

std::optional<http::Response> refuse_unless_fits(const storage::Result<bool>& stored,
                                                 bool must_exist, std::string_view entity,
                                                 const std::string& id) {
  auto fits = tallvane::ledger::require_fit(stored, must_exist, entity, id);
  if (fits) return std::nullopt;
  return error_response(std::move(fits.error()));
}

// status_answer("created", "1000") gives both keys; without an id that key is left out, not
// written as null.
http::Response status_answer(std::string_view status, std::optional<std::string_view> id) {
  core::json::Json body = core::json::Json::object();
  body["status"] = status;
  if (id) body["id"] = *id;
  return json_answer(body);
}

}  // namespace tallvane::api::routes::master_data
