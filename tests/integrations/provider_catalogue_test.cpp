// The provider catalogue: its twelve entries in order with their categories,
// statuses and the fields of each set-up form, and the written form of an
// entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json_write.hpp"
#include "integrations/provider_catalogue.hpp"
#include "integrations/registry.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;

// "id:kind" per field, "?" after an optional one, joined by blanks.
std::string catalogue_field_summary(const std::vector<FieldDescriptor>& fields) {
  // The blank goes in only once something is written, so an empty field list gives an empty
  // string. The rows below use that for forms without fields, such as the config of yapily.
  std::string out;
  for (const FieldDescriptor& f : fields) {
    if (!out.empty()) out += ' ';
    // An optional password field with the id webhook_secret becomes "webhook_secret:password?"; a
    // required one ends after its kind.
    out += f.id + ':' + std::string(to_string(f.kind)) + (f.required ? "" : "?");
  }
  return out;
}

// Rows and catalogue are compared index by index, so moving an entry fails here just as changing
// one does. A new entry needs its row at the same place.
TEST(ProviderCatalogue, TheTwelveEntriesWithTheirForms) {
  struct Row {
    std::string kind, category, status;
    bool sandbox;
    std::string credentials, config;
  };
  // The leading blank joins this tail to the provider's own bank account field. It adds five
  // fields after that one, which gives the indexes the next test relies on: 2 is fee_account_id, 4
  // is fee_pattern and 5 is auto_confirm_mode.
  const std::string payment_tail =
      " bank_account_id:account? fee_account_id:account? default_revenue_account_id:account?"
      " fee_pattern:select auto_confirm_mode:select";
  // Shops must fill in default_revenue_account_id, whereas in the payment tail above the same id
  // is optional.
  const std::string shop_accounts =
      " bank_webshop_account_id:account default_revenue_account_id:account vat_account_id:account";
  const std::vector<Row> rows = {
      {"mollie", "payment", "available", true, "api_key:password",
       "bank_mollie_account_id:account" + payment_tail},
      {"stripe", "payment", "available", true, "secret_key:password webhook_secret:password?",
       "bank_stripe_account_id:account" + payment_tail},
      {"tink", "psd2_bank", "beta", true, "client_id:text client_secret:password",
       "redirect_uri:url"},
      {"yapily", "psd2_bank", "beta", true, "application_id:text application_secret:password", ""},
      {"woocommerce", "webshop", "available", false,
       "consumer_key:password consumer_secret:password", "shop_url:url" + shop_accounts},
      {"shopify", "webshop", "available", false, "access_token:password",
       "shop_domain:text" + shop_accounts},
      {"loket", "payroll", "beta", false, "api_key:password", ""},
      {"nmbrs", "payroll", "beta", false, "username:email token:password", ""},
      {"employes", "payroll", "beta", false, "api_key:password", ""},
      {"pipedrive", "crm", "available", false, "api_token:password", "company_domain:text"},
      {"hubspot", "crm", "available", false, "access_token:password", ""},
      {"twinfield", "payroll", "coming_soon", true, "client_id:text client_secret:password", ""},
  };
  const std::vector<CatalogEntry> catalogue = build_provider_catalog();
  // A fatal check, because the loop runs over the rows and indexes the catalogue with the same i.
  ASSERT_EQ(catalogue.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const CatalogEntry& e = catalogue[i];
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(e.kind, row.kind);
    // Both text keys are built from the kind, so mollie must carry "integrations.provider.mollie".
    // Renaming a kind therefore moves its translations too.
    EXPECT_EQ(e.label_key, "integrations.provider." + row.kind);
    EXPECT_EQ(e.description_key, "integrations.description." + row.kind);
    EXPECT_EQ(to_string(e.category), row.category);
    EXPECT_EQ(to_string(e.status), row.status);
    EXPECT_EQ(e.supports_sandbox, row.sandbox);
    EXPECT_EQ(catalogue_field_summary(e.credential_fields), row.credentials);
    EXPECT_EQ(catalogue_field_summary(e.config_fields), row.config);
    // Fatal because the next line dereferences the link.
    ASSERT_TRUE(e.docs_url);
    EXPECT_TRUE(e.docs_url->starts_with("https://")) << *e.docs_url;

    const Json j = serialize_catalog_entry(e);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    // The keys are compared in the order they are written. That order is not alphabetical, so the
    // Json type has to keep insertion order for this to hold.
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "label_key", "description_key", "category",
                                              "status", "supports_sandbox", "credential_fields",
                                              "config_fields", "docs_url"}));
    // An entry without config fields must still write an array, of size 0, and not null.
    EXPECT_TRUE(j["config_fields"].is_array());
    EXPECT_EQ(j["config_fields"].size(), e.config_fields.size());
  }
  // An entry marked coming soon is still found by its kind. The lookup is case-sensitive, so
  // "Mollie" finds nothing.
  EXPECT_TRUE(find_catalog_entry("twinfield"));
  EXPECT_FALSE(find_catalog_entry("Mollie"));
}

