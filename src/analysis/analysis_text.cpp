/*
 * Turns optional and raw texts, numbers and clearable members into values for SQL parameters, with
 * storage::Null standing for whatever was not given.
 */
#include "analysis/analysis_text.hpp"

#include "core/text.hpp"

namespace tallvane::analysis {

storage::Result<std::string> trimmed_required(std::string_view text, std::string_view empty_key) {
  std::string_view trimmed = core::trim(text);
  if (trimmed.empty())
    return storage::fail(storage::DomainError::validation(std::string(empty_key)));
  return std::string(trimmed);
}

storage::Result<storage::Value> trimmed_if_given(const std::optional<std::string>& text,
                                                 std::string_view empty_key) {
  if (!text) return storage::Value(storage::Null{});
  auto trimmed = trimmed_required(*text, empty_key);
  // A text that is given but blank is an error, not NULL, so it cannot pass for "not given".
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  return storage::Value(std::move(*trimmed));
}

storage::Value text_or_null(const std::optional<std::string>& text) {
  if (!text) return storage::Null{};
  return *text;
}

storage::Value int_or_null(const std::optional<std::int64_t>& number) {
  if (!number) return storage::Null{};
  return *number;
}

std::int64_t given_flag(const std::optional<std::optional<std::string>>& member) {
  return member ? 1 : 0;
}

// Pairs with given_flag, which tells the two NULL cases apart: absent gives 0 and NULL, cleared
// gives 1 and NULL, "x" gives 1 and "x".
storage::Value cleared_or_text(const std::optional<std::optional<std::string>>& member) {
  if (!member || !*member) return storage::Null{};
  return **member;
}

}  // namespace tallvane::analysis
