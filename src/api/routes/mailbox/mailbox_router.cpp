/*
 * Serves the mailbox routes: a handler turns the request into a typed record, settles the company
 * the caller may act for, calls the mailbox or documents component and turns the result into an
 * answer. Input is read before the rights check, because the company is named in the body or the
 * query. Processing, polling and the connection test hand on the whole database, while the other
 * handlers work on one connection. Polling and testing also share the installed IMAP options, kept
 * behind one mutex. Errors leave early as finished responses.
 */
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
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/mailbox/mail_server_failure.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "documents/mailbox_processing.hpp"
#include "mailbox/imap_client.hpp"
#include "mailbox/mailbox_poll.hpp"
#include "mailbox/mailbox_store.hpp"

namespace tallvane::api::routes::mailbox {

namespace {

constexpr std::string_view kMailboxReadKey = "mailbox.read";
constexpr std::string_view kMailboxManageKey = "integration.manage";

// Guards the installed IMAP options. Being a function-local static, it is built on first use, so
// the order in which source files initialise their globals doesn't matter.
std::mutex& mailbox_options_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the shared options, so a caller must hold mailbox_options_mutex() for
// as long as it uses the reference.
tallvane::mailbox::ImapOptions& installed_mailbox_options() {
  static tallvane::mailbox::ImapOptions options;
  return options;
}

// Returns a copy made while the lock is held. The slow talk with the IMAP server then runs without
// the lock, and options installed meanwhile don't change a poll already under way.
tallvane::mailbox::ImapOptions current_mailbox_options() {
  std::lock_guard lock(mailbox_options_mutex());
  return installed_mailbox_options();
}

// Reads the `id` of the path as a signed 64-bit number. A failure is a finished 400 in plain text,
// which the handlers return unchanged: `abc` gives "Invalid URL: Cannot parse `abc` to a `i64`". A
// missing parameter is parsed as empty text.
std::expected<std::int64_t, http::Response> mailbox_path_id(const http::Request& request) {
  const std::string raw(request.param("id").value_or(""));
  auto id = core::query::parse_integer<std::int64_t>(raw);
  if (!id) {
    return std::unexpected(
        http::Response::text(400, "Invalid URL: Cannot parse `" + raw + "` to a `i64`"));
  }
  return *id;
}

// Keeps the member in the answer with an explicit null, so clients see the same set of members for
// every item.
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

// Create and update share this reader, so an update replaces the whole filter: a body with just a
// name yields enabled = true, "any" and sort order 0, not the values stored before. The defaults
// here repeat those of the struct and must change together with them.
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

// The values are matched by position, so their order must follow the fields of MailboxFilter. The
// two patterns have the same type, and swapping them would still compile. Create leaves `id` at 0,
// update passes the one from the path.
tallvane::mailbox::MailboxFilter filter_of(const MailboxFilterBody& body, std::int64_t id = 0) {
  return {id,
          body.name,
          body.enabled,
          body.sender_pattern,
          body.subject_pattern,
          body.require_attachment,
          body.sort_order};
}

// Reading the inbox is `mailbox.read`; changing its filters is managing an
// integration as well.
storage::Result<std::string> authorise_filter_change(const AppState& state,
                                                     const http::Request& request,
                                                     std::optional<std::string_view> company) {
  // The second check gets the company the first one resolved, not the one the caller sent. Both
  // rights are therefore tested for the same company, also when the request named none.
  auto scoped = authorise(state, request, company, kMailboxReadKey);
  if (!scoped) return scoped;
  return authorise(state, request, *scoped, kMailboxManageKey);
}

// scope_request delivers the company and the connection together; the query record has been moved
// into it and is not to be read from `q` afterwards.
http::Response list_mailbox_filters(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kMailboxReadKey);
  if (!in) return std::move(in.error());
  auto filters = tallvane::mailbox::list_mailbox_filters(*in->conn, in->company);
  if (!filters) return error_response(std::move(filters.error()));
  core::json::Json items = core::json::Json::array();
  for (const tallvane::mailbox::MailboxFilter& filter : *filters) {
    core::json::Json item = core::json::Json::object();
    item["id"] = filter.id;
    item["name"] = filter.name;
    item["enabled"] = filter.enabled;
    item["sender_pattern"] = nullable_text(filter.sender_pattern);
    item["subject_pattern"] = nullable_text(filter.subject_pattern);
    item["require_attachment"] = filter.require_attachment;
    item["sort_order"] = filter.sort_order;
    items.push_back(std::move(item));
  }
  core::json::Json out = core::json::Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

// An empty result means go ahead; a value is the finished refusal. Create and update call it after
// the rights check, so a caller without rights gets that refusal first.
std::optional<http::Response> refuse_bad_attachment_requirement(const MailboxFilterBody& body) {
  auto checked = tallvane::mailbox::check_attachment_requirement(body.require_attachment);
  if (checked) return std::nullopt;
  return error_response(std::move(checked.error()));
}

http::Response create_mailbox_filter(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_mailbox_filter_body);
  if (!body) return std::move(body.error());
  auto company = authorise_filter_change(state, request, view_of(body->company_id));
  if (!company) return error_response(std::move(company.error()));
  if (auto refused = refuse_bad_attachment_requirement(*body)) return std::move(*refused);
  // The connection is taken after the checks, so a request refused by them never holds it.
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // Writes under the company that authorise returned; the body's own company_id is optional and
  // may be absent.
  auto created = tallvane::mailbox::create_mailbox_filter(**conn, *company, filter_of(*body));
  if (!created) return error_response(std::move(created.error()));
  core::json::Json out = core::json::Json::object();
  out["id"] = *created;
  return json_answer(out);
}

http::Response mailbox_status_ok() {
  core::json::Json out = core::json::Json::object();
  out["status"] = "ok";
  return json_answer(out);
}

// Shared end of update and delete, which have no data to return: the storage error or a plain ok.
http::Response filter_change_answer(storage::Result<void> changed) {
  if (!changed) return error_response(std::move(changed.error()));
  return mailbox_status_ok();
}

// The filter to change is named by the path alone; the body record has no id member, so the two
// can't disagree.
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
      tallvane::mailbox::update_mailbox_filter(**conn, *company, filter_of(*body, *id)));
}

