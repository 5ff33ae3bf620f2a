/*
 * Reduces the booking to its distinct invoices, then searches the company's stored lines for other
 * bookings that hold the same invoice on the same account and side. The helper works on the
 * booking in memory, and run does the reading, with one query per placement. The ids found for an
 * invoice are gathered into one list, so an invoice yields at most one warning however many
 * placements match. A missing connection, an unusable date window or a failed query means fewer
 * warnings, not an error.
 */
#include "checks/duplicate_invoice.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace tallvane::checks {

namespace {

// One distinct invoice of the booking; relation_id and invoice_ref together are its key.
struct InvoiceOfBooking {
  std::string relation_id;
  std::string invoice_ref;
  // The accounts and sides the booking holds the invoice on: a payment that
  // settles the invoice carries the same pair on the other side, and is no
  // second booking of it.
  std::vector<std::pair<std::string, std::string>> placements;
};

// This text is bound against the debit_credit column, so it has to equal the stored spelling
// exactly.
std::string_view side_text(storage::DebitCredit side) {
  return side == storage::DebitCredit::Credit ? "Credit" : "Debit";
}

// Both texts present and not empty; compared byte for byte.
std::vector<InvoiceOfBooking> invoices_of_booking(const storage::Transaction& t) {
  std::vector<InvoiceOfBooking> invoices;
  for (const storage::TransactionLine& line : t.lines) {
    if (!line.relation_id || line.relation_id->empty()) continue;
    if (!line.invoice_ref || line.invoice_ref->empty()) continue;
    // A linear search over a vector keeps the invoices in the order the lines first name them,
    // which becomes the order of the warnings.
    auto it = std::ranges::find_if(invoices, [&](const InvoiceOfBooking& i) {
      return i.relation_id == *line.relation_id && i.invoice_ref == *line.invoice_ref;
    });
    if (it == invoices.end()) {
      invoices.push_back({*line.relation_id, *line.invoice_ref, {}});
      // push_back may reallocate, which invalidates the old iterator, so it is taken again from
      // the end.
      it = invoices.end() - 1;
    }
    std::pair<std::string, std::string> placement{line.account_id,
                                                  std::string(side_text(line.debit_credit))};
    // Two lines with the same invoice on 4000 Debit give one placement and so one query.
    if (std::ranges::find(it->placements, placement) == it->placements.end()) {
      it->placements.push_back(std::move(placement));
    }
  }
  return invoices;
}

}  // namespace

std::vector<journal::CheckWarning> DuplicateInvoiceCheck::run(
    const journal::CheckContext& input) const {
  std::vector<journal::CheckWarning> warnings;
  const std::vector<InvoiceOfBooking> invoices = invoices_of_booking(input.transaction);
  if (invoices.empty()) return warnings;
  // 365 days either way, not a calendar year.
  const auto from = input.transaction.date.add_days(-365);
  const auto to = input.transaction.date.add_days(365);
  if (!from || !to) return warnings;
  CheckReader conn(input);
  if (conn.get() == nullptr) return warnings;
  for (const InvoiceOfBooking& invoice : invoices) {
    nlohmann::ordered_json matches = nlohmann::ordered_json::array();
    // An invoice on 4000 Debit and 1600 Credit is looked up twice, once for each pair; a payment
    // on 1600 Debit matches neither.
    for (const auto& [account, side] : invoice.placements) {
      // The LIMIT applies before the booking itself is left out.
      auto rows = conn.get()->query(
          "SELECT DISTINCT t.id, t.date FROM transactions t INNER JOIN transaction_lines l ON "
          "t.company_id = l.company_id AND t.id = l.transaction_id WHERE t.company_id = ?1 AND "
          "t.date BETWEEN ?2 AND ?3 AND l.relation_id = ?4 AND l.invoice_ref = ?5 AND "
          "l.account_id = ?6 AND l.debit_credit = ?7 LIMIT 5",
          {input.company_id, from->to_string(), to->to_string(), invoice.relation_id,
           invoice.invoice_ref, account, side});
      // A failed query loses this placement only; the others are still tried.
      if (!rows) continue;
      for (const storage::Row& row : *rows) {
        const auto id = row.integer(0);
        if (!id || !row.text(1)) continue;
        if (*id == input.transaction_id) continue;
        // Another booking that shares two placements comes back from both queries, but is listed
        // once.
        const bool named =
            std::ranges::any_of(matches, [&](const auto& m) { return m == *id; });
        if (matches.size() >= 5 || named) continue;
        matches.push_back(*id);
      }
    }
    if (matches.empty()) continue;
    journal::CheckWarning w{std::string(name()), std::string(kSeverityWarning),
                            "check.duplicate_invoice.match"};
    w.params["invoice_ref"] = invoice.invoice_ref;
    w.params["relation_id"] = invoice.relation_id;
    w.params["matches"] = std::move(matches);
    warnings.push_back(std::move(w));
  }
  return warnings;
}

}  // namespace tallvane::checks
