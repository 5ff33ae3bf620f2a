#include "integrations/mollie/mollie_provider.hpp"

#include <utility>

#include "core/json.hpp"
#include "integrations/base_url.hpp"
#include "integrations/config_records.hpp"
#include "integrations/mollie/mollie_client.hpp"
#include "integrations/resume_cursor.hpp"

namespace tallvane::integrations {

namespace {

using core::json::Json;

const Json* mollie_member(const Json& value, std::initializer_list<const char*> path) {
  const Json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<std::string> mollie_next_position(const Json& answer) {
  const Json* href = mollie_member(answer, {"_links", "next", "href"});
  if (href == nullptr || !href->is_string()) return std::nullopt;
  return next_link_from(href->get<std::string>());
}

const Json& mollie_embedded(const Json& answer, const char* list) {
  static const Json none;
  const Json* items = mollie_member(answer, {"_embedded", list});
  return items == nullptr ? none : *items;
}

}  // namespace

namespace mollie_detail {

IntegrationResult<std::string> checked_api_key(const ProviderContext& ctx) {
  const Json* key = mollie_member(ctx.credentials, {"api_key"});
  if (key == nullptr || !key->is_string() || key->get<std::string>().empty()) {
    return std::unexpected(IntegrationError::invalid_credentials("api_key missing"));
  }
  std::string api_key = key->get<std::string>();
  if (auto ok = check_mollie_api_key(api_key, ctx.sandbox); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return api_key;
}

IntegrationResult<std::string> base_address(const ProviderContext& ctx) {
  std::optional<std::string> mock;
  if (const Json* m = mollie_member(ctx.config, {"mock_base_url"});
      m != nullptr && m->is_string()) {
    mock = m->get<std::string>();
  }
  auto conn = ctx.pool.acquire();
  if (!conn) return std::unexpected(IntegrationError::storage(conn.error().display()));
  return provider_base_url(**conn, kMollieProviderId, mock);
}

IntegrationResult<http::ClientResponse> get(const ProviderClientFactory& clients,
                                            const std::string& base, const std::string& api_key,
                                            const std::string& path_and_query,
                                            const ProviderCall& call, bool* position_unknown) {
  auto client = clients.build(ProviderTimeoutGroup::Standard, base);
  if (!client) return std::unexpected(std::move(client.error()));
  http::ClientRequest request;
  request.url = path_and_query;
  request.auth = http::BearerAuth{api_key};
  // An error answer that quotes the request never quotes its key.
  ProviderCall masked = call;
  masked.secrets.push_back(api_key);
  http::ClientResult answer = client->send(std::move(request));
  if (position_unknown) *position_unknown = position_unknown_answer(answer);
  return check_provider_response(std::move(answer), masked);
}

}  // namespace mollie_detail

IntegrationResult<void> check_mollie_api_key(std::string_view api_key, bool sandbox) {
  const std::string_view prefix = api_key.substr(0, 5);
  if (prefix == kMollieTestPrefix) {
    if (sandbox) return {};
    return std::unexpected(
        IntegrationError::config("live-integratie verwacht live_-key, kreeg test_-key"));
  }
  if (prefix == kMollieLivePrefix) {
    if (!sandbox) return {};
    return std::unexpected(
        IntegrationError::config("sandbox-integratie verwacht test_-key, kreeg live_-key"));
  }
  return std::unexpected(
      IntegrationError::invalid_credentials("Mollie API key must start with 'test_' or 'live_'"));
}

std::optional<std::string> next_link_from(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(q + 1);
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with("from=")) return std::string(piece.substr(5));
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

MolliePage<MolliePaymentItem> parse_mollie_payments_page(const Json& answer) {
  MolliePage<MolliePaymentItem> page;
  for (ProviderListItem& item : collect_provider_list_items(mollie_embedded(answer, "payments"))) {
    page.items.push_back({std::move(item.id), std::move(item.status), std::move(item.payload)});
  }
  page.next = mollie_next_position(answer);
  return page;
}

MolliePage<MollieSettlementItem> parse_mollie_settlements_page(const Json& answer) {
  MolliePage<MollieSettlementItem> page;
  const Json& list = mollie_embedded(answer, "settlements");
  if (list.is_array()) {
    for (const Json& element : list) {
      const Json* id = mollie_member(element, {"id"});
      if (id == nullptr || !id->is_string()) continue;
      const Json* status = mollie_member(element, {"status"});
      const Json* reference = mollie_member(element, {"reference"});
      MollieSettlementItem item;
      item.id = id->get<std::string>();
      item.status = status != nullptr && status->is_string() ? status->get<std::string>()
                                                             : std::string("unknown");
      if (reference != nullptr && reference->is_string()) {
        item.reference = reference->get<std::string>();
      }
      item.payload_json = core::json::dump(element);
      page.items.push_back(std::move(item));
    }
  }
  page.next = mollie_next_position(answer);
  return page;
}

std::vector<FieldDescriptor> MollieProvider::credential_fields() const {
  return {FieldDescriptor::password("api_key", "integrations.mollie.field.api_key")
              .with_help("integrations.mollie.help.api_key")
              .with_placeholder("test_" + std::string(30, 'x'))};
}

std::vector<FieldDescriptor> MollieProvider::config_fields() const {
  return {FieldDescriptor::text("profile_id", "integrations.mollie.field.profile_id")
              .with_help("integrations.mollie.help.profile_id")
              .with_placeholder("pfl_" + std::string(10, 'x'))};
}

IntegrationResult<void> MollieProvider::test_connection(const ProviderContext& ctx) const {
  auto api_key = mollie_detail::checked_api_key(ctx);
  if (!api_key) return std::unexpected(std::move(api_key.error()));
  auto base = mollie_detail::base_address(ctx);
  if (!base) return std::unexpected(std::move(base.error()));
  const ProviderCall call{"Mollie", "/methods", "Mollie wees de API-key af (401)"};
  auto answer = mollie_detail::get(clients_, *base, *api_key, "/methods", call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

}  // namespace tallvane::integrations
