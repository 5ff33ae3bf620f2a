#include "xaf/xaf_import.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "approvals/pending_change.hpp"
#include "approvals/seam.hpp"
#include "companies/company_records.hpp"
#include "companies/company_store.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "journal/booking_counts.hpp"
#include "journal/booking_removal.hpp"
#include "journal/booking_service.hpp"
#include "ledger/master_records.hpp"
#include "storage/companies.hpp"
#include "storage/company_build.hpp"
#include "storage/journals_repo.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/long_write.hpp"
#include "storage/periods_repo.hpp"
#include "storage/relations_repo.hpp"
#include "storage/settings.hpp"
#include "storage/sql_identifier.hpp"
#include "storage/vat_codes_repo.hpp"
#include "storage/write_scope.hpp"
#include "xaf/text_bounds.hpp"

namespace tallvane::xaf {

namespace {

using storage::DomainError;

constexpr std::string_view kImportDefaultCompany = "default";
constexpr std::string_view kOpeningJournalSetting = "opening_journal";
constexpr std::string_view kOpeningJournalFallback = "BEGIN";
constexpr std::string_view kOpeningBalanceLabel = "openingBalance";

// A free text as the value of a coded error parameter: "|" and "&" would cut
// the key's parameters apart.
std::string param_text(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '|', ' ');
  std::ranges::replace(out, '&', ' ');
  return out;
}

// The refusal's reason: the key and parameters of a coded error, else its text.
std::string reason_of(const DomainError& error) {
  switch (error.kind) {
    case DomainError::Kind::PeriodClosed:
      return "error.period_closed&year=" + std::to_string(error.year) +
             "&period=" + std::to_string(error.period);
    case DomainError::Kind::NotBalanced:
      return "error.not_balanced&debit=" + error.debit.to_string() +
             "&credit=" + error.credit.to_string();
    case DomainError::Kind::NotFound:
    case DomainError::Kind::AlreadyExists:
      return "error." +
             std::string(error.kind == DomainError::Kind::NotFound ? "not_found"
                                                                   : "already_exists") +
             "&entity=" + param_text(error.entity) + "&id=" + param_text(error.id);
    default:
      break;
  }
  if (error.message.starts_with("error.")) {
    const std::size_t bar = error.message.find('|');
    if (bar == std::string::npos) return error.message;
    return error.message.substr(0, bar) + "&" + error.message.substr(bar + 1);
  }
  return param_text(error.message);
}

// One booking the file asks for, as the booking service will get it.
struct FileBooking {
  std::string nr;  // the file's number, for refusals
  bool opening = false;
  storage::Transaction booking;
};

std::string booking_params(const FileBooking& b) {
  return "nr=" + param_text(b.nr) + "&journal_id=" + param_text(b.booking.journal_id);
}

bool has_opening_balance(const ParsedAuditfile& file) {
  return file.opening_balance && !file.opening_balance->lines.empty();
}

storage::Result<void> check_balanced(const FileBooking& b) {
  if (b.booking.lines.empty()) {
    return storage::fail(
        DomainError::validation("error.xaf.booking_without_lines|" + booking_params(b)));
  }
  core::Decimal debit;
  core::Decimal credit;
  for (const storage::TransactionLine& line : b.booking.lines) {
    core::Decimal& side = line.debit_credit == storage::DebitCredit::Debit ? debit : credit;
    auto sum = side.checked_add(line.amount);
    if (!sum) {
      return storage::fail(DomainError::validation(
          "error.xaf.booking_refused|" + booking_params(b) + "&reason=error.amount_out_of_range"));
    }
    side = *sum;
  }
  if (debit == credit) return {};
  return storage::fail(DomainError::validation("error.xaf.booking_not_balanced|" +
                                               booking_params(b) + "&debit=" + debit.to_string() +
                                               "&credit=" + credit.to_string()));
}

// The file's bookings in the order they are booked: the opening balance
// first, then the bookings in file order; each balanced and with lines.
storage::Result<std::vector<FileBooking>> file_bookings(const ParsedAuditfile& file,
                                                        std::string_view company_id,
                                                        std::string_view opening_journal) {
  const std::int32_t year = file.header.fiscal_year;
  std::unordered_set<std::string> opening_journals;
  for (const ParsedJournal& j : file.journals) {
    if (j.journal_type == storage::JournalType::Opening) opening_journals.insert(j.id);
  }
  std::vector<FileBooking> out;
  out.reserve(file.transactions.size() + 1);
  if (has_opening_balance(file)) {
    const ParsedOpeningBalance& ob = *file.opening_balance;
    FileBooking b;
    b.nr = std::string(kOpeningBalanceLabel);
    b.opening = true;
    b.booking.company_id = std::string(company_id);
    b.booking.journal_id = std::string(opening_journal);
    b.booking.description = ob.description.empty() ? "Opening balance" : ob.description;
    b.booking.date = ob.date;
    b.booking.fiscal_year = year;
    b.booking.period_number = 0;
    for (const ParsedOpeningLine& l : ob.lines) {
      ParsedTransactionLine line;
      line.account_id = l.account_id;
      line.description = b.booking.description;
      line.effective_date = ob.date;
      line.amount = l.amount;
      line.debit_credit = l.debit_credit;
      b.booking.lines.push_back(map_parsed_line_to_transaction_line(
          line, static_cast<std::int64_t>(b.booking.lines.size()) + 1));
    }
    if (auto ok = check_balanced(b); !ok) return storage::fail(std::move(ok.error()));
    out.push_back(std::move(b));
  }
  for (const ParsedTransaction& t : file.transactions) {
    FileBooking b;
    b.nr = t.nr;
    b.opening = t.period_number == 0 || opening_journals.contains(t.journal_id);
    b.booking.company_id = std::string(company_id);
    b.booking.journal_id = t.journal_id;
    b.booking.description = t.description;
    b.booking.date = t.date;
    b.booking.fiscal_year = year;
    b.booking.period_number = t.period_number;
    b.booking.lines.reserve(t.lines.size());
    for (const ParsedTransactionLine& line : t.lines) {
      b.booking.lines.push_back(map_parsed_line_to_transaction_line(
          line, static_cast<std::int64_t>(b.booking.lines.size()) + 1));
    }
    if (auto ok = check_balanced(b); !ok) return storage::fail(std::move(ok.error()));
    out.push_back(std::move(b));
  }
  return out;
}

// Ids known to the file or to the company, the company's looked up once each.
class KnownIds {
 public:
  template <class Exists>
  KnownIds(std::unordered_set<std::string> in_file, bool company_is_new, Exists exists)
      : known_(std::move(in_file)), company_is_new_(company_is_new), exists_(std::move(exists)) {}

