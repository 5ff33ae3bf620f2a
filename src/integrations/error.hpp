// integrations — the framework's one error: nine kinds, each with a detail
// text. The detail goes to the log only; what reaches a client or a stored
// run is the kind's key. No detail ever carries a credential.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tallvane::integrations {

struct IntegrationError {
  enum class Kind : std::uint8_t {
    UnknownProvider,
    NotFound,
    InvalidCredentials,
    Crypto,
    Network,
    Provider,
    Config,
    Storage,
    // A payout draft whose bank line (or that line's twin) is booked already:
    // the money is in the ledger, so the draft is not booked again.
    BankLineBooked,
  };
  Kind kind = Kind::Storage;
  std::string detail;

  // "unknown provider: <detail>", "integration not found: <detail>", ...
  std::string display() const;
  // "error.integrations.unknown_provider", ... "error.integrations.storage".
  std::string_view key() const;

  static IntegrationError unknown_provider(std::string d) { return {Kind::UnknownProvider, std::move(d)}; }
  static IntegrationError not_found(std::string d) { return {Kind::NotFound, std::move(d)}; }
  static IntegrationError invalid_credentials(std::string d) {
    return {Kind::InvalidCredentials, std::move(d)};
  }
  static IntegrationError crypto(std::string d) { return {Kind::Crypto, std::move(d)}; }
  static IntegrationError network(std::string d) { return {Kind::Network, std::move(d)}; }
  static IntegrationError provider(std::string d) { return {Kind::Provider, std::move(d)}; }
  static IntegrationError config(std::string d) { return {Kind::Config, std::move(d)}; }
  static IntegrationError storage(std::string d) { return {Kind::Storage, std::move(d)}; }
  static IntegrationError bank_line_booked(std::string d) {
    return {Kind::BankLineBooked, std::move(d)};
  }

  friend bool operator==(const IntegrationError&, const IntegrationError&) = default;
};

// The key of a kind, as IntegrationError::key.
std::string_view integration_error_key(IntegrationError::Kind kind);

template <class T>
using IntegrationResult = std::expected<T, IntegrationError>;

}  // namespace tallvane::integrations
