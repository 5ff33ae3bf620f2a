#include "checks/duplicate_invoice.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace tallvane::checks {

namespace {

struct InvoiceOfBooking {
  std::string relation_id;
  std::string invoice_ref;
  friend bool operator==(const InvoiceOfBooking&, const InvoiceOfBooking&) = default;
};

// Both texts present and not empty; compared byte for byte.
std::vector<InvoiceOfBooking> invoices_of_booking(const storage::Transaction& t) {
  std::vector<InvoiceOfBooking> invoices;
  for (const storage::TransactionLine& line : t.lines) {
    if (!line.relation_id || line.relation_id->empty()) continue;
    if (!line.invoice_ref || line.invoice_ref->empty()) continue;
    InvoiceOfBooking invoice{*line.relation_id, *line.invoice_ref};
    if (std::ranges::find(invoices, invoice) == invoices.end()) {
      invoices.push_back(std::move(invoice));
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
    // The LIMIT applies before the booking itself is left out.
    auto rows = conn.get()->query(
        "SELECT DISTINCT t.id, t.date FROM transactions t INNER JOIN transaction_lines l ON "
        "t.company_id = l.company_id AND t.id = l.transaction_id WHERE t.company_id = ?1 AND "
        "t.date BETWEEN ?2 AND ?3 AND l.relation_id = ?4 AND l.invoice_ref = ?5 LIMIT 5",
        {input.company_id, from->to_string(), to->to_string(), invoice.relation_id,
         invoice.invoice_ref});
    if (!rows) continue;
    nlohmann::ordered_json matches = nlohmann::ordered_json::array();
    for (const storage::Row& row : *rows) {
      const auto id = row.integer(0);
      if (!id || !row.text(1)) continue;
      if (*id == input.transaction_id) continue;
      matches.push_back(*id);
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
