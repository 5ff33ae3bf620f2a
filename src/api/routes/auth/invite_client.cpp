// Client invitations: an installation administrator invites a client into one
// company's portal. The invitation is stored under the SHA-256 digest of its
// token and mailed as a link to the acceptance page; the administrator's
// answer carries the token and link too, so the link can be passed on by hand.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/permissions/check.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/account_mails.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/user_admin_records.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "identity/account_audit.hpp"
#include "identity/invitations.hpp"
#include "mailbox/mail_settings.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

constexpr std::string_view kInviteAdminKey = "admin.users";

DomainError invite_refusal(std::string_view reason) {
  return DomainError::validation("error.invite." + std::string(reason));
}

bool invite_has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string invite_mail_body(std::string_view client_name, std::string_view company_name,
                             std::string_view link) {
  const std::string client(client_name);
  const std::string company(company_name);
  std::string body;
  body += "Beste " + client + ",\n";
  body += "\n";
  body += company + " heeft een klant-portal voor je klaargezet in Tallvane.\n";
  body += "Via deze omgeving kun je:\n";
  body += "- Bonnen en facturen uploaden zodat je accountant ze direct verwerkt\n";
  body += "- Je administratie meekijken (read-only)\n";
  body += "- Boekingen markeren als 'priv\u00e9' zodat ze niet zakelijk worden verwerkt\n";
  body += "\n";
  body += "Klik onderstaande link om een wachtwoord te kiezen en in te loggen:\n";
  body += "\n";
  body += std::string(link) + "\n";
  body += "\n";
  body += "De link is 7 dagen geldig. Zie 'm je niet? Check je spam-map.\n";
  body += "\n";
  body += "Vragen? Stuur ze rechtstreeks naar " + company + ".\n";
  return body;
}

storage::Result<Json> invite_client_now(const AppState& state, const http::Request& request,
                                        const InviteClientBody& in) {
  auto admin_id = permissions::require_session_permission(state, request, kInviteAdminKey);
  if (!admin_id) return std::unexpected(std::move(admin_id.error()));
  // An invitation makes an account with groups: a person's act, not a key's.
  if (auto person = permissions::refuse_api_key(request); !person) {
    return std::unexpected(std::move(person.error()));
  }

  // An address with a line break in it could end up in a header: refused.
  const std::string email = core::to_lowercase(core::trim(in.email));
  if (email.empty() || email.find('@') == std::string::npos || invite_has_line_break(email)) {
    return storage::fail(invite_refusal("invalid_email"));
  }
  const std::string client_name(core::trim(in.display_name));
  if (client_name.empty()) return storage::fail(invite_refusal("no_name"));

  auto stored = [&]() -> storage::Result<identity::StoredInvite> {
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return identity::store_invite(
        **conn, identity::NewInvite{in.company_id, email, client_name, in.group_ids, *admin_id},
        state.clock->now());
  }();
  if (!stored) return std::unexpected(std::move(stored.error()));

  // No connection is held while the mail server is talked to.
  tallvane::mailbox::OutgoingMail mail;
  mail.to = email;
  mail.subject = stored->company_name + " \u2014 uitnodiging Tallvane klant-portal";
  mail.body = invite_mail_body(client_name, stored->company_name, stored->link);
  std::string email_status = "sent";
  if (auto sent = tallvane::mailbox::send_installation_mail(*state.db, mail); !sent) {
    TV_WARN("tallvane::auth", "invite-mail mislukt: {}", sent.error());
    email_status = "failed";
  }

  auto conn = state.db->acquire();
  if (conn) {
    identity::audit_account_event(**conn, in.company_id, "client_invite", "user", email,
                                  "mail=" + email_status + " expires=" + stored->expires_at);
  } else {
    TV_WARN("tallvane::auth", "Audit entry client_invite not written: {}", conn.error().display());
  }

  Json body = Json::object();
  body["status"] = "invited";
  body["token"] = stored->token;
  body["expires_at"] = stored->expires_at;
  body["accept_url"] = stored->link;
  body["email_status"] = email_status;
  return body;
}

}  // namespace

http::Response invite_client(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_InviteClientBody);
  if (!body) return std::move(body.error());
  return answer(invite_client_now(state, request, *body));
}

}  // namespace tallvane::api::routes::auth
