// integrations::psd2 — the consent flow of the PSD2 aggregators (Tink,
// Yapily) from the start request to the browser's return. The start records
// a pending consent and gives the aggregator's consent page; a failure after
// the record was written fails it at once. The return finds the pending
// consent by its state and activates or fails it, always answering a result
// key for the integrations page. No log line carries the state, the code or
// the raw query.
// Thread-safety: stateless; no connection is held while an aggregator is
// asked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "http_client/client.hpp"
#include "integrations/error.hpp"
#include "integrations/registry.hpp"

namespace tallvane::integrations::psd2 {

struct ConsentStartRequest {
  std::string company_id;
  std::string integration_id;
  std::string bank_id;
  std::string market = "NL";
};

struct ConsentStartAnswer {
  std::string consent_id;
  std::string authorize_url;
};

// NotFound for no integration of that id in the company; Config for a
// provider that is no PSD2 aggregator or a `redirect_uri` that is missing or
// breaks the outbound address rule (nothing written then); afterwards the
// readers' and the aggregator's failures, each failing the new consent.
IntegrationResult<ConsentStartAnswer> start_psd2_consent(const IntegrationContext& ctx,
                                                         const core::Clock& clock,
                                                         const ConsentStartRequest& request,
                                                         const http::ClientOptions& options);

struct ConsentCallback {
  std::string state;
  std::optional<std::string> code;
  std::optional<std::string> error;
};

// The result key: "integrations.psd2.consent_active" or "error.psd2.<reason>".
std::string complete_psd2_consent(const IntegrationContext& ctx, const core::Clock& clock,
                                  const ConsentCallback& callback,
                                  const http::ClientOptions& options);

// "/integraties.html?psd2=<key percent-encoded>".
std::string psd2_callback_location(std::string_view key);

}  // namespace tallvane::integrations::psd2
