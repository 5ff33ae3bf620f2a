/*
 * Builds the storage layer's errors and renders them as text for two uses. Each factory sets the
 * kind and just the fields that kind needs; display() and debug() then switch on the kind and read
 * those same fields. A new kind therefore needs a factory and a case in both switches. The busy
 * test works differently: it looks at the wording of a Storage message, so changing such a message
 * can change its result.
 */
#include "storage/domain_error.hpp"

#include <fmt/format.h>

namespace tallvane::storage {

namespace {
// Serves the kinds whose payload is a single text; internal() adds its causes on top.
DomainError make(DomainError::Kind k, std::string message) {
  DomainError e;
  e.kind = k;
  e.message = std::move(message);
  return e;
}
}  // namespace

// Both arguments are strings, so a swapped pair still compiles: ("account", "42") displays as "Not
// found: account with id '42'".
DomainError DomainError::not_found(std::string entity, std::string id) {
  DomainError e;
  e.kind = Kind::NotFound;
  e.entity = std::move(entity);
  e.id = std::move(id);
  return e;
}

// Borrows not_found() to fill entity and id, so the kind has to be overwritten afterwards.
DomainError DomainError::already_exists(std::string entity, std::string id) {
  DomainError e = not_found(std::move(entity), std::move(id));
  e.kind = Kind::AlreadyExists;
  return e;
}

bool is_storage_busy_text(std::string_view text) {
  // SQLite's own texts for SQLITE_BUSY and SQLITE_LOCKED, the write line's
  // and the pool's: in lower case, as SQLite and db.cpp write them.
  constexpr std::string_view kBusyFragments[] = {
      "database is locked", "database table is locked", "database schema is locked",
      "database is busy", "pool timed out while waiting"};
  // Works on a lowered copy because find() is case-sensitive: "Database is LOCKED" becomes
  // "database is locked" and matches. A new fragment must be written in lower case or it can never
  // match.
  std::string lower(text);
  for (char& c : lower) {
    // Only ASCII letters change, whatever the locale; the bytes of UTF-8 characters stay as they
    // are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A substring is enough, so context around the text does no harm: "commit: database is locked"
  // still counts as busy.
  for (std::string_view f : kBusyFragments) {
    if (lower.find(f) != std::string::npos) return true;
  }
  return false;
}

// The kind is tested first, so a Validation error that merely quotes "database is locked" is not
// taken for a busy database.
bool is_storage_busy(const DomainError& e) {
  return e.kind == DomainError::Kind::Storage && is_storage_busy_text(e.message);
}

DomainError DomainError::validation(std::string t) { return make(Kind::Validation, std::move(t)); }
DomainError DomainError::auth_failed(std::string t) { return make(Kind::AuthFailed, std::move(t)); }
DomainError DomainError::access_denied(std::string t) {
  return make(Kind::AccessDenied, std::move(t));
}
DomainError DomainError::rate_limited(std::string t) {
  return make(Kind::RateLimited, std::move(t));
}
DomainError DomainError::storage(std::string t) { return make(Kind::Storage, std::move(t)); }
DomainError DomainError::import(std::string t) { return make(Kind::Import, std::move(t)); }
DomainError DomainError::export_(std::string t) { return make(Kind::Export, std::move(t)); }

DomainError DomainError::internal(std::string t, std::vector<std::string> causes) {
  DomainError e = make(Kind::Internal, std::move(t));
  e.causes = std::move(causes);
  return e;
}

// An empty `stopped` means the write is still running; display() chooses its wording by that
// alone.
DomainError DomainError::long_write_running(std::string company, std::string kind,
                                            std::string started_at, std::string stopped) {
  DomainError e;
  e.kind = Kind::LongWriteRunning;
  e.company = std::move(company);
  e.write_kind = std::move(kind);
  e.started_at = std::move(started_at);
  e.stopped = std::move(stopped);
  return e;
}

DomainError DomainError::period_closed(std::int32_t year, std::uint8_t period) {
  DomainError e;
  e.kind = Kind::PeriodClosed;
  e.year = year;
  e.period = period;
  return e;
}

// Stores both totals without comparing them; deciding that they differ is up to the caller.
DomainError DomainError::not_balanced(core::Decimal debit, core::Decimal credit) {
  DomainError e;
  e.kind = Kind::NotBalanced;
  e.debit = debit;
  e.credit = credit;
  return e;
}

std::string DomainError::display() const {
  switch (kind) {
    case Kind::NotFound: return fmt::format("Not found: {} with id '{}'", entity, id);
    case Kind::AlreadyExists: return fmt::format("Already exists: {} with id '{}'", entity, id);
    case Kind::Validation: return "Validation error: " + message;
    case Kind::PeriodClosed:
      return fmt::format("Period {} of year {} is closed - no mutations allowed",
                         static_cast<unsigned>(period), year);
    case Kind::NotBalanced:
      return fmt::format("Transaction not balanced: debit {} != credit {}", debit.to_string(),
                         credit.to_string());
    case Kind::AuthFailed: return "Authentication failed: " + message;
    case Kind::AccessDenied: return "Access denied: " + message;
    case Kind::RateLimited: return "Too many requests: " + message;
    case Kind::Storage: return "Storage error: " + message;
    case Kind::Import: return "Import error: " + message;
    case Kind::Export: return "Export error: " + message;
    case Kind::LongWriteRunning:
      if (!stopped.empty()) {
        return fmt::format("A long write of company '{}' stopped ({} since {}): {}", company,
                           write_kind, started_at, stopped);
      }
      return fmt::format("A long write of company '{}' is running ({} since {})", company,
                         write_kind, started_at);
    // The causes are left out here; only debug() lists them.
    case Kind::Internal: return message;
  }
  // Reached only if kind holds a value without a case. The switch has no default, so a compiler
  // can warn when a new kind is forgotten.
  return message;
}

// The {:?} format quotes and escapes strings, so a quote or line break inside a message stays
// visible and cannot blur where a field ends. Doubled braces print as single ones.
std::string DomainError::debug() const {
  switch (kind) {
    case Kind::NotFound:
      return fmt::format("NotFound {{ entity: {:?}, id: {:?} }}", entity, id);
    case Kind::AlreadyExists:
      return fmt::format("AlreadyExists {{ entity: {:?}, id: {:?} }}", entity, id);
    case Kind::Validation: return fmt::format("Validation({:?})", message);
    case Kind::PeriodClosed:
      return fmt::format("PeriodClosed {{ year: {}, period: {} }}", year,
                         static_cast<unsigned>(period));
    case Kind::NotBalanced:
      return fmt::format("NotBalanced {{ debit: {}, credit: {} }}", debit.to_string(),
                         credit.to_string());
    case Kind::AuthFailed: return fmt::format("AuthFailed({:?})", message);
    case Kind::AccessDenied: return fmt::format("AccessDenied({:?})", message);
    case Kind::RateLimited: return fmt::format("RateLimited({:?})", message);
    case Kind::Storage: return fmt::format("Storage({:?})", message);
    case Kind::Import: return fmt::format("Import({:?})", message);
    case Kind::Export: return fmt::format("Export({:?})", message);
    case Kind::LongWriteRunning:
      return fmt::format(
          "LongWriteRunning {{ company: {:?}, kind: {:?}, started_at: {:?}, stopped: {:?} }}",
          company, write_kind, started_at, stopped);
    case Kind::Internal: {
      std::string out = fmt::format("Internal({:?}", message);
      // Causes follow in their stored order: message "save failed" with cause "disk full" gives
      // Internal("save failed", caused by "disk full").
      for (const auto& c : causes) out += fmt::format(", caused by {:?}", c);
      return out + ")";
    }
  }
  return message;
}

}  // namespace tallvane::storage

// Explicit instantiation emits the members of these three types in this object file. The standard
// allows it for a library template only when a program-defined type is involved, which DomainError
// is here. It stands outside the namespace because std::expected cannot be instantiated from
// within tallvane::storage.
template class std::expected<void, tallvane::storage::DomainError>;
template class std::expected<std::string, tallvane::storage::DomainError>;
template class std::expected<std::int64_t, tallvane::storage::DomainError>;
