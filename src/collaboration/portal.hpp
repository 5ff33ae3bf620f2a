// The client portal: the narrow view a client gets on one company's books
// (counts, the latest bookings, a paged list with each booking's size), the
// client's own mark of a booking as private or business, and the receipts a
// client hands in, which enter the company's mailbox as pending messages.
// Every function works within one company; a booking of another company is
// not found. Thread-safety: stateless functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/timestamp.hpp"
#include "mailbox/portal_uploads.hpp"
#include "storage/db.hpp"

namespace tallvane::collaboration {

// What a client sees of a booking: no lines, accounts or review data.
struct PortalBooking {
  std::int64_t id = 0;
  std::string date;
  std::string journal_id;
  std::string description;
  bool is_private = false;
  core::Decimal debit_total;  // the list only: the sum of its Debit lines, exact
};

enum class PortalFilter { all, business, private_only };
// "business" and "private" (exactly); anything else lists all.
PortalFilter portal_filter_of(const std::optional<std::string>& filter);

struct PortalPaging {
  std::uint32_t page = 1;
  std::uint32_t per_page = 50;
};
inline constexpr std::uint32_t kPortalMaxPerPage = 200;
// Absent: page 1 of 50; 0 becomes 1; per_page above 200 becomes 200.
PortalPaging portal_paging_of(std::optional<std::uint32_t> page,
                              std::optional<std::uint32_t> per_page);

struct PortalBookingPage {
  std::vector<PortalBooking> items;
  std::int64_t total = 0;
  PortalPaging paging;
};

// Newest date first, the higher number first within a date; each with its
// debit total (0 without Debit lines; an amount that does not read as a
// decimal counts 0). A failed read is a storage error, never a 0.
storage::Result<PortalBookingPage> list_portal_bookings(storage::Connection& conn,
                                                        std::string_view company,
                                                        PortalPaging paging, PortalFilter filter);

inline constexpr std::int64_t kPortalRecentBookings = 10;

struct PortalDashboard {
  std::int64_t total_transactions = 0;
  std::int64_t private_transactions = 0;
  std::int64_t pending_uploads = 0;                // portal uploads waiting in the mailbox
  std::int64_t processed_uploads = 0;              // dismissed and failed ones count in neither
  std::vector<PortalBooking> recent_transactions;  // the newest 10, private ones too
};
storage::Result<PortalDashboard> portal_dashboard(storage::Connection& conn,
                                                  std::string_view company);

// Inverts the booking's private flag in one statement; the value written.
// NotFound "Transaction" when the company holds no booking `id`.
storage::Result<bool> toggle_booking_private(storage::Connection& conn, std::string_view company,
                                             std::int64_t id);

// --- uploads -------------------------------------------------------------

inline constexpr std::size_t kPortalUploadMaxFileBytes = 26'214'400;  // 25 MiB
inline constexpr std::size_t kPortalUploadMaxFiles = 20;
// The largest request body the upload route takes (its form's framing aside).
inline constexpr std::size_t kPortalUploadMaxRequestBytes = 100 * 1024 * 1024;

// One part of the upload form, its name already made safe by the caller.
struct PortalUploadPart {
  std::string filename;
  std::string content_type;
  std::string_view bytes;
};

// The form field that carries the client's note to the accountant: a plain
// field of this name (no file name) is the note, not a file.
inline constexpr std::string_view kPortalUploadNoteField = "note";

// The files to store, in their order: empty parts skipped. Refused before
// anything is stored: a file (or the note) over 26,214,400 bytes
// ("error.client.upload_too_large"), more than 20 files
// ("error.client.too_many_files|max=20"), neither a file nor a note
// ("error.client.no_files").
storage::Result<std::vector<mailbox::PortalUploadFile>> check_portal_upload(
    const std::vector<PortalUploadPart>& parts,
    const std::optional<std::string>& note = std::nullopt);

// The note as it is stored: its text as UTF-8 (a byte that is none becomes
// U+FFFD), blanks at both ends trimmed; nullopt when nothing is left.
std::optional<std::string> portal_upload_note(std::string_view bytes);

// How the inbox names the uploading user: "Name <e-mail>", the name alone
// without an e-mail, the user id when the user row is gone, "client" without
// a user.
std::string portal_upload_sender(storage::Connection& conn,
                                 const std::optional<std::string>& user);

// Stores the checked files (and the note, see store_portal_uploads) in one
// transaction (all or none) with the sender of portal_upload_sender, then
// writes the audit row "client_upload" (entity "mailbox", the user id or
// "client", "count=<n>"), whose failure is logged and does not undo the
// upload.
storage::Result<std::vector<mailbox::StoredPortalUpload>> store_portal_upload(
    storage::Connection& conn, std::string_view company, const std::optional<std::string>& user,
    const std::vector<mailbox::PortalUploadFile>& files, const core::Timestamp& now,
    const std::optional<std::string>& note = std::nullopt);

}  // namespace tallvane::collaboration
