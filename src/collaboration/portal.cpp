/*
 * Serves a client's reads of one company's bookings and turns a submitted form into mailbox
 * uploads. A list request passes through portal_filter_of and portal_paging_of to
 * list_portal_bookings, which counts, reads one page and then adds the debit sums with a further
 * statement. For an upload, portal_upload_note cleans the note, check_portal_upload picks the
 * files, and store_portal_upload writes them; the last repeats none of the checks, so it has to
 * come after them. Failed statements go up as the error of the Result, except in the sender lookup
 * and the audit write, which do not stop an upload.
 */
#include "collaboration/portal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "audit/audit_store.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace tallvane::collaboration {

namespace {

using storage::DomainError;

// Fixed texts only: the request's own filter value never enters the SQL.
std::string_view portal_filter_condition(PortalFilter filter) {
  // Each text starts with " AND" because it is appended straight after "WHERE company_id = ?1";
  // the unfiltered case adds nothing.
  switch (filter) {
    case PortalFilter::business:
      return " AND is_private = 0";
    case PortalFilter::private_only:
      return " AND is_private = 1";
    case PortalFilter::all:
      break;
  }
  return "";
}

// Ends inside the WHERE clause so that callers can append a filter, an order and a limit. The
// column order is a contract with portal_booking_of, which reads by position.
constexpr std::string_view kPortalBookingColumns =
    "SELECT id, date, journal_id, description, is_private FROM transactions WHERE company_id = ?1";

// Expects the columns of kPortalBookingColumns in that order. An is_private without an integer
// value reads as false, and debit_total keeps its default until add_portal_debit_totals fills it.
PortalBooking portal_booking_of(const storage::Row& row) {
  PortalBooking booking;
  booking.id = row.int64(0);
  booking.date = row.str(1);
  booking.journal_id = row.str(2);
  booking.description = row.str(3);
  booking.is_private = row.integer(4).value_or(0) != 0;
  return booking;
}

storage::Result<std::int64_t> portal_count(storage::Connection& conn, std::string sql,
                                           std::string_view company) {
  auto row = conn.query_one(sql, {std::string(company)});
  if (!row) return storage::fail(std::move(row.error()));
  // The outer Result tells a failed read from a good one, the inner optional a missing row; only
  // the missing row becomes 0.
  return *row ? (*row)->int64(0) : 0;
}

// The Debit-side sums of the page's bookings, one statement for the page.
storage::Result<void> add_portal_debit_totals(storage::Connection& conn, std::string_view company,
                                              std::vector<PortalBooking>& items) {
  // An empty page needs no sums, and the IN list below would have no placeholders.
  if (items.empty()) return {};
  std::string sql =
      "SELECT transaction_id, amount FROM transaction_lines WHERE company_id = ?1 "
      "AND debit_credit = 'Debit' AND transaction_id IN (";
  std::vector<storage::Value> params{std::string(company)};
  // Holds pointers into `items`, so the vector must not grow or be reordered while this function
  // runs.
  std::map<std::int64_t, PortalBooking*> by_id;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) sql += ',';
    // ?1 is the company, so the booking at index i binds to ?(i + 2): three bookings give "IN
    // (?2,?3,?4)". The parameters are pushed in the same loop to keep both in step.
    sql += fmt::format("?{}", i + 2);
    params.emplace_back(items[i].id);
    by_id.emplace(items[i].id, &items[i]);
  }
  sql += ')';
  auto lines = conn.query(sql, params);
  if (!lines) return storage::fail(std::move(lines.error()));
  for (const storage::Row& line : *lines) {
    auto found = by_id.find(line.int64(0));
    if (found == by_id.end()) continue;
    // An unreadable amount counts 0; the booking's other lines still add up.
    auto amount = core::Decimal::parse(core::trim(line.str(1)));
    if (!amount) continue;
    // An overflowing sum fails the whole page instead of showing a wrong total; the caller then
    // drops the items, including those already summed.
    auto sum = found->second->debit_total.checked_add(*amount);
    if (!sum) {
      return storage::fail(DomainError::validation(
          fmt::format("error.client.debit_total_overflow|id={}", found->first)));
    }
    found->second->debit_total = *sum;
  }
  return {};
}

}  // namespace

