/*
 * Looks up an error's log prefix and its client key by kind, in one table shared by both.
 */
#include "integrations/error.hpp"

#include <array>

namespace tallvane::integrations {

namespace {

struct IntegrationErrorTexts {
  std::string_view prefix;
  std::string_view key;
};

// Indexed by the numeric value of Kind, so the rows must keep the enumerators' order: Network is 4
// and finds "network error: ". A new kind needs its row at the same position.
constexpr std::array<IntegrationErrorTexts, 9> kIntegrationErrorTexts = {{
    {"unknown provider: ", "error.integrations.unknown_provider"},
    {"integration not found: ", "error.integrations.not_found"},
    {"credentials invalid: ", "error.integrations.invalid_credentials"},
    {"encryption failed: ", "error.integrations.crypto"},
    {"network error: ", "error.integrations.network"},
    {"provider returned error: ", "error.integrations.provider"},
    {"config invalid: ", "error.integrations.config"},
    {"storage error: ", "error.integrations.storage"},
    {"bank line already booked: ", "error.integrations.bank_line_booked"},
}};

const IntegrationErrorTexts& texts_of(IntegrationError::Kind kind) {
  // at() throws for a kind beyond the table instead of reading past its end.
  return kIntegrationErrorTexts.at(static_cast<std::size_t>(kind));
}

}  // namespace

std::string_view integration_error_key(IntegrationError::Kind kind) { return texts_of(kind).key; }

std::string IntegrationError::display() const {
  return std::string(texts_of(kind).prefix) + detail;
}

std::string_view IntegrationError::key() const {
  // A specific key is returned as a view into this error, so it must not outlive it.
  return specific_key.empty() ? integration_error_key(kind) : std::string_view(specific_key);
}

}  // namespace tallvane::integrations
