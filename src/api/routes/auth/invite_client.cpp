// Client invitations: an installation administrator invites a client into one
// company's portal. The invitation is stored under the SHA-256 digest of its
// token and mailed as a link to the acceptance page; the administrator's
// answer carries the token and link too, so the link can be passed on by hand.
#include <chrono>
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
#include "http_client/client.hpp"
#include "identity/accounts.hpp"
#include "mailbox/mail_settings.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

constexpr std::chrono::hours kInviteLifetime{7 * 24};
constexpr std::string_view kInviteAdminKey = "admin.users";
constexpr std::string_view kAcceptPage = "/klant-accept.html?token=";
// More than any company has groups; bounds the checks one request may cost.
constexpr std::size_t kMaxInviteGroups = 64;

DomainError invite_refusal(std::string_view reason) {
  return DomainError::validation("error.invite." + std::string(reason));
}

bool invite_has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string invite_without_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// The groups the client will join: the ones given (order and repeats kept),
// else the company's built-in `Klant` group.
storage::Result<std::vector<std::string>> invited_group_ids(
    storage::Connection& conn, std::string_view company_id,
    const std::optional<std::vector<std::string>>& given) {
  if (given && !given->empty()) {
    if (given->size() > kMaxInviteGroups) return storage::fail(invite_refusal("invalid_group"));
    return *given;
  }
  auto row = conn.query_one(
      "SELECT id FROM groups WHERE company_id = ?1 AND name = 'Klant' AND is_system = 1 LIMIT 1",
      {std::string(company_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(invite_refusal("no_klant_group"));
  return std::vector<std::string>{(*row)->str(0)};
}

// A client may join only groups of the invitation's company, and none that
// makes an administrator: the `Admin` group, or any group holding an
// `admin.` key.
storage::Result<void> check_invited_groups(storage::Connection& conn, std::string_view company_id,
                                           const std::vector<std::string>& group_ids) {
  for (const std::string& group_id : group_ids) {
    auto row = conn.query_one(
        "SELECT g.name, EXISTS (SELECT 1 FROM group_permissions gp WHERE gp.company_id = "
        "g.company_id AND gp.group_id = g.id AND substr(gp.permission_key, 1, 6) = 'admin.') "
        "FROM groups g WHERE g.company_id = ?1 AND g.id = ?2",
        {std::string(company_id), group_id});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || (*row)->str(0) == "Admin" || (*row)->int64(1) != 0) {
      return storage::fail(invite_refusal("invalid_group"));
    }
  }
  return {};
}

// The acceptance link: under `public_base_url` of company `default` (it must
// pass the outbound-address rule). A link without a host cannot be followed
// from a mail, so no invitation is made while the setting is unset.
storage::Result<std::string> acceptance_link(storage::Connection& conn, std::string_view token) {
  std::string base =
      storage::company_setting_get(conn, storage::kDefaultCompany, "public_base_url", "");
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) {
    return storage::fail(invite_refusal("no_public_base_url|setting=public_base_url"));
  }
  if (auto allowed = http::check_outbound_url(base); !allowed) {
    return storage::fail(invite_refusal("base_url_not_allowed"));
  }
  return base + std::string(kAcceptPage) + std::string(token);
}

// The name the client knows the company by: its own `company_name` setting
// (never another company's), else its name, else its id; on one line.
std::string invited_company_name(storage::Connection& conn, std::string_view company_id,
                                 std::string_view registered_name) {
  std::string name = storage::company_setting_get(conn, company_id, "company_name", "");
  if (name.empty()) name = std::string(registered_name);
  if (name.empty()) name = std::string(company_id);
  return invite_without_line_breaks(name);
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

// What the invitation stored, for the mail and the answer.
struct StoredInvite {
  std::string token;
  std::string expires_at;
  std::string link;
  std::string company_name;
};

storage::Result<StoredInvite> store_invite(const AppState& state, const InviteClientBody& in,
                                           const std::string& admin_id, const std::string& email,
                                           const std::string& client_name) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  storage::Connection& c = **conn;
  auto company = c.query_one("SELECT name FROM companies WHERE id = ?1", {in.company_id});
  if (!company) return std::unexpected(std::move(company.error()));
  if (!*company) return storage::fail(DomainError::validation("error.invalid_company_id"));
  const std::string registered_name = (*company)->text(0).value_or("");

  auto groups = invited_group_ids(c, in.company_id, in.group_ids);
  if (!groups) return std::unexpected(std::move(groups.error()));
  if (auto checked = check_invited_groups(c, in.company_id, *groups); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  StoredInvite invite;
  invite.token = core::new_uuid_v4();
  auto link = acceptance_link(c, invite.token);
  if (!link) return std::unexpected(std::move(link.error()));
  invite.link = std::move(*link);
  invite.company_name = invited_company_name(c, in.company_id, registered_name);
  invite.expires_at = (state.clock->now() + kInviteLifetime).to_rfc3339();

  auto inserted = c.execute(
      "INSERT INTO user_invites (token, company_id, email, display_name, group_ids_json, "
      "invited_by, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {core::sha256_hex(invite.token), in.company_id, email, client_name,
       core::json::dump(Json(*groups)), admin_id, invite.expires_at});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return invite;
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

  auto stored = store_invite(state, in, *admin_id, email, client_name);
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
