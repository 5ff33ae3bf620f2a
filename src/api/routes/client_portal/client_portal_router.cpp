// The client portal routes: each reads its query, resolves the company for
// the caller with the key it needs, calls the collaboration component and
// answers.
#include "api/routes/client_portal/client_portal_router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "http/server.hpp"

namespace tallvane::api::routes::client_portal {

namespace {

namespace collab = tallvane::collaboration;
using core::json::Json;
using storage::DomainError;

// Paging and filter stay optional here; the component's own helpers turn absent values into the
// ones to use.
struct ClientTransactionsQuery {
  std::optional<std::string> company_id;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  std::optional<std::string> filter;
};

core::query::Result<ClientTransactionsQuery> read_ClientTransactionsQuery(
    std::string_view raw_query) {
  ClientTransactionsQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("page", q.page);
  r.optional("per_page", q.per_page);
  r.optional("filter", q.filter);
  return r.read(raw_query, q);
}

// Shared by the dashboard and the transaction list. `debit_total` is left out because a `Json`
// value couldn't keep its exact digits; the list adds it as text afterwards.
Json portal_booking_json(const collab::PortalBooking& booking) {
  Json j = Json::object();
  j["id"] = booking.id;
  j["date"] = booking.date;
  j["journal_id"] = booking.journal_id;
  j["description"] = booking.description;
  j["is_private"] = booking.is_private;
  return j;
}

// The JSON library could hold the totals only as doubles: each item's
// `debit_total` is written by hand, a JSON number with the exact digits.
std::string portal_page_text(const collab::PortalBookingPage& page) {
  std::string items = "[";
  for (const collab::PortalBooking& booking : page.items) {
    // Anything beyond the opening bracket means an item is already there, so the first item gets
    // no comma and the later ones do.
    if (items.size() > 1) items += ',';
    std::string item = core::json::dump(portal_booking_json(booking));
    // Drops the closing brace so that one more member can follow, then line by line puts it back.
    // A booking ending in `"is_private":false}` with a total of 120.50 becomes
    // `"is_private":false,"debit_total":120.50}`. The leading comma is right only because the
    // object is never empty.
    item.pop_back();
    item += ",\"debit_total\":";
    item += booking.debit_total.to_string();
    item += '}';
    items += item;
  }
  items += ']';
  Json rest = Json::object();
  rest["total"] = page.total;
  rest["page"] = page.paging.page;
  rest["per_page"] = page.paging.per_page;
  std::string text = "{\"items\":" + items + ",";
  // `substr(1)` cuts the opening brace of `rest`, whose members then continue the object begun
  // with `items`; its closing brace ends the whole. An empty page therefore starts with
  // `{"items":[],` and still carries its paging.
  text += core::json::dump(rest).substr(1);
  return text;
}

// Reads only the company from the query. The recent bookings go out without `debit_total`, unlike
// those of the transaction list.
http::Response client_dashboard(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kClientViewKey);
  if (!in) return std::move(in.error());
  auto dashboard = collab::portal_dashboard(*in->conn, in->company);
  if (!dashboard) return error_response(std::move(dashboard.error()));
  Json recent = Json::array();
  for (const collab::PortalBooking& booking : dashboard->recent_transactions) {
    recent.push_back(portal_booking_json(booking));
  }
  Json j = Json::object();
  j["total_transactions"] = dashboard->total_transactions;
  j["private_transactions"] = dashboard->private_transactions;
  j["pending_uploads"] = dashboard->pending_uploads;
  j["processed_uploads"] = dashboard->processed_uploads;
  j["recent_transactions"] = std::move(recent);
  return json_answer(j);
}

http::Response client_transactions(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ClientTransactionsQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kClientViewKey);
  if (!in) return std::move(in.error());
  // The raw query values pass through the component's paging and filter helpers first. The page in
  // the answer is the one the component reports, which need not equal the one requested.
  auto page = collab::list_portal_bookings(*in->conn, in->company,
                                           collab::portal_paging_of(in->in.page, in->in.per_page),
                                           collab::portal_filter_of(in->in.filter));
  if (!page) return error_response(std::move(page.error()));
  // The text is already finished JSON, so it is sent as it stands; parsing it back into a `Json`
  // would lose the exact totals.
  return http::Response::json_text(200, portal_page_text(*page));
}

// Flips the flag instead of setting it, so sending the same request twice brings a booking back to
// where it was.
http::Response toggle_private(const AppState& state, http::Request& request) {
  const std::string raw(request.param("id").value_or(""));
  // The id is checked before the query and the key, so a path that isn't a 64-bit integer answers
  // 400 whoever asks.
  auto id = core::query::parse_integer<std::int64_t>(raw);
  if (!id) return http::Response::text(400, "Invalid URL: Cannot parse `" + raw + "` to a `i64`");
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kClientTagPrivateKey);
  if (!in) return std::move(in.error());
  auto written = collab::toggle_booking_private(*in->conn, in->company, *id);
  if (!written) return error_response(std::move(written.error()));
  Json j = Json::object();
  j["status"] = "ok";
  j["id"] = *id;
  // `written` holds the flag after the toggle. The test above asks whether the call failed, not
  // whether the flag is false: a booking made public again is a success with `is_private` false.
  j["is_private"] = *written;
  return json_answer(j);
}

