// integrations — the built-in catalogue of the outside services the set-up
// screens offer: per provider its name and description keys, category,
// release status, sandbox support, the credential and configuration fields
// of its form and a documentation link. Fixed program data, separate from the
// registry of connectors: it also lists a provider without a connector, and
// its field lists are its own, not the connectors'.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_write.hpp"
#include "integrations/field_descriptors.hpp"

namespace tallvane::integrations {

enum class CatalogCategory : std::uint8_t { Payment, Psd2Bank, Webshop, Payroll, Crm };
enum class CatalogStatus : std::uint8_t { Available, Beta, ComingSoon };

// "payment", "psd2_bank", "webshop", "payroll", "crm".
std::string_view to_string(CatalogCategory category);
// "available", "beta", "coming_soon".
std::string_view to_string(CatalogStatus status);

struct CatalogEntry {
  std::string kind;             // the provider id, as in the registry
  std::string label_key;        // "integrations.provider.<kind>"
  std::string description_key;  // "integrations.description.<kind>"
  CatalogCategory category = CatalogCategory::Payment;
  CatalogStatus status = CatalogStatus::Available;
  bool supports_sandbox = false;
  std::vector<FieldDescriptor> credential_fields;
  std::vector<FieldDescriptor> config_fields;
  std::optional<std::string> docs_url;

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// The twelve entries, in display order, freshly built on each call.
std::vector<CatalogEntry> build_provider_catalog();

// The entry of `kind`, or none when the catalogue has no such provider.
std::optional<CatalogEntry> find_catalog_entry(std::string_view kind);

// "kind", "label_key", "description_key", "category", "status",
// "supports_sandbox", "credential_fields", "config_fields", "docs_url" (null
// when absent); every key always present.
core::json::Json serialize_catalog_entry(const CatalogEntry& entry);

}  // namespace tallvane::integrations