TEST(ProviderCatalogue, LabelsHelpKeysAndOptionsAsTheFormShowsThem) {
  const CatalogEntry stripe = *find_catalog_entry("stripe");
  // The provider's own account has its provider in the text keys, while the shared fields below
  // use the plain "integrations.field." prefix. The "_id" ending of the field id is not part of
  // either key.
  EXPECT_EQ(
      core::json::dump(Json(stripe.config_fields[0])),
      R"({"id":"bank_stripe_account_id","label_key":"integrations.stripe.field.bank_stripe_account",)"
      R"("help_key":"integrations.stripe.help.bank_stripe_account","kind":"account","required":true})");
  // An optional field writes "required":false; the key is not left out.
  EXPECT_EQ(core::json::dump(Json(stripe.config_fields[2])),
            R"({"id":"fee_account_id","label_key":"integrations.field.fee_account",)"
            R"("help_key":"integrations.help.fee_account","kind":"account","required":false})");
  // A select writes its options between kind and required, and each option has a label key of its
  // own.
  EXPECT_EQ(
      core::json::dump(Json(stripe.config_fields[4])),
      R"({"id":"fee_pattern","label_key":"integrations.field.fee_pattern",)"
      R"("help_key":"integrations.help.fee_pattern","kind":"select","options":[)"
      R"({"value":"in_booking","label_key":"integrations.option.fee_pattern.in_booking"},)"
      R"({"value":"separate","label_key":"integrations.option.fee_pattern.separate"}],"required":true})");
  // The option labels sit under "auto_confirm", not under the field's full id "auto_confirm_mode".
  EXPECT_EQ(
      core::json::dump(Json(stripe.config_fields[5])),
      R"({"id":"auto_confirm_mode","label_key":"integrations.field.auto_confirm_mode",)"
      R"("help_key":"integrations.help.auto_confirm_mode","kind":"select","options":[)"
      R"({"value":"never","label_key":"integrations.option.auto_confirm.never"},)"
      R"({"value":"green_only","label_key":"integrations.option.auto_confirm.green_only"},)"
      R"({"value":"always","label_key":"integrations.option.auto_confirm.always"}],"required":true})");

  // Mollie's key uses the shared label; its placeholder shows both key forms.
  const CatalogEntry mollie = *find_catalog_entry("mollie");
  EXPECT_EQ(mollie.credential_fields[0].label_key, "integrations.field.api_key");
  EXPECT_EQ(mollie.credential_fields[0].help_key, "integrations.help.mollie_api_key");
  EXPECT_EQ(mollie.credential_fields[0].placeholder, "test_... of live_...");

  const CatalogEntry pipedrive = *find_catalog_entry("pipedrive");
  EXPECT_EQ(pipedrive.config_fields[0].help_key, "integrations.help.pipedrive_company_domain");
  EXPECT_EQ(pipedrive.config_fields[0].placeholder, "uwbedrijf");

  // A field without help or placeholder writes neither key; an empty list is [].
  const CatalogEntry twinfield = *find_catalog_entry("twinfield");
  Json j = serialize_catalog_entry(twinfield);
  // With the link taken out, the exact text below does not depend on the address of the
  // documentation.
  j.erase("docs_url");
  EXPECT_EQ(
      core::json::dump(j),
      R"({"kind":"twinfield","label_key":"integrations.provider.twinfield",)"
      R"("description_key":"integrations.description.twinfield","category":"payroll",)"
      R"("status":"coming_soon","supports_sandbox":true,"credential_fields":[)"
      R"({"id":"client_id","label_key":"integrations.field.client_id","kind":"text","required":true},)"
      R"({"id":"client_secret","label_key":"integrations.field.client_secret","kind":"password","required":true}],)"
      R"("config_fields":[]})");

  // Works on a copy, so only the link differs from the twinfield entry checked above.
  CatalogEntry unlinked = twinfield;
  unlinked.docs_url.reset();
  EXPECT_TRUE(serialize_catalog_entry(unlinked)["docs_url"].is_null());
}

// The product's registry holds a connector for every entry not marked
// coming soon, and nothing the catalogue does not list.
TEST(ProviderCatalogue, EveryOfferedEntryHasItsConnector) {
  const ProviderRegistry registry = build_provider_registry();
  std::vector<std::string> offered;
  for (const CatalogEntry& entry : build_provider_catalog()) {
    SCOPED_TRACE(entry.kind);
    auto connector = registry.get_provider(entry.kind);
    // These entries must have no connector at all. Skipping the rest also keeps them out of the
    // offered list.
    if (entry.status == CatalogStatus::ComingSoon) {
      EXPECT_EQ(connector, nullptr);
      continue;
    }
    // Fatal because the connector is dereferenced right after.
    ASSERT_NE(connector, nullptr);
    EXPECT_EQ(connector->id(), entry.kind);
    EXPECT_EQ(connector->supports_sandbox(), entry.supports_sandbox);
    offered.push_back(entry.kind);
  }
  // The registry's list is expected in ascending order while the catalogue starts with mollie, so
  // the ids are sorted first. Comparing whole lists also catches a connector that no entry names.
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(registry.list_provider_ids(), offered);
  // Twelve entries less twinfield, the one marked coming soon.
  EXPECT_EQ(offered.size(), 11u);
}

}  // namespace
}  // namespace tallvane::integrations