// The client upload's own rate limit, counted: a request that fails later
// still counts.
storage::Result<void> check_client_upload_rate(const AppState& state,
                                               const http::Request& request) {
  // The count is kept per client identity under the name "client_upload". Without an
  // `action_limiter` a default `RateLimitCheck` takes its place and nothing is counted.
  if (auto refused = state.action_limiter
                         ? check_rate_limit(*state.action_limiter, client_identity_key(request),
                                            "client_upload")
                         : RateLimitCheck{}) {
    // The waiting time is put into the error text along with the key, so the client can be told
    // when to try again.
    return storage::fail(DomainError::rate_limited(
        with_retry_after("error.client.upload_rate_limited", refused.retry_after)));
  }
  return {};
}

// A part's name made safe to store; a part that names none is "upload.bin".
std::string client_upload_name(const http::MultipartPart& part) {
  if (!part.file_name || part.file_name->empty()) return "upload.bin";
  return sanitize_upload_filename(*part.file_name);
}

// Authorises without taking a connection. Reading and checking the body come first, and a
// connection is opened only when there is something to store, so a refused upload never occupies
// one.
http::Response client_upload(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kClientUploadKey);
  if (!company) return error_response(std::move(company.error()));
  // Counted by the admission when the body was admitted (from the head,
  // before any of it was read); else here, before the body is looked at.
  if (request.extension<http::AdmittedBody>() == nullptr) {
    // The check itself counts, so running it again for an already admitted body would charge one
    // upload twice against the limit.
    if (auto limited = check_client_upload_rate(state, request); !limited) {
      return error_response(std::move(limited.error()));
    }
  }
  // Every part is checked where the body lies before anything is stored.
  auto upload = read_upload_parts(request, "Upload error");
  if (!upload) return std::move(upload.error());
  std::vector<collab::PortalUploadPart> parts;
  parts.reserve(upload->parts.size());
  // Stays empty unless a part carries the note field. If several do, the last one wins, since each
  // assignment replaces the one before.
  std::optional<std::string> note;
  for (const http::MultipartPart& part : upload->parts) {
    // The client's note is text for the accountant, not a file.
    if (!part.is_file() && part.name == collab::kPortalUploadNoteField) {
      note = collab::portal_upload_note(upload->data_of(part));
      continue;
    }
    // A part without a content type is stored as "application/octet-stream". Files with the note's
    // field name also arrive here, because the test above takes only parts that aren't files.
    parts.push_back({client_upload_name(part),
                     part.content_type.value_or("application/octet-stream"),
                     upload->data_of(part)});
  }
  // All parts and the note are judged together, so one refused file refuses the whole upload
  // before any of it is stored.
  auto files = collab::check_portal_upload(parts, note);
  if (!files) return error_response(std::move(files.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // Stores the checked `files`, not the raw `parts`, with the user and time taken from the
  // server's side.
  auto stored = collab::store_portal_upload(**conn, *company, current_user_id(request), *files,
                                            state.clock->now(), note);
  if (!stored) return error_response(std::move(stored.error()));
  Json list = Json::array();
  // One entry per stored item, in the order the component returns them; a note alone also gives an
  // entry.
  for (const auto& file : *stored) {
    Json entry = Json::object();
    entry["message_id"] = file.message_id;
    if (file.filename.empty()) {
      entry["filename"] = nullptr;  // the note alone
    } else {
      entry["filename"] = file.filename;
    }
    entry["bytes"] = file.bytes;
    list.push_back(std::move(entry));
  }
  Json j = Json::object();
  j["status"] = "uploaded";
  j["files"] = std::move(list);
  return json_answer(j);
}

}  // namespace

// Authorises first and counts second, in the same order as the handler, so a caller without the
// key doesn't use up the limit. Once this has passed, the handler sees the body as admitted and
// skips its own count.
storage::Result<void> admit_client_upload(const AppState& state, const http::Request& head) {
  std::vector<std::string> named = company_id_values(head.query);
  std::optional<std::string> company;
  // Only the first `company_id` of the query is used. It is moved out of the list, which isn't
  // read again.
  if (!named.empty()) company = std::move(named.front());
  auto ok = authorise(state, head, view_of(company), kClientUploadKey);
  if (!ok) return std::unexpected(std::move(ok.error()));
  // A client over its limit is refused before any byte of the body is read.
  return check_client_upload_rate(state, head);
}

http::Router build_client_portal_router(const SharedState& state) {
  http::Router r;
  r.get("/dashboard", with_state(state, client_dashboard));
  r.get("/transactions", with_state(state, client_transactions));
  // The name after the colon must stay `id`: the handler looks the parameter up under that name.
  r.post("/transactions/:id/toggle-private", with_state(state, toggle_private));
  r.post("/upload", with_state(state, client_upload));
  return r;
}

}  // namespace tallvane::api::routes::client_portal
