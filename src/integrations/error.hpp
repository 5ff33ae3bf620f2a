// integrations — the framework's one error: nine kinds, each with a detail
// text. The detail goes to the log only; what reaches a client or a stored
// run is the error's key: the kind's, or a more specific one of the same
// family where a person can act on the difference (the integration is
// switched off, an address is refused, a draft was booked already). No
// detail ever carries a credential.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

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
  // Empty: the kind's key. Else the key that says more ("error.integrations.disabled").
  std::string specific_key{};

  // "unknown provider: <detail>", "integration not found: <detail>", ...
  std::string display() const;
  // The specific key when there is one, else the kind's:
  // "error.integrations.unknown_provider", ... "error.integrations.storage".
  std::string_view key() const;

  // An error of `kind` answered with `key` instead of the kind's own.
  static IntegrationError coded(Kind kind, std::string_view key, std::string d) {
    return {kind, std::move(d), std::string(key)};
  }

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

// The specific keys (each of kind Config unless said otherwise).
// A sync asked of an integration that is switched off.
inline constexpr std::string_view kIntegrationDisabledKey = "error.integrations.disabled";
// An address of the configuration breaks the outbound rule or is no host name.
inline constexpr std::string_view kAddressRefusedKey = "error.integrations.address_refused";
// An address changed without the credentials in the same change.
inline constexpr std::string_view kAddressNeedsCredentialsKey =
    "error.integrations.address_change_needs_credentials";
// A test service address while the installation does not allow them.
inline constexpr std::string_view kMockBaseUrlNotAllowedKey =
    "error.integrations.mock_base_url_not_allowed";
// `config` or `credentials` of a create or update that is no JSON object.
inline constexpr std::string_view kConfigNotObjectKey = "error.integrations.config_not_object";
inline constexpr std::string_view kCredentialsNotObjectKey =
    "error.integrations.credentials_not_object";
// A draft confirmed once already (by a person or a sync run).
inline constexpr std::string_view kDraftAlreadyConfirmedKey =
    "error.integrations.already_confirmed";

// Config with kAddressRefusedKey: an address that breaks the outbound rule.
inline IntegrationError address_refused_error(std::string detail) {
  return IntegrationError::coded(IntegrationError::Kind::Config, kAddressRefusedKey,
                                 std::move(detail));
}

template <class T>
using IntegrationResult = std::expected<T, IntegrationError>;

}  // namespace tallvane::integrations
