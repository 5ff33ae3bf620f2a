// Column reading for the row readers of the domain records: the three forms a
// column is read in (required, optional, tolerant), and the date text reader
// with its messages. Used by storage/records/*.cpp and the repositories only.
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::storage::columns {

// "DESC" for "desc", else "ASC": the only texts that reach an ORDER BY.
std::string_view sort_direction(const std::optional<std::string>& sort_dir);

// The column's value when it holds text; NULL and other kinds give nullopt.
std::optional<std::string> string_at(const Row& row, std::size_t i);

// A bound parameter for an optional column: NULL when absent, decimals as text.
Value optional_value(const std::optional<std::string>& v);
Value optional_value(const std::optional<core::Decimal>& v);

// Reads "%Y-%m-%d" (month and day may have one digit). The failure text says
// what was wrong: "premature end of input", "input contains invalid
// characters", "trailing input" or "input is out of range".
std::expected<core::Date, std::string> parse_date(std::string_view text);

// Required: the column must exist and hold a value of the kind; otherwise a
// Storage error naming the column. Rows the system wrote always satisfy them.
Result<std::string> required_text(const Row& row, std::string_view column);
Result<std::int64_t> required_int(const Row& row, std::string_view column);

// Optional: NULL gives nullopt; a missing column or another kind is an error.
Result<std::optional<std::string>> optional_text(const Row& row, std::string_view column);

// Tolerant (columns later migrations added): a missing column, NULL, or a
// value of another kind gives nullopt, never an error.
std::optional<std::string> tolerant_text(const Row& row, std::string_view column);
std::optional<std::int64_t> tolerant_int(const Row& row, std::string_view column);
// As tolerant_text, then read as a decimal; text that does not read gives nullopt.
std::optional<core::Decimal> tolerant_decimal(const Row& row, std::string_view column);

// Low 8 bits of a value read as a signed 32-bit number (period numbers).
inline std::uint8_t low_byte(std::int64_t v) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)) &
                                   0xFFu);
}

}  // namespace tallvane::storage::columns
