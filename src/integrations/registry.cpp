/*
 * Keeps the connectors findable by their own id and turns a run's outcome into JSON.
 * build_provider_registry makes one object of each shipped connector and files it under the id the
 * object reports; look-ups then share ownership of that same const object. require_provider rests
 * on get_provider and turns its null into an error. Registration changes the map without a lock,
 * so it has to end before other threads look up.
 */
#include "integrations/registry.hpp"

#include <algorithm>

#include "core/logging.hpp"
#include "integrations/employes/employes.hpp"
#include "integrations/hubspot/hubspot.hpp"
#include "integrations/loket/loket.hpp"
#include "integrations/mollie/mollie_provider.hpp"
#include "integrations/nmbrs/nmbrs.hpp"
#include "integrations/pipedrive/pipedrive.hpp"
#include "integrations/shopify/shopify_provider.hpp"
#include "integrations/stripe/stripe_connector.hpp"
#include "integrations/tink/tink_feed.hpp"
#include "integrations/woocommerce/woocommerce_provider.hpp"
#include "integrations/yapily/yapily_feed.hpp"

namespace tallvane::integrations {

// For an id "abc" the key is integrations.provider.abc, and description_key adds .description;
// changing an id therefore moves both text keys.
std::string IntegrationProvider::label_key() const {
  return "integrations.provider." + std::string(id());
}

std::string IntegrationProvider::description_key() const { return label_key() + ".description"; }

core::json::Json sync_outcome_json(const SyncOutcome& outcome) {
  core::json::Json j = core::json::Json::object();
  j["events_processed"] = outcome.events_processed;
  j["events_skipped"] = outcome.events_skipped;
  // An absent cursor or note is written as JSON null, so both keys are present whatever the
  // outcome.
  j["new_cursor"] = outcome.new_cursor ? core::json::Json(*outcome.new_cursor) : core::json::Json();
  j["note"] = outcome.note ? core::json::Json(*outcome.note) : core::json::Json();
  return j;
}

void ProviderRegistry::register_provider(std::shared_ptr<const IntegrationProvider> provider) {
  // The id is copied before the pointer is moved away on the next line; the warning below still
  // needs it.
  std::string id(provider->id());
  auto [it, inserted] = providers_.insert_or_assign(id, std::move(provider));
  if (!inserted) {
    TV_WARN("tallvane::integrations", "provider '{}' werd twee keer geregistreerd in de Registry",
            id);
  }
}

std::shared_ptr<const IntegrationProvider> ProviderRegistry::get_provider(
    std::string_view id) const {
  // The map has no transparent hash, so the view has to become a std::string for the look-up.
  auto it = providers_.find(std::string(id));
  if (it == providers_.end()) return nullptr;
  return it->second;
}

IntegrationResult<std::shared_ptr<const IntegrationProvider>> ProviderRegistry::require_provider(
    std::string_view id) const {
  auto provider = get_provider(id);
  if (!provider) return std::unexpected(IntegrationError::unknown_provider(std::string(id)));
  return provider;
}

std::vector<std::string> ProviderRegistry::list_provider_ids() const {
  std::vector<std::string> ids;
  ids.reserve(providers_.size());
  for (const auto& entry : providers_) ids.push_back(entry.first);
  // An unordered_map yields its keys in no fixed order; the sort makes the list depend on the ids
  // alone.
  std::ranges::sort(ids);
  return ids;
}

ProviderRegistry build_provider_registry() {
  ProviderRegistry registry;
  registry.register_provider(std::make_shared<stripe::StripeProvider>());
  registry.register_provider(std::make_shared<ShopifyProvider>());
  registry.register_provider(std::make_shared<WooCommerceProvider>());
  registry.register_provider(std::make_shared<tink::TinkProvider>());
  registry.register_provider(std::make_shared<yapily::YapilyProvider>());
  registry.register_provider(std::make_shared<hubspot::HubSpotProvider>());
  registry.register_provider(std::make_shared<pipedrive::PipedriveProvider>());
  registry.register_provider(std::make_shared<MollieProvider>());
  registry.register_provider(std::make_shared<LoketProvider>());
  registry.register_provider(std::make_shared<EmployesProvider>());
  registry.register_provider(std::make_shared<NmbrsProvider>());
  return registry;
}

}  // namespace tallvane::integrations
