// How a per-item outcome (bulk, batch, import) names a refused item in its
// answer. Thread-safety: a stateless function.
#pragma once

#include <string>

#include "storage/domain_error.hpp"

namespace tallvane::api::routes::journals {

// The error's display text, except for database failures, which are named by
// their error key so that no database text reaches the client.
std::string item_error_text(const storage::DomainError& error);

}  // namespace tallvane::api::routes::journals