PortalFilter portal_filter_of(const std::optional<std::string>& filter) {
  // An absent filter compares unequal to both texts and so ends at `all`, as does "Business" with
  // a capital.
  if (filter == "business") return PortalFilter::business;
  if (filter == "private") return PortalFilter::private_only;
  return PortalFilter::all;
}

PortalPaging portal_paging_of(std::optional<std::uint32_t> page,
                              std::optional<std::uint32_t> per_page) {
  PortalPaging paging;
  // The lower bound of 1 keeps the offset in list_portal_bookings from going negative. The upper
  // bound on per_page also limits how many placeholders add_portal_debit_totals generates.
  paging.page = std::max<std::uint32_t>(page.value_or(1), 1);
  paging.per_page = std::clamp<std::uint32_t>(per_page.value_or(50), 1, kPortalMaxPerPage);
  return paging;
}

storage::Result<PortalBookingPage> list_portal_bookings(storage::Connection& conn,
                                                        std::string_view company,
                                                        PortalPaging paging, PortalFilter filter) {
  const std::string_view condition = portal_filter_condition(filter);
  PortalBookingPage out;
  out.paging = paging;
  // Counted with the same condition as the page below, so the total matches the filtered list and
  // not the whole company.
  auto total = portal_count(
      conn, fmt::format("SELECT COUNT(*) FROM transactions WHERE company_id = ?1{}", condition),
      company);
  if (!total) return storage::fail(std::move(total.error()));
  out.total = *total;
  // Widened to 64 bits before multiplying, because a high page number would wrap in 32 bits. Page
  // 3 of 50 skips (3 - 1) * 50 = 100 bookings; a page past the end yields no items but still the
  // total.
  const std::int64_t offset =
      (static_cast<std::int64_t>(paging.page) - 1) * static_cast<std::int64_t>(paging.per_page);
  // The id breaks ties between bookings of one date; without it their order could differ between
  // two page requests, repeating or losing some.
  auto rows =
      conn.query(fmt::format("{}{} ORDER BY date DESC, id DESC LIMIT ?2 OFFSET ?3",
                             kPortalBookingColumns, condition),
                 {std::string(company), static_cast<std::int64_t>(paging.per_page), offset});
  if (!rows) return storage::fail(std::move(rows.error()));
  out.items.reserve(rows->size());
  for (const storage::Row& row : *rows) out.items.push_back(portal_booking_of(row));
  // Runs only once `items` is complete, since it keeps pointers to the elements.
  if (auto sums = add_portal_debit_totals(conn, company, out.items); !sums) {
    return storage::fail(std::move(sums.error()));
  }
  return out;
}

storage::Result<PortalDashboard> portal_dashboard(storage::Connection& conn,
                                                  std::string_view company) {
  PortalDashboard out;
  auto total =
      portal_count(conn, "SELECT COUNT(*) FROM transactions WHERE company_id = ?1", company);
  if (!total) return storage::fail(std::move(total.error()));
  auto private_count = portal_count(
      conn, "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND is_private = 1", company);
  if (!private_count) return storage::fail(std::move(private_count.error()));
  auto pending = mailbox::count_portal_uploads(conn, company, "pending");
  if (!pending) return storage::fail(std::move(pending.error()));
  auto processed = mailbox::count_portal_uploads(conn, company, "processed");
  if (!processed) return storage::fail(std::move(processed.error()));
  // The limit is a compile-time constant, so formatting it into the SQL brings in no request text.
  // These bookings get no debit totals.
  auto rows = conn.query(fmt::format("{} ORDER BY date DESC, id DESC LIMIT {}",
                                     kPortalBookingColumns, kPortalRecentBookings),
                         {std::string(company)});
  if (!rows) return storage::fail(std::move(rows.error()));
  out.total_transactions = *total;
  out.private_transactions = *private_count;
  out.pending_uploads = *pending;
  out.processed_uploads = *processed;
  for (const storage::Row& row : *rows) out.recent_transactions.push_back(portal_booking_of(row));
  return out;
}

