// Writing an XAF 3.2 audit file from an XafExportData: a streaming XML writer
// of our own that hands the document to a sink in chunks, so a route can send
// it while it is written and a bundle can put it in a file. The document
// passes the published XAF 3.2 schema: country and currency codes are
// upper-cased and must be codes of the schema's lists (an optional one that is
// no code is left out; the company's required country falls back to NL);
// amounts are rounded half to even to cents and the totals are the sums of the
// written amounts; descriptive texts are cut to the schema's length in
// characters, and every text the schema leaves unbounded (descriptions,
// e-mail, website) to the 999 the system's own reading of a file holds it to;
// characters XML 1.0 forbids are never written; empty optional lists are left
// out. An identifier longer than the schema's 35 characters (stored before
// the system bounded them, or a scenario's company id) is written shortened
// wherever the file names it: its first 26 characters, "~" and 8 hex digits
// of its SHA-256, so no two records merge; a tax or bank account number
// longer than its field cannot be shortened and fails the export naming the
// record, before a byte is handed to the sink.
// Thread-safety: stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "storage/domain_error.hpp"
#include "xaf/xaf_export.hpp"

namespace tallvane::xaf {

inline constexpr std::string_view kXaf32NamespaceUri = "http://www.auditfiles.nl/XAF/3.2";

// Receives the document in order, a chunk at a time; false stops the
// writing (the export error "XML write error: the receiver stopped").
using XafSink = std::function<bool(std::string_view)>;

// What the `transactions` element declares: the written lines and the sums
// of their written (rounded) amounts.
struct XafTotals {
  std::int64_t lines_count = 0;
  core::Decimal total_debit;
  core::Decimal total_credit;

  friend bool operator==(const XafTotals&, const XafTotals&) = default;
};

// The checks the writer makes before writing, alone: a caller that must
// answer before the first byte (a streamed download) runs this first.
// "error.xaf.text_too_long|field=<element>&max=<bound>&entity=<company|
// relation|ledger_account|journal|vat_code>&id=<record>" (a validation error,
// "|" and "&" in the id made blanks) for a company or relation tax number over
// 30 characters, a bank account number or bank code over 35, or a shortened
// identifier that would be another record's; export error "Amount out of
// range" for totals beyond the decimal type.
storage::Result<XafTotals> check_xaf_export(const XafExportData& data);

// The whole document, in chunks, after check_xaf_export.
storage::Result<void> write_xaf_auditfile(const XafExportData& data, const XafSink& out);

// The same document as a pull source for a streamed answer: each call gives
// the next chunk (about 64 KiB), none after the last. REQUIRES `totals` to
// be what check_xaf_export gave for `*data` (an unchecked record may break
// the schema).
using XafChunkSource = std::function<std::optional<std::string>()>;
XafChunkSource xaf_auditfile_chunks(std::shared_ptr<const XafExportData> data, XafTotals totals);

// Sees each booking once, with the amounts the file writes for its lines,
// while the streamed writer checks the year (before the first byte): the
// booking of XafBookingWalk::walk_figures, its figures only.
using XafBookingObserver =
    std::function<void(const XafExportTransaction& booking, std::span<const core::Decimal> written)>;

// The document of `head` with the bookings of `bookings` in place of its
// journals' own (unread), to `out`: the same bytes as write_xaf_auditfile of
// the whole record. The bookings are walked twice, first (their figures
// only) to check and total them and to find the periods and journals they
// need, then whole to write them; nothing goes to `out` before every check
// has passed, with the same failures. `head` is completed on the way: the
// periods of the bookings added as the assembly adds them, journals without
// bookings dropped. Holds `head` and one booking at a time, whatever the
// year holds. A second walk whose totals differ from the first (bookings
// that changed in between) fails with an export error.
storage::Result<void> write_xaf_auditfile_streamed(XafExportData& head, XafBookingWalk& bookings,
                                                   const XafSink& out,
                                                   const XafBookingObserver& observe = {});

// The year's audit file of a company read and written a booking at a time:
// assemble_xaf_head_in, XafStoredBookings and write_xaf_auditfile_streamed.
// REQUIRES the caller's read transaction on `conn` for the whole call.
storage::Result<void> stream_xaf_export_in(storage::Connection& conn, std::string_view company_id,
                                           std::int32_t year, const XafSink& out,
                                           const XafBookingObserver& observe = {});
// The same on a connection of the pool, in a read transaction of its own and
// refused during a long write of the company, as assemble_xaf_export.
storage::Result<void> stream_xaf_export(storage::Pool& pool, std::string_view company_id,
                                        std::int32_t year, const XafSink& out);

// An amount rounded as the audit file writes it: half to even at 2 decimals.
core::Decimal xaf_amount(const core::Decimal& amount);

// The amounts of a booking's lines as the file writes them, in line order:
// each rounded by xaf_amount; where the written debits and credits then
// differ from the booked difference rounded to cents (none for a balanced
// booking), the difference goes a cent at a time to the lines whose rounding
// moved them most toward it (a line of the heavier side rounded up loses a
// cent, one of the lighter side rounded down gains one; the larger amount
// first, then the earlier line), so every written transaction balances and
// each line stays within a cent of its booked amount. The header totals are the sums
// of these; a trial balance of the file adds these.
std::vector<core::Decimal> xaf_written_amounts(const XafExportTransaction& transaction);

// The text as written (before escaping): characters XML 1.0 forbids dropped,
// an invalid UTF-8 sequence as U+FFFD, and at most `max_chars` characters
// (0: no limit).
std::string xaf_clean_text(std::string_view text, std::size_t max_chars = 0);

// The upper-cased code when it is one of the schema's ISO 3166 country codes.
std::optional<std::string> xaf_country_code(std::string_view text);
// The upper-cased code when it is one of the schema's ISO 4217 currency codes.
std::optional<std::string> xaf_currency_code(std::string_view text);

// "<company>_<year>.xaf", the download's file name.
std::string xaf_file_name(std::string_view company_id, std::int32_t year);

}  // namespace tallvane::xaf
