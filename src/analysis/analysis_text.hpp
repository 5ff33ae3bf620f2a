// The parameter forms the analysis writes share: trimmed required texts,
// optional texts as NULL, and the flag-and-value pair of a clearable member.
// Internal to the component. Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::analysis {

// `text` without Unicode white space at both ends; the validation error
// `empty_key` when nothing is left.
storage::Result<std::string> trimmed_required(std::string_view text, std::string_view empty_key);

// NULL for a member not given, else the trimmed text (refused when empty).
storage::Result<storage::Value> trimmed_if_given(const std::optional<std::string>& text,
                                                 std::string_view empty_key);

storage::Value text_or_null(const std::optional<std::string>& text);
storage::Value int_or_null(const std::optional<std::int64_t>& number);

// A clearable member: 1 when given (null or a text), 0 when absent ...
std::int64_t given_flag(const std::optional<std::optional<std::string>>& member);
// ... and its text, NULL when cleared or absent.
storage::Value cleared_or_text(const std::optional<std::optional<std::string>>& member);

}  // namespace tallvane::analysis