  storage::Result<bool> contains(const std::string& id) {
    if (known_.contains(id)) return true;
    if (missing_.contains(id) || company_is_new_) return false;
    auto stored = exists_(id);
    if (!stored) return storage::fail(std::move(stored.error()));
    (*stored ? known_ : missing_).insert(id);
    return *stored;
  }

 private:
  std::unordered_set<std::string> known_;
  std::unordered_set<std::string> missing_;
  bool company_is_new_;
  std::function<storage::Result<bool>(const std::string&)> exists_;
};

// Every line's account and relation is the file's or the company's.
storage::Result<void> check_references(storage::Connection& conn, std::string_view company_id,
                                       bool company_is_new, const ParsedAuditfile& file,
                                       const std::vector<FileBooking>& bookings) {
  std::unordered_set<std::string> file_accounts;
  for (const ParsedLedgerAccount& a : file.ledger_accounts) file_accounts.insert(a.id);
  std::unordered_set<std::string> file_relations;
  for (const ParsedRelation& r : file.relations) file_relations.insert(r.id);
  KnownIds accounts(std::move(file_accounts), company_is_new, [&](const std::string& id) {
    return storage::ledger_account_exists(conn, company_id, id);
  });
  KnownIds relations(std::move(file_relations), company_is_new, [&](const std::string& id) {
    return storage::relation_exists(conn, company_id, id);
  });
  for (const FileBooking& b : bookings) {
    for (const storage::TransactionLine& line : b.booking.lines) {
      auto account = accounts.contains(line.account_id);
      if (!account) return storage::fail(std::move(account.error()));
      if (!*account) {
        return storage::fail(DomainError::validation("error.xaf.unknown_account|" +
                                                     booking_params(b) +
                                                     "&account_id=" + param_text(line.account_id)));
      }
      if (!line.relation_id) continue;
      auto relation = relations.contains(*line.relation_id);
      if (!relation) return storage::fail(std::move(relation.error()));
      if (!*relation) {
        return storage::fail(
            DomainError::validation("error.xaf.unknown_relation|" + booking_params(b) +
                                    "&relation_id=" + param_text(*line.relation_id)));
      }
    }
  }
  return {};
}

storage::Result<bool> already_imported(storage::Connection& conn, std::string_view company_id,
                                       std::string_view sha256) {
  auto row = conn.query_one("SELECT 1 FROM xaf_imports WHERE company_id = ?1 AND sha256 = ?2",
                            {std::string(company_id), std::string(sha256)});
  if (!row) return storage::fail(std::move(row.error()));
  return row->has_value();
}

std::string opening_journal_of(storage::Connection& conn, std::string_view company_id) {
  std::string id =
      storage::setting_get(conn, company_id, kOpeningJournalSetting, kOpeningJournalFallback);
  return id.empty() ? std::string(kOpeningJournalFallback) : id;
}

// The records the import creates, as the owning components store them.
storage::Relation relation_record(std::string_view company_id, const ParsedRelation& r) {
  storage::Relation out;
  out.company_id = std::string(company_id);
  out.id = r.id;
  out.name = r.name;
  out.contact = r.contact;
  out.telephone = r.telephone;
  out.fax = r.fax;
  out.email = r.email;
  out.website = r.website;
  out.commerce_nr = r.commerce_nr;
  out.tax_registration_country = r.tax_registration_country.value_or("NL");
  out.tax_ident = r.tax_ident;
  out.street_address = r.street_address;
  out.postal_address = r.postal_address;
  out.bank_accounts = r.bank_accounts;
  return out;
}

storage::LedgerAccount account_record(std::string_view company_id, const ParsedLedgerAccount& a) {
  return {std::string(company_id), a.id, a.description, a.account_type, a.category, a.rgs_code};
}

storage::VatCode vat_code_record(std::string_view company_id, const ParsedVatCode& v) {
  return {std::string(company_id), v.id, v.description, core::Decimal(), v.to_pay_account_id,
          v.to_claim_account_id};
}

storage::Journal journal_record(std::string_view company_id, const ParsedAuditfile& file,
                                const std::string& id) {
  for (const ParsedJournal& j : file.journals) {
    if (j.id == id) return {std::string(company_id), j.id, j.description, j.journal_type};
  }
  // The company's opening journal, which the opening balance needs.
  return {std::string(company_id), id, "Opening balance", storage::JournalType::Opening};
}

template <class T>
std::string json_text(const T& record) {
  core::json::Json j;
  storage::to_json(j, record);
  return core::json::dump(j);
}

// One creation of master data past its approval step.
struct ApprovedCreation {
  std::string entity;  // "company", "relation", "ledger_account", "journal"
  std::string id;
  std::string payload;
  // Set when only soft rules matched: confirmed in the import's transaction.
  std::string recorded_change;
};

std::vector<ApprovedCreation> creations_of(const ImportPlan& plan, std::string_view company_id,
                                           const ParsedAuditfile& file) {
  std::vector<ApprovedCreation> out;
  if (plan.new_company) {
    core::json::Json payload = core::json::Json::object();
    payload["id"] = company_id;
    payload["name"] = file.company_name;
    out.push_back({"company", std::string(company_id), core::json::dump(payload), {}});
  }
  for (const std::string& id : plan.new_ledger_accounts) {
    const auto it = std::ranges::find(file.ledger_accounts, id, &ParsedLedgerAccount::id);
    out.push_back({"ledger_account", id, json_text(account_record(company_id, *it)), {}});
  }
  for (const std::string& id : plan.new_relations) {
    const auto it = std::ranges::find(file.relations, id, &ParsedRelation::id);
    out.push_back({"relation", id, json_text(relation_record(company_id, *it)), {}});
  }
  for (const std::string& id : plan.new_journals) {
    out.push_back({"journal", id, json_text(journal_record(company_id, file, id)), {}});
  }
  return out;
}

// The refusal of an import that a hard rule stops: an import cannot wait for
// an approval (no pending change can carry it out later), so the rule blocks
// it while it is on; the refusal names the rule, read in the import's own
// transaction before the step's record is undone with it.
DomainError blocked_by_rule(storage::Connection& conn, std::string_view scope,
                            const ApprovedCreation& c, std::string_view pending_change_id) {
  std::string rule;
  if (auto rules = approvals::rules_holding_change(conn, scope, pending_change_id);
      rules && !rules->empty()) {
    const approvals::HoldingRule& first = rules->front();
    rule = "rule=" + param_text(first.name) + "&rule_id=" + param_text(first.id) + "&";
  }
  return DomainError::validation("error.xaf.import_blocked_by_rule|" + rule +
                                 "entity=" + c.entity + "&id=" + param_text(c.id));
}

// Each creation through the approval step, inside the import's transaction:
// what a step records stands or falls with the import, so a refused import
// (one a hard rule blocks included) leaves no pending change behind and
// nobody is told of it. A hard rule or a failed step refuses the import.
storage::Result<void> pass_approval_steps(storage::Connection& conn, std::string_view company_id,
                                          const std::optional<std::string>& requester,
                                          std::vector<ApprovedCreation>& creations) {
  for (ApprovedCreation& c : creations) {
    // Companies are changed under the installation's own rules.
    const std::string scope(c.entity == "company" ? kImportDefaultCompany : company_id);
    const approvals::EntityApprovalOutcome outcome = approvals::request_entity_change_approval_in(
        conn, {scope, c.entity, "create", std::nullopt, requester, c.payload});
    switch (outcome.kind) {
      case approvals::EntityApprovalOutcome::Kind::Held:
        return storage::fail(blocked_by_rule(conn, scope, c, outcome.text));
      case approvals::EntityApprovalOutcome::Kind::Failed:
        if (outcome.long_write) return storage::fail(*outcome.long_write);
        return storage::fail(DomainError::storage(outcome.text));
      case approvals::EntityApprovalOutcome::Kind::GoAhead:
        c.recorded_change = outcome.text;
        break;
    }
  }
  return {};
}

storage::Result<void> refused_record(const ApprovedCreation& c, const DomainError& error) {
  return storage::fail(DomainError::validation("error.xaf.record_refused|entity=" + c.entity +
                                               "&id=" + param_text(c.id) +
                                               "&reason=" + reason_of(error)));
}

// Gives the write turn back between records when the import works in
// slices (a new company's build, or a long write into an existing company);
// nothing in one transaction.
storage::Result<void> yield_turn(storage::WriteSlices* slices, storage::LongWrite* write) {
  if (write != nullptr) return write->yield();
  if (slices == nullptr) return {};
  return slices->yield();
}

// The company and its master data, in the import's transaction. In slices
// (a new company built before its row exists) the company row and the
// approval confirmations are left to the reveal, and the periods are written
// first, as the bookings are checked against them.
storage::Result<void> write_master_data(storage::Connection& conn, const ParsedAuditfile& file,
                                        const ImportRequest& request,
                                        const std::vector<ApprovedCreation>& creations,
                                        ImportResult& result,
                                        storage::WriteSlices* slices = nullptr,
                                        storage::LongWrite* write = nullptr) {
  const std::string& company = request.company_id;
  const std::int32_t year = file.header.fiscal_year;
  const bool new_company = !creations.empty() && creations.front().entity == "company";
  if (!new_company || slices != nullptr) {
    if (auto ok = storage::ensure_fiscal_periods(conn, company, year); !ok) return ok;
  }
  for (const ApprovedCreation& c : creations) {
    storage::Result<void> saved;
    if (c.entity == "company") {
      if (slices != nullptr) continue;
      saved = companies::create_company_record(conn, {company, file.company_name}, year,
                                               request.requester);
    } else if (c.entity == "ledger_account") {
      const auto it = std::ranges::find(file.ledger_accounts, c.id, &ParsedLedgerAccount::id);
      saved = ledger::save_ledger_account(conn, account_record(company, *it), true);
      ++result.ledger_accounts;
    } else if (c.entity == "relation") {
      const auto it = std::ranges::find(file.relations, c.id, &ParsedRelation::id);
      saved = ledger::save_relation_record(conn, relation_record(company, *it), true);
      ++result.relations;
    } else {
      saved = ledger::save_journal_record(conn, journal_record(company, file, c.id), true);
      ++result.journals;
    }
    if (!saved) return refused_record(c, saved.error());
    if (slices == nullptr && !c.recorded_change.empty()) {
      const std::string scope(c.entity == "company" ? kImportDefaultCompany : company);
      if (auto ok = approvals::confirm_entity_change(conn, scope, c.recorded_change); !ok) {
        return ok;
      }
    }
    if (auto ok = yield_turn(slices, write); !ok) return ok;
  }
  // VAT codes have no approval step: stored as the VAT route stores them,
  // with rate 0 (an audit file carries none).
  std::unordered_set<std::string> seen;
  for (const ParsedVatCode& v : file.vat_codes) {
    if (!seen.insert(v.id).second) continue;
    auto stored = storage::get_vat_code(conn, company, v.id);
    if (!stored) return storage::fail(std::move(stored.error()));
    if (*stored) continue;
    if (auto ok = storage::insert_vat_code(conn, vat_code_record(company, v)); !ok) {
      ApprovedCreation c{"vat_code", v.id, {}, {}};
      return refused_record(c, ok.error());
    }
    ++result.vat_codes;
    if (auto ok = yield_turn(slices, write); !ok) return ok;
  }
  return {};
}

// What the import's transaction leaves for after its commit.
struct Committed {
  std::vector<journal::BookingInTransaction> bookings;
};

journal::BookingOptions import_booking_options(const ImportRequest& request) {
  journal::BookingOptions options;
  // The file states year and period; the service checks they are the date's.
  options.derive_period = false;
  options.check_duplicates = false;
  options.apply_approval_rules = true;
  // A failed approval step refuses the import rather than holding one
  // booking of it unrequested.
  options.refuse_on_approval_failure = true;
  options.requester = request.requester;
  // The proactive checks judge a booking typed in, not a ledger moved in.
  options.run_checks = false;
  return options;
}

storage::Result<void> write_bookings(storage::Connection& conn, const ImportRequest& request,
                                     std::vector<FileBooking>& bookings, bool overlap,
                                     ImportResult& result, Committed& committed,
                                     storage::WriteSlices* slices = nullptr,
                                     storage::LongWrite* write = nullptr) {
  const journal::BookingOptions options = import_booking_options(request);
  for (FileBooking& b : bookings) {
    if (overlap && b.opening && request.mode == OpeningBalanceMode::KeepExisting) {
      ++result.opening_balance_rows_skipped;
      continue;
    }
    const std::size_t lines = b.booking.lines.size();
    const std::string named = booking_params(b);
    auto booked = journal::book_transaction_in(conn, std::move(b.booking), options);
    if (!booked) {
      return storage::fail(DomainError::validation("error.xaf.booking_refused|" + named +
                                                   "&reason=" + reason_of(booked.error())));
    }
    ++result.transactions;
    result.transaction_lines += lines;
    if (booked->result.approval && booked->result.approval->hard_locked) {
      ++result.transactions_held;
    }
    committed.bookings.push_back(std::move(*booked));
    if (auto ok = yield_turn(slices, write); !ok) return ok;
  }
  return {};
}

storage::Result<void> record_import(storage::Connection& conn, const ParsedAuditfile& file,
                                    const ImportRequest& request) {
  auto kept =
      conn.execute("INSERT INTO xaf_imports (company_id, sha256, fiscal_year) VALUES (?1, ?2, ?3)",
                   {request.company_id, request.sha256, std::int64_t{file.header.fiscal_year}});
  if (!kept) return storage::fail(std::move(kept.error()));
  return {};
}

// Under the write: no other import of these bytes, and the company as the
// plan read it (what was approved and authorised is what is written).
storage::Result<void> check_unchanged(storage::Connection& conn, const ParsedAuditfile& file,
                                      const ImportRequest& request, const ImportPlan& plan) {
  auto imported = already_imported(conn, request.company_id, request.sha256);
  if (!imported) return storage::fail(std::move(imported.error()));
  if (*imported) return storage::fail(DomainError::already_exists("AuditFile", request.sha256));
  auto now = plan_auditfile_import(conn, request.company_id, file);
  if (!now) return storage::fail(std::move(now.error()));
  if (*now != plan) return storage::fail(DomainError::validation("error.xaf.changed_meanwhile"));
  return {};
}

storage::Result<void> import_in_one_transaction(
    storage::Connection& conn, const ParsedAuditfile& file, const ImportRequest& request,
    const ImportPlan& plan, std::vector<ApprovedCreation>& creations,
    std::vector<FileBooking>& bookings, ImportResult& result, Committed& committed) {
  const std::string& company = request.company_id;
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  if (auto ok = check_unchanged(conn, file, request, plan); !ok) return ok;
  if (auto ok = pass_approval_steps(conn, company, request.requester, creations); !ok) {
    return ok;
  }
  if (auto ok = write_master_data(conn, file, request, creations, result); !ok) return ok;
  if (plan.overlap && request.mode == OpeningBalanceMode::Overwrite) {
    auto stored = journal::opening_booking_ids(conn, company, file.header.fiscal_year);
    if (!stored) return storage::fail(std::move(stored.error()));
    for (const std::int64_t id : *stored) {
      if (auto ok = journal::erase_booking(conn, company, id); !ok) {
        return storage::fail(DomainError::validation(
            "error.xaf.opening_not_replaced|transaction_id=" + std::to_string(id) +
            "&reason=" + reason_of(ok.error())));
      }
    }
  }
  if (auto ok = write_bookings(conn, request, bookings, plan.overlap, result, committed); !ok) {
    return ok;
  }
  if (auto ok = record_import(conn, file, request); !ok) return ok;
  return tx->commit();
}

// The tables an import into an existing company writes (the master data,
// the approval steps, the bookings with their number counter and a removed
// opening booking's traces), each insert, update and delete kept so a
// failure or the sweep sets the whole import back, the numbering with it.
constexpr std::string_view kImportWrittenTables[] = {
    "fiscal_periods",         "ledger_accounts",   "relations",
    "relation_bank_accounts", "journals",          "vat_codes",
    "pending_changes",        "approval_requests", "transaction_authors",
    "transactions",           "transaction_lines", "bank_staging_lines",
    "sequences"};

// The tables whose rows go with a booking's deletion (a cascade), as
// (table, its column naming the booking): removed before the booking, so
// their records come first and an undo puts the booking back before them.
storage::Result<std::vector<std::pair<std::string, std::string>>> booking_dependants(
    storage::Connection& conn) {
  auto rows = conn.query(
      "SELECT m.name, f.\"from\" FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
      "WHERE m.type = 'table' AND f.\"table\" = 'transactions' AND f.\"to\" = 'id' AND "
      "f.on_delete = 'CASCADE' ORDER BY m.name");
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (const storage::Row& r : *rows) out.emplace_back(r.str(0), r.str(1));
  return out;
}

// The year's stored opening bookings deleted for the file's (overwrite),
// each with what hangs on it, in the long write's slices.
storage::Result<void> erase_stored_openings(
    storage::LongWrite& write, std::string_view company, std::int32_t year,
    const std::vector<std::pair<std::string, std::string>>& dependants) {
  storage::Connection& conn = write.conn();
  auto stored = journal::opening_booking_ids(conn, company, year);
  if (!stored) return storage::fail(std::move(stored.error()));
  for (const std::int64_t id : *stored) {
    for (const auto& [table, column] : dependants) {
      // Our own names, read from the schema; quoted all the same.
      auto gone = conn.execute("DELETE FROM " + storage::quote_identifier(table) +
                                   " WHERE company_id = ?1 AND " +
                                   storage::quote_identifier(column) + " = ?2",
                               {std::string(company), id});
      if (!gone) return storage::fail(std::move(gone.error()));
    }
    if (auto ok = journal::erase_booking(conn, company, id); !ok) {
      return storage::fail(DomainError::validation(
          "error.xaf.opening_not_replaced|transaction_id=" + std::to_string(id) +
          "&reason=" + reason_of(ok.error())));
    }
    if (auto ok = write.yield(); !ok) return ok;
  }
  return {};
}

// Into an existing company as a storage::LongWrite: registered for the
// company (a second long write of it is refused), every table it writes
// captured, a slice per record with the write turn given back in between.
// The master data and bookings imported so far show meanwhile; the
// import's row is written in the last short transaction. A refusal or
// failure sets back what the committed slices did; a stop leaves it to
// sweep_long_writes.
storage::Result<void> import_existing_company_in_slices(
    storage::Connection& conn, const ParsedAuditfile& file, const ImportRequest& request,
    const ImportPlan& plan, std::vector<ApprovedCreation>& creations,
    std::vector<FileBooking>& bookings, ImportResult& result, Committed& committed) {
  const std::string& company = request.company_id;
  auto dependants = booking_dependants(conn);
  if (!dependants) return storage::fail(std::move(dependants.error()));
  auto write = storage::LongWrite::begin(conn, company, "xaf_import");
  if (!write) return storage::fail(std::move(write.error()));
  auto done = [&]() -> storage::Result<void> {
    for (const std::string_view table : kImportWrittenTables) {
      if (auto kept = write->capture(table); !kept) return kept;
    }
    for (const auto& [table, column] : *dependants) {
      if (std::ranges::find(kImportWrittenTables, table) != std::end(kImportWrittenTables)) {
        continue;
      }
      if (auto kept = write->capture(table); !kept) return kept;
    }
    // Under the registration: no other import of these bytes, and the
    // company as the plan read it.
    if (auto ok = check_unchanged(conn, file, request, plan); !ok) return ok;
    // The steps before any record is written: a held change refuses the
    // import in its first slice.
    if (auto ok = pass_approval_steps(conn, company, request.requester, creations); !ok) {
      return ok;
    }
    if (auto ok = write_master_data(conn, file, request, creations, result, nullptr, &*write);
        !ok) {
      return ok;
    }
    if (plan.overlap && request.mode == OpeningBalanceMode::Overwrite) {
      if (auto ok = erase_stored_openings(*write, company, file.header.fiscal_year, *dependants);
          !ok) {
        return ok;
      }
    }
    if (auto ok = write_bookings(conn, request, bookings, plan.overlap, result, committed, nullptr,
                                 &*write);
        !ok) {
      return ok;
    }
    return write->finish(
        [&](storage::Connection& last) { return record_import(last, file, request); });
  }();
  if (!done) {
    committed.bookings.clear();
    return storage::fail(write->fail(std::move(done.error())));
  }
  return {};
}

// A new company built a slice at a time, other writers taking the write turn
// in between: its rows are written under a registered build before its
// company row exists (with the triggers off, whose company checks would
// refuse them), so nothing of it shows until one short last transaction
// inserts the company with its groups and administrator and passes the
// approval steps. A failure removes what was built; a stop leaves it to the
// sweep. REQUIRES: every trigger covered (company_build_triggers_covered).
storage::Result<void> import_new_company_in_slices(
    storage::Connection& conn, const ParsedAuditfile& file, const ImportRequest& request,
    const ImportPlan& plan, std::vector<ApprovedCreation>& creations,
    std::vector<FileBooking>& bookings, ImportResult& result, Committed& committed) {
  const std::string& company = request.company_id;
  const storage::ActiveCompanyBuild working(company);
  {
    auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
    if (!tx) return storage::fail(std::move(tx.error()));
    if (auto ok = check_unchanged(conn, file, request, plan); !ok) return ok;
    {
      // A trial of the approval steps, undone: a held change refuses the
      // import before anything is built. The steps run for real in the reveal.
      auto trial = storage::WriteScope::begin(conn);
      if (!trial) return storage::fail(std::move(trial.error()));
      std::vector<ApprovedCreation> tried = creations;
      if (auto ok = pass_approval_steps(conn, company, request.requester, tried); !ok) return ok;
    }
    if (auto registered = storage::register_company_build(conn, company, "build",
                                                          core::system_clock().now().to_rfc3339());
        !registered) {
      if (storage::is_storage_busy(registered.error())) {
        return storage::fail(std::move(registered.error()));
      }
      // Another import or copy is building this company id.
      return storage::fail(DomainError::validation("error.xaf.changed_meanwhile"));
    }
    if (auto committed_tx = tx->commit(); !committed_tx) return committed_tx;
  }
  auto built = [&]() -> storage::Result<void> {
    const storage::TriggersOffScope triggers(conn);
    if (!triggers.off()) {
      return storage::fail(DomainError::storage("a company build needs the triggers off"));
    }
    auto slices = storage::WriteSlices::begin(conn);
    if (!slices) return storage::fail(std::move(slices.error()));
    if (auto ok = write_master_data(conn, file, request, creations, result, &*slices); !ok) {
      return ok;
    }
    if (auto ok =
            write_bookings(conn, request, bookings, plan.overlap, result, committed, &*slices);
        !ok) {
      return ok;
    }
    if (auto ok = record_import(conn, file, request); !ok) return ok;
    return slices->finish();
  }();
  auto revealed = [&]() -> storage::Result<void> {
    if (!built) return built;
    auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
    if (!tx) return storage::fail(std::move(tx.error()));
    auto ours = conn.query_one(
        "SELECT 1 FROM company_builds WHERE id = ?1 AND kind = 'build' AND NOT EXISTS (SELECT 1 "
        "FROM companies WHERE id = ?1)",
        {company});
    if (!ours) return storage::fail(std::move(ours.error()));
    if (!*ours) return storage::fail(DomainError::validation("error.xaf.changed_meanwhile"));
    if (auto gone = conn.execute("DELETE FROM company_builds WHERE id = ?1", {company}); !gone) {
      return storage::fail(std::move(gone.error()));
    }
    // The steps first, as in one transaction: a step reads the record's
    // state before its write.
    if (auto ok = pass_approval_steps(conn, company, request.requester, creations); !ok) {
      return ok;
    }
    if (auto ok = companies::create_company_record(conn, {company, file.company_name},
                                                   file.header.fiscal_year, request.requester);
        !ok) {
      return refused_record(creations.front(), ok.error());
    }
    for (const ApprovedCreation& c : creations) {
      if (c.recorded_change.empty()) continue;
      const std::string scope(c.entity == "company" ? kImportDefaultCompany : company);
      if (auto ok = approvals::confirm_entity_change(conn, scope, c.recorded_change); !ok) {
        return ok;
      }
    }
    return tx->commit();
  }();
  if (!revealed) {
    committed.bookings.clear();
    // Best effort: what is left stays registered for the sweep.
    (void)storage::remove_company_rows_in_slices(conn, company);
    return revealed;
  }
  return {};
}

}  // namespace

