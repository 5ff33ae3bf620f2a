// Bank CSV profiles: the installation's stored layouts (table bank_profiles,
// no company column). Built-in profiles are read-only: a save under a
// built-in id is refused rather than silently turning the seeded layout into
// a user's one.
// Thread-safety: stateless functions; the connection is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::banking {

// One profile: the table's columns but created_at.
struct BankProfile {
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
  bool is_builtin = false;  // never stored by a save
  // The line's own account, for exports of several own accounts in one file.
  std::optional<std::int32_t> own_account_column;
  // The heading titles of the description columns (import_export's
  // BankCsvProfile); stored as a JSON array, empty when none.
  std::vector<std::string> description_titles;
};

// The `description_titles` of a bank_profiles row: its JSON array of texts;
// none when NULL or not such an array.
std::vector<std::string> bank_profile_description_titles(const storage::Row& row);

// Every profile, the built-in ones first, then by name.
storage::Result<std::vector<BankProfile>> list_bank_profiles(storage::Connection& conn);

// Stores the profile as a user's one (is_builtin 0), replacing a user's
// profile of the same id. A built-in id, or a row still marked built-in, is
// refused: Validation "error.bank.builtin_readonly".
storage::Result<void> save_bank_profile(storage::Connection& conn, const BankProfile& profile);

// Deletes a user's profile; an unknown id deletes nothing and succeeds, a
// built-in one is refused as by save.
storage::Result<void> delete_bank_profile(storage::Connection& conn, std::string_view id);

// Whether `id` names one of the profiles start-up seeds.
bool is_builtin_profile_id(std::string_view id);

}  // namespace tallvane::banking
