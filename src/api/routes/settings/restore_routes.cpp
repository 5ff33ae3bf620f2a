// The restore routes of the settings module: a full restore by upload or from
// the stored backups (staged for the next start, never swapped in while the
// server runs), deleting a stored backup, the preview of a stored backup
// against the live database, and one company of a backup restored as a
// scenario. Every route is for administrators (`admin.settings` in company
// `default`), checked before anything is read or touched.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/request_reader.hpp"
#include "api/routes/settings/settings_router.hpp"
#include "audit/audit_store.hpp"
#include "backup/backup_container.hpp"
#include "backup/restore_preview.hpp"
#include "backup/restore_scenario.hpp"
#include "backup/restore_source.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "http/body_file.hpp"
#include "http/multipart.hpp"

namespace tallvane::api::routes::settings {

namespace {

using storage::DomainError;

constexpr std::string_view kRestoreInstruction =
    "Sluit de applicatie en start opnieuw. Bij opstart wordt de backup geactiveerd.";

// Shared by the routes that restore from the list, delete and preview; deleting uses only the file
// name.
struct BackupFileBody {
  std::string filename;
  std::optional<std::string> password;
};

core::json::Result<BackupFileBody> read_backup_file_body(core::json::Value v) {
  BackupFileBody b;
  core::json::RecordReader r("BackupFileBody");
  r.required("filename", b.filename);
  r.optional("password", b.password).has_default();
  return r.read(v, b);
}

// `source_company_id` names the company inside the backup, not one in the live database; a request
// that leaves it out gets "default".
struct RestoreAsScenarioBody {
  std::string filename;
  std::optional<std::string> password;
  std::string source_company_id;
};

core::json::Result<RestoreAsScenarioBody> read_restore_as_scenario_body(core::json::Value v) {
  RestoreAsScenarioBody b;
  core::json::RecordReader r("RestoreAsScenarioBody");
  r.required("filename", b.filename);
  r.optional("password", b.password).has_default();
  r.with_default("source_company_id", b.source_company_id, std::string("default"));
  return r.read(v, b);
}

// The text of the "password" part in its own character set: ISO-8859-1 when
// the part says so, else UTF-8 as sent.
std::string upload_password_text(const http::MultipartPart& part, std::string_view data) {
  // Lower-casing the whole header lets the comparisons below match any spelling, such as
  // "Charset=ISO-8859-1".
  const std::string type = core::ascii_lowercase(part.content_type.value_or(""));
  const auto at = type.find("charset=");
  if (at != std::string::npos) {
    // 8 is the length of "charset=". For `text/plain; charset="iso-8859-1"; a=b` the next steps
    // cut at the semicolon and then take the 10 characters between the quotes, leaving iso-8859-1.
    // Without a semicolon or a closing quote, substr runs to the end of the text.
    std::string_view charset = std::string_view(type).substr(at + 8);
    charset = charset.substr(0, charset.find(';'));
    if (charset.starts_with('"')) charset = charset.substr(1, charset.find('"', 1) - 1);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso_8859-1") {
      return core::latin1_to_utf8(data);
    }
  }
  return std::string(data);
}

// Drops the value of a successful check, since the handlers need only the yes or no. Each handler
// calls this before it looks up a stored file or stages anything, so a caller without the
// permission doesn't learn whether a backup name exists.
storage::Result<void> require_restore_admin(const AppState& state, const http::Request& request) {
  auto ok = permissions::require_session_permission(state, request, "admin.settings");
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

// Both full restores answer through here, so the client sees one shape whichever way the backup
// came in. The status is "pending" because staging leaves the running database as it is.
http::Response pending_restore_answer(std::string_view filename,
                                      const storage::StagedRestore& staged) {
  core::json::Json j = core::json::Json::object();
  j["status"] = "pending";
  j["filename"] = filename;
  j["bytes"] = staged.bytes;
  j["pending_path"] = staged.path.string();
  j["instruction"] = kRestoreInstruction;
  return json_answer(j);
}

// Opens whatever the request gave and stages it.
storage::Result<storage::StagedRestore> stage_backup_content(
    const AppState& state, std::span<const std::string_view> pieces,
    const std::optional<std::string>& password) {
  // The leading bytes decide the kind of content, not the file name or its extension.
  if (!backup::pieces_begin_with(pieces, backup::kBackupMagic)) {
    // A plain image is staged straight from where it lies.
    return backup::stage_restore_image(*state.db, pieces);
  }
  // Opening a container takes one continuous string, so the pieces are joined here. Summing the
  // sizes first means one allocation: pieces of 3 and 5 bytes reserve 8.
  std::string content;
  std::size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  content.reserve(total);
  for (std::string_view p : pieces) content.append(p);
  auto opened = backup::open_backup_content(*state.db, std::move(content), password);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // This is a view into `opened`, which must therefore stay alive until staging has returned.
  const std::string_view whole[] = {opened->image};
  // The master key an encrypted backup carries goes with the database it
  // belongs to, so its sealed secrets open again after the hand-over.
  auto staged = backup::stage_restore_image(*state.db, whole,
                                            opened->master_key ? &*opened->master_key : nullptr);
  // The key is wiped once staging no longer needs it, whether staging succeeded or not; that is
  // why the result is held in `staged` and not returned directly. OPENSSL_cleanse is used because
  // a compiler may drop a plain memset on memory that is not read again.
  if (opened->master_key) OPENSSL_cleanse(opened->master_key->data(), opened->master_key->size());
  return staged;
}

http::Response restore_backup_upload(const AppState& state, http::Request& request) {
  const auto content_type = request.header("content-type");
  // A missing header is read as empty text. The later `*content_type` relies on this step having
  // turned such a request away.
  if (auto boundary = http::multipart_boundary(content_type.value_or("")); !boundary) {
    return http::Response::text(400, std::string(boundary.error().message()));
  }
  if (auto ok = require_restore_admin(state, request); !ok) {
    return error_response(std::move(ok.error()));
  }
  // `body` owns or holds the bytes that the parts and `file_pieces` point into, so it has to
  // outlive the staging call below.
  auto body = http::BodyBytes::of(request);
  if (!body) return error_response(DomainError::import("Upload error: " + body.error()));
  http::MultipartLimits limits;
  limits.copy_data = false;  // the parts stay where they lie in the body
  auto parts = http::read_multipart(*content_type, body->bytes(), limits);
  if (!parts) return error_response(DomainError::import("Upload error: " + parts.error().detail));

  std::optional<std::string> password;
  // Every part not named "password" counts as backup content, whatever its name, and the pieces
  // are kept in the order sent. Two parts of 10 and 20 bytes are staged as one image of 30 bytes.
  std::vector<std::string_view> file_pieces;
  std::string reported_name;
  for (const http::MultipartPart& part : *parts) {
    // With copying turned off, a part is found by its offset and size within the body.
    const std::string_view data = body->bytes().substr(part.data_offset, part.data_size);
    if (part.name == "password") {
      // An empty password field, as a form sends when nothing was typed, leaves the password unset
      // instead of setting it to empty text. If several are sent, the last one with content
      // counts.
      if (!data.empty()) password = upload_password_text(part, data);
      continue;
    }
    if (!data.empty()) file_pieces.push_back(data);
    // Set for empty parts too, so the last non-password part gives the name. It is only echoed in
    // the answer and plays no role in where the image is staged.
    reported_name = part.file_name.value_or("");
  }
  // Also reached when there were parts but each was empty or a password.
  if (file_pieces.empty()) return error_response(DomainError::validation("Geen bestand ontvangen"));
  auto staged = stage_backup_content(state, file_pieces, password);
  if (!staged) return error_response(std::move(staged.error()));
  return pending_restore_answer(reported_name, *staged);
}

http::Response restore_backup_from_list(const AppState& state, http::Request& request) {
  auto in = read_json_body(request, read_backup_file_body);
  if (!in) return std::move(in.error());
  if (auto ok = require_restore_admin(state, request); !ok) {
    return error_response(std::move(ok.error()));
  }
  // The requested name is turned into a path by the backup module; the handler doesn't build a
  // path from it.
  auto path = backup::resolve_backup_file(*state.db, in->filename);
  if (!path) return error_response(std::move(path.error()));
  auto content = backup::read_backup_file(*path);
  if (!content) return error_response(std::move(content.error()));
  // The staging helper takes a list of pieces, so the file goes in as a list of one. The view
  // points into `content`, which stays in scope until the answer is made.
  const std::string_view pieces[] = {*content};
  auto staged = stage_backup_content(state, pieces, in->password);
  if (!staged) return error_response(std::move(staged.error()));
  return pending_restore_answer(in->filename, *staged);
}

http::Response delete_backup(const AppState& state, http::Request& request) {
  auto in = read_json_body(request, read_backup_file_body);
  if (!in) return std::move(in.error());
  if (auto ok = require_restore_admin(state, request); !ok) {
    return error_response(std::move(ok.error()));
  }
  // Uses the same name lookup as restore and preview, so the three routes accept the same names.
  auto path = backup::resolve_backup_file(*state.db, in->filename);
  if (!path) return error_response(std::move(path.error()));
  std::error_code ec;
  // `remove` returns false with no error code when the file is already gone. That case is reported
  // as a failure with the text "no such file"; other failures give the system's own message.
  if (!std::filesystem::remove(*path, ec) || ec) {
    return error_response(DomainError::storage(
        fmt::format("delete failed: {}", ec ? ec.message() : std::string("no such file"))));
  }
  core::json::Json j = core::json::Json::object();
  j["status"] = "deleted";
  j["filename"] = in->filename;
  return json_answer(j);
}

// The opened image of a stored backup named by the request.
storage::Result<std::pair<std::filesystem::path, std::string>> opened_stored_backup(
    const AppState& state, const std::string& filename,
    const std::optional<std::string>& password) {
  // Runs lookup, read and open in turn and passes on the first error unchanged. The path is
  // returned with the image because the preview needs both; the scenario restore uses only the
  // image.
  auto path = backup::resolve_backup_file(*state.db, filename);
  if (!path) return std::unexpected(std::move(path.error()));
  auto content = backup::read_backup_file(*path);
  if (!content) return std::unexpected(std::move(content.error()));
  auto image = backup::open_backup_image(*state.db, std::move(*content), password);
  if (!image) return std::unexpected(std::move(image.error()));
  return std::pair{std::move(*path), std::move(*image)};
}

// [[2024, 20.25], ...]: each total written from its exact decimal text.
std::string debit_totals_json(const std::vector<backup::FiscalYearDebits>& totals) {
  std::string out = "[";
  for (const backup::FiscalYearDebits& t : totals) {
    // The text starts as "[", so a length above 1 means an entry has already been written and a
    // comma is due. No totals give "[]".
    if (out.size() > 1) out += ',';
    out += fmt::format("[{},{}]", t.fiscal_year, t.total.to_string());
  }
  out += ']';
  return out;
}

// The answer's JSON text (`filename` as the request sent it). Totals leave
// the server as JSON numbers written from their exact text, never through a
// binary float.
std::string preview_answer(std::string_view filename, const backup::BackupPreview& preview) {
  core::json::Json tables = core::json::Json::array();
  for (const backup::PreviewTableRows& counted : preview.tables) {
    core::json::Json entry = core::json::Json::object();
    entry["table"] = counted.table;
    entry["backup"] = counted.in_backup;
    entry["current"] = counted.current;
    // Positive when the live database has more rows than the backup: 120 now against 100 in the
    // backup gives 20.
    entry["delta"] = counted.current - counted.in_backup;
    tables.push_back(std::move(entry));
  }
  core::json::Json answer = core::json::Json::object();
  answer["filename"] = filename;
  answer["bytes"] = preview.bytes;
  core::json::set_or_null(answer, "modified", preview.modified);
  answer["tables"] = std::move(tables);
  // The totals come last and are written by hand: JSON numbers with the
  // exact decimal digits, which the JSON library could only hold as doubles.
  std::string text = core::json::dump(answer);
  // Removes the closing brace so that more members can be added, and the last append puts it back.
  // {"filename":"a"} becomes {"filename":"a","fiscal_years_backup":[[2024,20.25]],... and so on.
  // The leading comma is valid only because the object already has members.
  text.pop_back();
  text += ",\"fiscal_years_backup\":";
  text += debit_totals_json(preview.backup_totals);
  text += ",\"fiscal_years_current\":";
  text += debit_totals_json(preview.current_totals);
  text += '}';
  return text;
}

http::Response preview_backup(const AppState& state, http::Request& request) {
  auto in = read_json_body(request, read_backup_file_body);
  if (!in) return std::move(in.error());
  if (auto ok = require_restore_admin(state, request); !ok) {
    return error_response(std::move(ok.error()));
  }
  auto opened = opened_stored_backup(state, in->filename, in->password);
  if (!opened) return error_response(std::move(opened.error()));
  // The preview gets the path beside the opened image, and the live database to compare with.
  auto preview = backup::preview_backup(*state.db, opened->first, opened->second);
  if (!preview) return error_response(std::move(preview.error()));
  // Sends the finished text as it is. Going through `json_answer` would need a Json value and so
  // lose the exact digits of the totals.
  return http::Response::json_text(200, preview_answer(in->filename, *preview));
}

http::Response restore_backup_as_scenario(const AppState& state, http::Request& request) {
  auto in = read_json_body(request, read_restore_as_scenario_body);
  if (!in) return std::move(in.error());
  if (auto ok = require_restore_admin(state, request); !ok) {
    return error_response(std::move(ok.error()));
  }
  auto opened = opened_stored_backup(state, in->filename, in->password);
  if (!opened) return error_response(std::move(opened.error()));
  // The new scenario's id and its parent's id come back in `made`, so the audit record and the
  // answer can only be built after this has succeeded.
  auto made = backup::restore_company_as_scenario(*state.db, opened->second, in->filename,
                                                  in->source_company_id, *state.clock);
  if (!made) return error_response(std::move(made.error()));

  // Its own record beside the automatic one; a failure is logged, not answered.
  std::string details = fmt::format("from={} src_company={}", in->filename, in->source_company_id);
  if (!made->removed_bookings.empty()) {
    std::string numbers;
    for (const storage::RemovedFromCopy& r : made->removed_bookings) {
      if (!numbers.empty()) numbers += ",";
      numbers += std::to_string(r.transaction_id);
    }
    details += " removed_bookings=" + numbers;
  }
  audit::write_audit_entry(*state.db, made->parent_id, "backup_restore_as_scenario", "company",
                           made->scenario_id, details);

  // One member per table, with the table name as key and the number of copied rows as value.
  core::json::Json rows = core::json::Json::object();
  for (const auto& [table, count] : made->rows_copied) rows[table] = count;
  core::json::Json j = core::json::Json::object();
  j["status"] = "created";
  j["scenario_id"] = made->scenario_id;
  j["parent_company_id"] = made->parent_id;
  j["label"] = made->label;
  j["source_company_in_backup"] = in->source_company_id;
  j["rows_copied"] = std::move(rows);
  // The key is left out when nothing was removed, so a client must read its absence as "none".
  if (!made->removed_bookings.empty()) {
    // What a stopped long write in the backup left not whole, gone from the scenario.
    core::json::Json removed = core::json::Json::array();
    for (const storage::RemovedFromCopy& r : made->removed_bookings) {
      core::json::Json one = core::json::Json::object();
      one["transaction_id"] = r.transaction_id;
      one["long_write_id"] = r.long_write_id;
      one["kind"] = r.kind;
      removed.push_back(std::move(one));
    }
    j["removed_bookings"] = std::move(removed);
  }
  return json_answer(j);
}

}  // namespace

// Every route is a POST because each handler takes its input from the request body, the preview
// included. `with_state` gives the handlers their first argument.
void add_restore_routes(http::Router& router, const SharedState& state) {
  router.post("/backup/restore", with_state(state, restore_backup_upload));
  router.post("/backup/restore-from-list", with_state(state, restore_backup_from_list));
  router.post("/backup/delete", with_state(state, delete_backup));
  router.post("/backup/preview", with_state(state, preview_backup));
  router.post("/backup/restore-as-scenario", with_state(state, restore_backup_as_scenario));
}

}  // namespace tallvane::api::routes::settings
