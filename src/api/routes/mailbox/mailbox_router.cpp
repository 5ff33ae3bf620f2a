#include "api/routes/mailbox/mailbox_router.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/ocr/ocr_engines.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/mailbox/mail_server_failure.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "http_client/client.hpp"
#include "mailbox/imap_client.hpp"
#include "mailbox/mailbox_poll.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::mailbox {

namespace {

constexpr std::string_view kMailboxReadKey = "mailbox.read";
constexpr std::string_view kMailboxManageKey = "integration.manage";
constexpr std::int64_t kMessageListLimit = 200;

std::mutex& mailbox_options_mutex() {
  static std::mutex m;
  return m;
}

tallvane::mailbox::ImapOptions& installed_mailbox_options() {
  static tallvane::mailbox::ImapOptions options;
  return options;
}

tallvane::mailbox::ImapOptions current_mailbox_options() {
  std::lock_guard lock(mailbox_options_mutex());
  return installed_mailbox_options();
}

std::expected<std::int64_t, http::Response> mailbox_path_id(const http::Request& request) {
  const std::string raw(request.param("id").value_or(""));
  auto id = core::query::parse_integer<std::int64_t>(raw);
  if (!id) {
    return std::unexpected(
        http::Response::text(400, "Invalid URL: Cannot parse `" + raw + "` to a `i64`"));
  }
  return *id;
}

core::json::Json nullable_text(const std::optional<std::string>& text) {
  return text ? core::json::Json(*text) : core::json::Json(nullptr);
}

// --- filters ---------------------------------------------------------------

struct MailboxFilterBody {
  std::optional<std::string> company_id;
  std::string name;
  bool enabled = true;
  std::optional<std::string> sender_pattern;
  std::optional<std::string> subject_pattern;
  std::string require_attachment = "any";
  std::int64_t sort_order = 0;
};

core::json::Result<MailboxFilterBody> read_mailbox_filter_body(core::json::Value v) {
  MailboxFilterBody b;
  core::json::RecordReader r("FilterBody");
  r.optional("company_id", b.company_id);
  r.required("name", b.name);
  r.with_default("enabled", b.enabled, true);
  r.optional("sender_pattern", b.sender_pattern);
  r.optional("subject_pattern", b.subject_pattern);
  r.with_default("require_attachment", b.require_attachment, std::string("any"));
  r.with_default("sort_order", b.sort_order, std::int64_t{0});
  return r.read(v, b);
}

storage::Value filter_pattern_value(const std::optional<std::string>& pattern) {
  if (!pattern || pattern->empty()) return storage::Null{};
  return *pattern;
}

// Reading the inbox is `mailbox.read`; changing its filters is managing an
// integration as well.
storage::Result<std::string> authorise_filter_change(const AppState& state,
                                                     const http::Request& request,
                                                     std::optional<std::string_view> company) {
  auto scoped = authorise(state, request, company, kMailboxReadKey);
  if (!scoped) return scoped;
  return authorise(state, request, *scoped, kMailboxManageKey);
}

http::Response list_mailbox_filters(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kMailboxReadKey);
  if (!in) return std::move(in.error());
  auto rows = in->conn->query(
      "SELECT id, name, enabled, sender_pattern, subject_pattern, require_attachment, "
      "sort_order FROM mailbox_filters WHERE company_id = ?1 ORDER BY sort_order, id",
      {in->company});
  if (!rows)
    return error_response(storage::DomainError::storage("filters list: " + rows.error().message));
  core::json::Json items = core::json::Json::array();
  for (const storage::Row& row : *rows) {
    core::json::Json item = core::json::Json::object();
    item["id"] = row.integer(0).value_or(0);
    item["name"] = row.text(1).value_or("");
    item["enabled"] = row.integer(2).value_or(0) != 0;
    item["sender_pattern"] = nullable_text(row.text(3));
    item["subject_pattern"] = nullable_text(row.text(4));
    item["require_attachment"] = row.text(5).value_or("any");
    item["sort_order"] = row.integer(6).value_or(0);
    items.push_back(std::move(item));
  }
  core::json::Json out = core::json::Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

std::optional<http::Response> refuse_bad_attachment_requirement(const MailboxFilterBody& body) {
  const std::string& r = body.require_attachment;
  if (r == "any" || r == "yes" || r == "no") return std::nullopt;
  return error_response(storage::DomainError::validation("error.invalid_attachment_req"));
}

http::Response create_mailbox_filter(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_mailbox_filter_body);
  if (!body) return std::move(body.error());
  auto company = authorise_filter_change(state, request, view_of(body->company_id));
  if (!company) return error_response(std::move(company.error()));
  if (auto refused = refuse_bad_attachment_requirement(*body)) return std::move(*refused);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto inserted = (*conn)->execute(
      "INSERT INTO mailbox_filters (company_id, name, enabled, sender_pattern, subject_pattern, "
      "require_attachment, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {*company, body->name, std::int64_t{body->enabled ? 1 : 0},
       filter_pattern_value(body->sender_pattern), filter_pattern_value(body->subject_pattern),
       body->require_attachment, body->sort_order});
  if (!inserted) {
    return error_response(
        storage::DomainError::storage("filter create: " + inserted.error().message));
  }
  core::json::Json out = core::json::Json::object();
  out["id"] = (*conn)->last_insert_rowid();
  return json_answer(out);
}

