// The accountant bundle: one fiscal year of a company as a ZIP archive for
// its accountant — the year's XAF audit file, the trial balance (proefbalans)
// as ";" CSV, a Dutch README and, on request, the documents of the year's
// posted bookings. The trial balance and the README's count add up the
// bookings as the XAF writer hands them over while it writes, so the three
// always agree. Nothing is written to the database.
// Thread-safety: stateless; builds may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/decimal.hpp"
#include "exports/zip_archive.hpp"
#include "storage/db.hpp"
#include "storage/records/enums.hpp"
#include "xaf/xaf_export.hpp"

namespace tallvane::exports {

// The Dutch number form of the trial balance: two decimals, cut (not
// rounded), "," as the separator, "-" before a negative value (also when the
// cut leaves zeros), no grouping: 12.349 → "12,34", 5 → "5,00".
std::string format_amount_nl(const core::Decimal& amount);

struct TrialBalanceLine {
  std::string account_id;
  std::string description;
  storage::AccountType type = storage::AccountType::Balance;
  core::Decimal debit;
  core::Decimal credit;
};

// The proefbalans text: header, one line per given account in the given
// order, the TOTAAL line; LF line ends, no byte-order mark. Text cells are
// guarded against formulas; an export error when a total overflows.
storage::Result<std::string> trial_balance_csv(std::span<const TrialBalanceLine> lines);

// A document of the year that could not be read, so is not in the archive.
struct LeftOutDocument {
  std::int64_t booking = 0;
  std::string document_id;
  std::string filename;
};

struct BundleReadme {
  std::int32_t year = 0;
  std::string generated_at;  // local "%Y-%m-%d %H:%M"
  std::string company_name;
  std::string company_vat;  // empty: the line is left out
  std::string company_kvk;  // empty: the line is left out
  std::int64_t bookings = 0;
  std::vector<LeftOutDocument> left_out;
};

std::string bundle_readme(const BundleReadme& readme);

// "documents/{booking}__{file name}" with "/" and "\" in the name made "_";
// a name already given out in this archive gets the document id after the
// booking, so two receipts of one name on one booking are both carried.
class DocumentEntryNames {
 public:
  std::string name_for(std::int64_t booking, std::string_view document_id,
                       std::string_view filename);

 private:
  std::set<std::string, std::less<>> used_;
};

// "accountant-bundle-{company}-{year}.zip".
std::string accountant_bundle_file_name(std::string_view company, std::int32_t year);

// The trial balance of an audit file, gathered booking by booking as the
// streamed writer sees them: per account the sums of the amounts as the file
// writes them (cents); the lines are the accounts with a debit or credit, by
// account number, chart accounts giving description and type. Holds a sum
// per account, not the bookings.
class TrialBalanceSums {
 public:
  void add(const xaf::XafExportTransaction& booking, std::span<const core::Decimal> written);
  std::vector<TrialBalanceLine> lines(std::span<const xaf::XafExportLedgerAccount> chart) const;
  std::int64_t bookings() const { return bookings_; }

 private:
  struct Sums {
    core::Decimal debit;
    core::Decimal credit;
  };
  std::map<std::string, Sums, std::less<>> accounts_;  // ordered byte-wise, as the chart lists them
  std::int64_t bookings_ = 0;
};

// The same of an assembled audit file.
std::vector<TrialBalanceLine> trial_balance_of(const xaf::XafExportData& data);

struct AccountantBundle {
  std::string file_name;
  ZipFile archive;
};

// Entries in order: "xaf-{year}.xml", "proefbalans-{year}.csv", "README.txt",
// then with `include_attachments` "documents/…" for the documents of the
// year's posted bookings (those that cannot be read are named in the README).
// Failures: the audit file's (assembly or writing), the archive's, and
// "attachments: …" (Storage) when the documents cannot be listed or read
// from the database. The books and the receipts are read in one read
// snapshot on one connection, each receipt once: the audit file is written
// into the archive's folder as it is read, a booking at a time, and the
// receipts are copied there; the connection goes back to the pool before the
// archive is compressed. Memory held does not grow with the year (a sum per
// account, one booking, one receipt at a time). The company is used as
// named; the caller has checked it. `on_disk`, when given, is told what the
// build has on disk as it grows (ZipWriter::set_disk_meter).
storage::Result<AccountantBundle> build_accountant_bundle(storage::Pool& pool,
                                                          std::string_view company,
                                                          std::int32_t year,
                                                          bool include_attachments,
                                                          const core::Clock& clock,
                                                          ZipWriter::DiskMeter on_disk = {});

}  // namespace tallvane::exports
