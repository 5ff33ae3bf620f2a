#include "integrations/pipedrive/pipedrive.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "http_client/client.hpp"
#include "integrations/base_url.hpp"
#include "integrations/connection_configs.hpp"
#include "integrations/crm/crm_common.hpp"

namespace tallvane::integrations::pipedrive {

namespace {

using core::json::Json;

constexpr std::string_view kService = "Pipedrive";

// "<scheme>://<label>.<host>..." from the setting's address on the API domain.
IntegrationResult<std::string> pipedrive_account_base(storage::Pool& pool,
                                                      std::string_view company_domain) {
  auto api_base = crm::crm_base_url(pool, kPipedriveId, std::nullopt);
  if (!api_base) return std::unexpected(api_base.error());
  const std::string& base = *api_base;
  const std::string host = http::url_host(base);
  const auto scheme_end = base.find("://");
  const bool host_follows = scheme_end != std::string::npos && !host.empty() &&
                            core::equals_ignore_ascii_case(
                                std::string_view(base).substr(scheme_end + 3, host.size()), host);
  if (!host_follows) {
    return std::unexpected(
        address_refused_error("base address refused: the host must follow the scheme"));
  }
  std::string account = base.substr(0, scheme_end + 3) + std::string(company_domain) + "." +
                        base.substr(scheme_end + 3);
  if (auto allowed = http::check_outbound_url(account); !allowed) {
    return std::unexpected(address_refused_error("base address refused: " + allowed.error()));
  }
  return account;
}

// The failure as it may be logged: no query, no token.
IntegrationError pipedrive_scrubbed_error(IntegrationError error, std::string_view api_token) {
  error.detail = pipedrive_scrubbed(std::move(error.detail), api_token);
  return error;
}

std::string pipedrive_path(std::string_view endpoint, std::string_view api_token) {
  return std::string(endpoint) + "?api_token=" + http::percent_encode_component(api_token);
}

std::optional<std::string> pipedrive_external_id(const Json& id) {
  if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return std::to_string(value);
  }
  if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
  if (id.is_number_float()) {
    const double value = id.get<double>();
    // -2^63 <= value < 2^63, both exact as doubles.
    if (!std::isfinite(value) || std::trunc(value) != value || value < -9223372036854775808.0 ||
        value >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return std::to_string(static_cast<std::int64_t>(value));
  }
  return std::nullopt;
}

}  // namespace

std::string pipedrive_scrubbed(std::string text, std::string_view api_token) {
  text = crm::crm_hide_secret(std::move(text), api_token);
  // A quoted address ends at a blank or a quote; its query goes entirely.
  for (auto q = text.find('?'); q != std::string::npos; q = text.find('?', q)) {
    auto end = text.find_first_of(" \t\r\n\"'<>", q);
    if (end == std::string::npos) end = text.size();
    if (end == q + 1) {
      ++q;
      continue;
    }
    text.erase(q, end - q);
  }
  return text;
}

IntegrationResult<PipedriveAccess> read_pipedrive_credentials(storage::Pool& pool,
                                                              const Json& config,
                                                              const Json& credentials) {
  auto token = crm::crm_credential(credentials, "api_token");
  if (!token) return std::unexpected(token.error());
  if (auto mock = crm::crm_mock_base_url(config); mock && !mock->empty()) {
    auto base = crm::crm_base_url(pool, kPipedriveId, mock);
    if (!base) return std::unexpected(base.error());
    return PipedriveAccess{std::move(*token), std::move(*base)};
  }
  // A configuration that does not read counts as one without a domain; bytes
  // that are no UTF-8 come through replaced, so they can name no host.
  auto record =
      load_pipedrive_config(config.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!record || !record->company_domain || record->company_domain->empty()) {
    return std::unexpected(IntegrationError::config("company_domain missing"));
  }
  if (!http::is_dns_label(*record->company_domain)) {
    return std::unexpected(address_refused_error("company_domain is not one host-name label"));
  }
  auto base = pipedrive_account_base(pool, *record->company_domain);
  if (!base) return std::unexpected(base.error());
  return PipedriveAccess{std::move(*token), std::move(*base)};
}

std::optional<std::string> first_contact_value(const Json& organization, std::string_view key) {
  if (!organization.is_object()) return std::nullopt;
  const auto list = organization.find(std::string(key));
  if (list == organization.end() || !list->is_array()) return std::nullopt;
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    const auto value = entry.find("value");
    if (value == entry.end() || !value->is_string()) continue;
    if (value->get_ref<const std::string&>().empty()) continue;
    return value->get<std::string>();
  }
  return std::nullopt;
}

