/*
 * Holds the permission and group tables and works out which keys each built-in group starts with.
 * Admin and Boekhouder are computed from ALL_PERMISSIONS, so a key added to the table reaches both
 * unless it is excluded by name. Readonly, Api and Klant are literal lists that have to be
 * extended by hand. Nothing here compares those literals with the table, so renaming a key means
 * changing it in both places.
 */
#include "storage/permission_catalogue.hpp"

#include <algorithm>

namespace tallvane::storage {

// The size is part of the type. One entry too many fails to compile, but one too few leaves a last
// entry with an empty key, which is_known_permission would then accept for empty text. Change the
// 27 here and in the header together with the rows.
const std::array<PermissionDef, 27> ALL_PERMISSIONS = {{
    {"booking.create", "booking", "Nieuwe boekingen maken"},
    {"booking.update", "booking", "Bestaande boekingen wijzigen"},
    {"booking.delete", "booking", "Boekingen verwijderen"},
    {"booking.reverse", "booking", "Storno-boekingen aanmaken"},
    {"booking.review", "booking", "Boekingen reviewen / afvinken"},
    {"booking.approve", "booking", "Approval-requests beslissen"},
    {"report.view", "report", "Rapportages bekijken"},
    {"report.export", "report", "Rapporten exporteren (CSV/HTML/PDF)"},
    {"report.custom", "report", "Eigen rapporten ontwerpen (rapport-bouwer)"},
    {"ledger.manage", "data", "Grootboekrekeningen beheren"},
    {"journal.manage", "data", "Dagboeken beheren"},
    {"relations.manage", "data", "Relaties (debiteuren/crediteuren) beheren"},
    {"analysis.manage", "data", "Analyse-dimensies + waardes beheren"},
    {"integration.manage", "integration", "Koppelingen (Mollie/Stripe/PSD2/...) instellen"},
    {"integration.confirm", "integration", "Integratie-drafts bevestigen"},
    {"bank.import", "integration", "Bankafschriften importeren"},
    {"mailbox.read", "integration", "Mailbox-inbox lezen"},
    {"approval.manage_rules", "workflow", "Approval-regels aanmaken/wijzigen"},
    {"admin.users", "admin", "Gebruikers beheren"},
    {"admin.groups", "admin", "Groepen + permissions beheren"},
    {"admin.companies", "admin", "Companies beheren"},
    {"admin.api_keys", "admin", "API-keys beheren"},
    {"admin.settings", "admin", "Systeem-instellingen wijzigen"},
    {"admin.audit", "admin", "Audit-log inzien"},
    {"client.view", "client", "Eigen administratie bekijken (read-only)"},
    {"client.upload", "client", "Documenten uploaden naar de inbox"},
    {"client.tag_private", "client", "Boekingen als privé markeren"},
}};

// Each name has its own branch in default_group_permissions; a group added or renamed only here
// would get no default keys.
const std::array<BuiltinGroup, 5> BUILTIN_GROUPS = {{
    {"Admin", "Volledig systeembeheer en alle boekhoud-acties."},
    {"Boekhouder", "Boekingen, rapportages en stamdata — geen user-beheer."},
    {"Readonly", "Alleen lezen: rapportages bekijken en exporteren."},
    {"Api", "Machine-to-machine integraties (webshops, payment-providers)."},
    {"Klant",
     "End-klant van een accountantskantoor — read-only eigen administratie, documenten "
     "uploaden, privé-tag."},
}};

bool is_known_permission(std::string_view key) {
  return std::ranges::any_of(ALL_PERMISSIONS, [&](const PermissionDef& p) { return p.key == key; });
}

std::vector<std::string_view> default_group_permissions(std::string_view group_name) {
  // The views refer to string literals, so they stay valid after the vector is gone.
  std::vector<std::string_view> keys;
  if (group_name == "Admin") {
    for (const auto& p : ALL_PERMISSIONS) keys.push_back(p.key);
  } else if (group_name == "Boekhouder") {
    // Everything except user/company administration and deleting bookings.
    constexpr std::array<std::string_view, 6> kExcluded = {"admin.users",     "admin.groups",
                                                           "admin.companies", "admin.api_keys",
                                                           "admin.settings",  "booking.delete"};
    // Leaves 27 - 6 = 21 keys in table order. admin.audit and the three client keys are not
    // excluded, so Boekhouder holds them too. A misspelt exclusion matches nothing and leaves its
    // key granted.
    for (const auto& p : ALL_PERMISSIONS) {
      if (std::ranges::find(kExcluded, p.key) == kExcluded.end()) keys.push_back(p.key);
    }
  } else if (group_name == "Readonly") {
    keys = {"report.view", "report.export"};
  } else if (group_name == "Api") {
    keys = {"booking.create", "booking.update",   "report.view",
            "report.export",  "relations.manage", "integration.confirm"};
  } else if (group_name == "Klant") {
    keys = {"client.view", "client.upload", "client.tag_private", "report.view", "report.export"};
  }
  // An unmatched name, such as "admin" in lower case, gets here with keys still empty.
  return keys;
}

}  // namespace tallvane::storage
