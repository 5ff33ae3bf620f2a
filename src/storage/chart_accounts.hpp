// Accounts and journals that a proposal (a draft booking, a default account)
// may name, found in the company's own chart: a company set up from any
// built-in chart template has its own numbers, so a fixed account id would
// propose a booking the booking service refuses. The templates carry no
// account roles; an account is known by its type, category and description as
// the templates give them. Every finder answers nullopt when the chart has no
// such account, and a failed read counts as none.
// Thread-safety: as the Connection passed in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::storage {

// `account` when the company's chart holds it (a setting may name an account
// of another chart, or one since removed), else what `from_chart` finds.
std::optional<std::string> account_in_chart_or(
    Connection& conn, std::string_view company_id, std::string_view account,
    const std::function<std::optional<std::string>()>& from_chart);

// The company's purchase journal (type Purchase), the lowest id first.
std::optional<std::string> chart_purchase_journal(Connection& conn, std::string_view company_id);

// The suspense account, where an amount waits until it is sorted out: a
// balance account named "Kruisposten", "Vraagposten" or "Tussenrekening…",
// the lowest id.
std::optional<std::string> chart_suspense_account(Connection& conn, std::string_view company_id);

// The general expense account: a profit-and-loss account named "Overige
// kosten" (or "Overige bedrijfskosten"), else the suspense account. Never the
// first cost account of a category: that is a specific cost (the accountant's
// fee in most charts), and a cost of unknown kind booked there reads as one.
std::optional<std::string> chart_general_expense_account(Connection& conn,
                                                         std::string_view company_id);

// The bank costs account: a profit-and-loss account whose name holds
// "bankkosten" ("Pin- en bankkosten"), the lowest id.
std::optional<std::string> chart_bank_costs_account(Connection& conn, std::string_view company_id);

// The input-VAT account of `rate`: the claim account of the company's VAT
// code of that rate (one the chart has), else the chart's input-VAT account
// ("voorbelasting") of the high rate for 21% and more, of the low rate for a
// rate between 0 and 21%, else any of its input-VAT accounts.
std::optional<std::string> chart_input_vat_account(Connection& conn, std::string_view company_id,
                                                   const std::optional<core::Decimal>& rate);

// The creditors account: a balance account named "Crediteuren".
std::optional<std::string> chart_creditor_account(Connection& conn, std::string_view company_id);

// The depreciation expense account: a profit-and-loss account of a
// depreciation category or named "Afschrijving…".
std::optional<std::string> chart_depreciation_expense_account(Connection& conn,
                                                              std::string_view company_id);

// The accumulated-depreciation account: a balance account whose name holds
// "afschrijving" (the fixed-asset accounts' counterparts), the lowest id.
std::optional<std::string> chart_accumulated_depreciation_account(Connection& conn,
                                                                  std::string_view company_id);

}  // namespace tallvane::storage
