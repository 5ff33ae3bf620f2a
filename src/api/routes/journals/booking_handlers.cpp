// The ways of entering bookings: one complete booking (with conversion, the
// duplicate warning, the proactive checks and the approval pass), a batch of
// simple purchases and sales, and prepared journal entries that are booked
// only when all of them are valid. Each booking goes through the booking
// service with the options of its road.
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/journals/item_errors.hpp"
#include "api/routes/journals/journals_router.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "journal/batch_booking.hpp"
#include "journal/booking_service.hpp"
#include "storage/ledger_accounts_repo.hpp"

namespace tallvane::api::routes::journals {

using core::json::Json;

namespace {

using core::Decimal;
using storage::DebitCredit;
using storage::DomainError;
using storage::Transaction;
using storage::TransactionLine;

// The permission key that all three handlers below pass to authorise, so a change here changes
// access to single booking, batch and import alike.
constexpr std::string_view kCreate = "booking.create";
// What one request may ask of the batch and import roads.
constexpr std::size_t kMaxBatchItems = 1000;
// Both limits are compared with > after the body is read: 1000 items pass, and 1001 refuse the
// whole request with a validation error before any booking is made.
constexpr std::size_t kMaxImportEntries = 1000;

// Text of only whitespace counts as blank, so an optional field sent as "  " is treated like one
// that was left out.
bool is_blank(std::string_view text) { return core::trim(text).empty(); }

core::json::Result<Transaction> read_transaction(core::json::Value v) {
  return core::json::FromJson<Transaction>::read(v);
}

struct BookQuery {
  // Left empty when the query does not name it, which book_transaction reads as false.
  std::optional<bool> force;
};

core::query::Result<BookQuery> read_book_query(std::string_view raw) {
  BookQuery q;
  core::query::RecordReader r;
  r.optional("force", q.force);
  return r.read(raw, q);
}

// --- batch ------------------------------------------------------------------

using journal::BatchRow;

core::json::Result<BatchRow> read_batch_row(core::json::Value v) {
  BatchRow b;
  core::json::RecordReader r("BatchRow");
  r.required("date", b.date);
  r.required("journal_id", b.journal_id);
  r.required("description", b.description);
  r.required("expense_account_id", b.expense_account_id);
  r.required("counter_account_id", b.counter_account_id);
  r.required("amount", b.amount);
  r.optional("vat_rate", b.vat_rate);
  r.optional("vat_account_id", b.vat_account_id);
  r.optional("kind", b.kind);
  r.optional("relation_id", b.relation_id);
  r.optional("invoice_ref", b.invoice_ref);
  return r.read(v, b);
}

struct BatchBody {
  std::optional<std::string> company_id;
  std::vector<BatchRow> items;
};

core::json::Result<BatchBody> read_batch_body(core::json::Value v) {
  BatchBody b;
  core::json::RecordReader r("BatchBody");
  r.optional("company_id", b.company_id);
  r.required("items", b.items, core::json::list_of(read_batch_row));
  return r.read(v, b);
}

// A batch row names a journal or account outside the chart in words of its own.
std::string batch_item_error_text(const DomainError& error) {
  // These prefixes must match the start of the booking service's message exactly; what follows the
  // "=" is taken as the id. A message ending in "journal_id=X1" after the first prefix becomes
  // "journal 'X1' does not exist". If the service words its message differently, the row falls
  // through to item_error_text.
  constexpr std::string_view kUnknownJournal = "error.booking.unknown_journal|journal_id=";
  constexpr std::string_view kUnknownAccount = "error.booking.unknown_account|account_id=";
  if (error.kind == DomainError::Kind::Validation) {
    if (error.message.starts_with(kUnknownJournal)) {
      return "journal '" + error.message.substr(kUnknownJournal.size()) + "' does not exist";
    }
    if (error.message.starts_with(kUnknownAccount)) {
      return "account '" + error.message.substr(kUnknownAccount.size()) + "' does not exist";
    }
  }
  return item_error_text(error);
}

}  // namespace

// Books one complete transaction in the order query, body, access, booking, and the first step
// that fails gives the answer. The service can end in three ways: an error, a stop on possible
// duplicates, or a created booking with its warnings and approval result.
http::Response book_transaction(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_book_query);
  if (!query) return std::move(query.error());
  auto body = read_json_body(request, read_transaction);
  if (!body) return std::move(body.error());
  Transaction t = std::move(*body);
  auto company = authorise(state, request, t.company_id, kCreate);
  if (!company) return error_response(std::move(company.error()));
  // The company that authorise returned replaces the one in the body, so the booking lands in the
  // company for which the permission was checked.
  t.company_id = *company;
  journal::BookingOptions options;
  // With force=true the duplicate check is off; without the parameter, or with force=false, it is
  // on.
  options.check_duplicates = !query->force.value_or(false);
  // A complete booking names its own year and period; they must be its date's.
  options.derive_period = false;
  options.requester = current_user_id(request);
  auto booked = journal::book_transaction(*state.db, std::move(t), options);
  if (!booked) return error_response(std::move(booked.error()));
  // A duplicate stop is no error: the answer is a normal 200 whose status tells the client to look
  // at the candidates. It must be handled before the created answer below, which reports an id.
  if (booked->stopped_as_duplicate()) {
    Json answer = Json::object();
    answer["status"] = "duplicate_warning";
    answer["candidates"] = Json::array();
    for (const auto& c : booked->duplicates) {
      Json j;
      to_json(j, c);
      answer["candidates"].push_back(std::move(j));
    }
    answer["message"] = journal::kDuplicateMessage;
    return json_answer(answer);
  }
  Json answer = Json::object();
  answer["status"] = "created";
  answer["id"] = booked->id;
  answer["warnings"] = Json::array();
  for (const auto& w : booked->warnings) {
    Json j;
    to_json(j, w);
    answer["warnings"].push_back(std::move(j));
  }
  if (booked->approval) {
    Json j;
    storage::to_json(j, *booked->approval);
    answer["approval"] = std::move(j);
  } else {
    answer["approval"] = nullptr;  // the booking is held; the failure is logged
  }
  return json_answer(answer);
}

