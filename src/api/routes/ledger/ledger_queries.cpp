/*
 * Turns the raw query strings of the ledger routes into typed records. Each reader binds parameter
 * names to the optional fields of a fresh record and lets the record reader fill them, so a
 * parameter that is left out stays unset and the handler decides what that means.
 */
#include "api/routes/ledger/ledger_routes.hpp"

namespace tallvane::api::routes::ledger {

core::query::Result<LedgerListQuery> read_ledger_list_query(std::string_view raw) {
  LedgerListQuery q;
  core::query::RecordReader r;
  r.optional("search", q.search);
  r.optional("account_type", q.account_type);
  r.optional("category", q.category);
  r.optional("page", q.page);
  r.optional("per_page", q.per_page);
  r.optional("company_id", q.company_id);
  r.optional("sort_by", q.sort_by);
  r.optional("sort_dir", q.sort_dir);
  return r.read(raw, q);
}

core::query::Result<IdQuery> read_id_query(std::string_view raw) {
  IdQuery q;
  core::query::RecordReader r;
  r.optional("id", q.id);
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

// For `id=1000&fiscal_year=2024` the id and the year are set, while company_id and up_to_period
// stay empty for ledger_balance to deal with.
core::query::Result<LedgerBalanceQuery> read_ledger_balance_query(std::string_view raw) {
  LedgerBalanceQuery q;
  core::query::RecordReader r;
  r.optional("id", q.id);
  r.optional("company_id", q.company_id);
  r.optional("fiscal_year", q.fiscal_year);
  r.optional("up_to_period", q.up_to_period);
  return r.read(raw, q);
}

core::query::Result<LedgerEntriesQuery> read_ledger_entries_query(std::string_view raw) {
  LedgerEntriesQuery q;
  core::query::RecordReader r;
  r.optional("id", q.id);
  r.optional("company_id", q.company_id);
  r.optional("fiscal_year", q.fiscal_year);
  r.optional("page", q.page);
  r.optional("per_page", q.per_page);
  return r.read(raw, q);
}

}  // namespace tallvane::api::routes::ledger