http::Response mailbox_status_ok() {
  core::json::Json out = core::json::Json::object();
  out["status"] = "ok";
  return json_answer(out);
}

// A filter that is missing or belongs to another company is not found, so
// the caller learns that nothing changed.
http::Response filter_change_answer(storage::Result<std::int64_t> changed, std::string_view prefix,
                                    std::int64_t id) {
  if (!changed) {
    return error_response(
        storage::DomainError::storage(std::string(prefix) + changed.error().message));
  }
  if (*changed == 0) {
    return error_response(storage::DomainError::not_found("MailboxFilter", std::to_string(id)));
  }
  return mailbox_status_ok();
}

http::Response update_mailbox_filter(const AppState& state, http::Request& request) {
  auto id = mailbox_path_id(request);
  if (!id) return std::move(id.error());
  auto body = read_json_body(request, read_mailbox_filter_body);
  if (!body) return std::move(body.error());
  auto company = authorise_filter_change(state, request, view_of(body->company_id));
  if (!company) return error_response(std::move(company.error()));
  if (auto refused = refuse_bad_attachment_requirement(*body)) return std::move(*refused);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  return filter_change_answer(
      (*conn)->execute(
          "UPDATE mailbox_filters SET name=?1, enabled=?2, sender_pattern=?3, "
          "subject_pattern=?4, require_attachment=?5, sort_order=?6 WHERE id=?7 AND "
          "company_id=?8",
          {body->name, std::int64_t{body->enabled ? 1 : 0},
           filter_pattern_value(body->sender_pattern), filter_pattern_value(body->subject_pattern),
           body->require_attachment, body->sort_order, *id, *company}),
      "filter update: ", *id);
}

http::Response delete_mailbox_filter(const AppState& state, http::Request& request) {
  auto id = mailbox_path_id(request);
  if (!id) return std::move(id.error());
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto company = authorise_filter_change(state, request, view_of(q->company_id));
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  return filter_change_answer(
      (*conn)->execute("DELETE FROM mailbox_filters WHERE id=?1 AND company_id=?2",
                       {*id, *company}),
      "filter delete: ", *id);
}

// --- messages --------------------------------------------------------------

struct MailboxMessageQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> status;
};

core::query::Result<MailboxMessageQuery> read_mailbox_message_query(std::string_view raw) {
  MailboxMessageQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("status", q.status);
  return r.read(raw, q);
}

http::Response list_mailbox_messages(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_mailbox_message_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kMailboxReadKey);
  if (!in) return std::move(in.error());
  const std::string status = in->in.status.value_or("pending");
  constexpr std::string_view kColumns =
      "SELECT id, CASE WHEN imap_uid_validity <> 0 THEN imap_uid & 4294967295 ELSE imap_uid END, "
      "folder, sender, subject, received_at, attachment_count, status, "
      "error_message, created_at FROM mailbox_messages WHERE company_id = ?1";
  auto rows =
      status == "all"
          ? in->conn->query(fmt::format("{} ORDER BY received_at DESC LIMIT ?2", kColumns),
                            {in->company, kMessageListLimit})
          : in->conn->query(
                fmt::format("{} AND status = ?2 ORDER BY received_at DESC LIMIT ?3", kColumns),
                {in->company, status, kMessageListLimit});
  if (!rows) return error_response(std::move(rows.error()));
  core::json::Json items = core::json::Json::array();
  for (const storage::Row& row : *rows) {
    core::json::Json item = core::json::Json::object();
    item["id"] = row.integer(0).value_or(0);
    // IMAP mail: the UID within the folder (the UIDVALIDITY is kept in the
    // key's high half). Rows of other roads (captures) show their number as stored.
    item["imap_uid"] = row.integer(1).value_or(0);
    item["folder"] = row.text(2).value_or("");
    item["sender"] = row.text(3).value_or("");
    item["subject"] = row.text(4).value_or("");
    item["received_at"] = row.text(5).value_or("");
    item["attachment_count"] = row.integer(6).value_or(0);
    item["status"] = row.text(7).value_or("");
    item["error_message"] = nullable_text(row.text(8));
    item["created_at"] = row.text(9).value_or("");
    items.push_back(std::move(item));
  }
  core::json::Json out = core::json::Json::object();
  out["items"] = std::move(items);
  out["status_filter"] = status;
  return json_answer(out);
}