// Books the rows one by one, each on its own: a row that fails is reported and the loop goes on,
// and rows booked before it stay booked. The items of the answer follow the order of the request,
// one per row, with a zero-based index.
http::Response book_batch(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_batch_body);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kCreate);
  if (!company) return error_response(std::move(company.error()));
  if (body->items.size() > kMaxBatchItems) {
    return error_response(
        DomainError::validation("error.batch.too_many|max=" + std::to_string(kMaxBatchItems)));
  }
  Json items = Json::array();
  std::int64_t booked = 0;
  for (std::size_t i = 0; i < body->items.size(); ++i) {
    // Captures the loop's i by reference, so it is made anew inside each pass; the caller still
    // has to continue after calling it.
    auto failed = [&](std::string text) {
      Json j = Json::object();
      j["index"] = i;
      j["status"] = "failed";
      j["error"] = std::move(text);
      items.push_back(std::move(j));
    };
    auto t = journal::batch_row_to_transaction(*company, body->items[i]);
    if (!t) {
      failed(std::move(t.error()));
      continue;
    }
    // The journal:: qualifier is needed, since the plain name is the HTTP handler above in this
    // namespace.
    auto stored = journal::book_transaction(
        *state.db, std::move(*t), journal::batch_booking_options(current_user_id(request)));
    if (!stored) {
      failed(batch_item_error_text(stored.error()));
      continue;
    }
    const std::int64_t id = stored->id;
    ++booked;
    Json j = Json::object();
    j["index"] = i;
    j["status"] = "ok";
    j["id"] = id;
    // Read from the stored result, because the row's own transaction was moved into the call.
    j["date"] = stored->booking.date.to_string();
    items.push_back(std::move(j));
  }
  Json answer = Json::object();
  answer["status"] = "done";
  answer["total"] = body->items.size();
  answer["success"] = booked;
  // Every row is either booked or failed, so the difference is the failure count: 5 rows with 3
  // booked give 2. The cast keeps the subtraction signed.
  answer["failed"] = static_cast<std::int64_t>(body->items.size()) - booked;
  answer["items"] = std::move(items);
  return json_answer(answer);
}

// --- import -------------------------------------------------------------------

