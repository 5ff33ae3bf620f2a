/*
 * Picks the text for a refused item: storage and internal errors give only their key, taken from
 * error_answer, others their display text.
 */
#include "api/routes/journals/item_errors.hpp"

#include "api/error_response.hpp"

namespace tallvane::api::routes::journals {

std::string item_error_text(const storage::DomainError& error) {
  if (error.kind == storage::DomainError::Kind::Storage ||
      error.kind == storage::DomainError::Kind::Internal) {
    return error_answer(error).error_key;
  }
  return error.display();
}

}  // namespace tallvane::api::routes::journals
