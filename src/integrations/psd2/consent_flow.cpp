/*
 * Runs both ends of a bank consent: the start checks the integration and its addresses before a
 * pending row is written, then obtains the page the browser is sent to; the return finds that row
 * by its state and drives it to active or failed. What ties the two requests together is the
 * psd2_consents row, reached through the functions of consents.cpp, which move it only while it is
 * still pending. Tink and Yapily differ in both halves: Tink's returned code is exchanged for a
 * token, while Yapily's is itself stored as the credential. Pooled connections are borrowed in
 * small scopes, so that none is held during an aggregator's HTTP call.
 */
#include "integrations/psd2/consent_flow.hpp"

#include <utility>

#include "core/logging.hpp"
#include "integrations/addresses.hpp"
#include "integrations/provider_client.hpp"
#include "integrations/psd2/consents.hpp"
#include "integrations/psd2/psd2_http.hpp"
#include "integrations/store.hpp"
#include "integrations/tink/tink_link.hpp"
#include "integrations/yapily/yapily_auth.hpp"

namespace tallvane::integrations::psd2 {

namespace {

constexpr std::string_view kConsentFlowLogTarget = "tallvane::integrations::psd2";

core::log::Logger& consent_flow_log() { return core::log::get(kConsentFlowLogTarget); }

// None when the config is no JSON object, lacks the key or holds something other than text under
// it. An empty string is still a value and is returned as such.
std::optional<std::string> consent_flow_config_text(const core::json::Json& config,
                                                    const char* key) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

IntegrationError consent_flow_storage_error(const storage::DomainError& e) {
  return IntegrationError::storage(e.display());
}

// The address the aggregator sends the browser back to, carrying the state:
// the return is matched to its consent by it alone.
std::string callback_with_state(const std::string& redirect_uri, std::string_view state) {
  // A redirect_uri that already has a query is extended instead of given a second question mark:
  // "/return" becomes "/return?state=…", "/return?lang=nl" becomes "/return?lang=nl&state=…".
  const char joiner = redirect_uri.find('?') == std::string::npos ? '?' : '&';
  return redirect_uri + joiner + "state=" + http::percent_encode_component(state);
}

// A detail about to be logged, with the callback's code taken out should an
// aggregator's answer quote it.
std::string without_code(std::string detail, std::string_view code) {
  // A code of a few characters could stand anywhere in a text: only a real
  // one is worth masking.
  if (code.size() < 6) return detail;
  constexpr std::string_view mask = "[code]";
  // The search resumes behind the inserted mask, never inside it, so a code that itself occurs in
  // "[code]" cannot keep the loop going forever. With code "abcdef12", "code=abcdef12 bad" matches
  // at 5, becomes "code=[code] bad", and the search goes on from 11.
  for (auto at = detail.find(code); at != std::string::npos;
       at = detail.find(code, at + mask.size())) {
    detail.replace(at, code.size(), mask);
  }
  return detail;
}

// Expects the consent row to exist and the provider to be "tink" or "yapily": whatever is not
// "tink" takes the Yapily path, which start_psd2_consent's provider check makes correct. It leaves
// the row pending on failure; the caller fails it.
IntegrationResult<ConsentStartAnswer> start_with_provider(
    const IntegrationContext& ctx, const ConsentStartRequest& request, const std::string& provider,
    const core::json::Json& config, const core::json::Json& credentials,
    const std::string& redirect_uri, const StartedConsent& consent,
    const http::ClientOptions& options) {
  if (provider == "tink") {
    auto conn = ctx.pool->acquire();
    if (!conn) return std::unexpected(consent_flow_storage_error(conn.error()));
    auto client = tink::read_tink_credentials(**conn, credentials, config);
    if (!client) return std::unexpected(std::move(client.error()));
    return ConsentStartAnswer{consent.id, tink::build_tink_link_url(*client, consent.state,
                                                                    redirect_uri, request.market)};
  }
  // The lambda bounds the connection's life: it is given back once the credentials are read,
  // before request_yapily_authorisation goes out over HTTP. Acquiring it in the function body
  // would occupy a pool slot for as long as the aggregator takes to answer.
  IntegrationResult<yapily::YapilyCredentials> yapily_credentials = [&] {
    auto conn = ctx.pool->acquire();
    if (!conn) {
      return IntegrationResult<yapily::YapilyCredentials>(
          std::unexpected(consent_flow_storage_error(conn.error())));
    }
    return yapily::read_yapily_credentials(**conn, credentials, config);
  }();
  if (!yapily_credentials) return std::unexpected(std::move(yapily_credentials.error()));
  auto authorisation = yapily::request_yapily_authorisation(
      *yapily_credentials, request.bank_id, callback_with_state(redirect_uri, consent.state),
      options);
  if (!authorisation) return std::unexpected(std::move(authorisation.error()));
  // Without its request reference on the row the start counts as failed, even though the
  // authorisation was already granted a URL; the browser is then not sent there.
  if (auto kept = set_pending_request_reference(*ctx.pool, consent.id, authorisation->request_id);
      !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return ConsentStartAnswer{consent.id, std::move(authorisation->authorisation_url)};
}

}  // namespace

IntegrationResult<ConsentStartAnswer> start_psd2_consent(const IntegrationContext& ctx,
                                                         const core::Clock& clock,
                                                         const ConsentStartRequest& request,
                                                         const http::ClientOptions& options) {
  auto found = get_integration(*ctx.pool, request.integration_id, request.company_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(IntegrationError::not_found(request.integration_id));
  const Integration& integration = **found;
  if (integration.provider != "tink" && integration.provider != "yapily") {
    return std::unexpected(
        IntegrationError::config("provider " + integration.provider + " is geen PSD2-aggregator"));
  }
  {
    // The address check comes before the credentials are loaded and before any row is written. The
    // block hands the connection back, since insert_pending_consent below borrows its own.
    auto conn = ctx.pool->acquire();
    if (!conn) return std::unexpected(consent_flow_storage_error(conn.error()));
    if (auto ok = check_integration_addresses(**conn, integration.provider, integration.config);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  auto credentials = load_integration_credentials(ctx, integration.id);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  const std::optional<std::string> redirect_uri =
      consent_flow_config_text(integration.config, "redirect_uri");
  if (!redirect_uri)
    return std::unexpected(IntegrationError::config("redirect_uri ontbreekt in config"));
  // The browser is sent there with the state: the outbound rule holds for it
  // as for any address taken from settings.
  if (auto allowed = http::check_outbound_url(*redirect_uri); !allowed) {
    return std::unexpected(address_refused_error("redirect_uri refused: " + allowed.error()));
  }
  // From here on a row exists. The checks above can return directly, but a later error has to pass
  // through fail_pending_consent, or the row would stay pending until its deadline.
  auto consent = insert_pending_consent(*ctx.pool, clock, integration.company_id, integration.id,
                                        integration.provider, request.bank_id);
  if (!consent) return std::unexpected(std::move(consent.error()));
  auto answer = start_with_provider(ctx, request, integration.provider, integration.config,
                                    *credentials, *redirect_uri, *consent, options);
  if (!answer) {
    // A consent that cannot be completed does not stay pending.
    (void)fail_pending_consent(*ctx.pool, clock, consent->id, answer.error().key());
    return std::unexpected(std::move(answer.error()));
  }
  return answer;
}

// The state is looked up first because without a consent there is no row to fail; those two early
// exits only log. After that each exit either activates the consent or goes through `fail`. The
// callback supplies just state, code and error: company, integration and provider are taken from
// the stored row.
std::string complete_psd2_consent(const IntegrationContext& ctx, const core::Clock& clock,
                                  const ConsentCallback& callback,
                                  const http::ClientOptions& options) {
  auto found = find_pending_consent(*ctx.pool, clock, callback.state);
  if (!found) {
    consent_flow_log().error("PSD2 callback: state look-up failed: {}", found.error().display());
    return "error.psd2.callback_failed";
  }
  if (!*found) {
    consent_flow_log().warn("PSD2 callback: no pending consent for the returned state");
    return "error.psd2.unknown_state";
  }
  const PendingConsent& consent = **found;
  // `reason` is kept on the row, `key` is what the browser is shown. The key is returned whatever
  // the update reports, and a consent that another callback moved first keeps its status.
  auto fail = [&](std::string_view reason, std::string key) {
    (void)fail_pending_consent(*ctx.pool, clock, consent.id, reason);
    return key;
  };
  // An error outranks a code: when the callback carries both, the code is not used. The text comes
  // from the query string, so it is shortened before it is stored.
  if (callback.error) {
    return fail(truncate_with_ellipsis(*callback.error, 200), "error.psd2.consent_failed");
  }
  if (!callback.code || callback.code->empty()) {
    return fail("no_code_in_callback", "error.psd2.no_code");
  }
  const std::string& code = *callback.code;
  auto integration = get_integration(*ctx.pool, consent.integration_id, consent.company_id);
  // A failed look-up and an integration that no longer exists end the same way, as both leave no
  // config to go on with.
  if (!integration || !*integration) {
    return fail("integration_not_found", "error.psd2.integration_missing");
  }
  auto credentials = load_integration_credentials(ctx, consent.integration_id);
  if (!credentials) return fail("credentials_decrypt_failed", "error.psd2.credentials_failed");
  const std::string redirect_uri =
      consent_flow_config_text((*integration)->config, "redirect_uri").value_or("");

  if (consent.provider == "tink") {
    // Collects the Tink steps so that their failures meet in one place below. The result has three
    // outcomes: an error from any step, false when the row could not be activated, true when it is
    // active.
    IntegrationResult<bool> activated = [&]() -> IntegrationResult<bool> {
      IntegrationResult<tink::TinkClient> client = [&] {
        auto conn = ctx.pool->acquire();
        if (!conn) {
          return IntegrationResult<tink::TinkClient>(
              std::unexpected(consent_flow_storage_error(conn.error())));
        }
        // The config is read afresh at the return and may have changed since the start checked it,
        // so the addresses are checked again before the code is sent out.
        if (auto ok = check_integration_addresses(**conn, consent.provider, (*integration)->config);
            !ok) {
          return IntegrationResult<tink::TinkClient>(std::unexpected(std::move(ok.error())));
        }
        return tink::read_tink_credentials(**conn, *credentials, (*integration)->config);
      }();
      if (!client) return std::unexpected(std::move(client.error()));
      auto token = tink::exchange_tink_code(*client, code, redirect_uri, options);
      if (!token) return std::unexpected(std::move(token.error()));
      return activate_pending_consent(*ctx.pool, clock, consent, *token);
    }();
    // False means the row had left pending or its time ran out during the exchange. `fail` then
    // changes nothing in the first case and marks the row failed in the second.
    if (!activated || !*activated) {
      consent_flow_log().warn("PSD2 Tink complete_consent failed: {}",
                              activated ? std::string("consent no longer pending")
                                        : without_code(activated.error().display(), code));
      return fail("token_exchange_failed", "error.psd2.token_exchange_failed");
    }
    return "integrations.psd2.consent_active";
  }
  if (consent.provider == "yapily") {
    // No request is made here: the returned code is sealed as the consent's credential, replacing
    // the request reference that the start had put in the same column.
    auto activated = activate_pending_consent(*ctx.pool, clock, consent, code);
    if (!activated || !*activated) {
      consent_flow_log().warn("PSD2 Yapily complete_consent failed: {}",
                              activated ? std::string("consent no longer pending")
                                        : without_code(activated.error().display(), code));
      return fail("token_save_failed", "error.psd2.token_exchange_failed");
    }
    return "integrations.psd2.consent_active";
  }
  // start_psd2_consent writes no row with another provider. Should one exist, it is failed here
  // instead of staying pending.
  consent_flow_log().warn("PSD2 callback voor onbekende provider {}", consent.provider);
  return fail("unknown_psd2_provider", "error.psd2.unknown_provider");
}

// Encoding the key keeps characters such as "&" or "=" from starting another query parameter.
std::string psd2_callback_location(std::string_view key) {
  return "/integraties.html?psd2=" + http::percent_encode_component(key);
}

}  // namespace tallvane::integrations::psd2
