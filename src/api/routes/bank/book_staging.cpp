// The booking of staging lines: the request read, the company and the
// booking key checked, each entry booked by the banking component in a
// transaction of its own; entries after a failed one are still tried and
// every entry's outcome is answered.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/bank/bank_router.hpp"
#include "banking/book_staging.hpp"
#include "core/json_write.hpp"
#include "integrations/settlement_matching.hpp"

namespace tallvane::api::routes::bank {

namespace {

using storage::DomainError;

constexpr std::string_view kBookPermission = "booking.create";
// Entries one request may book; each is a database transaction of its own.
constexpr std::size_t kMaxBookEntries = 1000;

// `booking` holds what all entries of the request share: journal, bank account and fiscal year.
// `company_id` may be none; the company actually used is the one authorise returns.
struct BookRequest {
  std::optional<std::string> company_id;
  banking::StagedBooking booking;
  std::vector<banking::StagedEntry> entries;
};

core::json::Result<banking::EntrySplit> read_staged_entry_split(core::json::Value v) {
  banking::EntrySplit s;
  core::json::RecordReader r("BookEntrySplit");
  r.required("invoice_ref", s.invoice_ref);
  r.required("amount", s.amount);
  return r.read(v, s);
}

// Besides the shared bank account of the request, an entry can carry a `bank_account_id` of its
// own. `force` is false when absent, so booking in spite of a duplicate warning has to be asked
// for explicitly.
core::json::Result<banking::StagedEntry> read_book_entry(core::json::Value v) {
  banking::StagedEntry e;
  core::json::RecordReader r("BookEntry");
  r.required("date", e.date);
  r.required("amount", e.amount);
  r.required("credit_debit", e.credit_debit);
  r.required("description", e.description);
  r.required("counter_account_id", e.counter_account_id);
  r.optional("relation_id", e.relation_id);
  r.optional("invoice_ref", e.invoice_ref).has_default();
  r.optional("splits", e.splits, core::json::list_of(read_staged_entry_split)).has_default();
  r.optional("staging_line_id", e.staging_line_id).has_default();
  r.optional("bank_account_id", e.bank_account_id).has_default();
  r.with_default("force", e.force, false);
  return r.read(v, e);
}

// `entries` must be present but may be empty; such a request books nothing and is answered with
// count 0 and no results.
core::json::Result<BookRequest> read_book_request(core::json::Value v) {
  BookRequest b;
  core::json::RecordReader r("BookRequest");
  r.optional("company_id", b.company_id);
  r.required("journal_id", b.booking.journal_id);
  r.required("bank_account_id", b.booking.bank_account_id);
  r.required("fiscal_year", b.booking.fiscal_year);
  r.required("entries", b.entries, core::json::list_of(read_book_entry));
  return r.read(v, b);
}

// Gives a failed entry its error, key and parameters inside the results list, where a whole error
// response would not fit.
core::json::Json error_object(const DomainError& error) {
  const ErrorAnswer answer = error_answer(error);
  core::json::Json params = core::json::Json::object();
  for (const ErrorAnswer::Param& p : answer.error_params) {
    if (p.number) {
      // The parameter's value is text, so a number is parsed to appear unquoted: "12" becomes 12.
      // The last argument turns exceptions off, so malformed text does not throw here.
      params[p.name] = core::json::Json::parse(p.value, nullptr, false);
    } else {
      params[p.name] = p.value;
    }
  }
  core::json::Json out = core::json::Json::object();
  out["error"] = answer.error;
  out["error_key"] = answer.error_key;
  out["error_params"] = std::move(params);
  return out;
}

}  // namespace

http::Response book_staging_lines(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_book_request);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kBookPermission);
  if (!company) return error_response(std::move(company.error()));
  // Checked before the first booking, so an oversized request leaves nothing half done: 1000
  // entries pass, 1001 are refused as a whole.
  if (body->entries.size() > kMaxBookEntries) {
    return error_response(DomainError::validation("error.bank.too_many_entries|max=" +
                                                  std::to_string(kMaxBookEntries)));
  }

  const std::optional<std::string> requester = current_user_id(request);
  std::vector<banking::EntryOutcome> outcomes;
  outcomes.reserve(body->entries.size());
  std::int64_t booked = 0;
  // A provider payout that claimed the line (or its twin) is settled by the
  // booking, so the payout cannot reach the ledger a second time.
  const banking::StagedLineBooked settle_payouts = [&company](storage::Connection& conn,
                                                              std::int64_t line_id,
                                                              std::int64_t transaction_id) {
    // Works on the connection it is given and takes none from the pool, so the settlement can
    // belong to the same transaction as the booking.
    return integrations::settle_payout_claims_on_booked_line(conn, *company, line_id,
                                                             transaction_id);
  };
  // Outcomes are added in request order, one per entry, whether it was booked or not. The `index`
  // in the answer depends on this.
  for (const banking::StagedEntry& entry : body->entries) {
    outcomes.push_back(banking::book_staged_entry(*state.db, *company, requester, body->booking,
                                                  entry, settle_payouts));
    if (outcomes.back().booked()) ++booked;
  }
  bool stopped_as_duplicate = false;
  // An error answers the whole request only when nothing was booked. Once one entry is in the
  // ledger, the client needs the list of results to know which, so failures are then reported per
  // entry.
  if (booked == 0) {
    for (banking::EntryOutcome& outcome : outcomes) {
      // The first error in request order wins, even if earlier entries were stopped as duplicates.
      // A stopped entry must carry no error in `transaction_id`, or the duplicate warning could
      // not be reached.
      if (!outcome.transaction_id) return error_response(std::move(outcome.transaction_id.error()));
      stopped_as_duplicate = stopped_as_duplicate || outcome.stopped_as_duplicate();
    }
  }

  core::json::Json results = core::json::Json::array();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const banking::EntryOutcome& outcome = outcomes[i];
    core::json::Json item = core::json::Json::object();
    item["index"] = i;
    core::json::set_or_null(item, "staging_line_id", outcome.staging_line_id);
    // Has to be tested before `transaction_id`: a stopped entry holds no error there and would
    // otherwise be reported as booked.
    if (outcome.stopped_as_duplicate()) {
      item["status"] = "duplicate_warning";
      item["candidates"] = core::json::Json::array();
      for (const journal::DuplicateCandidate& c : outcome.duplicates) {
        core::json::Json j;
        to_json(j, c);
        item["candidates"].push_back(std::move(j));
      }
    } else if (outcome.transaction_id) {
      item["status"] = "booked";
      item["transaction_id"] = *outcome.transaction_id;
    } else {
      item["status"] = "failed";
      item["error"] = error_object(outcome.transaction_id.error());
    }
    results.push_back(std::move(item));
  }
  core::json::Json answer = core::json::Json::object();
  // Nothing booked because every entry looks like an earlier booking: the
  // screen asks before it books them with `force`.
  answer["status"] = stopped_as_duplicate ? "duplicate_warning" : "booked";
  // With one entry booked, one stopped and one failed, `booked` is 1 and the flag stays false. The
  // overall status is then "booked" with count 1 and no message, and the three items show their
  // own statuses.
  if (stopped_as_duplicate) answer["message"] = journal::kDuplicateMessage;
  answer["count"] = booked;
  answer["results"] = std::move(results);
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::bank