storage::Result<OpeningBalanceMode> read_opening_balance_mode(
    const std::optional<std::string>& text) {
  if (!text || *text == "keep_existing") return OpeningBalanceMode::KeepExisting;
  if (*text == "merge") return OpeningBalanceMode::Merge;
  if (*text == "overwrite") return OpeningBalanceMode::Overwrite;
  return storage::fail(
      DomainError::validation("error.xaf.invalid_opening_balance_mode|mode=" + param_text(*text)));
}

std::string_view opening_balance_mode_name(OpeningBalanceMode mode) {
  switch (mode) {
    case OpeningBalanceMode::KeepExisting:
      return "keep_existing";
    case OpeningBalanceMode::Merge:
      return "merge";
    case OpeningBalanceMode::Overwrite:
      return "overwrite";
  }
  return "keep_existing";
}

storage::TransactionLine map_parsed_line_to_transaction_line(const ParsedTransactionLine& line,
                                                             std::int64_t line_nr) {
  storage::TransactionLine out;
  out.line_nr = line_nr;
  out.account_id = line.account_id;
  out.doc_ref = line.doc_ref;
  out.effective_date = line.effective_date;
  out.description = line.description;
  const bool negative = line.amount.is_negative();
  out.amount = line.amount.abs();
  out.debit_credit = line.debit_credit;
  if (negative) {
    out.debit_credit = line.debit_credit == storage::DebitCredit::Debit
                           ? storage::DebitCredit::Credit
                           : storage::DebitCredit::Debit;
  }
  out.relation_id = line.relation_id;
  out.invoice_ref = line.invoice_ref;
  return out;
}

