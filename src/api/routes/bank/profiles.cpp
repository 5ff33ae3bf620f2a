// The profile routes. Profiles serve every company of the installation, so
// changing them is the installation administrator's business: save and delete
// need `admin.settings` in company `default`; listing needs a signed-in caller
// only (the frame's authentication). Built-in profiles are read-only: a save
// under a built-in id is refused rather than silently turning the seeded
// layout into a user's one.
#include "api/routes/bank/profiles.hpp"

#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/bank/bank_router.hpp"
#include "storage/records/columns.hpp"
#include "storage/seed_bank_profiles.hpp"

namespace tallvane::api::routes::bank {

namespace {

constexpr std::string_view kProfileAdminKey = "admin.settings";
constexpr std::string_view kBuiltinReadonly = "error.bank.builtin_readonly";

struct DeleteProfileQuery {
  std::optional<std::string> id;
};

core::query::Result<DeleteProfileQuery> read_delete_profile_query(std::string_view raw) {
  DeleteProfileQuery q;
  core::query::RecordReader r;
  r.optional("id", q.id);
  return r.read(raw, q);
}

storage::Value profile_column_value(const std::optional<std::int32_t>& column) {
  if (!column) return storage::Null{};
  return std::int64_t{*column};
}

void set_profile_column(core::json::Json& obj, std::string_view key, const storage::Row& row) {
  auto v = row.integer(key);
  if (v) {
    obj[std::string(key)] = static_cast<std::int32_t>(*v);
  } else {
    obj[std::string(key)] = nullptr;
  }
}

// The installation administrator: `admin.settings` in company `default`.
std::optional<http::Response> refuse_unless_profile_admin(const AppState& state,
                                                          const http::Request& request) {
  auto ok = authorise(state, request, std::string_view("default"), kProfileAdminKey);
  if (!ok) return error_response(std::move(ok.error()));
  return std::nullopt;
}

}  // namespace

core::json::Result<SaveProfileBody> read_SaveProfileBody(core::json::Value v) {
  SaveProfileBody b;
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
  r.optional("own_account_column", b.own_account_column).has_default();
  return r.read(v, b);
}

core::json::Json bank_profile_to_json(const std::vector<storage::Row>& rows) {
  core::json::Json items = core::json::Json::array();
  for (const auto& row : rows) {
    core::json::Json p = core::json::Json::object();
    p["id"] = row.str("id");
    p["name"] = row.str("name");
    core::json::set_or_null(p, "description", row.text("description"));
    p["delimiter"] = row.str("delimiter");
    p["has_header"] = row.int64("has_header") != 0;
    p["date_column"] = static_cast<std::int32_t>(row.int64("date_column"));
    p["date_format"] = row.str("date_format");
    p["amount_column"] = static_cast<std::int32_t>(row.int64("amount_column"));
    p["description_column"] = static_cast<std::int32_t>(row.int64("description_column"));
    set_profile_column(p, "counterparty_name_column", row);
    set_profile_column(p, "counterparty_iban_column", row);
    set_profile_column(p, "reference_column", row);
    p["amount_is_signed"] = row.int64("amount_is_signed") != 0;
    set_profile_column(p, "credit_debit_column", row);
    p["is_builtin"] = row.int64("is_builtin") != 0;
    set_profile_column(p, "own_account_column", row);
    items.push_back(std::move(p));
  }
  return items;
}

bool is_builtin_profile_id(std::string_view id) {
  for (const auto& p : storage::BUILTIN_BANK_PROFILES) {
    if (p.id == id) return true;
  }
  return false;
}

http::Response list_bank_profiles(const AppState& state, http::Request&) {
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto rows = (*conn)->query("SELECT * FROM bank_profiles ORDER BY is_builtin DESC, name");
  if (!rows) return error_response(std::move(rows.error()));
  core::json::Json out = core::json::Json::object();
  out["items"] = bank_profile_to_json(*rows);
  return json_answer(out);
}

http::Response save_bank_profile(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_SaveProfileBody);
  if (!body) return std::move(body.error());
  if (auto refused = refuse_unless_profile_admin(state, request)) return std::move(*refused);
  const SaveProfileBody& b = *body;
  if (is_builtin_profile_id(b.id)) {
    return error_response(storage::DomainError::validation(std::string(kBuiltinReadonly)));
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // One statement: a row still marked built-in is never overwritten, even
  // when one appeared between a check and the write.
  auto changed = (*conn)->execute(
      R"(INSERT INTO bank_profiles (id, name, description, delimiter, has_header, date_column,
             date_format, amount_column, description_column, counterparty_name_column,
             counterparty_iban_column, reference_column, amount_is_signed, credit_debit_column,
             is_builtin, own_account_column)
           VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 0, ?15)
           ON CONFLICT (id) DO UPDATE SET
             name = excluded.name, description = excluded.description,
             delimiter = excluded.delimiter, has_header = excluded.has_header,
             date_column = excluded.date_column, date_format = excluded.date_format,
             amount_column = excluded.amount_column,
             description_column = excluded.description_column,
             counterparty_name_column = excluded.counterparty_name_column,
             counterparty_iban_column = excluded.counterparty_iban_column,
             reference_column = excluded.reference_column,
             amount_is_signed = excluded.amount_is_signed,
             credit_debit_column = excluded.credit_debit_column,
             own_account_column = excluded.own_account_column,
             is_builtin = 0, created_at = datetime('now')
           WHERE bank_profiles.is_builtin = 0)",
      {b.id, b.name, storage::columns::optional_value(b.description), b.delimiter,
       std::int64_t{b.has_header ? 1 : 0}, std::int64_t{b.date_column}, b.date_format,
       std::int64_t{b.amount_column}, std::int64_t{b.description_column},
       profile_column_value(b.counterparty_name_column),
       profile_column_value(b.counterparty_iban_column), profile_column_value(b.reference_column),
       std::int64_t{b.amount_is_signed ? 1 : 0}, profile_column_value(b.credit_debit_column),
       profile_column_value(b.own_account_column)});
  if (!changed) return error_response(std::move(changed.error()));
  if (*changed == 0) {
    return error_response(storage::DomainError::validation(std::string(kBuiltinReadonly)));
  }
  core::json::Json out = core::json::Json::object();
  out["status"] = "saved";
  out["id"] = b.id;
  return json_answer(out);
}

http::Response delete_bank_profile(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_delete_profile_query);
  if (!q) return std::move(q.error());
  if (auto refused = refuse_unless_profile_admin(state, request)) return std::move(*refused);
  const std::string id = q->id.value_or("");
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // One statement: the built-in test and the deletion cannot be split by a
  // concurrent save.
  auto deleted =
      (*conn)->execute("DELETE FROM bank_profiles WHERE id = ?1 AND is_builtin = 0", {id});
  if (!deleted) return error_response(std::move(deleted.error()));
  if (*deleted == 0) {
    auto row = (*conn)->query_one("SELECT is_builtin FROM bank_profiles WHERE id = ?1", {id});
    if (!row) return error_response(std::move(row.error()));
    if (*row && (*row)->int64(0) != 0) {
      return error_response(storage::DomainError::validation(std::string(kBuiltinReadonly)));
    }
  }
  core::json::Json out = core::json::Json::object();
  out["status"] = "deleted";
  return json_answer(out);
}

}  // namespace tallvane::api::routes::bank
