#include "import_export/bank/records.hpp"

#include <cmath>

namespace tallvane::import_export::bank {

namespace {

nlohmann::ordered_json bank_text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

nlohmann::ordered_json bank_date_or_null(const std::optional<core::Date>& date) {
  if (!date) return nullptr;
  return date->to_string();
}

}  // namespace

std::string_view source_format_name(SourceFormat format) {
  switch (format) {
    case SourceFormat::Camt053:
      return "Camt053";
    case SourceFormat::Mt940:
      return "Mt940";
    case SourceFormat::Csv:
      return "Csv";
  }
  return "Csv";
}

std::string_view credit_debit_name(CreditDebit direction) {
  return direction == CreditDebit::Debit ? "Debit" : "Credit";
}

void set_period_from_entries(BankStatement& statement) {
  if (statement.entries.empty()) {
    statement.from_date.reset();
    statement.to_date.reset();
    return;
  }
  statement.from_date = statement.entries.front().date;
  statement.to_date = statement.entries.back().date;
}

nlohmann::ordered_json bank_entry_to_json(const BankEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["entry_id"] = bank_text_or_null(entry.entry_id);
  out["date"] = entry.date.to_string();
  out["value_date"] = bank_date_or_null(entry.value_date);
  out["amount"] = entry.amount.to_string();
  out["credit_debit"] = std::string(credit_debit_name(entry.credit_debit));
  out["counterparty_name"] = bank_text_or_null(entry.counterparty_name);
  out["counterparty_iban"] = bank_text_or_null(entry.counterparty_iban);
  out["counterparty_bic"] = bank_text_or_null(entry.counterparty_bic);
  out["description"] = entry.description;
  out["reference"] = bank_text_or_null(entry.reference);
  out["transaction_type"] = bank_text_or_null(entry.transaction_type);
  out["matched_relation_id"] = bank_text_or_null(entry.matched_relation_id);
  out["matched_account_id"] = bank_text_or_null(entry.matched_account_id);
  const double confidence = static_cast<double>(entry.match_confidence);
  if (std::isfinite(confidence)) {
    out["match_confidence"] = confidence;
  } else {
    out["match_confidence"] = nullptr;
  }
  out["booked"] = entry.booked;
  if (entry.matched_invoice_ref) out["matched_invoice_ref"] = *entry.matched_invoice_ref;
  if (entry.match_open_item_reason) {
    out["match_open_item_reason"] = *entry.match_open_item_reason;
  }
  return out;
}

nlohmann::ordered_json bank_statement_to_json(const BankStatement& statement) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["account_iban"] = statement.account_iban;
  out["account_name"] = bank_text_or_null(statement.account_name);
  out["currency"] = statement.currency;
  out["opening_balance"] = statement.opening_balance.to_string();
  out["closing_balance"] = statement.closing_balance.to_string();
  out["from_date"] = bank_date_or_null(statement.from_date);
  out["to_date"] = bank_date_or_null(statement.to_date);
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& entry : statement.entries) entries.push_back(bank_entry_to_json(entry));
  out["entries"] = std::move(entries);
  return out;
}

nlohmann::ordered_json bank_statement_file_to_json(const BankStatementFile& file) {
  nlohmann::ordered_json statements = nlohmann::ordered_json::array();
  for (const auto& statement : file.statements) {
    statements.push_back(bank_statement_to_json(statement));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["statements"] = std::move(statements);
  out["source_format"] = std::string(source_format_name(file.source_format));
  return out;
}

}  // namespace tallvane::import_export::bank