storage::Result<ImportPlan> plan_auditfile_import(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  const ParsedAuditfile& file) {
  ImportPlan plan;
  auto exists = storage::has_company(conn, company_id);
  if (!exists) return storage::fail(std::move(exists.error()));
  plan.new_company = !*exists;
  // Each id once: a file that repeats one creates it once.
  auto collect = [&](const auto& items, auto id_of, auto stored,
                     std::vector<std::string>& out) -> storage::Result<void> {
    std::unordered_set<std::string> seen;
    for (const auto& item : items) {
      const std::string& id = id_of(item);
      if (!seen.insert(id).second) continue;
      if (!plan.new_company) {
        auto found = stored(id);
        if (!found) return storage::fail(std::move(found.error()));
        if (*found) continue;
      }
      out.push_back(id);
    }
    return {};
  };
  if (auto ok = collect(
          file.relations, [](const ParsedRelation& r) -> const std::string& { return r.id; },
          [&](const std::string& id) { return storage::relation_exists(conn, company_id, id); },
          plan.new_relations);
      !ok) {
    return storage::fail(std::move(ok.error()));
  }
  if (auto ok = collect(
          file.ledger_accounts,
          [](const ParsedLedgerAccount& a) -> const std::string& { return a.id; },
          [&](const std::string& id) {
            return storage::ledger_account_exists(conn, company_id, id);
          },
          plan.new_ledger_accounts);
      !ok) {
    return storage::fail(std::move(ok.error()));
  }
  auto vat_stored = [&](const std::string& id) -> storage::Result<bool> {
    auto code = storage::get_vat_code(conn, company_id, id);
    if (!code) return storage::fail(std::move(code.error()));
    return code->has_value();
  };
  if (auto ok = collect(
          file.vat_codes, [](const ParsedVatCode& v) -> const std::string& { return v.id; },
          vat_stored, plan.new_vat_codes);
      !ok) {
    return storage::fail(std::move(ok.error()));
  }
  auto journal_stored = [&](const std::string& id) -> storage::Result<bool> {
    auto journal = storage::get_journal(conn, company_id, id);
    if (!journal) return storage::fail(std::move(journal.error()));
    return journal->has_value();
  };
  std::vector<ParsedJournal> journals = file.journals;
  if (has_opening_balance(file)) {
    const std::string opening = opening_journal_of(conn, company_id);
    if (std::ranges::find(journals, opening, &ParsedJournal::id) == journals.end()) {
      journals.push_back({opening, "Opening balance", storage::JournalType::Opening});
    }
  }
  if (auto ok = collect(
          journals, [](const ParsedJournal& j) -> const std::string& { return j.id; },
          journal_stored, plan.new_journals);
      !ok) {
    return storage::fail(std::move(ok.error()));
  }

  bool file_has_opening = has_opening_balance(file);
  for (const ParsedTransaction& t : file.transactions) {
    if (file_has_opening) break;
    file_has_opening =
        t.period_number == 0 || std::ranges::any_of(file.journals, [&](const ParsedJournal& j) {
          return j.id == t.journal_id && j.journal_type == storage::JournalType::Opening;
        });
  }
  if (file_has_opening && !plan.new_company) {
    auto stored = journal::opening_booking_ids(conn, company_id, file.header.fiscal_year);
    if (!stored) return storage::fail(std::move(stored.error()));
    plan.overlap = !stored->empty();
  }
  return plan;
}

