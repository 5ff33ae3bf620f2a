// The stakeholder register of a company: the owner, partners, shareholders,
// board members or members, each with a role, a default share of the year's
// result, the ledger accounts of their capital and current account and a
// yearly interest rate on capital. Percentages are checked as decimals and
// kept as the text given; account ids are stored as given, unchecked.
// Every operation names a stakeholder together with its company; another
// company's stakeholder behaves as if it did not exist. Deleting one drops
// its profit shares of every year by the table's cascade.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::annual_report {

// In the order of the table's CHECK list, which the refusal lists them in.
inline constexpr std::array<std::string_view, 7> STAKEHOLDER_ROLES = {
    "owner",       "partner",      "limited_partner", "managing_partner",
    "shareholder", "board_member", "member"};

struct Stakeholder {
  std::string id;  // a v4 UUID, lower case
  std::string company_id;
  std::string name;  // as sent, never trimmed
  std::string role;
  std::string share_pct;  // decimal text as sent
  std::optional<std::string> capital_account_id;
  std::optional<std::string> current_account_id;
  std::optional<std::string> interest_rate_pct;  // decimal text as sent
  std::int64_t sort_order = 0;
};

// A create: an absent role is "partner", share "100.00", interest "0",
// sort order 0; absent accounts are NULL.
struct NewStakeholder {
  std::string name;
  std::optional<std::string> role = std::nullopt;
  std::optional<std::string> share_pct = std::nullopt;
  std::optional<std::string> capital_account_id = std::nullopt;
  std::optional<std::string> current_account_id = std::nullopt;
  std::optional<std::string> interest_rate_pct = std::nullopt;
  std::optional<std::int64_t> sort_order = std::nullopt;
};

// An update: a field left empty keeps the stored value (so an account or the
// interest cannot be cleared this way).
struct StakeholderChanges {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> role = std::nullopt;
  std::optional<std::string> share_pct = std::nullopt;
  std::optional<std::string> capital_account_id = std::nullopt;
  std::optional<std::string> current_account_id = std::nullopt;
  std::optional<std::string> interest_rate_pct = std::nullopt;
  std::optional<std::int64_t> sort_order = std::nullopt;
};

// Exactly one of STAKEHOLDER_ROLES, byte for byte; else Validation
// "Invalid stakeholder role '{}' (must be one of: owner, ..., member)".
storage::Result<void> validate_stakeholder_role(std::string_view role);

// The register's columns in record order, for SELECTs of other modules.
inline constexpr std::string_view kStakeholderColumns =
    "id, company_id, name, role, share_pct, capital_account_id, current_account_id, "
    "interest_rate_pct, sort_order";

// A row of kStakeholderColumns; NULL accounts and interest read as absent.
Stakeholder stakeholder_from_row(const storage::Row& row);

// The company's stakeholders by sort order, then name (bytewise), then id.
storage::Result<std::vector<Stakeholder>> list_stakeholders(storage::Connection& conn,
                                                            std::string_view company_id);

// Checks, in this order, the name (not blank after trimming:
// "error.annual_report.name_required"), the role, the share and the interest
// (parse_decimal_field); returns the new id.
storage::Result<std::string> create_stakeholder(storage::Connection& conn,
                                                std::string_view company_id,
                                                const NewStakeholder& stakeholder);

// Merges the changes into the stored row and writes it in one transaction:
// NotFound "Stakeholder" for an id the company does not have (before any
// check of the values), then the same checks as the create on the resulting
// name and on the given role and percentages.
storage::Result<void> update_stakeholder(storage::Connection& conn, std::string_view company_id,
                                         std::string_view id, const StakeholderChanges& changes);

// NotFound "Stakeholder" when no stakeholder of the company has the id.
storage::Result<void> delete_stakeholder(storage::Connection& conn, std::string_view company_id,
                                         std::string_view id);

// Whether the company has a stakeholder with this id.
storage::Result<bool> stakeholder_exists(storage::Connection& conn, std::string_view company_id,
                                         std::string_view id);

}  // namespace tallvane::annual_report