namespace {

struct ImportLine {
  std::string account_id;
  // Amounts are kept as text and parsed in import_entries, so that an unreadable amount is
  // reported with its entry and line index.
  std::optional<std::string> debit;
  std::optional<std::string> credit;
  std::optional<std::string> description;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
};

core::json::Result<ImportLine> read_import_line(core::json::Value v) {
  ImportLine l;
  core::json::RecordReader r("ImportLine");
  r.required("account_id", l.account_id);
  r.optional("debit", l.debit);
  r.optional("credit", l.credit);
  r.optional("description", l.description);
  r.optional("relation_id", l.relation_id);
  r.optional("invoice_ref", l.invoice_ref);
  return r.read(v, l);
}

struct ImportEntry {
  std::optional<std::string> journal_id;
  std::string date;
  std::string description;
  std::vector<ImportLine> lines;
};

core::json::Result<ImportEntry> read_import_entry(core::json::Value v) {
  ImportEntry e;
  core::json::RecordReader r("ImportEntry");
  r.optional("journal_id", e.journal_id);
  r.required("date", e.date);
  r.required("description", e.description);
  r.required("lines", e.lines, core::json::list_of(read_import_line));
  return r.read(v, e);
}

struct ImportEntriesBody {
  std::optional<std::string> company_id;
  std::vector<ImportEntry> entries;
};

core::json::Result<ImportEntriesBody> read_import_body(core::json::Value v) {
  ImportEntriesBody b;
  core::json::RecordReader r("ImportEntriesBody");
  r.optional("company_id", b.company_id);
  r.required("entries", b.entries, core::json::list_of(read_import_entry));
  return r.read(v, b);
}

// Builds one error of the import answer. Both indexes are zero-based positions in the request;
// line_index is left out when the error concerns the whole entry.
Json import_error(std::size_t entry, std::optional<std::size_t> line, std::string message) {
  Json j = Json::object();
  j["entry_index"] = entry;
  if (line) j["line_index"] = *line;
  j["message"] = std::move(message);
  return j;
}

}  // namespace

