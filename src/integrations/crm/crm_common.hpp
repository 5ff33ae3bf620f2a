// integrations::crm — the small steps both CRM connectors take before a
// request: the secret from the opened credentials, the mock_base_url
// override, and the base address through the framework's helper.
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/error.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations::crm {

// The non-empty JSON string under `key`; else InvalidCredentials "<key> missing".
IntegrationResult<std::string> crm_credential(const core::json::Json& credentials,
                                              std::string_view key);

// The configuration's `mock_base_url` when it is a JSON string.
std::optional<std::string> crm_mock_base_url(const core::json::Json& config);

// provider_base_url on a connection of `pool`.
IntegrationResult<std::string> crm_base_url(storage::Pool& pool, std::string_view provider_id,
                                            const std::optional<std::string>& mock_base_url);

// `text` with every occurrence of `secret`, and of its percent-encoded form,
// as "***": a service that quotes the request back in an error body puts
// nothing of the credential into the log.
std::string crm_hide_secret(std::string text, std::string_view secret);

// A CRM's list is read whole every run; a run that reaches its page cap
// ends as a partial success with the cursor "resume:<position>", and the
// next run goes on from that position. The position of such a cursor; none
// for any other (the list is then read from the top).
std::optional<std::string> crm_resume_position(const std::optional<std::string>& cursor);
std::string crm_resume_cursor(std::string_view position);

}  // namespace tallvane::integrations::crm
