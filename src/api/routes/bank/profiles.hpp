// Bank CSV profiles: the installation's stored layouts (table bank_profiles,
// no company column) as the profile routes answer and store them.
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::bank {

// The body of POST /profiles: the table's columns without is_builtin and
// created_at (a sent is_builtin is ignored: a saved profile is never built-in).
struct SaveProfileBody {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string delimiter;
  bool has_header = true;
  std::int32_t date_column = 0;
  std::string date_format;
  std::int32_t amount_column = 0;
  std::int32_t description_column = 0;
  std::optional<std::int32_t> counterparty_name_column;
  std::optional<std::int32_t> counterparty_iban_column;
  std::optional<std::int32_t> reference_column;
  bool amount_is_signed = true;
  std::optional<std::int32_t> credit_debit_column;
  // The line's own account, for exports of several own accounts in one file;
  // may be left off the end of the array form.
  std::optional<std::int32_t> own_account_column;
};

core::json::Result<SaveProfileBody> read_SaveProfileBody(core::json::Value v);

// One profile object per bank_profiles row (all columns), in row order: id,
// name, description, delimiter, has_header, date_column, date_format,
// amount_column, description_column, counterparty_name_column,
// counterparty_iban_column, reference_column, amount_is_signed,
// credit_debit_column, is_builtin, own_account_column. created_at is not
// answered.
core::json::Json bank_profile_to_json(const std::vector<storage::Row>& rows);

// Whether `id` names one of the profiles start-up seeds.
bool is_builtin_profile_id(std::string_view id);

}  // namespace tallvane::api::routes::bank