// Works in two stages. First every entry is checked and all errors are collected, without booking
// anything; then, only if there are none, the entries are booked one by one. Errors of the first
// stage answer validation_error, failures of the second partial_success.
http::Response import_entries(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_import_body);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kCreate);
  if (!company) return error_response(std::move(company.error()));
  Json errors = Json::array();
  if (body->entries.empty()) {
    errors.push_back(import_error(0, std::nullopt, "no entries provided"));
    return json_answer(Json{{"status", "validation_error"}, {"errors", std::move(errors)}});
  }
  if (body->entries.size() > kMaxImportEntries) {
    return error_response(
        DomainError::validation("error.import.too_many|max=" + std::to_string(kMaxImportEntries)));
  }
  struct ReadyEntry {
    // The entry's position in the request, kept because refused entries are skipped: if entry 1 of
    // three is refused, ready[1] holds entry 2, and errors must name 2.
    std::size_t index;
    Transaction booking;
  };
  std::vector<ReadyEntry> ready;
  for (std::size_t i = 0; i < body->entries.size(); ++i) {
    const ImportEntry& entry = body->entries[i];
    auto date = journal::parse_entry_date(entry.date);
    if (!date) {
      errors.push_back(
          import_error(i, std::nullopt, "invalid date '" + entry.date + "': " + date.error()));
      continue;
    }
    if (entry.lines.empty()) {
      errors.push_back(import_error(i, std::nullopt, "entry has no lines"));
      continue;
    }
    Transaction t;
    t.company_id = *company;
    t.journal_id = entry.journal_id && !is_blank(*entry.journal_id) ? *entry.journal_id : "MEMO";
    t.description = entry.description;
    t.date = *date;
    bool faulty = false;
    std::vector<Decimal> debits;
    std::vector<Decimal> credits;
    // A faulty line ends only its own pass, so one answer can report the faults of several lines,
    // at most one per line.
    for (std::size_t j = 0; j < entry.lines.size(); ++j) {
      const ImportLine& line = entry.lines[j];
      auto fault = [&](std::string text) {
        errors.push_back(import_error(i, j, std::move(text)));
        faulty = true;
      };
      if (is_blank(line.account_id)) {
        fault("account_id required");
        continue;
      }
      // A side that is left out counts as "0", so a line needs to give only its debit or its
      // credit.
      const std::string debit_text = line.debit.value_or("0");
      auto debit = Decimal::parse(debit_text);
      if (!debit) {
        fault("invalid debit '" + debit_text + "': " + debit.error());
        continue;
      }
      const std::string credit_text = line.credit.value_or("0");
      auto credit = Decimal::parse(credit_text);
      if (!credit) {
        fault("invalid credit '" + credit_text + "': " + credit.error());
        continue;
      }
      // Equal answers mean both sides are positive or neither is. Debit "100" without credit
      // passes; "100" with "100", or "0" with "0", is refused.
      if (debit->is_positive() == credit->is_positive()) {
        fault("exactly one of debit/credit must be positive");
        continue;
      }
      const bool is_debit = debit->is_positive();
      // Lines are numbered from 1 in the booking, while errors count them from 0. The account id
      // is trimmed here, so the chart lookup below sees the same id that is booked.
      TransactionLine l = journal::entry_line(
          static_cast<std::int64_t>(j + 1), std::string(core::trim(line.account_id)),
          is_debit ? *debit : *credit, is_debit ? DebitCredit::Debit : DebitCredit::Credit,
          line.description && !is_blank(*line.description) ? *line.description : entry.description,
          *date);
      l.relation_id = line.relation_id;
      l.invoice_ref = line.invoice_ref;
      (is_debit ? debits : credits).push_back(l.amount);
      t.lines.push_back(std::move(l));
    }
    // Totals over an entry with dropped lines would add a misleading balance error, so it stops
    // here, after all its lines were read.
    if (faulty) continue;
    const auto debit_total = Decimal::sum(debits);
    const auto credit_total = Decimal::sum(credits);
    // Adding up can fail although each single amount was readable, so both sums are checked before
    // they are dereferenced.
    if (!debit_total || !credit_total) {
      errors.push_back(import_error(i, std::nullopt, "amount out of range"));
      continue;
    }
    if (*debit_total != *credit_total) {
      errors.push_back(import_error(i, std::nullopt,
                                    "entry does not balance: debit " + debit_total->to_string() +
                                        " \xE2\x89\xA0 credit " + credit_total->to_string()));
      continue;
    }
    ready.push_back({i, std::move(t)});
  }
  // The connection lives only in this block and is given back at its end, so none is held while
  // the booking loop below hands the pool to the service.
  if (!ready.empty()) {
    // Every account of every entry must be in the chart before any is booked.
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    std::vector<std::string> accounts;
    for (const auto& h : ready) {
      for (const auto& line : h.booking.lines) accounts.push_back(line.account_id);
    }
    auto missing = storage::missing_ledger_accounts(**conn, *company, accounts);
    if (!missing) return error_response(std::move(missing.error()));
    // One query covers the accounts of all ready entries; the set then makes the lookup for each
    // line cheap.
    const std::set<std::string> absent(missing->begin(), missing->end());
    for (const auto& h : ready) {
      // Here j is also the line's index in the request, because an entry with any refused line
      // never reaches ready.
      for (std::size_t j = 0; j < h.booking.lines.size(); ++j) {
        const std::string& account = h.booking.lines[j].account_id;
        if (absent.contains(account)) {
          errors.push_back(import_error(h.index, j, "account '" + account + "' does not exist"));
        }
      }
    }
  }
  // One error anywhere stops the whole import, including the entries that passed.
  if (!errors.empty()) {
    return json_answer(Json{{"status", "validation_error"}, {"errors", std::move(errors)}});
  }
  Json ids = Json::array();
  Json booking_errors = Json::array();
  // Each entry is booked by its own call, so a failure here does not undo the earlier ones; it is
  // listed beside their ids.
  for (auto& h : ready) {
    auto stored = journal::book_transaction(
        *state.db, std::move(h.booking), journal::batch_booking_options(current_user_id(request)));
    if (!stored) {
      booking_errors.push_back(
          import_error(h.index, std::nullopt, item_error_text(stored.error())));
      continue;
    }
    ids.push_back(stored->id);
  }
  Json answer = Json::object();
  if (booking_errors.empty()) {
    answer["status"] = "created";
    // The count must be read before ids is moved into the answer.
    answer["count"] = ids.size();
    answer["ids"] = std::move(ids);
  } else {
    // Also the status when every booking failed; ids is then an empty array.
    answer["status"] = "partial_success";
    answer["ids"] = std::move(ids);
    answer["errors"] = std::move(booking_errors);
  }
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::journals