bool is_valid_mailbox_header_value(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b == 127)) return false;
  }
  return true;
}

http::Response download_mailbox_attachment(const AppState& state, http::Request& request) {
  auto id = mailbox_path_id(request);
  if (!id) return std::move(id.error());
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kMailboxReadKey);
  if (!in) return std::move(in.error());
  auto row = in->conn->query_one(
      "SELECT a.filename, a.content_type, a.bytes FROM mailbox_attachments a JOIN "
      "mailbox_messages m ON m.id = a.message_id WHERE a.id = ?1 AND m.company_id = ?2",
      {*id, in->company});
  if (!row) return error_response(std::move(row.error()));
  if (!*row) {
    return error_response(
        storage::DomainError::not_found("MailboxAttachment", std::to_string(*id)));
  }
  const std::string filename = (*row)->text(0).value_or("");
  const std::string content_type = (*row)->text(1).value_or("");
  const auto& bytes_value = (*row)->values().at(2);
  std::string bytes;
  if (const auto* blob = std::get_if<storage::Blob>(&bytes_value)) {
    bytes = blob->bytes;
  } else if (const auto* text = std::get_if<std::string>(&bytes_value)) {
    bytes = *text;
  }
  const std::string disposition =
      "attachment; filename=\"" + sanitize_upload_filename(filename) + "\"";
  http::Response response = http::Response::text(200, std::move(bytes));
  response.headers.set("Content-Type", is_valid_mailbox_header_value(content_type)
                                           ? content_type
                                           : "application/octet-stream");
  response.headers.set("Content-Disposition",
                       is_valid_mailbox_header_value(disposition) ? disposition : "attachment");
  return response;
}

http::Response dismiss_mailbox_message(const AppState& state, http::Request& request) {
  auto id = mailbox_path_id(request);
  if (!id) return std::move(id.error());
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kMailboxReadKey);
  if (!in) return std::move(in.error());
  auto changed = in->conn->execute(
      "UPDATE mailbox_messages SET status = 'dismissed' WHERE id = ?1 AND company_id = ?2",
      {*id, in->company});
  if (!changed) return error_response(std::move(changed.error()));
  if (*changed == 0) {
    return error_response(storage::DomainError::not_found("MailboxMessage", std::to_string(*id)));
  }
  core::json::Json out = core::json::Json::object();
  out["status"] = "dismissed";
  out["id"] = *id;
  return json_answer(out);
}

http::Response process_mailbox_message(const AppState& state, http::Request& request) {
  auto id = mailbox_path_id(request);
  if (!id) return std::move(id.error());
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kMailboxReadKey);
  if (!company) return error_response(std::move(company.error()));
  std::vector<api::ocr::PavroBatchItem> files;
  std::string ocr_url;
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    auto owner = (*conn)->query_one(
        "SELECT company_id FROM mailbox_messages WHERE id = ?1 AND company_id = ?2",
        {*id, *company});
    if (!owner) return error_response(std::move(owner.error()));
    if (!*owner) {
      return error_response(storage::DomainError::not_found("MailboxMessage", std::to_string(*id)));
    }
    auto rows = (*conn)->query(
        "SELECT filename, bytes FROM mailbox_attachments WHERE message_id = ?1 ORDER BY id", {*id});
    if (!rows) return error_response(std::move(rows.error()));
    for (const storage::Row& row : *rows) {
      api::ocr::PavroBatchItem item;
      item.file_name = row.text(0).value_or("");
      if (const auto* blob = std::get_if<storage::Blob>(&row.values().at(1))) {
        item.bytes = blob->bytes;
      } else {
        item.bytes = row.text(1).value_or("");
      }
      files.push_back(std::move(item));
    }
    if (files.empty()) {
      auto done = (*conn)->execute(
          "UPDATE mailbox_messages SET status = 'processed' WHERE id = ?1 AND company_id = ?2",
          {*id, *company});
      if (!done) return error_response(std::move(done.error()));
      core::json::Json out = core::json::Json::object();
      out["status"] = "processed";
      out["id"] = *id;
      out["items"] = core::json::Json::array();
      out["draft"] = nullptr;
      return json_answer(out);
    }
    // An installation-wide address: a company's own row never redirects its receipts.
    ocr_url = storage::setting_get(**conn, storage::kDefaultCompany, "pavro_service_url",
                                   "http://127.0.0.1:8081");
  }
  // No connection is held while the service reads the files.
  // The outbound rule: https, or http only on this machine.
  auto answer = http::check_outbound_url(ocr_url)
                    ? api::ocr::pavro_recognize_batch(ocr_url, files)
                    : std::expected<nlohmann::json, std::string>(std::unexpected(
                          "pavro_service_url must be https, or http to this machine"));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  if (!answer) {
    (void)(*conn)->execute(
        "UPDATE mailbox_messages SET status = 'error', error_message = ?1 WHERE id = ?2 AND "
        "company_id = ?3",
        {answer.error(), *id, *company});
    return error_response(storage::DomainError::storage("ocr failed: " + answer.error()));
  }
  const nlohmann::json& v = *answer;
  nlohmann::json draft = nullptr;
  if (v.is_object() && v.contains("items") && v["items"].is_array()) {
    for (const nlohmann::json& entry : v["items"]) {
      if (entry.is_object() && entry.contains("parsed")) {
        draft = entry["parsed"];
        break;
      }
    }
  }
  auto done = (*conn)->execute(
      "UPDATE mailbox_messages SET status = 'processed' WHERE id = ?1 AND company_id = ?2",
      {*id, *company});
  if (!done) return error_response(std::move(done.error()));
  const auto member_of = [&v](const char* key, nlohmann::json absent) {
    return v.is_object() && v.contains(key) ? v[key] : absent;
  };
  nlohmann::ordered_json out;
  out["status"] = "processed";
  out["id"] = *id;
  out["items"] = member_of("items", nlohmann::json::array());
  out["succeeded"] = member_of("succeeded", nullptr);
  out["failed"] = member_of("failed", nullptr);
  out["draft"] = draft;
  return http::Response::json_text(200, out.dump());
}

