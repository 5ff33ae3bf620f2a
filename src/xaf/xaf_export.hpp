// Gathering one company's fiscal year for an XAF 3.2 audit file: the company
// as stored, its relations, chart of accounts, VAT codes and the year's
// periods, and every journal's posted bookings of the year (chosen by their
// fiscal year, not their dates; all of them, no page cap). Amounts are in the
// base currency the booking service converts to; a line of a booking in
// another currency keeps its own amount beside it. Only reads. Whole (a
// record of the year) or for the streamed writer: the record without its
// bookings and the bookings read one at a time, as often as it walks them.
// Thread-safety: stateless; borrows one connection from the pool for the
// whole read, so a caller must not hold a pooled connection while it calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/version.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"
#include "storage/records/enums.hpp"
#include "storage/records/relation.hpp"
#include "storage/records/transaction.hpp"
#include "xaf/parsed_auditfile.hpp"

namespace tallvane::xaf {

inline constexpr std::string_view kXafSoftwareDesc = "Tallvane";

struct XafExportRelation {
  std::string id;
  std::string name;
  std::optional<std::string> contact;
  std::optional<std::string> telephone;
  std::optional<std::string> fax;
  std::optional<std::string> email;
  std::optional<std::string> website;
  std::optional<std::string> commerce_nr;
  std::string tax_registration_country;
  std::optional<std::string> tax_ident;
  storage::Address street_address;
  std::optional<storage::Address> postal_address;
  std::vector<storage::BankAccount> bank_accounts;

  friend bool operator==(const XafExportRelation&, const XafExportRelation&) = default;
};

struct XafExportLedgerAccount {
  std::string id;
  std::string description;
  storage::AccountType account_type = storage::AccountType::Balance;

  friend bool operator==(const XafExportLedgerAccount&, const XafExportLedgerAccount&) = default;
};

// The amount of a line in the currency its booking was made in.
struct XafForeignAmount {
  std::string currency;
  core::Decimal amount;

  friend bool operator==(const XafForeignAmount&, const XafForeignAmount&) = default;
};

// `line.amount` is the base-currency amount (the stored base amount, else the
// amount); `line.line_nr` the stored line number in integer form.
struct XafExportLine {
  ParsedTransactionLine line;
  // Present for a line of a booking in a currency other than the base one.
  std::optional<XafForeignAmount> foreign;

  friend bool operator==(const XafExportLine&, const XafExportLine&) = default;
};

struct XafExportTransaction {
  std::int64_t nr = 0;  // the booking's id
  std::string description;
  std::uint8_t period_number = 0;
  core::Date date;
  std::vector<XafExportLine> lines;

  friend bool operator==(const XafExportTransaction&, const XafExportTransaction&) = default;
};

struct XafExportJournal {
  std::string id;
  std::string description;
  storage::JournalType journal_type = storage::JournalType::Memorial;
  // Newest booking first; never empty in an assembled document.
  std::vector<XafExportTransaction> transactions;

  friend bool operator==(const XafExportJournal&, const XafExportJournal&) = default;
};

// One audit file, as gathered. Texts are the stored ones: the writer cleans,
// cuts and checks them against what the file format allows.
struct XafExportData {
  std::int32_t fiscal_year = 0;
  // The first period's start and the last period's end (the calendar year
  // when the year has no periods).
  core::Date start_date;
  core::Date end_date;
  std::string currency;  // the base currency
  core::Date date_created;
  std::string software_desc{kXafSoftwareDesc};
  std::string software_version{core::kProgramVersion};
  std::string company_ident;
  std::string company_name;
  std::string tax_registration_country;
  std::string tax_reg_ident;
  storage::Address street_address;
  std::vector<XafExportRelation> relations;
  std::vector<XafExportLedgerAccount> ledger_accounts;
  std::vector<ParsedVatCode> vat_codes;
  // The stored periods of the year, plus period 0 (opening) when a booking
  // of the year is in it and the year stores none: every booking's period is
  // one of the file's periods.
  std::vector<ParsedPeriod> periods;
  // Journals with at least one posted booking of the year, by id.
  std::vector<XafExportJournal> journals;

  friend bool operator==(const XafExportData&, const XafExportData&) = default;
};

// Reads everything of company + fiscal year: one booking query per journal
// (its posted bookings with their lines), not one per booking. Failures: a
// failing read (Storage); a year without dates (the date validation error).
storage::Result<XafExportData> assemble_xaf_export(storage::Pool& pool, std::string_view company_id,
                                                   std::int32_t year);
// The same on the caller's connection, inside the read transaction the caller
// holds (so what else it reads there is of the same state of the books).
storage::Result<XafExportData> assemble_xaf_export_in(storage::Connection& conn,
                                                      std::string_view company_id,
                                                      std::int32_t year);

// The bookings of a document in the file's order, walked once for each pass
// of the streamed writer: the journals of the record's `journals` list in
// order (their own `transactions` are not read), each journal's bookings
// newest first. `visit` gets the journal's index in that list and the
// booking, and answers false to stop the walk.
using XafBookingVisit = std::function<bool(std::size_t journal, XafExportTransaction&& booking)>;
class XafBookingWalk {
 public:
  virtual ~XafBookingWalk() = default;
  virtual storage::Result<void> walk(const XafBookingVisit& visit) = 0;
  // The same bookings with what the check and the totals read only: the
  // period and, per line, the account, relation, amount, side and foreign
  // amount (texts and dates may be left empty). The whole walk by default.
  virtual storage::Result<void> walk_figures(const XafBookingVisit& visit) { return walk(visit); }
};

// Everything assemble_xaf_export_in reads but the bookings: every journal of
// the company (with no transactions) and the stored periods of the year
// only; the bookings come from an XafStoredBookings on the same connection.
storage::Result<XafExportData> assemble_xaf_head_in(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    std::int32_t year);

// The year's posted bookings of the head's journals, read from the database
// one booking at a time as assemble_xaf_export_in reads them. REQUIRES the
// caller's read transaction on `conn` while it is walked (every walk then
// sees the same bookings); `head` outlives it.
class XafStoredBookings final : public XafBookingWalk {
 public:
  XafStoredBookings(storage::Connection& conn, const XafExportData& head, std::string company_id,
                    std::int32_t year);
  storage::Result<void> walk(const XafBookingVisit& visit) override;
  storage::Result<void> walk_figures(const XafBookingVisit& visit) override;

 private:
  storage::Result<void> walk_with(
      const XafBookingVisit& visit,
      storage::Result<void> (*scan)(storage::Connection&, std::string_view, std::string_view,
                                    std::int32_t,
                                    const std::function<bool(storage::Transaction&&)>&));

  storage::Connection& conn_;
  const XafExportData& head_;
  std::string company_;
  std::int32_t year_;
  std::string base_currency_;
};

// The periods the bookings of `numbers` need that the record lacks (period
// 0 dated the year's first day, another spanning the year), then all by
// number: what assemble_xaf_export_in adds for its bookings.
void add_xaf_periods_of_bookings(XafExportData& data, std::span<const std::uint8_t> numbers);

// The stored line as an audit-file line: base amount (else amount) as the
// amount; `currency` is the booking's when it is not the base currency, and
// then the line's own amount is kept as the foreign amount.
XafExportLine map_transaction_line_to_xaf(const storage::TransactionLine& line,
                                          const std::optional<std::string>& currency);

// One per booking, in the same order.
std::vector<XafExportTransaction> map_transactions_to_xaf(
    std::span<const storage::Transaction> transactions);

}  // namespace tallvane::xaf