std::optional<crm::CrmRelation> pipedrive_organization_record(const Json& organization) {
  if (!organization.is_object()) return std::nullopt;
  const auto id = organization.find("id");
  if (id == organization.end()) return std::nullopt;
  auto external_id = pipedrive_external_id(*id);
  if (!external_id) return std::nullopt;
  auto name = core::json::string_member(organization, "name");
  if (!name) return std::nullopt;
  crm::CrmRelation record;
  record.external_id = std::move(*external_id);
  record.name = std::move(*name);
  record.email = first_contact_value(organization, "email");
  record.telephone = first_contact_value(organization, "phone");
  record.website = core::json::string_member(organization, "website");
  // The service keeps the address as one text: it goes into the street.
  record.street = core::json::string_member(organization, "address");
  return record;
}

std::vector<FieldDescriptor> PipedriveProvider::credential_fields() const {
  return {FieldDescriptor::password("api_token", "integrations.field.api_token")
              .with_help("integrations.help.pipedrive_api_token")
              .with_placeholder("Pipedrive API-token")};
}

std::vector<FieldDescriptor> PipedriveProvider::config_fields() const {
  return {FieldDescriptor::text("company_domain", "integrations.field.company_domain")
              .with_help("integrations.help.pipedrive_company_domain")
              .with_placeholder("uwbedrijf")};
}

IntegrationResult<void> PipedriveProvider::test_connection(const ProviderContext& ctx) const {
  auto access = read_pipedrive_credentials(ctx.pool, ctx.config, ctx.credentials);
  if (!access) return std::unexpected(access.error());
  auto client = clients_.build(ProviderTimeoutGroup::Standard, access->base_url);
  if (!client) return std::unexpected(pipedrive_scrubbed_error(client.error(), access->api_token));
  // The token is masked in a quoted body before the body is cut.
  const ProviderCall call{kService, "/users/me", "Pipedrive wees het API-token af (401)",
                          {access->api_token}};
  auto answer =
      check_provider_response(client->get(pipedrive_path("users/me", access->api_token)), call);
  if (!answer) return std::unexpected(pipedrive_scrubbed_error(answer.error(), access->api_token));
  return {};
}

IntegrationResult<SyncOutcome> PipedriveProvider::sync(const ProviderContext& ctx) const {
  auto access = read_pipedrive_credentials(ctx.pool, ctx.config, ctx.credentials);
  if (!access) return std::unexpected(access.error());
  const auto scrubbed = [&](IntegrationError error) {
    return std::unexpected(pipedrive_scrubbed_error(std::move(error), access->api_token));
  };
  SyncOutcome outcome;
  const ProviderCall call{kService, "/organizations", std::nullopt, {access->api_token}};
  // A run before this one stopped at the cap: this one goes on from there.
  const std::optional<std::string> resumed = crm::crm_resume_position(ctx.last_cursor);
  std::uint64_t start = 0;
  if (resumed) {
    const std::string& text = *resumed;
    std::uint64_t offset = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset);
    if (ec == std::errc() && end == text.data() + text.size()) start = offset;
  }
  // A page that fails: the next run asks that page again.
  const auto failed = [&](IntegrationError error) -> IntegrationResult<SyncOutcome> {
    if (start > 0) keep_failed_run_position(ctx, crm::crm_resume_cursor(std::to_string(start)));
    return scrubbed(std::move(error));
  };
  for (std::size_t page_nr = 1;; ++page_nr) {
    if (page_nr > max_pages_) {
      outcome.new_cursor = crm::crm_resume_cursor(std::to_string(start));
      outcome.note = std::string(kMoreToFetchNote);
      return outcome;
    }
    const std::string path = pipedrive_path("organizations", access->api_token) +
                             "&start=" + std::to_string(start) +
                             "&limit=" + std::to_string(kPipedrivePageSize);
    auto client = clients_.build(ProviderTimeoutGroup::Standard, access->base_url);
    if (!client) return scrubbed(client.error());
    auto page = provider_json(client->get(path), call);
    if (!page) return failed(page.error());
    if (!page->is_object()) break;
    const auto data = page->find("data");
    if (data == page->end() || !data->is_array() || data->empty()) break;
    for (const Json& organization : *data) {
      const auto record = pipedrive_organization_record(organization);
      if (!record) continue;
      auto upserted = crm::upsert_crm_relation(ctx.pool, ctx.company_id, ctx.integration_id,
                                               kPipedriveId, *record);
      if (!upserted) return failed(upserted.error());
      crm::count_upsert(*upserted, outcome);
    }
    const auto more = page->find("additional_data");
    bool more_items = false;
    if (more != page->end() && more->is_object()) {
      const auto pagination = more->find("pagination");
      if (pagination != more->end() && pagination->is_object()) {
        const auto flag = pagination->find("more_items_in_collection");
        more_items = flag != pagination->end() && flag->is_boolean() && flag->get<bool>();
      }
    }
    if (!more_items) break;
    start += kPipedrivePageSize;
  }
  // The run that finishes a resumed read reads from the top next time.
  if (resumed) outcome.new_cursor = std::string();
  return outcome;
}

}  // namespace tallvane::integrations::pipedrive
