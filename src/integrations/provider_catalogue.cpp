#include "integrations/provider_catalogue.hpp"

#include <utility>

namespace tallvane::integrations {

using core::json::Json;

std::string_view to_string(CatalogCategory category) {
  switch (category) {
    case CatalogCategory::Psd2Bank:
      return "psd2_bank";
    case CatalogCategory::Webshop:
      return "webshop";
    case CatalogCategory::Payroll:
      return "payroll";
    case CatalogCategory::Crm:
      return "crm";
    case CatalogCategory::Payment:
      break;
  }
  return "payment";
}

std::string_view to_string(CatalogStatus status) {
  switch (status) {
    case CatalogStatus::Beta:
      return "beta";
    case CatalogStatus::ComingSoon:
      return "coming_soon";
    case CatalogStatus::Available:
      break;
  }
  return "available";
}

namespace {

using Fields = std::vector<FieldDescriptor>;

CatalogEntry catalogue_entry(std::string kind, CatalogCategory category, CatalogStatus status,
                             bool supports_sandbox, Fields credentials, Fields config,
                             std::string docs_url) {
  CatalogEntry e;
  e.label_key = "integrations.provider." + kind;
  e.description_key = "integrations.description." + kind;
  e.kind = std::move(kind);
  e.category = category;
  e.status = status;
  e.supports_sandbox = supports_sandbox;
  e.credential_fields = std::move(credentials);
  e.config_fields = std::move(config);
  e.docs_url = std::move(docs_url);
  return e;
}

FieldDescriptor catalogue_fee_pattern_field() {
  return FieldDescriptor::select("fee_pattern", "integrations.field.fee_pattern",
                                 {{"in_booking", "integrations.option.fee_pattern.in_booking"},
                                  {"separate", "integrations.option.fee_pattern.separate"}})
      .with_help("integrations.help.fee_pattern");
}

FieldDescriptor catalogue_auto_confirm_field() {
  return FieldDescriptor::select("auto_confirm_mode", "integrations.field.auto_confirm_mode",
                                 {{"never", "integrations.option.auto_confirm.never"},
                                  {"green_only", "integrations.option.auto_confirm.green_only"},
                                  {"always", "integrations.option.auto_confirm.always"}})
      .with_help("integrations.help.auto_confirm_mode");
}

FieldDescriptor catalogue_account_field(std::string id, std::string_view name) {
  return FieldDescriptor::account(std::move(id), "integrations.field." + std::string(name))
      .with_help("integrations.help." + std::string(name));
}

// The accounts, fee pattern and mode a payment provider's form shares; the
// balance account is named by the provider.
Fields catalogue_payment_config(FieldDescriptor balance_account) {
  Fields f;
  f.push_back(std::move(balance_account));
  f.push_back(catalogue_account_field("bank_account_id", "bank_account").optional());
  f.push_back(catalogue_account_field("fee_account_id", "fee_account").optional());
  f.push_back(
      catalogue_account_field("default_revenue_account_id", "default_revenue_account").optional());
  f.push_back(catalogue_fee_pattern_field());
  f.push_back(catalogue_auto_confirm_field());
  return f;
}

// The three accounts a web-shop order books on, all required.
void append_catalogue_webshop_accounts(Fields& f) {
  f.push_back(catalogue_account_field("bank_webshop_account_id", "bank_webshop_account"));
  f.push_back(catalogue_account_field("default_revenue_account_id", "default_revenue_account"));
  f.push_back(catalogue_account_field("vat_account_id", "vat_account"));
}

}  // namespace

std::vector<CatalogEntry> build_provider_catalog() {
  using C = CatalogCategory;
  using S = CatalogStatus;
  using F = FieldDescriptor;
  std::vector<CatalogEntry> list;
  list.reserve(12);

  list.push_back(catalogue_entry("mollie", C::Payment, S::Available, true,
                                 {F::password("api_key", "integrations.field.api_key")
                                      .with_help("integrations.help.mollie_api_key")
                                      .with_placeholder("test_... of live_...")},
                                 catalogue_payment_config(catalogue_account_field(
                                     "bank_mollie_account_id", "bank_mollie_account")),
                                 "https://www.mollie.com/dashboard/developers/api-keys"));

  list.push_back(catalogue_entry(
      "stripe", C::Payment, S::Available, true,
      {F::password("secret_key", "integrations.field.secret_key")
           .with_help("integrations.help.stripe_secret_key")
           .with_placeholder("sk_test_... of sk_live_..."),
       F::password("webhook_secret", "integrations.field.webhook_secret")
           .with_help("integrations.help.stripe_webhook_secret")
           .with_placeholder("whsec_...")
           .optional()},
      catalogue_payment_config(
          F::account("bank_stripe_account_id", "integrations.stripe.field.bank_stripe_account")
              .with_help("integrations.stripe.help.bank_stripe_account")),
      "https://dashboard.stripe.com/apikeys"));

  list.push_back(
      catalogue_entry("tink", C::Psd2Bank, S::Beta, true,
                      {F::text("client_id", "integrations.field.client_id"),
                       F::password("client_secret", "integrations.field.client_secret")},
                      {F::url("redirect_uri", "integrations.field.redirect_uri")
                           .with_help("integrations.help.psd2_redirect_uri")
                           .with_placeholder("https://boekhouding.example.nl/oauth/callback")},
                      "https://console.tink.com/"));

  list.push_back(
      catalogue_entry("yapily", C::Psd2Bank, S::Beta, true,
                      {F::text("application_id", "integrations.field.application_id"),
                       F::password("application_secret", "integrations.field.application_secret")},
                      {}, "https://dashboard.yapily.com/"));

  Fields woo_config{F::url("shop_url", "integrations.field.shop_url")
                        .with_placeholder("https://winkel.example.nl")};
  append_catalogue_webshop_accounts(woo_config);
  list.push_back(catalogue_entry(
      "woocommerce", C::Webshop, S::Available, false,
      {F::password("consumer_key", "integrations.field.consumer_key").with_placeholder("ck_..."),
       F::password("consumer_secret", "integrations.field.consumer_secret")
           .with_placeholder("cs_...")},
      std::move(woo_config), "https://woocommerce.github.io/document/woocommerce-rest-api/"));

  Fields shopify_config{F::text("shop_domain", "integrations.field.shop_domain")
                            .with_help("integrations.help.shopify_shop_domain")
                            .with_placeholder("mijnwinkel.myshopify.com")};
  append_catalogue_webshop_accounts(shopify_config);
  list.push_back(catalogue_entry("shopify", C::Webshop, S::Available, false,
                                 {F::password("access_token", "integrations.field.access_token")
                                      .with_placeholder("shpat_...")},
                                 std::move(shopify_config),
                                 "https://help.shopify.com/en/manual/apps/app-types/custom-apps"));

  list.push_back(catalogue_entry("loket", C::Payroll, S::Beta, false,
                                 {F::password("api_key", "integrations.field.api_key")}, {},
                                 "https://developer.loket.nl/"));

  list.push_back(catalogue_entry("nmbrs", C::Payroll, S::Beta, false,
                                 {F::email("username", "integrations.field.username"),
                                  F::password("token", "integrations.field.token")},
                                 {}, "https://support.nmbrs.com/hc/en-us/articles/360013506599"));

  list.push_back(catalogue_entry("employes", C::Payroll, S::Beta, false,
                                 {F::password("api_key", "integrations.field.api_key")}, {},
                                 "https://developer.employes.nl/"));

  list.push_back(catalogue_entry("pipedrive", C::Crm, S::Available, false,
                                 {F::password("api_token", "integrations.field.api_token")},
                                 {F::text("company_domain", "integrations.field.company_domain")
                                      .with_help("integrations.help.pipedrive_company_domain")
                                      .with_placeholder("uwbedrijf")},
                                 "https://pipedrive.readme.io/docs/how-to-find-the-api-token"));

  list.push_back(catalogue_entry("hubspot", C::Crm, S::Available, false,
                                 {F::password("access_token", "integrations.field.access_token")
                                      .with_help("integrations.help.hubspot_access_token")
                                      .with_placeholder("pat-eu1-...")},
                                 {}, "https://developers.hubspot.com/docs/api/private-apps"));

  list.push_back(catalogue_entry("twinfield", C::Payroll, S::ComingSoon, true,
                                 {F::text("client_id", "integrations.field.client_id"),
                                  F::password("client_secret", "integrations.field.client_secret")},
                                 {},
                                 "https://accounting.twinfield.com/webservices/documentation/"));
  return list;
}

std::optional<CatalogEntry> find_catalog_entry(std::string_view kind) {
  for (CatalogEntry& entry : build_provider_catalog()) {
    if (entry.kind == kind) return std::move(entry);
  }
  return std::nullopt;
}

Json serialize_catalog_entry(const CatalogEntry& entry) {
  Json j = Json::object();
  j["kind"] = entry.kind;
  j["label_key"] = entry.label_key;
  j["description_key"] = entry.description_key;
  j["category"] = std::string(to_string(entry.category));
  j["status"] = std::string(to_string(entry.status));
  j["supports_sandbox"] = entry.supports_sandbox;
  j["credential_fields"] = serialize_field_descriptors(entry.credential_fields);
  j["config_fields"] = serialize_field_descriptors(entry.config_fields);
  core::json::set_or_null(j, "docs_url", entry.docs_url);
  return j;
}

}  // namespace tallvane::integrations