// Takes the company from the query, as this route reads no body, but asks for the same two rights
// as create and update.
http::Response delete_mailbox_filter(const AppState& state, http::Request& request) {
  auto id = mailbox_path_id(request);
  if (!id) return std::move(id.error());
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto company = authorise_filter_change(state, request, view_of(q->company_id));
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  return filter_change_answer(tallvane::mailbox::delete_mailbox_filter(**conn, *company, *id));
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
  // Without a status the list shows pending messages. The value used is returned as
  // `status_filter`, so a client that sent none can tell which list it got.
  const std::string status = in->in.status.value_or("pending");
  auto messages = tallvane::mailbox::list_mailbox_messages(*in->conn, in->company, status);
  if (!messages) return error_response(std::move(messages.error()));
  core::json::Json items = core::json::Json::array();
  for (const tallvane::mailbox::MailboxMessage& message : *messages) {
    core::json::Json item = core::json::Json::object();
    item["id"] = message.id;
    item["imap_uid"] = message.imap_uid;
    item["folder"] = message.folder;
    item["sender"] = message.sender;
    item["subject"] = message.subject;
    item["received_at"] = message.received_at;
    item["attachment_count"] = message.attachment_count;
    item["status"] = message.status;
    item["error_message"] = nullable_text(message.error_message);
    item["created_at"] = message.created_at;
    item["body_text"] = nullable_text(message.body_text);
    items.push_back(std::move(item));
  }
  core::json::Json out = core::json::Json::object();
  out["items"] = std::move(items);
  out["status_filter"] = status;
  return json_answer(out);
}

// Tells whether a text can stand in a header line. Tab passes, other control bytes and DEL don't:
// "a\r\nb" fails at the carriage return, which would otherwise end the header early.
bool is_valid_mailbox_header_value(std::string_view text) {
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up are negative where char is signed and would count as
    // control bytes, refusing UTF-8 text.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b == 127)) return false;
  }
  return true;
}

