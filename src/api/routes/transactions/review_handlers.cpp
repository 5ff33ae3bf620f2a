// Reviewing bookings: one booking's review status and note, and the bulk
// actions (review or delete many bookings, with an outcome per id).
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/request_reader.hpp"
#include "api/routes/journals/item_errors.hpp"
#include "api/routes/transactions/transactions_router.hpp"
#include "journal/booking_removal.hpp"
#include "journal/booking_review.hpp"
#include "journal/journal_service.hpp"

namespace tallvane::api::routes::transactions {

namespace {

using core::json::Json;
using storage::DomainError;

// The check in bulk_transaction_action is "greater than", so 500 ids pass and 501 are refused with
// an error that quotes this limit. The refusal comes before the permission check and before any
// booking is touched.
constexpr std::size_t kMaxBulkIds = 500;

struct ReviewBody {
  std::optional<std::string> company_id;
  std::int64_t id = 0;
  std::string status;
  std::optional<std::string> note;
};

core::json::Result<ReviewBody> read_review_body(core::json::Value v) {
  ReviewBody b;
  core::json::RecordReader r("ReviewBody");
  r.optional("company_id", b.company_id);
  r.required("id", b.id);
  r.required("status", b.status);
  r.optional("note", b.note);
  return r.read(v, b);
}

// The ids are worked through as sent, without removing duplicates: an id listed twice is handled
// twice and adds two outcomes to the answer.
struct BulkBody {
  std::optional<std::string> company_id;
  std::vector<std::int64_t> ids;
  std::string action;
  std::optional<std::string> note;
};

core::json::Result<BulkBody> read_bulk_body(core::json::Value v) {
  BulkBody b;
  core::json::RecordReader r("BulkBody");
  r.optional("company_id", b.company_id);
  r.required("ids", b.ids);
  r.required("action", b.action);
  r.optional("note", b.note);
  return r.read(v, b);
}

// Both fields are set together or both stay empty; an empty stamp is what goes with the status
// "open" and with bulk deletion.
struct ReviewStamp {
  std::optional<std::string> reviewed_at;
  std::optional<std::string> reviewed_by;
};

// The user of the request's session, else "system" (single-user mode, API keys).
std::string acting_user_id(const AppState& state, const http::Request& request) {
  return permissions::session_user_id(state, request).value_or("system");
}

// Putting a booking back to "open" yields an empty stamp, so no reviewer or time is passed on with
// it. Any other status gets the acting user and the current clock time. The status is not checked
// here; callers must have validated it.
ReviewStamp stamp_for(const AppState& state, const http::Request& request,
                      std::string_view status) {
  ReviewStamp s;
  if (status == "open") return s;
  s.reviewed_by = acting_user_id(state, request);
  s.reviewed_at = state.clock->now().to_rfc3339();
  return s;
}

}  // namespace

http::Response review_transaction(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_review_body);
  if (!body) return std::move(body.error());
  // The words are matched exactly, so "Approved" is refused. This runs before authorise, which
  // means an unknown status gets the validation error whatever the caller's rights are.
  if (body->status != "open" && body->status != "question" && body->status != "approved") {
    return error_response(DomainError::validation("error.review.invalid_status"));
  }
  auto company = authorise(state, request, view_of(body->company_id), "booking.review");
  if (!company) return error_response(std::move(company.error()));
  const ReviewStamp stamp = stamp_for(state, request, body->status);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto changed = journal::set_booking_review(**conn, *company, body->id, body->status, body->note,
                                             stamp.reviewed_at, stamp.reviewed_by);
  if (!changed) return error_response(std::move(changed.error()));
  // A count of zero is a successful call that changed nothing. It is turned into a not-found error
  // here, otherwise an unknown id would be answered with "ok".
  if (*changed == 0) {
    return error_response(DomainError::not_found("Transaction", std::to_string(body->id)));
  }
  Json answer = Json::object();
  answer["status"] = "ok";
  answer["review_status"] = body->status;
  return json_answer(answer);
}

// Request-wide problems (no ids, too many, unknown action, no permission, no connection) refuse
// the whole request. After that each id succeeds or fails on its own and the answer says "ok" even
// if every id failed, so clients must look at the counts. For ids 1, 2, 3 where 2 is unknown,
// succeeded is [1, 3], failed holds id 2 with "not_found", and the counts are 2 and 1.
http::Response bulk_transaction_action(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_bulk_body);
  if (!body) return std::move(body.error());
  if (body->ids.empty()) return error_response(DomainError::validation("error.bulk.no_ids"));
  if (body->ids.size() > kMaxBulkIds) {
    return error_response(
        DomainError::validation("error.bulk.too_many|max=" + std::to_string(kMaxBulkIds)));
  }
  // Stays empty for "delete" only; any other unlisted action returns below. The review branch of
  // the loop therefore always has one of the three review words.
  std::string status;
  if (body->action == "approve") {
    status = "approved";
  } else if (body->action == "question") {
    status = "question";
  } else if (body->action == "open") {
    status = "open";
  } else if (body->action != "delete") {
    return error_response(DomainError::validation("error.bulk.invalid_action"));
  }
  const bool remove = body->action == "delete";
  // One check covers the whole batch, with the key chosen by the action, so the right to review
  // does not by itself allow deletion.
  auto company = authorise(state, request, view_of(body->company_id),
                           remove ? "booking.delete" : "booking.review");
  if (!company) return error_response(std::move(company.error()));
  Json succeeded = Json::array();
  Json failed = Json::array();
  auto fail_id = [&](std::int64_t id, std::string text) {
    Json j = Json::object();
    j["id"] = id;
    j["error"] = std::move(text);
    failed.push_back(std::move(j));
  };
  // Taken once before the loop, so all bookings reviewed in one request carry the same time and
  // user.
  const ReviewStamp stamp = remove ? ReviewStamp{} : stamp_for(state, request, status);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  for (const std::int64_t id : body->ids) {
    if (remove) {
      // Each deletion has its own transaction, so a failure on one id leaves the deletions
      // committed for earlier ids in place.
      auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
      if (!tx) {
        fail_id(id, journals::item_error_text(tx.error()));
        continue;
      }
      auto ok = journal::erase_booking(tx->conn(), *company, id);
      // Commit runs only after a successful erase, and its result replaces the erase result: a
      // failed commit is reported as a failed id, not as a deletion.
      if (ok) ok = tx->commit();
      if (ok) {
        succeeded.push_back(id);
      } else if (ok.error().kind == DomainError::Kind::NotFound) {
        fail_id(id, "not_found");  // as the review actions name an unknown id
      } else {
        fail_id(id, journals::item_error_text(ok.error()));
      }
      continue;
    }
    auto changed = journal::set_booking_review(**conn, *company, id, status, body->note,
                                               stamp.reviewed_at, stamp.reviewed_by);
    if (!changed) {
      fail_id(id, journals::item_error_text(changed.error()));
    } else if (*changed == 0) {
      fail_id(id, "not_found");
    } else {
      succeeded.push_back(id);
    }
  }
  Json answer = Json::object();
  answer["status"] = "ok";
  answer["action"] = body->action;
  // The counts must be read before the arrays are moved into the answer, because a moved-from
  // array no longer has a dependable size.
  const std::size_t ok_count = succeeded.size();
  const std::size_t failed_count = failed.size();
  answer["succeeded"] = std::move(succeeded);
  answer["failed"] = std::move(failed);
  answer["succeeded_count"] = ok_count;
  answer["failed_count"] = failed_count;
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::transactions
