#include "mailbox/mail_approval.hpp"

#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "mailbox/mail_sender.hpp"
#include "mailbox/mail_settings.hpp"
#include "mailbox/smtp_sender.hpp"
#include "storage/settings.hpp"

namespace tallvane::mailbox {

namespace {

std::string approval_entity_suffix(const ApprovalEntityTarget& e) {
  return e.entity_id ? " #" + *e.entity_id : std::string();
}

}  // namespace

MailText format_approval_mail(std::string_view rule_name, std::string_view mode,
                              const ApprovalTarget& target) {
  std::string label;
  std::string block;
  if (const auto* b = std::get_if<ApprovalBookingTarget>(&target)) {
    label = "boeking #" + std::to_string(b->number) + " in dagboek " + b->journal_id;
    block = "Boeking #" + std::to_string(b->number) + " in dagboek " + b->journal_id +
            "\nOmschrijving: " + b->description + "\n";
  } else {
    const auto& e = std::get<ApprovalEntityTarget>(target);
    const std::string suffix = approval_entity_suffix(e);
    label = e.entity_type + "-" + e.operation + suffix;
    block = "Entiteit: " + e.entity_type + "\nBewerking: " + e.operation + suffix + "\n";
  }
  const std::string mode_line =
      mode == "hard" ? "BLOKKEREND \u2014 telt niet mee tot er een beslissing is"
                     : "ZACHT \u2014 verandering is al actief; jouw oordeel komt in de audit-trail";
  MailText text;
  text.subject = "Goedkeuring gevraagd: " + label;
  text.body = "Beste,\n\nEr staat een goedkeuringsverzoek op je te wachten.\n\nRegel: " +
              std::string(rule_name) + "\nModus: " + mode_line + "\n" + block +
              "\nOpen Tallvane \u2192 Goedkeuringen om te beslissen.\n\n(Deze mail is "
              "automatisch verstuurd. Wil je geen meldingen meer? Zet 'Goedkeuringen \u2192 "
              "E-mail' uit in Instellingen.)\n";
  return text;
}

void notify_approvers_by_email(storage::Pool& pool, std::string_view company_id,
                               std::string_view group_id, std::string_view rule_name,
                               std::string_view mode, const ApprovalTarget& target) {
  const std::string enabled =
      storage::company_setting_get(pool, company_id, "approval.notify.email", "true");
  if (enabled != "true" && enabled != "1") return;
  if (storage::setting_get(pool, storage::kDefaultCompany, "smtp_host", "").empty()) return;
  std::vector<std::string> recipients;
  {
    auto conn = pool.acquire();
    if (!conn) return;
    auto rows = (*conn)->query(
        "SELECT DISTINCT u.email FROM user_groups ug JOIN users u ON u.id = ug.user_id "
        "WHERE ug.company_id = ?1 AND ug.group_id = ?2 AND u.active = 1 AND u.email IS NOT NULL "
        "AND u.email <> ''",
        {std::string(company_id), std::string(group_id)});
    if (!rows) return;
    for (const storage::Row& r : *rows) recipients.push_back(r.text(0).value_or(""));
  }
  if (recipients.empty()) return;
  const MailText text = format_approval_mail(rule_name, mode, target);
  auto& log = core::log::get("tallvane::mailbox");
  auto config = read_smtp_config_with_password(pool);
  for (const std::string& address : recipients) {
    if (address.empty()) continue;
    OutgoingMail mail{address, text.subject, text.body, {}};
    SendResult sent =
        config ? send_email(*config, mail) : SendResult(std::unexpected(config.error()));
    if (!sent) log.warn("approval-mail naar {} mislukt: {}", address, sent.error());
  }
}

}  // namespace tallvane::mailbox
