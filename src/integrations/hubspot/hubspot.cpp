/*
 * Turns the companies pages of the HubSpot API into CRM relations, and tests a token with one
 * account request. Both operations start at hubspot_access for the token and base address, and
 * send what hubspot_request builds. sync then loops: fetch a page, check the answer, map its
 * elements with hubspot_company_record, upsert each record, and move on to the next position. The
 * provider keeps no progress of its own between runs: a run starts from the context's last cursor
 * and leaves its position in the outcome or, after a failed page, with keep_failed_run_position.
 */
#include "integrations/hubspot/hubspot.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "http_client/client.hpp"
#include "integrations/crm/crm_common.hpp"
#include "integrations/resume_cursor.hpp"

namespace tallvane::integrations::hubspot {

namespace {

using core::json::Json;

constexpr std::string_view kService = "HubSpot";
// The query string is already open here, so sync can append "&after=" directly. A property that
// hubspot_company_record reads must also be named in this list to be asked for.
constexpr std::string_view kCompaniesPath =
    "crm/v3/objects/companies?limit=100&properties=name,domain,phone,city,country,zip,address,"
    "vat_id";

std::optional<std::string> hubspot_nonempty_text(const Json& properties, const char* key) {
  auto text = core::json::string_member(properties, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The member `key` of an object; none for another kind or a missing key.
const Json* hubspot_member(const Json& value, const char* key) {
  // The pointer refers into `value` and lives no longer than it does; sync copies the position out
  // before its page is destroyed.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

http::ClientRequest hubspot_request(std::string path, const std::string& token) {
  http::ClientRequest request;
  request.url = std::move(path);
  request.auth = http::BearerAuth{token};
  return request;
}

struct HubSpotAccess {
  std::string token;
  std::string base_url;
};

// Masks the token in the error's detail before the error leaves the connector, since a detail can
// quote what was sent or answered.
std::unexpected<IntegrationError> hubspot_failure(IntegrationError error, std::string_view token) {
  error.detail = crm::crm_hide_secret(std::move(error.detail), token);
  return std::unexpected(std::move(error));
}

IntegrationResult<HubSpotAccess> hubspot_access(const ProviderContext& ctx) {
  auto token = crm::crm_credential(ctx.credentials, "access_token");
  if (!token) return std::unexpected(token.error());
  auto base = crm::crm_base_url(ctx.pool, kHubSpotId, crm::crm_mock_base_url(ctx.config));
  if (!base) return std::unexpected(base.error());
  return HubSpotAccess{std::move(*token), std::move(*base)};
}

}  // namespace

std::optional<crm::CrmRelation> hubspot_company_record(const Json& company) {
  // Each lookup is checked for presence and then for type before the value is taken, so an element
  // of an unexpected shape gives no record instead of an exception from get.
  if (!company.is_object()) return std::nullopt;
  const auto id = company.find("id");
  if (id == company.end() || !id->is_string()) return std::nullopt;
  const auto properties = company.find("properties");
  if (properties == company.end() || !properties->is_object()) return std::nullopt;
  const auto name = properties->find("name");
  if (name == properties->end() || !name->is_string()) return std::nullopt;
  crm::CrmRelation record;
  record.external_id = id->get<std::string>();
  record.name = name->get<std::string>();
  record.telephone = hubspot_nonempty_text(*properties, "phone");
  record.website = hubspot_nonempty_text(*properties, "domain");
  record.street = hubspot_nonempty_text(*properties, "address");
  record.city = hubspot_nonempty_text(*properties, "city");
  record.postal_code = hubspot_nonempty_text(*properties, "zip");
  record.country = hubspot_nonempty_text(*properties, "country");
  record.tax_ident = hubspot_nonempty_text(*properties, "vat_id");
  return record;
}

// The id "access_token" is the key hubspot_access reads from the stored credentials; the two must
// stay equal.
std::vector<FieldDescriptor> HubSpotProvider::credential_fields() const {
  return {FieldDescriptor::password("access_token", "integrations.field.access_token")
              .with_help("integrations.help.hubspot_access_token")
              .with_placeholder("pat-eu1-...")};
}

IntegrationResult<void> HubSpotProvider::test_connection(const ProviderContext& ctx) const {
  auto access = hubspot_access(ctx);
  if (!access) return std::unexpected(access.error());
  auto client = clients_.build(ProviderTimeoutGroup::Standard, access->base_url);
  if (!client) return std::unexpected(client.error());
  // The token is masked in a quoted body before the body is cut.
  const ProviderCall call{kService, "/account-info", "HubSpot wees het access-token af (401)",
                          {access->token}};
  auto answer = check_provider_response(
      client->send(hubspot_request("account-info/v3/details", access->token)), call);
  // Passing the response check is the whole test; the account details in the answer are not read.
  if (!answer) return hubspot_failure(answer.error(), access->token);
  return {};
}

IntegrationResult<SyncOutcome> HubSpotProvider::sync(const ProviderContext& ctx) const {
  auto access = hubspot_access(ctx);
  if (!access) return std::unexpected(access.error());
  SyncOutcome outcome;
  // A run before this one stopped at the cap: this one goes on from there.
  const std::optional<std::string> resumed = crm::crm_resume_position(ctx.last_cursor);
  std::optional<std::string> after = resumed;
  // Limits the run to one restart. Going back to page 1 would otherwise meet the same condition
  // again and could loop. `resumed` stays set after a restart, so the run still ends by replacing
  // the old cursor.
  bool restarted = false;
  std::set<std::string> positions_seen;
  const ProviderCall call{kService, "/companies", std::nullopt, {access->token}};
  // A page that fails: the next run asks that page again.
  const auto failed = [&](IntegrationError error) -> IntegrationResult<SyncOutcome> {
    // `after` is captured by reference and moves on only once a whole page is stored, so it names
    // the page that failed. If the third company of a page fails, the next run reads that page
    // again from its first company. Without a position the first page failed, and there is nothing
    // to keep.
    if (after) keep_failed_run_position(ctx, crm::crm_resume_cursor(*after));
    return std::unexpected(std::move(error));
  };
  for (std::size_t page_nr = 1;; ++page_nr) {
    // Checked before the request, so `after` is the first page not yet read. With max_pages_ at 2,
    // pages 1 and 2 are stored and page_nr 3 returns the position of the third page.
    if (page_nr > max_pages_ && after) {
      outcome.new_cursor = crm::crm_resume_cursor(*after);
      outcome.note = std::string(kMoreToFetchNote);
      return outcome;
    }
    std::string path(kCompaniesPath);
    if (after) path += "&after=" + http::percent_encode_component(*after);
    auto client = clients_.build(ProviderTimeoutGroup::Standard, access->base_url);
    if (!client) return std::unexpected(client.error());
    auto sent = client->send(hubspot_request(std::move(path), access->token));
    // Has to look at the raw answer before provider_json consumes it. Only the first request can
    // carry the stored position, so on later pages the same answer counts as an ordinary failure.
    if (resumed && !restarted && page_nr == 1 && position_unknown_answer(sent)) {
      // The service no longer knows the stored position: from the top.
      after.reset();
      restarted = true;
      // The loop's increment makes this 1 again, so the restarted read gets the full page
      // allowance.
      page_nr = 0;
      continue;
    }
    auto page = provider_json(std::move(sent), call);
    if (!page) return failed(hubspot_failure(page.error(), access->token).error());
    if (!page->is_object()) break;
    const auto results = page->find("results");
    if (results == page->end() || !results->is_array() || results->empty()) break;
    for (const Json& company : *results) {
      const auto record = hubspot_company_record(company);
      if (!record) continue;
      auto upserted =
          crm::upsert_crm_relation(ctx.pool, ctx.company_id, ctx.integration_id, kHubSpotId, *record);
      if (!upserted) return failed(upserted.error());
      crm::count_upsert(*upserted, outcome);
    }
    // Walks paging.next.after one step at a time; a missing step leaves null, which ends the read
    // below as the last page.
    const Json* next = hubspot_member(*page, "paging");
    if (next) next = hubspot_member(*next, "next");
    if (next) next = hubspot_member(*next, "after");
    if (!next || !next->is_string()) break;
    std::string position = next->get<std::string>();
    // A service that hands back a position it gave before would page forever.
    if (!positions_seen.insert(position).second) {
      return std::unexpected(
          IntegrationError::provider("HubSpot /companies repeated a paging position"));
    }
    after = std::move(position);
  }
  // The run that finishes a resumed read reads from the top next time.
  if (resumed) outcome.new_cursor = std::string();
  return outcome;
}

}  // namespace tallvane::integrations::hubspot
