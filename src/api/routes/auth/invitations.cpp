// Invitations: what the invitation page shows (GET /invite-info) and its
// acceptance (POST /accept-invite), which makes the client's account in the
// invitation's company and groups in one transaction. Invitation tokens are
// stored as their SHA-256 digest and looked up by it.
#include "identity/invitations.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/handlers.hpp"
#include "api/routes/auth/sign_in_records.hpp"
#include "core/uuid.hpp"
#include "identity/accounts.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

// Each handler parses its request into a record, passes it to a function that returns a value or
// an error, and lets answer turn either into the response. Showing an invitation takes one pooled
// connection and writes nothing here. Accepting one runs in three steps: a check of the token, the
// password hash, then the write on a second connection.
constexpr std::size_t kMinInvitePasswordBytes = 8;

storage::Result<Json> invite_info(const AppState& state, const InviteTokenQuery& query) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto info = identity::read_open_invite(**conn, query.token, state.clock->now());
  if (!info) return std::unexpected(std::move(info.error()));
  Json body = Json::object();
  body["email"] = info->email;
  body["display_name"] = info->display_name;
  body["company_name"] = info->company_name;
  body["expires_at"] = info->expires_at;
  return body;
}

storage::Result<Json> accept(const AppState& state, const AcceptInviteBody& body) {
  // size() counts bytes, not characters: "éééé" in UTF-8 is 4 characters but 8 bytes and passes,
  // while "abcdefg" is 7 and is refused.
  if (body.password.size() < kMinInvitePasswordBytes) {
    return storage::fail(DomainError::validation("error.invite.password_too_short"));
  }
  {
    // The block gives the connection back before the slow hash, so waiting requests can use it.
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    // Refuses an unacceptable token before any time is spent on hashing.
    auto acceptable = identity::check_invite_acceptable(**conn, body.token, state.clock->now());
    if (!acceptable) return std::unexpected(std::move(acceptable.error()));
  }

  const std::string user_id = core::new_uuid_v4();
  auto hash = identity::hash_password(body.password);
  if (!hash) return std::unexpected(std::move(hash.error()));

  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The invitation may have changed while no connection was held, so this call's result decides
  // the answer, not the earlier check.
  auto accepted = identity::accept_invite(**conn, body.token, user_id, *hash, *state.clock);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  Json answer_body = Json::object();
  answer_body["status"] = "activated";
  answer_body["user_id"] = user_id;
  answer_body["username"] = accepted->email;
  answer_body["company_id"] = accepted->company_id;
  return answer_body;
}

}  // namespace

http::Response get_invite_info(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_InviteTokenQuery);
  if (!query) return std::move(query.error());
  return answer(invite_info(state, *query));
}

http::Response accept_invite(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_AcceptInviteBody);
  if (!body) return std::move(body.error());
  return answer(accept(state, *body));
}

}  // namespace tallvane::api::routes::auth
