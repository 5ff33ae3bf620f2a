// integrations — the provider registry (connector by id) and the framework's
// part of the application state. Built once at start-up, read-only after,
// shared without a lock.
// Thread-safety: const after start-up; look-ups from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "integrations/error.hpp"
#include "integrations/provider.hpp"
#include "storage/db.hpp"
#include "storage/master_key.hpp"

namespace tallvane::integrations {

class ProviderRegistry {
 public:
  // Stores the connector under its own id; an id already present is
  // replaced and the warning "provider '<id>' werd twee keer geregistreerd in
  // de Registry" is logged. Start-up only.
  void register_provider(std::shared_ptr<const IntegrationProvider> provider);
  // Exact, byte-for-byte look-up; none when not registered.
  std::shared_ptr<const IntegrationProvider> get_provider(std::string_view id) const;
  // As get_provider; an unknown id is UnknownProvider carrying the id.
  IntegrationResult<std::shared_ptr<const IntegrationProvider>> require_provider(
      std::string_view id) const;
  // Every registered id, ascending by byte value.
  std::vector<std::string> list_provider_ids() const;

 private:
  std::unordered_map<std::string, std::shared_ptr<const IntegrationProvider>> providers_;
};

// The connectors this build ships; start-up adds them to a
// registry it may extend (tests add fake connectors).
ProviderRegistry build_provider_registry();

// The framework's part of the application state.
struct IntegrationContext {
  std::shared_ptr<storage::Pool> pool;
  storage::MasterKey master_key{};  // the key file's key (see storage/master_key.hpp)
  std::shared_ptr<const ProviderRegistry> registry;
};

}  // namespace tallvane::integrations
