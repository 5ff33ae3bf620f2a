// Journal maintenance: list, create, update and delete the journals of a
// company. Every change passes the master-data approval step for the entity
// "journal" before it is made.
#include <utility>

#include "approvals/seam.hpp"
#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/journals/journals_router.hpp"
#include "api/routes/ledger/master_data_change.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "ledger/master_records.hpp"
#include "storage/delete_guard.hpp"
#include "storage/journals_repo.hpp"

namespace tallvane::api::routes::journals {

using core::json::Json;

namespace {

constexpr std::string_view kManage = "journal.manage";

struct JournalIdQuery {
  std::optional<std::string> id;
  std::optional<std::string> company_id;
};

// Both parameters are optional to the reader, so a request without an id still parses;
// remove_journal then looks up the empty id.
core::query::Result<JournalIdQuery> read_journal_id_query(std::string_view raw) {
  JournalIdQuery q;
  core::query::RecordReader r;
  r.optional("id", q.id);
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

core::json::Result<storage::Journal> read_journal(core::json::Value v) {
  return core::json::FromJson<storage::Journal>::read(v);
}

// The text sent along with the approval request. For a save it holds the journal as proposed, with
// the authorised company already filled in; for a deletion it holds the journal as stored.
std::string journal_payload(const storage::Journal& journal) {
  Json j;
  storage::to_json(j, journal);
  return core::json::dump(j);
}

// The closure owns its journal, so it does not depend on the caller's variable. An error it
// returns makes carry_out_change leave before the commit.
master_data::ChangeWrite journal_write(storage::Journal journal, bool create) {
  return [journal = std::move(journal), create](storage::Connection& conn) {
    return tallvane::ledger::save_journal_record(conn, journal, create);
  };
}

// A creation or an update of a journal: the body's company for the caller with
// `journal.manage`, the approval step, then the write.
http::Response save_journal(const AppState& state, http::Request& request, bool create) {
  auto body = read_json_body(request, read_journal);
  if (!body) return std::move(body.error());
  storage::Journal journal = std::move(*body);
  auto company = authorise(state, request, journal.company_id, kManage);
  if (!company) return error_response(std::move(company.error()));
  // From here on the company that authorise returned stands in for the one in the body, so lookup,
  // payload and write name the same company.
  journal.company_id = *company;
  // A change that could never be carried out is not held for approval.
  if (auto ok = tallvane::ledger::validate_journal(journal, create); !ok) {
    return error_response(std::move(ok.error()));
  }
  // An update needs a stored journal; a creation skips the lookup. The connection taken here ends
  // with the block, before carry_out_change takes its own.
  if (!create) {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    auto stored = storage::get_journal(**conn, journal.company_id, journal.id);
    if (!stored) return error_response(std::move(stored.error()));
    // The lookup has two layers: a failed read is handled above, and a successful read with
    // nothing in it is the missing journal.
    if (!*stored) return error_response(storage::DomainError::not_found("Journal", journal.id));
  }
  // journal_write gets a copy rather than a move because the answer closure still reads journal.id
  // after the write. A creation sends no entity id, while an update of journal "M1" sends "M1".
  return master_data::carry_out_change(
      state,
      {journal.company_id, "journal", create ? "create" : "update",
       create ? std::nullopt : std::optional<std::string>(journal.id), current_user_id(request),
       journal_payload(journal)},
      journal_write(journal, create), [&] {
        return master_data::status_answer(
            create ? "created" : "updated",
            create ? std::optional<std::string_view>(journal.id) : std::nullopt);
      });
}

}  // namespace

http::Response list_company_journals(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto list = storage::list_journals(**conn, company);
  if (!list) return error_response(std::move(list.error()));
  return json_answer(Json(*list));
}

http::Response create_journal(const AppState& state, http::Request& request) {
  return save_journal(state, request, true);
}

http::Response modify_journal(const AppState& state, http::Request& request) {
  return save_journal(state, request, false);
}

// Authorises the caller, refuses a journal that is missing or in use, and hands the deletion to
// carry_out_change.
http::Response remove_journal(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_journal_id_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kManage);
  if (!company) return error_response(std::move(company.error()));
  storage::Journal journal;
  journal.company_id = *company;
  journal.id = q->id.value_or("");
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    auto stored = storage::get_journal(**conn, journal.company_id, journal.id);
    if (!stored) return error_response(std::move(stored.error()));
    if (!*stored) return error_response(storage::DomainError::not_found("Journal", journal.id));
    // The stored record replaces the two keys filled in above, so the approval payload shows the
    // whole journal.
    journal = **stored;
    // A journal still in use is refused before its deletion is held for approval.
    if (auto unused = storage::check_journal_unused(**conn, journal.company_id, journal.id);
        !unused) {
      return error_response(std::move(unused.error()));
    }
  }
  // The write closure runs, if at all, before carry_out_change returns, so it can capture the
  // local journal by reference. A held deletion never reaches it.
  return master_data::carry_out_change(
      state,
      {journal.company_id, "journal", "delete", journal.id, current_user_id(request),
       journal_payload(journal)},
      [&](storage::Connection& conn) {
        return storage::delete_journal(conn, journal.company_id, journal.id);
      },
      [] { return master_data::status_answer("deleted"); });
}

}  // namespace tallvane::api::routes::journals
