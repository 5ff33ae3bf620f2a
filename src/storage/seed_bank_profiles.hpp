// The ten built-in bank CSV profiles (nine Dutch banks and CAMT.053) and their
// seeding into `bank_profiles`. A profile a user saved under a built-in id
// (is_builtin 0) is never changed, so it keeps its edits. Called by start-up only.
// The list is constant data; seeding needs the Connection to itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::storage {

// Positions count from 0; an absent optional position is stored as NULL.
struct BuiltinBankProfile {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view delimiter;  // one character: ",", ";" or a TAB
  std::int32_t has_header;     // 1: a heading (and a banner above it) may open the file
  std::int32_t date_column;
  std::string_view date_format;  // strftime pattern
  std::int32_t amount_column;
  std::int32_t description_column;
  std::optional<std::int32_t> counterparty_name_column;
  std::optional<std::int32_t> counterparty_iban_column;
  std::optional<std::int32_t> reference_column;
  std::int32_t amount_is_signed;
  std::optional<std::int32_t> credit_debit_column;
  // The line's own account, where one export holds several of them.
  std::optional<std::int32_t> own_account_column = std::nullopt;
  // The heading titles of the description columns, as the JSON array stored
  // in `description_titles`; empty: none (NULL).
  std::string_view description_titles = {};
};

// "camt053" first, "regiobank" last.
extern const std::array<BuiltinBankProfile, 10> BUILTIN_BANK_PROFILES;

// INSERT OR IGNORE of every built-in profile with is_builtin 1, in one
// transaction; a row still marked built-in gets the current layout and
// description (a row a user saved carries is_builtin 0 and is left alone). An error leaves nothing
// of this step written.
Result<void> seed_bank_profiles(Connection& conn);

}  // namespace tallvane::storage
