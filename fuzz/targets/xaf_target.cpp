// XAF 3.2 audit files through the reader and the conversion, as an upload
// reaches them. A refusal is an Import error with a message; a read file holds
// real dates, amounts that print back to themselves, trimmed identifiers and
// no blank optional text, and reading the same bytes again gives the same;
// reading in one pass gives what reading the records and then converting gives.
#include <optional>
#include <string>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "xaf/read_auditfile.hpp"
#include "xaf/xaf32_convert.hpp"
#include "xaf/xaf32_document.hpp"

namespace tallvane::fuzz {
namespace {

void check_xaf_trimmed(std::string_view text, std::string_view what) {
  fuzz_check(core::trim(text) == text, "xaf32", what);
}

void check_xaf_optional(const std::optional<std::string>& text, std::string_view what) {
  if (!text) return;
  fuzz_check(!text->empty(), "xaf32: a blank optional text", what);
  check_xaf_trimmed(*text, what);
}

void check_parsed_xaf(const xaf::ParsedAuditfile& file) {
  for (const xaf::ParsedRelation& r : file.relations) {
    check_xaf_trimmed(r.id, "relation id");
    for (const auto* t : {&r.contact, &r.telephone, &r.fax, &r.email, &r.website, &r.commerce_nr,
                          &r.tax_registration_country, &r.tax_ident}) {
      check_xaf_optional(*t, "relation text");
    }
    for (const storage::BankAccount& b : r.bank_accounts) check_xaf_optional(b.bank_id, "bank id");
  }
  for (const xaf::ParsedLedgerAccount& a : file.ledger_accounts) check_xaf_trimmed(a.id, "account");
  for (const xaf::ParsedVatCode& v : file.vat_codes) {
    check_xaf_trimmed(v.id, "vat code");
    check_xaf_optional(v.to_pay_account_id, "vat to pay");
    check_xaf_optional(v.to_claim_account_id, "vat to claim");
  }
  for (const xaf::ParsedPeriod& p : file.periods) {
    check_real_date(p.start_date, "period start");
    check_real_date(p.end_date, "period end");
  }
  for (const xaf::ParsedJournal& j : file.journals) check_xaf_trimmed(j.id, "journal");
  for (const xaf::ParsedTransaction& t : file.transactions) {
    check_real_date(t.date, "booking date");
    check_xaf_trimmed(t.nr, "booking nr");
    for (const xaf::ParsedTransactionLine& l : t.lines) {
      check_real_date(l.effective_date, "line date");
      check_decimal_round_trip(l.amount, "line amount");
      check_xaf_trimmed(l.account_id, "line account");
      check_xaf_trimmed(l.line_nr, "line nr");
      check_xaf_optional(l.doc_ref, "doc ref");
      check_xaf_optional(l.relation_id, "line relation");
      check_xaf_optional(l.invoice_ref, "invoice ref");
    }
  }
  if (file.opening_balance) {
    check_real_date(file.opening_balance->date, "opening date");
    check_decimal_round_trip(file.opening_balance->total_debit, "opening debit");
    check_decimal_round_trip(file.opening_balance->total_credit, "opening credit");
    for (const xaf::ParsedOpeningLine& l : file.opening_balance->lines) {
      check_decimal_round_trip(l.amount, "opening amount");
      check_xaf_trimmed(l.account_id, "opening account");
    }
  }
  check_decimal_round_trip(file.total_debit, "total debit");
  check_decimal_round_trip(file.total_credit, "total credit");
}

// Converting each booking as it is read gives what reading every record
// first and converting them after gives: the same file, or the same refusal.
void check_one_pass_xaf(std::string_view bytes) {
  auto one_pass = xaf::read_convert_xaf32(bytes);
  auto records = xaf::read_xaf32_document(bytes);
  if (!records) {
    fuzz_check(
        !one_pass.has_value() && one_pass.error().message == "XAF parse error: " + records.error(),
        "xaf32", "one pass reads what the records refuse");
    return;
  }
  auto two_steps = xaf::convert_xaf32(std::move(*records));
  if (!two_steps) {
    fuzz_check(!one_pass.has_value() && one_pass.error().message == two_steps.error().message,
               "xaf32", "one pass refuses otherwise");
    return;
  }
  fuzz_check(one_pass.has_value() && *one_pass == *two_steps, "xaf32", "one pass reads otherwise");
}

}  // namespace

int fuzz_xaf32(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = as_text(data, size);
  check_one_pass_xaf(bytes);
  auto read = xaf::parse_xaf32_auditfile(bytes);
  if (!read) {
    fuzz_check(read.error().kind == storage::DomainError::Kind::Import, "xaf32",
               "a refusal of another kind");
    fuzz_check(!read.error().message.empty(), "xaf32", "a refusal without a message");
    return 0;
  }
  check_parsed_xaf(*read);
  auto again = xaf::parse_xaf32_auditfile(bytes);
  fuzz_check(again.has_value() && *again == *read, "xaf32", "a second read differs");
  return 0;
}

}  // namespace tallvane::fuzz
