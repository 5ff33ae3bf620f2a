// The four enumerations of the domain records. Each travels as the text of its
// variant name, in JSON and in the database alike ("Memorial", "ProfitLoss",
// "Debit", "Closed"); reading compares that text exactly, case included.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_reader.hpp"

namespace tallvane::storage {

enum class JournalType { Opening, Purchase, Sales, Bank, Cash, Memorial };
enum class AccountType { Balance, ProfitLoss };
enum class DebitCredit { Debit, Credit };
enum class PeriodStatus { Open, Closed };

std::string_view to_string(JournalType v);
std::string_view to_string(AccountType v);
std::string_view to_string(DebitCredit v);
std::string_view to_string(PeriodStatus v);

// The variant whose name is exactly `text`; nullopt otherwise.
std::optional<JournalType> journal_type_from(std::string_view text);
std::optional<AccountType> account_type_from(std::string_view text);
std::optional<DebitCredit> debit_credit_from(std::string_view text);
std::optional<PeriodStatus> period_status_from(std::string_view text);

// JSON: the variant name as a string.
void to_json(nlohmann::ordered_json& j, JournalType v);
void to_json(nlohmann::ordered_json& j, AccountType v);
void to_json(nlohmann::ordered_json& j, DebitCredit v);
void to_json(nlohmann::ordered_json& j, PeriodStatus v);

core::json::Result<JournalType> read_json(core::json::Value v, core::json::Tag<JournalType>);
core::json::Result<AccountType> read_json(core::json::Value v, core::json::Tag<AccountType>);
core::json::Result<DebitCredit> read_json(core::json::Value v, core::json::Tag<DebitCredit>);
core::json::Result<PeriodStatus> read_json(core::json::Value v, core::json::Tag<PeriodStatus>);

}  // namespace tallvane::storage
