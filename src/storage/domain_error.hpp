// storage::DomainError — the one error value the storage layer, the domain
// services and the API handlers hand upwards; the API frame turns it into the
// HTTP answer. `Result<T>` is what every fallible storage or service call returns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/decimal.hpp"

namespace tallvane::storage {

struct DomainError {
  enum class Kind : std::uint8_t {
    NotFound,
    AlreadyExists,
    Validation,
    PeriodClosed,
    NotBalanced,
    AuthFailed,
    AccessDenied,
    RateLimited,
    Storage,
    Import,
    Export,
    // A write, copy, export or report of a company refused while a long
    // write of that company runs: a try-again-later (answered 503).
    LongWriteRunning,
    Internal,
  };

  Kind kind = Kind::Internal;
  std::string entity;               // NotFound, AlreadyExists
  std::string id;                   // NotFound, AlreadyExists
  std::string message;              // the text of the one-text variants; Internal: the wrapped text
  std::int32_t year = 0;            // PeriodClosed
  std::uint8_t period = 0;          // PeriodClosed
  core::Decimal debit;              // NotBalanced
  core::Decimal credit;             // NotBalanced
  std::vector<std::string> causes;  // Internal: the wrapped error's chain of causes
  std::string company;              // LongWriteRunning: the refused caller's own company
  std::string write_kind;           // LongWriteRunning: the running write's kind
  std::string started_at;           // LongWriteRunning: when it began ("YYYY-MM-DD HH:MM:SS", UTC)
  // LongWriteRunning: why its undo stopped, when it did (empty: it runs). A
  // stopped write ends only when an administrator resolves it.
  std::string stopped;

  static DomainError not_found(std::string entity, std::string id);
  static DomainError already_exists(std::string entity, std::string id);
  static DomainError validation(std::string text);
  static DomainError period_closed(std::int32_t year, std::uint8_t period);
  static DomainError not_balanced(core::Decimal debit, core::Decimal credit);
  static DomainError auth_failed(std::string text);
  static DomainError access_denied(std::string text);
  static DomainError rate_limited(std::string text);
  static DomainError storage(std::string text);
  static DomainError import(std::string text);
  static DomainError export_(std::string text);
  static DomainError internal(std::string text, std::vector<std::string> causes = {});
  static DomainError long_write_running(std::string company, std::string kind,
                                        std::string started_at, std::string stopped = {});

  // "Not found: {} with id '{}'", "Validation error: {}", ...
  std::string display() const;
  // Variant name with its fields by name, for log lines.
  std::string debug() const;
};

// Whether `e` says the database was too busy to serve the call (SQLite's
// lock refusals, no write turn or no pooled connection within the wait):
// a try-again-later, never a fault of the request or of the data.
bool is_storage_busy(const DomainError& e);
bool is_storage_busy_text(std::string_view text);

template <class T>
using Result = std::expected<T, DomainError>;

inline std::unexpected<DomainError> fail(DomainError e) { return std::unexpected(std::move(e)); }

}  // namespace tallvane::storage

// The results most files use are compiled once, in domain_error.cpp, instead of in
// every file that uses them.
extern template class std::expected<void, tallvane::storage::DomainError>;
extern template class std::expected<std::string, tallvane::storage::DomainError>;
extern template class std::expected<std::int64_t, tallvane::storage::DomainError>;
