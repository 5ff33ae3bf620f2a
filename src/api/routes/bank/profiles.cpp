// The profile routes. Profiles serve every company of the installation, so
// changing them is the installation administrator's business: save and delete
// need `admin.settings` in company `default`; listing needs a signed-in caller
// only (the frame's authentication).
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/bank/bank_router.hpp"
#include "banking/bank_profiles.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::bank {

namespace {

// Checked in company `default` alone, by refuse_unless_profile_admin, which both save and delete
// call before they take their connection.
constexpr std::string_view kProfileAdminKey = "admin.settings";

struct DeleteProfileQuery {
  std::optional<std::string> id;
};

// `id` is optional to the reader, so a query without it still reads; delete_bank_profile turns the
// absent id into empty text.
core::query::Result<DeleteProfileQuery> read_delete_profile_query(std::string_view raw) {
  DeleteProfileQuery q;
  core::query::RecordReader r;
  r.optional("id", q.id);
  return r.read(raw, q);
}

// The body of POST /profiles: the table's columns without is_builtin and
// created_at (a sent is_builtin is ignored: a saved profile is never built-in);
// own_account_column and description_titles may be left off the end of the
// array form.
core::json::Result<banking::BankProfile> read_SaveProfileBody(core::json::Value v) {
  banking::BankProfile b;
  // Each call ties a key to a field of `b`, and r.read fills them at the end. The two fields that
  // the array form may leave off its end are registered last; a field added after them would
  // change what that end is.
  core::json::RecordReader r("SaveProfileBody");
  r.required("id", b.id);
  r.required("name", b.name);
  r.optional("description", b.description);
  r.required("delimiter", b.delimiter);
  r.required("has_header", b.has_header);
  r.required("date_column", b.date_column);
  r.required("date_format", b.date_format);
  r.required("amount_column", b.amount_column);
  r.required("description_column", b.description_column);
  r.optional("counterparty_name_column", b.counterparty_name_column);
  r.optional("counterparty_iban_column", b.counterparty_iban_column);
  r.optional("reference_column", b.reference_column);
  r.required("amount_is_signed", b.amount_is_signed);
  r.optional("credit_debit_column", b.credit_debit_column);
  // has_default is what sets this column apart from the optional ones above: it may be missing
  // from the array form altogether.
  r.optional("own_account_column", b.own_account_column).has_default();
  // A body without titles gives an empty list, so the field needs no null case when it is stored
  // or answered.
  r.with_default("description_titles", b.description_titles, std::vector<std::string>{});
  return r.read(v, b);
}

// Writes null for an unset column instead of leaving the key out, so each profile object carries
// the same keys. The test is for presence, not for the number: column 0 is answered as 0, and only
// an unset column as null.
void set_profile_column(core::json::Json& obj, const char* key,
                        const std::optional<std::int32_t>& column) {
  if (column) {
    obj[key] = *column;
  } else {
    obj[key] = nullptr;
  }
}

// One object per profile, keys in column order; created_at is not answered.
core::json::Json bank_profile_to_json(const std::vector<banking::BankProfile>& profiles) {
  core::json::Json items = core::json::Json::array();
  for (const banking::BankProfile& row : profiles) {
    core::json::Json p = core::json::Json::object();
    p["id"] = row.id;
    p["name"] = row.name;
    core::json::set_or_null(p, "description", row.description);
    p["delimiter"] = row.delimiter;
    p["has_header"] = row.has_header;
    p["date_column"] = row.date_column;
    p["date_format"] = row.date_format;
    p["amount_column"] = row.amount_column;
    p["description_column"] = row.description_column;
    set_profile_column(p, "counterparty_name_column", row.counterparty_name_column);
    set_profile_column(p, "counterparty_iban_column", row.counterparty_iban_column);
    set_profile_column(p, "reference_column", row.reference_column);
    p["amount_is_signed"] = row.amount_is_signed;
    set_profile_column(p, "credit_debit_column", row.credit_debit_column);
    p["is_builtin"] = row.is_builtin;
    set_profile_column(p, "own_account_column", row.own_account_column);
    p["description_titles"] = row.description_titles;
    // Moved, as `p` is built anew for the next row.
    items.push_back(std::move(p));
  }
  return items;
}

// The installation administrator: `admin.settings` in company `default`.
std::optional<http::Response> refuse_unless_profile_admin(const AppState& state,
                                                          const http::Request& request) {
  // The company is fixed here and not taken from the request: a profile serves all companies, so
  // holding the key in some other company does not give the right to change one.
  auto ok = authorise(state, request, std::string_view("default"), kProfileAdminKey);
  if (!ok) return error_response(std::move(ok.error()));
  // An empty result means the caller may go on; a filled one is the finished refusal, which the
  // handler returns as it is.
  return std::nullopt;
}

}  // namespace

// Needs nothing from the request, hence the unnamed parameter: neither a company nor a permission
// key is looked at. With no profiles stored the answer is still an object, with `items` as an
// empty array.
http::Response list_bank_profiles(const AppState& state, http::Request&) {
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The first star opens the result, the second the pooled connection inside it; `conn` has to
  // outlive the read.
  auto profiles = banking::list_bank_profiles(**conn);
  if (!profiles) return error_response(std::move(profiles.error()));
  core::json::Json out = core::json::Json::object();
  out["items"] = bank_profile_to_json(*profiles);
  return json_answer(out);
}

// Each step ends the request with its own error, in this order: body, permission, connection,
// save. A body that can't be read is thus answered before the permission is looked at, and a
// refused caller never reaches the connection taken here.
http::Response save_bank_profile(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_SaveProfileBody);
  if (!body) return std::move(body.error());
  if (auto refused = refuse_unless_profile_admin(state, request)) return std::move(*refused);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  if (auto saved = banking::save_bank_profile(**conn, *body); !saved) {
    return error_response(std::move(saved.error()));
  }
  core::json::Json out = core::json::Json::object();
  out["status"] = "saved";
  // The id comes from the body as it was read, so `body` must still be whole here; the save gets
  // it without a move.
  out["id"] = body->id;
  return json_answer(out);
}

// Keeps the order of save_bank_profile: input first, then the permission, then the connection.
http::Response delete_bank_profile(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_delete_profile_query);
  if (!q) return std::move(q.error());
  if (auto refused = refuse_unless_profile_admin(state, request)) return std::move(*refused);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // An absent id goes on as empty text, so it is the banking call that decides what comes of it.
  // Only a failure reported by that call becomes an error answer.
  if (auto deleted = banking::delete_bank_profile(**conn, q->id.value_or("")); !deleted) {
    return error_response(std::move(deleted.error()));
  }
  core::json::Json out = core::json::Json::object();
  out["status"] = "deleted";
  return json_answer(out);
}

}  // namespace tallvane::api::routes::bank
