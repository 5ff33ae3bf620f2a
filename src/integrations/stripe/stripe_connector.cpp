/*
 * Connects the generic provider interface to the Stripe API. Requests start from
 * read_stripe_client, which checks the key against the sandbox flag and finds the base address;
 * stripe_request then adds the path and the bearer key. test_connection makes one such call and
 * keeps only whether it passed, while stripe_get_json returns the parsed answer. sync hands its
 * work to sync_stripe together with the provider's client factory and page limit.
 */
#include "integrations/stripe/stripe_connector.hpp"

#include <optional>
#include <utility>

#include "integrations/base_url.hpp"
#include "integrations/resume_cursor.hpp"

namespace tallvane::integrations::stripe {

namespace {

constexpr std::string_view kSecretTestPrefix = "sk_test_";
constexpr std::string_view kSecretLivePrefix = "sk_live_";
constexpr std::string_view kRestrictedTestPrefix = "rk_test_";
constexpr std::string_view kRestrictedLivePrefix = "rk_live_";

http::ClientRequest stripe_request(const StripeClient& client, std::string_view path_and_query) {
  http::ClientRequest request;
  // Plain joining: the base address has no trailing "/", so path_and_query must begin with one, as
  // "/balance" does.
  request.url = client.base_url + std::string(path_and_query);
  request.auth = http::BearerAuth{client.secret_key};
  return request;
}

}  // namespace

// Looks at the form of the key only and sends nothing; whether Stripe accepts it shows in
// test_connection. For example, "sk_test_abc" with sandbox false is a Config error, and
// "pk_test_abc" is InvalidCredentials whatever the flag.
IntegrationResult<void> check_stripe_secret_key(std::string_view key, bool sandbox) {
  // substr shortens its result when the key has fewer than 8 characters and does not throw, so a
  // short or empty key simply matches no prefix.
  const std::string_view prefix = key.substr(0, 8);
  const bool test_key =
      key.size() >= 8 && (prefix == kSecretTestPrefix || prefix == kRestrictedTestPrefix);
  const bool live_key =
      key.size() >= 8 && (prefix == kSecretLivePrefix || prefix == kRestrictedLivePrefix);
  if (!test_key && !live_key) {
    return std::unexpected(IntegrationError::invalid_credentials(
        "Stripe secret key must start with 'sk_test_' or 'sk_live_'"));
  }
  // A mismatch is reported as Config, not InvalidCredentials: the key has a valid form, but it
  // belongs to the other mode.
  if (test_key && !sandbox) {
    return std::unexpected(
        IntegrationError::config("live-integratie verwacht sk_live_-key, kreeg sk_test_-key"));
  }
  if (live_key && sandbox) {
    return std::unexpected(
        IntegrationError::config("sandbox-integratie verwacht sk_test_-key, kreeg sk_live_-key"));
  }
  return {};
}

IntegrationResult<StripeClient> read_stripe_client(const ProviderContext& ctx) {
  auto key = core::json::string_member(ctx.credentials, "secret_key");
  // The key is examined before a connection is borrowed, so a missing or mismatched key fails
  // without touching the pool.
  if (!key || key->empty()) {
    return std::unexpected(IntegrationError::invalid_credentials("secret_key missing"));
  }
  if (auto ok = check_stripe_secret_key(*key, ctx.sandbox); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto conn = ctx.pool.acquire();
  if (!conn) return std::unexpected(IntegrationError::storage(conn.error().display()));
  // The connection serves this lookup alone and is not part of the returned StripeClient, which
  // owns its two strings.
  auto base = provider_base_url(**conn, kStripeProviderId,
                                core::json::string_member(ctx.config, "mock_base_url"));
  if (!base) return std::unexpected(std::move(base.error()));
  return StripeClient{std::move(*base), std::move(*key)};
}

// When no client can be built, the function returns before position_unknown is written, so the
// caller should set its flag to a starting value first.
IntegrationResult<core::json::Json> stripe_get_json(const ProviderClientFactory& clients,
                                                    const StripeClient& client,
                                                    std::string_view path_and_query,
                                                    std::string_view label,
                                                    bool* position_unknown) {
  auto http_client = clients.build(ProviderTimeoutGroup::Standard);
  if (!http_client) return std::unexpected(std::move(http_client.error()));
  const ProviderCall call{"Stripe", label, std::nullopt, {client.secret_key}};
  http::ClientResult answer = http_client->send(stripe_request(client, path_and_query));
  // Has to run before the next line, which moves the answer away.
  if (position_unknown) *position_unknown = position_unknown_answer(answer);
  return provider_json(std::move(answer), call);
}

std::string_view StripeProvider::docs_url() const {
  return "https://docs.stripe.com/api/charges/list";
}

std::vector<FieldDescriptor> StripeProvider::credential_fields() const {
  // The name "secret_key" is the member read_stripe_client looks up in the credentials; change
  // both together. webhook_secret is marked optional, so the form can be completed without it.
  return {FieldDescriptor::password("secret_key", "integrations.stripe.field.secret_key")
              .with_help("integrations.stripe.help.secret_key")
              .with_placeholder("sk_test_... of sk_live_..."),
          FieldDescriptor::password("webhook_secret", "integrations.stripe.field.webhook_secret")
              .with_help("integrations.stripe.help.webhook_secret")
              .with_placeholder("whsec_...")
              .optional()};
}

std::vector<FieldDescriptor> StripeProvider::config_fields() const {
  // Only the Stripe bank account lacks the optional mark; the other three accounts may be left
  // empty.
  return {FieldDescriptor::account("bank_stripe_account_id",
                                   "integrations.stripe.field.bank_stripe_account")
              .with_help("integrations.stripe.help.bank_stripe_account"),
          FieldDescriptor::account("bank_account_id", "integrations.field.bank_account")
              .with_help("integrations.help.bank_account")
              .optional(),
          FieldDescriptor::account("fee_account_id", "integrations.field.fee_account")
              .with_help("integrations.help.fee_account")
              .optional(),
          FieldDescriptor::account("default_revenue_account_id",
                                   "integrations.field.default_revenue_account")
              .with_help("integrations.help.default_revenue_account")
              .optional()};
}

// Goes through read_stripe_client first, so a key of the wrong mode is refused before any request
// is sent.
IntegrationResult<void> StripeProvider::test_connection(const ProviderContext& ctx) const {
  auto client = read_stripe_client(ctx);
  if (!client) return std::unexpected(std::move(client.error()));
  auto http_client = clients_.build(ProviderTimeoutGroup::Standard);
  if (!http_client) return std::unexpected(std::move(http_client.error()));
  // Unlike stripe_get_json, this call supplies its own text for a 401, since a refused key is the
  // very thing the user is testing for.
  const ProviderCall call{
      "Stripe", "/balance", "Stripe wees de secret-key af (401)", {client->secret_key}};
  auto answer =
      check_provider_response(http_client->send(stripe_request(*client, "/balance")), call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The body of the answer is dropped; the balance itself is of no interest here.
  return {};
}

IntegrationResult<SyncOutcome> StripeProvider::sync(const ProviderContext& ctx) const {
  // The page limit comes from the constructor, so a provider built with a smaller one gives up
  // sooner.
  return sync_stripe(ctx, clients_, max_pages_);
}

}  // namespace tallvane::integrations::stripe