storage::Result<ImportResult> import_auditfile(storage::Pool& pool, const ParsedAuditfile& file,
                                               const ImportRequest& request) {
  const std::string& company = request.company_id;
  // The installation's own rows live there; nothing is booked into it.
  if (core::equals_ignore_ascii_case(company, "system")) {
    return storage::fail(DomainError::validation("error.company.reserved_system"));
  }
  // A caller may hand in a record it did not read through read_auditfile.
  if (auto ok = check_text_bounds(file); !ok) return storage::fail(std::move(ok.error()));
  ImportResult result;
  result.company_id = company;
  result.company_name = file.company_name;
  result.fiscal_year = file.header.fiscal_year;
  result.total_debit = file.total_debit;
  result.total_credit = file.total_credit;

  // What can be refused without writing, before anything is asked of an
  // approver: the digest, the plan, the balance and the references.
  ImportPlan plan;
  std::vector<FileBooking> bookings;
  {
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    auto imported = already_imported(**conn, company, request.sha256);
    if (!imported) return storage::fail(std::move(imported.error()));
    if (*imported) return storage::fail(DomainError::already_exists("AuditFile", request.sha256));
    auto planned = plan_auditfile_import(**conn, company, file);
    if (!planned) return storage::fail(std::move(planned.error()));
    plan = std::move(*planned);
    // The new company's id and name, before anything is built under them.
    if (plan.new_company) {
      if (auto ok = companies::check_company_create({company, file.company_name}); !ok) {
        auto refused = refused_record({"company", company, {}, {}}, ok.error());
        return storage::fail(std::move(refused.error()));
      }
    }
    auto made = file_bookings(file, company, opening_journal_of(**conn, company));
    if (!made) return storage::fail(std::move(made.error()));
    bookings = std::move(*made);
    if (auto ok = check_references(**conn, company, plan.new_company, file, bookings); !ok) {
      return storage::fail(std::move(ok.error()));
    }
  }
  result.opening_balance_overlap_detected = plan.overlap;
  result.opening_balance_mode_applied =
      plan.overlap ? std::string(opening_balance_mode_name(request.mode)) : "merge";

  std::vector<ApprovedCreation> creations = creations_of(plan, company, file);

  Committed committed;
  {
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    // A new company can be built out of sight a slice at a time (else in
    // one transaction); into an existing one the import is a long write.
    bool in_slices = true;
    if (plan.new_company) {
      auto covered = storage::company_build_triggers_covered(**conn);
      if (!covered) return storage::fail(std::move(covered.error()));
      in_slices = *covered;
    }
    auto done = !plan.new_company
                    ? import_existing_company_in_slices(**conn, file, request, plan, creations,
                                                        bookings, result, committed)
                : in_slices ? import_new_company_in_slices(**conn, file, request, plan, creations,
                                                           bookings, result, committed)
                            : import_in_one_transaction(**conn, file, request, plan, creations,
                                                        bookings, result, committed);
    if (!done) return storage::fail(std::move(done.error()));
  }
  // Committed: now the approvers are told.
  const journal::BookingOptions options = import_booking_options(request);
  for (journal::BookingInTransaction& booked : committed.bookings) {
    journal::finish_booking_in_transaction(pool, booked, options);
  }
  for (const ApprovedCreation& c : creations) {
    if (c.recorded_change.empty()) continue;
    const std::string scope(c.entity == "company" ? kImportDefaultCompany : company);
    approvals::announce_entity_change(pool, scope, c.recorded_change);
  }
  return result;
}

}  // namespace tallvane::xaf
