// The older (CLAIR) audit-file reader, from the upload's bytes through the
// conversion into the parsed audit file. The decoded text is always UTF-8; a
// refusal is an import error with a message; a file that reads holds real
// dates, decimals that print back, trimmed identifiers, periods 1 to 12 in
// ascending order, and nothing the format cannot give (VAT codes, bank
// accounts, an opening balance, invoice references).
#include <fmt/format.h>

#include <string>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "xaf/clair_reader.hpp"
#include "xaf/read_auditfile.hpp"

namespace tallvane::fuzz {

namespace {

void check_clair_trimmed(std::string_view text, std::string_view what) {
  // An empty text passes, so this alone does not require an identifier to be filled in.
  fuzz_check(core::trim(text) == text, what, "not trimmed: " + std::string(text));
}

// A missing value is fine, but one that is present must hold text: the reader has to turn an empty
// field into nullopt, not into an empty string.
void check_clair_optional(const std::optional<std::string>& text, std::string_view what) {
  if (!text) return;
  fuzz_check(!text->empty(), what, "present but empty");
  check_clair_trimmed(*text, what);
}

}  // namespace

int fuzz_clair(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = as_text(data, size);
  // Decoding is checked on its own before parsing, so the UTF-8 rule also covers inputs that the
  // parser goes on to refuse.
  fuzz_check(core::is_valid_utf8(xaf::decode_clair_text(bytes)), "clair text", "not UTF-8");
  auto read = xaf::parse_clair_auditfile(bytes);
  // A refusal is a normal outcome for arbitrary bytes. Only its kind and message are checked, and
  // the function ends there because there is no file to look into.
  if (!read) {
    fuzz_check(read.error().kind == storage::DomainError::Kind::Import, "clair refusal",
               read.error().debug());
    fuzz_check(!read.error().message.empty(), "clair refusal", "without a message");
    return 0;
  }
  const xaf::ParsedAuditfile& file = *read;
  fuzz_check(file.vat_codes.empty() && !file.opening_balance, "clair file",
             "VAT codes or an opening balance");
  check_clair_trimmed(file.company_name, "clair company name");
  // The totals only have to print and read back; they are not compared with the sum of the lines.
  check_decimal_round_trip(file.total_debit, "clair total debit");
  check_decimal_round_trip(file.total_credit, "clair total credit");
  for (const xaf::ParsedRelation& relation : file.relations) {
    check_clair_trimmed(relation.id, "clair relation id");
    check_clair_optional(relation.contact, "clair relation contact");
    check_clair_optional(relation.email, "clair relation e-mail");
    check_clair_optional(relation.tax_ident, "clair relation tax id");
    fuzz_check(!relation.commerce_nr && relation.bank_accounts.empty(), "clair relation",
               "a commerce number or bank account");
  }
  for (const xaf::ParsedLedgerAccount& account : file.ledger_accounts) {
    check_clair_trimmed(account.id, "clair account id");
    check_clair_optional(account.category, "clair account category");
  }
  // Starting at 0 makes the first period at least 1. Gaps are allowed: 1, 3, 12 passes, while 3, 3
  // fails as not ascending and 13 fails on the upper bound.
  int last_period = 0;
  for (const xaf::ParsedPeriod& period : file.periods) {
    fuzz_check(period.number > last_period && period.number <= 12, "clair periods",
               fmt::format("period {} after {}", period.number, last_period));
    last_period = period.number;
    // The description is derived from the number, padded to two digits: period 3 must read
    // "Periode 03" and period 12 "Periode 12".
    fuzz_check(period.description == fmt::format("Periode {:02}", period.number), "clair period",
               period.description);
    check_real_date(period.start_date, "clair period start");
    check_real_date(period.end_date, "clair period end");
  }
  for (const xaf::ParsedJournal& journal : file.journals) {
    check_clair_trimmed(journal.id, "clair journal id");
    // A journal with an id needs a description; one without an id may lack both.
    fuzz_check(!journal.description.empty() || journal.id.empty(), "clair journal",
               "no description although it has an id");
  }
  for (const xaf::ParsedTransaction& booking : file.transactions) {
    check_real_date(booking.date, "clair booking date");
    // Tested against the fixed range and not against file.periods, so a booking may name a period
    // that the list does not contain.
    fuzz_check(booking.period_number >= 1 && booking.period_number <= 12, "clair booking period",
               fmt::format("{}", booking.period_number));
    // A booking without lines passes, as the loop then has nothing to check.
    for (const xaf::ParsedTransactionLine& line : booking.lines) {
      check_real_date(line.effective_date, "clair line date");
      // No sign is demanded here, unlike the entry amounts in check_statement_file, which must not
      // be negative.
      check_decimal_round_trip(line.amount, "clair line amount");
      check_clair_trimmed(line.account_id, "clair line account");
      check_clair_optional(line.relation_id, "clair line relation");
      check_clair_optional(line.doc_ref, "clair line document");
      fuzz_check(!line.invoice_ref, "clair line", "an invoice reference");
    }
  }
  return 0;
}

}  // namespace tallvane::fuzz
