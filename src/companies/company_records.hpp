// companies request records — the JSON bodies of company creation and update,
// read by the strict JSON reader before a handler runs.
// Thread-safety: plain values; the readers are stateless.
#pragma once

#include <optional>
#include <string>

#include "core/json_reader.hpp"

namespace tallvane::companies {

struct CreateCompanyBody {
  std::string id;
  std::string name;
};
core::json::Result<CreateCompanyBody> read_CreateCompanyBody(core::json::Value v);

// Absent and null members are both absent.
struct UpdateCompanyBody {
  std::optional<std::string> name;
  std::optional<std::string> tax_ident;
  std::optional<std::string> tax_registration_country;
  std::optional<std::string> street;
  std::optional<std::string> city;
  std::optional<std::string> postal_code;
  std::optional<std::string> country;
  std::optional<std::string> kvk_number;
};
core::json::Result<UpdateCompanyBody> read_UpdateCompanyBody(core::json::Value v);

}  // namespace tallvane::companies
