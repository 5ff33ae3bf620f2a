/*
 * Serves the import, the peek and the export of audit files. An upload passes two stages: an admit
 * function judges the request's head, then the handler repeats the checks, finds the file part in
 * the spooled body, parses it and hands the result to the domain code. An import into a stored
 * company is also planned first, because the keys it needs depend on what the file would create.
 * The export runs the other way: the year is written to a temporary file, and the answer is built
 * once that file is complete. The handlers keep no state of their own; the rate limiter, the
 * database and the clock-free request data reach them through the arguments.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/xaf/xaf_router.hpp"
#include "core/json_write.hpp"
#include "core/password.hpp"
#include "core/query_reader.hpp"
#include "core/text.hpp"
#include "http/body_file.hpp"
#include "http/mime_types.hpp"
#include "http/multipart.hpp"
#include "platform/file_io.hpp"
#include "storage/companies.hpp"
#include "xaf/read_auditfile.hpp"
#include "xaf/xaf_export.hpp"
#include "xaf/xaf_import.hpp"
#include "xaf/xaf_peek.hpp"
#include "xaf/xaf_writer.hpp"

namespace tallvane::api::routes::xaf {

namespace {

namespace domain = tallvane::xaf;
using storage::DomainError;

constexpr std::string_view kXafImportScope = "xaf_import";
constexpr std::string_view kXafPeekScope = "xaf_peek";
constexpr std::string_view kXafUploadPart = "file";
constexpr std::string_view kXafExportScope = "xaf_export";
constexpr std::string_view kXafExportKey = "report.export";
constexpr std::string_view kXafContentType = "application/xml; charset=utf-8";

struct XafImportQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> opening_balance_mode;
};

// The mode is kept as raw text here; import_xaf_file has it interpreted, so an unknown mode is
// answered there and not as a query error.
core::query::Result<XafImportQuery> read_xaf_import_query(std::string_view raw) {
  XafImportQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("opening_balance_mode", q.opening_balance_mode);
  return r.read(raw, q);
}

// The year has no default: an audit file of a year nobody asked for is a
// wrong file, not a convenience.
struct XafExportQuery {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
};

core::query::Result<XafExportQuery> read_xaf_export_query(std::string_view raw) {
  XafExportQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("year", q.year);
  return r.read(raw, q);
}

// A missing, empty or blank name means the default company. Trimming serves this test alone: "  "
// gives "default", while a name with spaces around it is returned unchanged.
std::string company_of(const std::optional<std::string>& named) {
  if (!named || core::trim(*named).empty()) return "default";
  return *named;
}

// Three outcomes: an error when the database cannot be asked, otherwise true or false. Callers
// must test the result before its value, or a failed lookup would be taken for a new company. The
// connection is given up on return, so callers hold none while they go on.
storage::Result<bool> company_is_stored(const AppState& state, std::string_view company) {
  auto conn = state.db->acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  return storage::has_company(**conn, company);
}

// The upload: the body where the server spooled it, and the content of its
// part named "file" inside it (other parts are form fields, not the file).
struct XafUpload {
  // Owns the bytes that file points into; the two must stay together, and file must not be used
  // after the body is gone.
  http::BodyBytes body;
  std::string_view file;
};

// Takes the first part with the expected name and ignores later ones of the same name. A missing
// part and an empty one both leave the view empty and get the same refusal, so callers can rely on
// a non-empty file.
std::expected<XafUpload, http::Response> read_xaf_upload(const http::Request& request) {
  auto upload = read_upload_parts(request, "Failed to read upload");
  if (!upload) return std::unexpected(std::move(upload.error()));
  std::string_view file;
  for (const http::MultipartPart& part : upload->parts) {
    if (part.name != kXafUploadPart) continue;
    file = upload->data_of(part);
    break;
  }
  if (file.empty()) {
    return std::unexpected(error_response(DomainError::import("No file uploaded")));
  }
  // The body moves into the result together with the view of its content; returning the view alone
  // would leave it pointing into an upload that ends with this function.
  return XafUpload{std::move(upload->body), file};
}

http::Response rate_limited(std::int64_t retry_after) {
  return error_response(
      DomainError::rate_limited(with_retry_after("error.xaf.rate_limited", retry_after)));
}

// The keys of the direct routes for what the import writes in an existing
// company: bookings, and the master data it creates.
storage::Result<void> require_import_keys(const AppState& state, const http::Request& request,
                                          const std::string& company,
                                          const domain::ImportPlan& plan,
                                          domain::OpeningBalanceMode mode) {
  // The list grows with what the plan would create. A file with one new relation and one new
  // journal asks for booking.create, relations.manage and journal.manage, in that order; one that
  // brings bookings alone asks for the first.
  std::vector<std::string_view> keys{"booking.create"};
  if (!plan.new_ledger_accounts.empty() || !plan.new_vat_codes.empty()) {
    keys.push_back("ledger.manage");
  }
  if (!plan.new_relations.empty()) keys.push_back("relations.manage");
  if (!plan.new_journals.empty()) keys.push_back("journal.manage");
  // Deleting is asked for when the plan found an overlap and the mode is Overwrite; an overlap
  // under another mode needs no such key.
  if (plan.overlap && mode == domain::OpeningBalanceMode::Overwrite) {
    keys.push_back("booking.delete");
  }
  // The first missing key ends the check and its error is the one the caller sees.
  for (const std::string_view key : keys) {
    if (auto ok = permissions::require_permission(state, request, company, key); !ok) return ok;
  }
  return {};
}

core::json::Json import_answer(const domain::ImportResult& r) {
  core::json::Json j = core::json::Json::object();
  j["status"] = "imported";
  j["company_id"] = r.company_id;
  j["company_name"] = r.company_name;
  j["fiscal_year"] = r.fiscal_year;
  j["opening_balance_mode_applied"] = r.opening_balance_mode_applied;
  j["opening_balance_overlap_detected"] = r.opening_balance_overlap_detected;
  j["opening_balance_rows_skipped"] = r.opening_balance_rows_skipped;
  j["relations"] = r.relations;
  j["ledger_accounts"] = r.ledger_accounts;
  j["vat_codes"] = r.vat_codes;
  j["journals"] = r.journals;
  j["transactions"] = r.transactions;
  j["transaction_lines"] = r.transaction_lines;
  j["transactions_held"] = r.transactions_held;
  // The totals go out as text, so no client has to read an amount through a floating-point number.
  j["total_debit"] = r.total_debit.to_string();
  j["total_credit"] = r.total_credit.to_string();
  return j;
}

}  // namespace

// Follows the same branches as import_xaf_file, which must be kept in step: a key asked for here
// but not there, or the reverse, would make the early answer differ from the final one.
storage::Result<void> admit_xaf_import(const AppState& state, const http::Request& head) {
  auto q = read_xaf_import_query(head.query);
  // The handler answers a query it cannot read.
  if (!q) return {};
  const std::string company = company_of(q->company_id);
  auto stored = company_is_stored(state, company);
  if (!stored) return storage::fail(std::move(stored.error()));
  // A company that is not stored has no rights of its own to check, so the caller needs the
  // session-wide key for creating companies instead.
  if (!*stored) {
    auto allowed = resolve_request_context(state, head, company);
    if (!allowed) return storage::fail(std::move(allowed.error()));
    auto ok = permissions::require_session_permission(state, head, "admin.companies");
    if (!ok) return storage::fail(std::move(ok.error()));
    return {};
  }
  auto ok = authorise(state, head, company, "booking.create");
  if (!ok) return storage::fail(std::move(ok.error()));
  return {};
}

storage::Result<void> admit_xaf_peek(const AppState& state, const http::Request& head) {
  auto q = read_company_query(head.query);
  // Unlike the import, an unreadable query does not skip the check: the authorisation then runs
  // with no company named.
  auto ok = authorise(state, head, q ? view_of(q->company_id) : std::nullopt, "booking.create");
  if (!ok) return storage::fail(std::move(ok.error()));
  return {};
}

// Cheap refusals come first: the query, the mode and the rate limit are settled before the
// database is asked, and the rights before the upload is opened and parsed.
http::Response import_xaf_file(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_xaf_import_query);
  if (!q) return std::move(q.error());
  auto mode = domain::read_opening_balance_mode(q->opening_balance_mode);
  if (!mode) return error_response(std::move(mode.error()));
  // The result counts as true when the call is refused, and then carries the wait. The scope name
  // keeps imports apart from peeks and exports for the same client.
  if (auto refused =
          check_rate_limit(*state.action_limiter, client_identity_key(request), kXafImportScope)) {
    return rate_limited(refused.retry_after);
  }
  const std::string company = company_of(q->company_id);
  auto stored = company_is_stored(state, company);
  if (!stored) return error_response(std::move(stored.error()));
  // This one lookup decides both the rights checked here and whether the import is planned below,
  // so the two decisions cannot disagree within a request.
  if (*stored) {
    if (auto ok = authorise(state, request, company, "booking.create"); !ok) {
      return error_response(std::move(ok.error()));
    }
  } else {
    if (auto ok = resolve_request_context(state, request, company); !ok) {
      return error_response(std::move(ok.error()));
    }
    if (auto ok = permissions::require_session_permission(state, request, "admin.companies"); !ok) {
      return error_response(std::move(ok.error()));
    }
  }

  // Has to live until the digest is taken below, since upload->file is a view into its body.
  auto upload = read_xaf_upload(request);
  if (!upload) return std::move(upload.error());
  auto file = domain::read_auditfile(upload->file);
  if (!file) return error_response(std::move(file.error()));

  // An existing company needs keys that depend on the file's content, hence the plan after
  // parsing. A new company was settled above by admin.companies. The connection ends with this
  // block, before import_auditfile works on the database itself.
  if (*stored) {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    auto plan = domain::plan_auditfile_import(**conn, company, *file);
    if (!plan) return error_response(std::move(plan.error()));
    if (auto ok = require_import_keys(state, request, company, *plan, *mode); !ok) {
      return error_response(std::move(ok.error()));
    }
  }
  domain::ImportRequest in;
  in.company_id = company;
  in.mode = *mode;
  // The digest covers the file part alone, so the same file gives the same value whatever boundary
  // or form fields surround it.
  in.sha256 = core::sha256_hex(upload->file);
  in.requester = current_user_id(request);
  auto imported = domain::import_auditfile(*state.db, *file, in);
  if (!imported) return error_response(std::move(imported.error()));
  return json_answer(import_answer(*imported));
}

// Runs the same upload and parse steps as the import but ends in a summary: the parsed file goes
// to peek_auditfile, which gets neither the database nor the company.
http::Response peek_xaf_file(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  if (auto refused =
          check_rate_limit(*state.action_limiter, client_identity_key(request), kXafPeekScope)) {
    return rate_limited(refused.retry_after);
  }
  if (auto ok = authorise(state, request, view_of(q->company_id), "booking.create"); !ok) {
    return error_response(std::move(ok.error()));
  }
  auto upload = read_xaf_upload(request);
  if (!upload) return std::move(upload.error());
  auto file = domain::read_auditfile(upload->file);
  if (!file) return error_response(std::move(file.error()));
  const domain::AuditfilePeek peek = domain::peek_auditfile(*file);
  core::json::Json j = core::json::Json::object();
  j["fiscal_year"] = peek.fiscal_year;
  j["company_name"] = peek.company_name;
  j["start_date"] = peek.start_date;
  j["end_date"] = peek.end_date;
  j["transactions"] = peek.transactions;
  j["ledger_accounts"] = peek.ledger_accounts;
  j["relations"] = peek.relations;
  return json_answer(j);
}

namespace {

struct XafExportFile {
  // Owns the open file. As it has no name, closing this descriptor is what gives its space back.
  platform::UniqueFd fd;
  std::uint64_t size = 0;
};

// The year's audit file, written to an unnamed temporary file as it is read
// (a booking at a time, in one read of the books) and read back from its
// start: every refusal comes before the answer's status, and a file of a
// failed or broken-off export has no name to be found by.
storage::Result<XafExportFile> write_xaf_export_file(const AppState& state,
                                                     const std::string& company,
                                                     std::int32_t year,
                                                     const std::function<bool(std::uint64_t)>& on_disk) {
  auto fd = platform::unnamed_temp_file();
  if (!fd) {
    return storage::fail(storage::DomainError::storage("xaf file: " + fd.error().message()));
  }
  XafExportFile out{std::move(*fd), 0};
  // The callback can only say stop or go on, so the reason of a failed write is kept here; 0 means
  // that no write failed.
  int write_error = 0;
  auto written = domain::stream_xaf_export(*state.db, company, year, [&](std::string_view chunk) {
    // Room for the chunk before it is on disk.
    if (!on_disk(out.size + chunk.size())) return false;
    if (!platform::write_all(out.fd.get(), chunk)) {
      // Falls back to EIO so that a failed write cannot leave 0 behind and pass for success in the
      // check below.
      write_error = errno != 0 ? errno : EIO;
      return false;
    }
    out.size += chunk.size();
    return true;
  });
  // Tested before the export's own result, so the system's reason is reported and not merely that
  // the stream was stopped. A stop by the meter leaves this at 0 and falls to the next check.
  if (write_error != 0) {
    return storage::fail(
        storage::DomainError::storage("xaf file: " + std::string(std::strerror(write_error))));
  }
  if (!written) return storage::fail(std::move(written.error()));
  // Writing left the offset at the end of the file; without going back, a reader using the
  // descriptor's position would find nothing.
  if (::lseek(out.fd.get(), 0, SEEK_SET) != 0) {
    return storage::fail(
        storage::DomainError::storage("xaf file: " + std::string(std::strerror(errno))));
  }
  return out;
}

}  // namespace

http::Response export_xaf_file(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_xaf_export_query);
  if (!q) return std::move(q.error());
  if (auto refused =
          check_rate_limit(*state.action_limiter, client_identity_key(request), kXafExportScope)) {
    return rate_limited(refused.retry_after);
  }
  auto company = authorise(state, request, view_of(q->company_id), kXafExportKey);
  if (!company) return error_response(std::move(company.error()));
  // The build place is held while the year is assembled and written to a
  // file; the download then holds only that file and the caller's download
  // place, however slowly it is read.
  auto place = enter_export_download(state, request);
  if (!place) return std::move(place.error());
  // The meter of the place watches the size while the file grows, so a year that is too large can
  // be stopped midway.
  auto file = write_xaf_export_file(state, *company, q->year, place->disk_meter());
  if (!file) return place->build_failed(state, std::move(file.error()));
  http::Response r = finished_file_answer(state, std::move(file->fd), file->size,
                                          std::move(place->download), place->room.lock());
  // Any other status is an answer of its own and must not be labelled as an XML attachment.
  if (r.status != 200) return r;
  r.headers.set("content-type", std::string(kXafContentType));
  r.headers.set(
      "content-disposition",
      http::content_disposition(domain::xaf_file_name(*company, q->year), kXafContentType));
  return r;
}

http::Router build_xaf_router(const SharedState& state) {
  http::Router r;
  r.post("/import", with_state(state, import_xaf_file));
  r.post("/peek", with_state(state, peek_xaf_file));
  r.get("/export", with_state(state, export_xaf_file));
  return r;
}

}  // namespace tallvane::api::routes::xaf