// Answers the raw bytes of a stored attachment. Its name and type came in with a mail, so both are
// checked before they go into headers.
http::Response download_mailbox_attachment(const AppState& state, http::Request& request) {
  auto id = mailbox_path_id(request);
  if (!id) return std::move(id.error());
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kMailboxReadKey);
  if (!in) return std::move(in.error());
  auto attachment = tallvane::mailbox::read_mailbox_attachment(*in->conn, in->company, *id);
  if (!attachment) return error_response(std::move(attachment.error()));
  // These references point into `attachment`, which must outlive them. Moving out `bytes` below
  // leaves the two strings untouched.
  const std::string& filename = attachment->filename;
  const std::string& content_type = attachment->content_type;
  const std::string disposition =
      "attachment; filename=\"" + sanitize_upload_filename(filename) + "\"";
  http::Response response = http::Response::text(200, std::move(attachment->bytes));
  // A type that can't stand in a header is replaced by the generic binary one, so the download
  // still works.
  response.headers.set("Content-Type", is_valid_mailbox_header_value(content_type)
                                           ? content_type
                                           : "application/octet-stream");
  // If the name still holds a control byte, the header drops the name altogether and keeps
  // "attachment", so the browser saves the file instead of showing it.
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
  // The result lives just inside this `if`, since success carries no data; the answer below is
  // built from the id of the path.
  if (auto dismissed = tallvane::mailbox::dismiss_mailbox_message(*in->conn, in->company, *id);
      !dismissed) {
    return error_response(std::move(dismissed.error()));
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
  // Uses authorise instead of scope_request, because the processing step takes the database itself
  // and this handler needs no connection of its own.
  auto company = authorise(state, request, view_of(q->company_id), kMailboxReadKey);
  if (!company) return error_response(std::move(company.error()));
  auto processed = tallvane::documents::process_mailbox_message(*state.db, *company, *id);
  if (!processed) return error_response(std::move(processed.error()));
  // Processing can succeed without an answer to pass on. The client then gets an empty item list
  // and a null draft, and the counts `succeeded` and `failed` are left out.
  if (!processed->answer) {
    core::json::Json out = core::json::Json::object();
    out["status"] = "processed";
    out["id"] = *id;
    out["items"] = core::json::Json::array();
    out["draft"] = nullptr;
    return json_answer(out);
  }
  const nlohmann::json& v = *processed->answer;
  nlohmann::json draft = nullptr;
  // The draft is the `parsed` member of the first item that has one. With items
  // [{"error":"x"},{"parsed":{"a":1}},{"parsed":{"a":2}}] it is {"a":1}; with no such item it
  // stays null.
  if (v.is_object() && v.contains("items") && v["items"].is_array()) {
    for (const nlohmann::json& entry : v["items"]) {
      if (entry.is_object() && entry.contains("parsed")) {
        draft = entry["parsed"];
        break;
      }
    }
  }
  const auto member_of = [&v](const char* key, nlohmann::json absent) {
    return v.is_object() && v.contains(key) ? v[key] : absent;
  };
  // ordered_json writes members in the order they are added here, where plain nlohmann::json would
  // sort them by name.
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
  // Also the body of the connection test, which needs nothing but the company either.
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
  // Passes the function that reads the stored secret, not the secret itself, along with a private
  // copy of the IMAP options.
  auto polled = tallvane::mailbox::poll_mailbox(
      *state.db, *company, tallvane::mailbox::stored_mailbox_secret, current_mailbox_options());
  if (!polled) {
    // The IMAP server's refusal or silence is its failure, not our storage's.
    constexpr std::string_view kImapFailurePrefix = "imap: ";
    const storage::DomainError& failure = polled.error();
    // Both tests are needed: IMAP failures arrive as storage errors and are told apart by their
    // prefix. "imap: login refused" becomes a 502 with the reason "login refused"; a storage error
    // without the prefix takes the ordinary path below.
    if (failure.kind == storage::DomainError::Kind::Storage &&
        failure.message.starts_with(kImapFailurePrefix)) {
      // The reason is a view into `polled`, which stays alive during the call; the response is
      // built from its own copy.
      return mail_server_failure(
          "error.mailbox.server_failed",
          std::string_view(failure.message).substr(kImapFailurePrefix.size()));
    }
    return error_response(std::move(polled.error()));
  }
  return http::Response::json_text(200, polled->dump());
}

// Tries the stored settings against the server without polling. Unlike poll_now, a failing server
// is answered as a validation error, since the settings are what is being tested.
http::Response test_mailbox_connection(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_poll_now_body);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kMailboxReadKey);
  if (!company) return error_response(std::move(company.error()));
  auto config = tallvane::mailbox::read_mailbox_config(*state.db, *company,
                                                       tallvane::mailbox::stored_mailbox_secret);
  // Whatever kept the settings from being read, the answer is the same code, "not configured".
  if (!config) {
    return error_response(storage::DomainError::validation("error.mailbox.not_configured"));
  }
  auto tested = tallvane::mailbox::imap_test_connection(*config, current_mailbox_options());
  if (!tested) {
    // The code and its parameter travel in one text, as key|reason=value, so the server's words
    // must be encoded or a "|" in them would look like another part.
    return error_response(
        storage::DomainError::validation("error.mailbox.connection_failed|reason=" +
                                         encode_mailbox_error_param(tested.error().message())));
  }
  return mailbox_status_ok();
}

}  // namespace

// Swaps under the lock and returns the former options, so a caller can put them back later. Polls
// already running keep the copy they took.
tallvane::mailbox::ImapOptions set_mailbox_imap_options(tallvane::mailbox::ImapOptions options) {
  std::lock_guard lock(mailbox_options_mutex());
  return std::exchange(installed_mailbox_options(), std::move(options));
}

// Encodes "%" as well, so that decoding is unambiguous: "a=b|50%" becomes "a%3Db%7C50%25". Other
// bytes, UTF-8 included, pass unchanged.
std::string encode_mailbox_error_param(std::string_view text) {
  std::string out;
  // A lower bound: each encoded character adds two more bytes.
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

// The paths are relative to the prefix the router is mounted under. `:id` must keep this name,
// because mailbox_path_id looks it up.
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