// --- the mailbox itself ----------------------------------------------------

struct PollNowBody {
  std::optional<std::string> company_id;
};

core::json::Result<PollNowBody> read_poll_now_body(core::json::Value v) {
  PollNowBody b;
  core::json::RecordReader r("PollNowBody");
  r.optional("company_id", b.company_id);
  return r.read(v, b);
}

http::Response poll_now(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_poll_now_body);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kMailboxReadKey);
  if (!company) return error_response(std::move(company.error()));
  auto polled = tallvane::mailbox::poll_mailbox(
      *state.db, *company, tallvane::mailbox::stored_mailbox_secret, current_mailbox_options());
  if (!polled) {
    // The IMAP server's refusal or silence is its failure, not our storage's.
    constexpr std::string_view kImapFailurePrefix = "imap: ";
    const storage::DomainError& failure = polled.error();
    if (failure.kind == storage::DomainError::Kind::Storage &&
        failure.message.starts_with(kImapFailurePrefix)) {
      return mail_server_failure(
          "error.mailbox.server_failed",
          std::string_view(failure.message).substr(kImapFailurePrefix.size()));
    }
    return error_response(std::move(polled.error()));
  }
  return http::Response::json_text(200, polled->dump());
}

http::Response test_mailbox_connection(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_poll_now_body);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kMailboxReadKey);
  if (!company) return error_response(std::move(company.error()));
  auto config = tallvane::mailbox::read_mailbox_config(*state.db, *company,
                                                       tallvane::mailbox::stored_mailbox_secret);
  if (!config) {
    return error_response(storage::DomainError::validation("error.mailbox.not_configured"));
  }
  auto tested = tallvane::mailbox::imap_test_connection(*config, current_mailbox_options());
  if (!tested) {
    return error_response(
        storage::DomainError::validation("error.mailbox.connection_failed|reason=" +
                                         encode_mailbox_error_param(tested.error().message())));
  }
  return mailbox_status_ok();
}

}  // namespace

tallvane::mailbox::ImapOptions set_mailbox_imap_options(tallvane::mailbox::ImapOptions options) {
  std::lock_guard lock(mailbox_options_mutex());
  return std::exchange(installed_mailbox_options(), std::move(options));
}

std::string encode_mailbox_error_param(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '%' || c == '&' || c == '|' || c == '=') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

http::Router build_mailbox_router(const SharedState& state) {
  http::Router r;
  r.get("/messages", with_state(state, list_mailbox_messages))
      .post("/messages/:id/dismiss", with_state(state, dismiss_mailbox_message))
      .post("/messages/:id/process", with_state(state, process_mailbox_message))
      .get("/attachments/:id", with_state(state, download_mailbox_attachment))
      .post("/poll-now", with_state(state, poll_now))
      .post("/test-connection", with_state(state, test_mailbox_connection))
      .get("/filters", with_state(state, list_mailbox_filters))
      .post("/filters", with_state(state, create_mailbox_filter))
      .put("/filters/:id", with_state(state, update_mailbox_filter))
      .del("/filters/:id", with_state(state, delete_mailbox_filter));
  return r;
}

}  // namespace tallvane::api::routes::mailbox
