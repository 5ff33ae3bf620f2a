/*
 * Gathers one company's fiscal year from storage into XafExportData, which the audit file writer
 * takes, by one of two routes. assemble_xaf_export holds the year whole: master data, journals
 * with their bookings, dates, periods the bookings need, currency and company. stream_xaf_export
 * builds a head whose journals carry no bookings, and XafStoredBookings reads those from storage
 * during the writing. The two functions that take a pool open the read transaction and refuse
 * during a long write; the `_in` functions do neither and leave both to their caller.
 */
#include "xaf/xaf_export.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "companies/company_store.hpp"
#include "core/clock.hpp"
#include "journal/fiscal_calendar.hpp"
#include "storage/journals_repo.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/long_write.hpp"
#include "storage/periods_repo.hpp"
#include "storage/relations_repo.hpp"
#include "storage/settings.hpp"
#include "storage/transactions_repo.hpp"
#include "storage/vat_codes_repo.hpp"
#include "xaf/xaf_writer.hpp"

namespace tallvane::xaf {

namespace {

using storage::DomainError;

// Whole tables: an audit file that left rows out would misstate the year.
storage::ListParams xaf_whole_table() {
  // One page of the largest size the field can ask for, so callers take `items` once and need no
  // paging loop.
  storage::ListParams params;
  params.page = 1;
  params.per_page = std::numeric_limits<std::uint32_t>::max();
  return params;
}

// The values go in by position: their order must follow the members of XafExportRelation, since
// two neighbours of one type would swap without a compile error. The relation is left emptied.
XafExportRelation xaf_relation_of(storage::Relation&& r) {
  return XafExportRelation{std::move(r.id),
                           std::move(r.name),
                           std::move(r.contact),
                           std::move(r.telephone),
                           std::move(r.fax),
                           std::move(r.email),
                           std::move(r.website),
                           std::move(r.commerce_nr),
                           std::move(r.tax_registration_country),
                           std::move(r.tax_ident),
                           std::move(r.street_address),
                           std::move(r.postal_address),
                           std::move(r.bank_accounts)};
}

// Appends, so `data` must come in with these lists empty. The periods are those of `year`; the
// other lists are read for the company without a year. The first failing read ends it with `data`
// partly filled, and the callers then drop `data`.
storage::Result<void> read_xaf_master_data(storage::Connection& conn, std::string_view company,
                                           std::int32_t year, XafExportData& data) {
  auto relations = storage::search_relations(conn, company, std::nullopt, xaf_whole_table());
  if (!relations) return storage::fail(std::move(relations.error()));
  data.relations.reserve(relations->items.size());
  for (storage::Relation& r : relations->items)
    data.relations.push_back(xaf_relation_of(std::move(r)));

  auto accounts = storage::list_ledger_accounts(conn, company, {}, xaf_whole_table());
  if (!accounts) return storage::fail(std::move(accounts.error()));
  data.ledger_accounts.reserve(accounts->items.size());
  for (storage::LedgerAccount& a : accounts->items) {
    data.ledger_accounts.push_back({std::move(a.id), std::move(a.description), a.account_type});
  }

  auto vat = storage::list_vat_codes(conn, company);
  if (!vat) return storage::fail(std::move(vat.error()));
  data.vat_codes.reserve(vat->size());
  for (storage::VatCode& v : *vat) {
    data.vat_codes.push_back({std::move(v.id), std::move(v.description),
                              std::move(v.to_pay_account_id), std::move(v.to_claim_account_id)});
  }

  auto periods = storage::list_fiscal_periods(conn, company, year);
  if (!periods) return storage::fail(std::move(periods.error()));
  // One place to spare for the period 0 that add_xaf_periods_of_bookings may add: 12 stored
  // periods reserve 13.
  data.periods.reserve(periods->size() + 1);
  for (storage::FiscalPeriod& p : *periods) {
    data.periods.push_back({p.period_number, std::move(p.description), p.start_date, p.end_date});
  }
  return {};
}

// map_transaction_line_to_xaf for a booking the caller no longer needs: the
// texts are moved, not copied (a year may hold millions of lines). A booking
// stored with the base currency itself carries no foreign amount.
XafExportTransaction take_xaf_transaction(storage::Transaction&& t,
                                          std::string_view base_currency) {
  XafExportTransaction x{t.id, std::move(t.description), t.period_number, t.date, {}};
  x.lines.reserve(t.lines.size());
  for (storage::TransactionLine& line : t.lines) {
    XafExportLine l;
    // Line numbers are text in the export, so 7 becomes "7".
    l.line.line_nr = std::to_string(line.line_nr);
    l.line.account_id = std::move(line.account_id);
    l.line.description = std::move(line.description);
    l.line.doc_ref = std::move(line.doc_ref);
    l.line.effective_date = line.effective_date;
    // The file's amount is in the base currency: a line of 110.00 with a base amount of 100.00 is
    // exported as 100.00, and 110.00 goes into `foreign` if the booking's currency is a foreign
    // one. A line without a base amount exports its own.
    l.line.amount = line.base_amount.value_or(line.amount);
    l.line.debit_credit = line.debit_credit;
    l.line.relation_id = std::move(line.relation_id);
    l.line.invoice_ref = std::move(line.invoice_ref);
    // The currency belongs to the booking and is copied for each line; moving it would leave the
    // second line without one.
    if (t.currency && !t.currency->empty() && *t.currency != base_currency)
      l.foreign = XafForeignAmount{*t.currency, line.amount};
    x.lines.push_back(std::move(l));
  }
  // Given back as the year is taken over, so the two forms of it are not
  // held at once.
  std::vector<storage::TransactionLine>().swap(t.lines);
  // Unlike clear(), the swap gives back the capacity too: the temporary takes the buffer and frees
  // it at the end of that statement.
  return x;
}

// Keeps the order of the bookings. The vector passed in stays with the caller, its bookings
// emptied of their lines one by one as they are taken over.
std::vector<XafExportTransaction> take_xaf_transactions(
    std::vector<storage::Transaction>&& transactions, std::string_view base_currency) {
  std::vector<XafExportTransaction> out;
  out.reserve(transactions.size());
  for (storage::Transaction& t : transactions) {
    out.push_back(take_xaf_transaction(std::move(t), base_currency));
  }
  return out;
}

// Reads one journal's bookings at a time and converts them before the next query, so the stored
// form of at most one journal is in memory beside the export form.
storage::Result<void> read_xaf_journals(storage::Connection& conn, std::string_view company,
                                        std::int32_t year, XafExportData& data) {
  auto journals = storage::list_journals(conn, company);
  if (!journals) return storage::fail(std::move(journals.error()));
  const std::string base = storage::base_currency(conn, company);
  for (storage::Journal& j : *journals) {
    auto bookings = storage::posted_bookings_of_journal_year(conn, company, j.id, year);
    if (!bookings) return storage::fail(std::move(bookings.error()));
    // A journal without posted bookings in the year is left out here; assemble_xaf_head_in lists
    // it all the same, as it reads no bookings.
    if (bookings->empty()) continue;
    data.journals.push_back({std::move(j.id), std::move(j.description), j.journal_type,
                             take_xaf_transactions(std::move(*bookings), base)});
  }
  return {};
}

// The company as stored; its id stands in for a missing name, NL for a
// missing tax country.
storage::Result<void> read_xaf_company(storage::Connection& conn, std::string_view company,
                                       XafExportData& data) {
  // The defaults come first, so that a company without a stored record still leaves with all of
  // them filled in.
  data.company_ident = std::string(company);
  data.company_name = std::string(company);
  data.tax_registration_country = "NL";
  data.street_address.country = "NL";
  auto stored = companies::load_company(conn, std::string(company));
  if (!stored) return storage::fail(std::move(stored.error()));
  // Two levels: a failed read was returned above, while an empty value means no record is stored,
  // which is no error and keeps the defaults.
  if (!*stored) return {};
  const companies::CompanyDetails& c = **stored;
  if (!c.name.empty()) data.company_name = c.name;
  data.tax_registration_country = c.tax_registration_country;
  data.tax_reg_ident = c.tax_ident.value_or("");
  // Replaces the whole address, the default country included.
  data.street_address = {c.street.value_or(""), c.city.value_or(""), c.postal_code.value_or(""),
                         c.country};
  return {};
}

// The header's dates: those of the year's periods, else the fiscal year's
// own first and last day.
storage::Result<void> set_xaf_year_dates(storage::Connection& conn, std::string_view company_id,
                                         std::int32_t year, XafExportData& data) {
  // The test is also a precondition: std::ranges::min and max may not be given an empty range.
  if (!data.periods.empty()) {
    // First day and last day are sought separately, so the periods may come in any order and the
    // two dates may come from different periods: January to December gives 1 January and 31
    // December.
    data.start_date = std::ranges::min(data.periods, {}, &ParsedPeriod::start_date).start_date;
    data.end_date = std::ranges::max(data.periods, {}, &ParsedPeriod::end_date).end_date;
    return {};
  }
  auto days = journal::fiscal_year_days_of(conn, company_id, year);
  if (!days) return storage::fail(std::move(days.error()));
  data.start_date = days->first_day;
  data.end_date = days->last_day;
  return {};
}

// Every booking's period must be a period of the file.
void add_xaf_booking_periods(XafExportData& data) {
  // Holds each number once. A std::uint8_t has 256 values, so the linear search stays short
  // however many bookings the year has.
  std::vector<std::uint8_t> numbers;
  for (const XafExportJournal& j : data.journals) {
    for (const XafExportTransaction& t : j.transactions) {
      if (std::ranges::find(numbers, t.period_number) == numbers.end()) {
        numbers.push_back(t.period_number);
      }
    }
  }
  add_xaf_periods_of_bookings(data, numbers);
}

}  // namespace

// Opening bookings sit in period 0, which the year does not store: it is
// added, dated the year's first day. Another missing number spans the year.
void add_xaf_periods_of_bookings(XafExportData& data, std::span<const std::uint8_t> numbers) {
  // Needs `start_date` and `end_date` to be set, as the added periods copy them. `numbers` may
  // repeat. With periods 1 to 12 stored and the numbers 0, 3, 13, 13, `missing` becomes 0 and 13,
  // and the list ends as 0 to 13.
  std::vector<std::uint8_t> missing;
  for (const std::uint8_t number : numbers) {
    const bool known = std::ranges::any_of(
        data.periods, [&](const ParsedPeriod& p) { return p.number == number; });
    if (!known && std::ranges::find(missing, number) == missing.end()) missing.push_back(number);
  }
  for (const std::uint8_t number : missing) {
    if (number == 0) {
      data.periods.push_back({0, "Openingsbalans", data.start_date, data.start_date});
    } else {
      // std::to_string takes the std::uint8_t as an integer, so 13 gives "Periode 13" and not a
      // character.
      data.periods.push_back(
          {number, "Periode " + std::to_string(number), data.start_date, data.end_date});
    }
  }
  // The added periods were appended at the end; sorting by number brings period 0 to the front.
  std::ranges::sort(data.periods, {}, &ParsedPeriod::number);
}

// The copying counterpart of the loop in take_xaf_transaction, for a line its owner keeps.
// `currency` is that of the booking, and any non-empty one counts as foreign: there is no
// comparison with the base currency here. `foreign` gets the line's own amount, not the base
// amount.
XafExportLine map_transaction_line_to_xaf(const storage::TransactionLine& line,
                                          const std::optional<std::string>& currency) {
  XafExportLine out;
  out.line.line_nr = std::to_string(line.line_nr);
  out.line.account_id = line.account_id;
  out.line.description = line.description;
  out.line.doc_ref = line.doc_ref;
  out.line.effective_date = line.effective_date;
  out.line.amount = line.base_amount.value_or(line.amount);
  out.line.debit_credit = line.debit_credit;
  out.line.relation_id = line.relation_id;
  out.line.invoice_ref = line.invoice_ref;
  if (currency && !currency->empty()) out.foreign = XafForeignAmount{*currency, line.amount};
  return out;
}

// Leaves the bookings untouched, unlike take_xaf_transactions, at the price of holding both forms
// at once.
std::vector<XafExportTransaction> map_transactions_to_xaf(
    std::span<const storage::Transaction> transactions) {
  std::vector<XafExportTransaction> out;
  out.reserve(transactions.size());
  for (const storage::Transaction& t : transactions) {
    XafExportTransaction x{t.id, t.description, t.period_number, t.date, {}};
    x.lines.reserve(t.lines.size());
    // The booking service clears the currency of a booking in the base
    // currency, so a currency here is a foreign one.
    for (const storage::TransactionLine& line : t.lines) {
      x.lines.push_back(map_transaction_line_to_xaf(line, t.currency));
    }
    out.push_back(std::move(x));
  }
  return out;
}

namespace {

// The read transaction of a whole export, on a connection of the pool.
storage::Result<void> begin_xaf_snapshot(storage::Connection& conn, std::string_view company_id,
                                         std::optional<storage::Tx>& snapshot) {
  // One read transaction: the master data, bookings and lines of the file
  // are one state of the books, so its totals agree with a trial balance
  // taken at any one moment.
  auto tx = storage::Tx::begin(conn);
  if (!tx) return storage::fail(std::move(tx.error()));
  // Moved into the caller's optional so that it outlives this function; a local transaction would
  // be gone before the first read of the export. The check below runs inside it, and when that
  // refuses, the caller's return ends the transaction.
  snapshot.emplace(std::move(*tx));
  // A long write of the company shows part of itself until it ends.
  return storage::refuse_while_long_write(conn, company_id);
}

void set_xaf_currency_and_day(storage::Connection& conn, std::string_view company_id,
                              XafExportData& data) {
  // The currency the booking service converts every booking to.
  data.currency = storage::base_currency(conn, company_id);
  // The local day of the export, so two exports of unchanged books can differ in this date.
  data.date_created = core::system_clock().local_today();
}

}  // namespace

storage::Result<XafExportData> assemble_xaf_export(storage::Pool& pool, std::string_view company_id,
                                                   std::int32_t year) {
  auto conn = pool.acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  // Declared after `conn` and so destroyed before it: the transaction ends while the connection is
  // still held. stream_xaf_export relies on the same order.
  std::optional<storage::Tx> snapshot;
  if (auto ok = begin_xaf_snapshot(**conn, company_id, snapshot); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  return assemble_xaf_export_in(**conn, company_id, year);
}

// Begins no transaction: the many reads agree with each other only if the caller holds one around
// the call.
storage::Result<XafExportData> assemble_xaf_export_in(storage::Connection& conn,
                                                      std::string_view company_id,
                                                      std::int32_t year) {
  XafExportData data;
  data.fiscal_year = year;
  if (auto ok = read_xaf_master_data(conn, company_id, year, data); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  if (auto ok = read_xaf_journals(conn, company_id, year, data); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  if (auto ok = set_xaf_year_dates(conn, company_id, year, data); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  // Must follow the journals, whose bookings supply the numbers, and the dates, which the added
  // periods take. Run before set_xaf_year_dates, it would add periods with unset dates, and those
  // would then be counted in the year's first and last day.
  add_xaf_booking_periods(data);
  set_xaf_currency_and_day(conn, company_id, data);
  if (auto ok = read_xaf_company(conn, company_id, data); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  return data;
}

// Follows assemble_xaf_export_in without reading a booking. The periods are therefore just the
// stored ones; add_xaf_periods_of_bookings can complete them once the bookings' period numbers are
// known.
storage::Result<XafExportData> assemble_xaf_head_in(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    std::int32_t year) {
  XafExportData data;
  data.fiscal_year = year;
  if (auto ok = read_xaf_master_data(conn, company_id, year, data); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  auto journals = storage::list_journals(conn, company_id);
  if (!journals) return storage::fail(std::move(journals.error()));
  data.journals.reserve(journals->size());
  for (storage::Journal& j : *journals) {
    // The position in this list matters: XafStoredBookings names a booking's journal by its index
    // here.
    data.journals.push_back({std::move(j.id), std::move(j.description), j.journal_type, {}});
  }
  if (auto ok = set_xaf_year_dates(conn, company_id, year, data); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  set_xaf_currency_and_day(conn, company_id, data);
  if (auto ok = read_xaf_company(conn, company_id, data); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  return data;
}

// `company_id` has been moved from by the time the currency is read, so that read uses `company_`.
// Members are initialised in the order of their declaration, which is why `company_` must be
// declared before `base_currency_`.
XafStoredBookings::XafStoredBookings(storage::Connection& conn, const XafExportData& head,
                                     std::string company_id, std::int32_t year)
    : conn_(conn),
      head_(head),
      company_(std::move(company_id)),
      year_(year),
      base_currency_(storage::base_currency(conn, company_)) {}

// Keeps nothing between calls: each walk scans the journals anew from the first, so the bookings
// can be gone through more than once.
storage::Result<void> XafStoredBookings::walk(const XafBookingVisit& visit) {
  return walk_with(visit, &storage::scan_posted_bookings_of_journal_year);
}

// Takes the same path as walk, over the same journals and year; just the storage scan differs.
storage::Result<void> XafStoredBookings::walk_figures(const XafBookingVisit& visit) {
  return walk_with(visit, &storage::scan_posted_booking_figures_of_journal_year);
}

// Visits the journals in the order of the head and hands over one converted booking at a time with
// its journal's index. A visitor that returns false ends the walk, and the result is still
// success, so a visitor that stops because of an error has to keep that error itself.
storage::Result<void> XafStoredBookings::walk_with(
    const XafBookingVisit& visit,
    storage::Result<void> (*scan)(storage::Connection&, std::string_view, std::string_view,
                                  std::int32_t,
                                  const std::function<bool(storage::Transaction&&)>&)) {
  // Returning false ends the scan of one journal only. Without this flag, a visitor stopping in
  // the first of three journals would be called again for the second.
  bool stopped = false;
  for (std::size_t j = 0; j < head_.journals.size() && !stopped; ++j) {
    auto read = scan(
        conn_, company_, head_.journals[j].id, year_, [&](storage::Transaction&& t) {
          if (visit(j, take_xaf_transaction(std::move(t), base_currency_))) return true;
          stopped = true;
          return false;
        });
    // A scan may fail midway, when the visitor has already been given earlier bookings.
    if (!read) return storage::fail(std::move(read.error()));
  }
  return {};
}

// A failure to read the head returns before `out` has been handed to the writer. `head` lives here
// until the writer is done, as both the writer and the walks use it.
storage::Result<void> stream_xaf_export_in(storage::Connection& conn, std::string_view company_id,
                                           std::int32_t year, const XafSink& out,
                                           const XafBookingObserver& observe) {
  auto head = assemble_xaf_head_in(conn, company_id, year);
  if (!head) return storage::fail(std::move(head.error()));
  XafStoredBookings bookings(conn, *head, std::string(company_id), year);
  return write_xaf_auditfile_streamed(*head, bookings, out, observe);
}

storage::Result<void> stream_xaf_export(storage::Pool& pool, std::string_view company_id,
                                        std::int32_t year, const XafSink& out) {
  auto conn = pool.acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  std::optional<storage::Tx> snapshot;
  if (auto ok = begin_xaf_snapshot(**conn, company_id, snapshot); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  // Bookings are read while the file is written, so the transaction and the pool's connection stay
  // taken until the last write: a slow `out` holds them for as long as it takes.
  return stream_xaf_export_in(**conn, company_id, year, out);
}

}  // namespace tallvane::xaf
