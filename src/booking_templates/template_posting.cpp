/*
 * Turns a template's stored lines text into a transaction and hands it to the booking service. The
 * work runs in two stages: template_transaction parses and checks the lines without touching the
 * database, and post_template passes its result on with a fixed set of options. A line that cannot
 * be read stops everything before the service is called, so no partial booking arises. Errors from
 * either stage reach the caller unchanged.
 */
#include "booking_templates/template_posting.hpp"

#include <string>
#include <utility>
#include <vector>

#include "booking_templates/template_lines.hpp"
#include "journal/booking_service.hpp"

namespace tallvane::booking_templates {

storage::Result<storage::Transaction> template_transaction(std::string_view company_id,
                                                           std::string_view template_id,
                                                           std::string_view journal_id,
                                                           std::string_view lines_text,
                                                           core::Date date) {
  auto lines = read_template_lines(lines_text);
  if (!lines) {
    return storage::fail(
        storage::DomainError::storage("template lines invalid: " + lines.error().to_string()));
  }
  storage::Transaction t;
  t.company_id = std::string(company_id);
  // Stays 0 here; the real number is known only after booking, when post_template returns it from
  // the booked result.
  t.id = 0;
  t.journal_id = std::string(journal_id);
  t.description = "Vaste boeking — " + std::string(template_id);
  t.date = date;
  t.lines.reserve(lines->size());
  std::int64_t line_nr = 0;
  for (TemplateLine& line : *lines) {
    // Numbers run from 1 in stored order, so the first template line becomes line_nr 1.
    ++line_nr;
    storage::DebitCredit side;
    if (line.debit_credit == "Debit") {
      side = storage::DebitCredit::Debit;
    } else if (line.debit_credit == "Credit") {
      side = storage::DebitCredit::Credit;
    } else {
      return storage::fail(storage::DomainError::validation("invalid debit_credit '" +
                                                            line.debit_credit + "' in template " +
                                                            std::string(template_id)));
    }
    // Only an absent amount becomes 0; a text that is present must parse, or the whole template is
    // refused.
    auto amount = core::Decimal::parse(line.amount.value_or("0"));
    if (!amount) {
      return storage::fail(storage::DomainError::validation(
          "invalid amount in template " + std::string(template_id) + ": " + amount.error()));
    }
    storage::TransactionLine out;
    out.line_nr = line_nr;
    // The parsed lines are local to this call, so their strings can be moved out; nothing may read
    // these fields of `line` afterwards.
    out.account_id = std::move(line.account_id);
    out.description = std::move(line.description);
    out.amount = *amount;
    out.debit_credit = side;
    out.relation_id = std::move(line.relation_id);
    out.effective_date = date;
    t.lines.push_back(std::move(out));
  }
  return t;
}

storage::Result<std::int64_t> post_template(storage::Pool& pool, std::string_view company_id,
                                            std::string_view template_id,
                                            std::string_view journal_id,
                                            std::string_view lines_text, core::Date date,
                                            TemplateOwnWrite own_write,
                                            std::optional<std::string> requester) {
  auto booking = template_transaction(company_id, template_id, journal_id, lines_text, date);
  if (!booking) return std::unexpected(std::move(booking.error()));
  journal::BookingOptions options;
  options.convert_currency = false;
  options.check_duplicates = false;
  options.requester = std::move(requester);
  options.run_checks = false;
  // Needed because template_transaction fills in the date but no fiscal year or period.
  options.derive_period = true;
  options.in_transaction = std::move(own_write);
  auto booked = journal::book_transaction(pool, std::move(*booking), options);
  if (!booked) return std::unexpected(std::move(booked.error()));
  return booked->id;
}

}  // namespace tallvane::booking_templates