storage::Result<bool> toggle_booking_private(storage::Connection& conn, std::string_view company,
                                             std::int64_t id) {
  // 1 - is_private maps 0 to 1 and 1 to 0, and RETURNING hands back the new value, so no separate
  // read can see another state. No returned row means that nothing matched this company and id.
  auto row = conn.query_one(
      "UPDATE transactions SET is_private = 1 - is_private WHERE company_id = ?1 AND id = ?2 "
      "RETURNING is_private",
      {std::string(company), id});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::not_found("Transaction", std::to_string(id)));
  return (*row)->int64(0) != 0;
}

storage::Result<std::vector<mailbox::PortalUploadFile>> check_portal_upload(
    const std::vector<PortalUploadPart>& parts, const std::optional<std::string>& note) {
  if (note && note->size() > kPortalUploadMaxFileBytes) {
    return storage::fail(DomainError::validation("error.client.upload_too_large"));
  }
  std::vector<mailbox::PortalUploadFile> files;
  for (const PortalUploadPart& part : parts) {
    // Browsers send an empty part for a file field left blank; skipping it first keeps it out of
    // the file count.
    if (part.bytes.empty()) continue;
    if (part.bytes.size() > kPortalUploadMaxFileBytes) {
      return storage::fail(DomainError::validation("error.client.upload_too_large"));
    }
    // Tested before adding, so the 20th file passes and the next non-empty part is refused.
    if (files.size() == kPortalUploadMaxFiles) {
      return storage::fail(DomainError::validation(
          fmt::format("error.client.too_many_files|max={}", kPortalUploadMaxFiles)));
    }
    files.push_back({part.filename, part.content_type, part.bytes});
  }
  // Only the note's presence counts here, not its text, which is why portal_upload_note turns a
  // blank note into nullopt.
  if (files.empty() && !note) {
    return storage::fail(DomainError::validation("error.client.no_files"));
  }
  return files;
}

std::optional<std::string> portal_upload_note(std::string_view bytes) {
  // The copy is made within the same expression, while the temporary that trim looks into still
  // exists.
  std::string text(core::trim(core::utf8_lossy(bytes)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string portal_upload_sender(storage::Connection& conn,
                                 const std::optional<std::string>& user) {
  if (!user) return "client";
  auto row = conn.query_one("SELECT display_name, email FROM users WHERE id = ?1", {*user});
  // A failed read is treated like a missing user: the upload goes on under the bare id.
  if (!row || !*row) return *user;
  std::string name(core::trim((*row)->text(0).value_or("")));
  const std::string email(core::trim((*row)->text(1).value_or("")));
  // The id stands in for a blank name before the e-mail is added, so the result can also be the id
  // followed by the e-mail in angle brackets.
  if (name.empty()) name = *user;
  return email.empty() ? name : name + " <" + email + ">";
}

storage::Result<std::vector<mailbox::StoredPortalUpload>> store_portal_upload(
    storage::Connection& conn, std::string_view company, const std::optional<std::string>& user,
    const std::vector<mailbox::PortalUploadFile>& files, const core::Timestamp& now,
    const std::optional<std::string>& note) {
  const std::string sender = portal_upload_sender(conn, user);
  auto stored = mailbox::store_portal_uploads(conn, company, sender, files, now, note);
  if (!stored) return stored;
  const audit::AuditRecord upload_audit{std::string(company),
                                        user,
                                        "client_upload",
                                        "mailbox",
                                        user.value_or("client"),
                                        fmt::format("count={}", stored->size())};
  // The files are already stored at this point; returning an error would make the client believe
  // they were not and send them again.
  if (auto audited = audit::insert_audit_record(conn, upload_audit); !audited) {
    core::log::get("tallvane::collaboration")
        .warn("Audit entry of a portal upload not written: {}", audited.error().display());
  }
  return stored;
}

}  // namespace tallvane::collaboration
