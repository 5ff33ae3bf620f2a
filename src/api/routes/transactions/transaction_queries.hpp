// The query record of the routes that name one booking: `id` (0 when absent)
// and `company_id` ("default" when absent). Thread-safety: stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/query_reader.hpp"

namespace tallvane::api::routes::transactions {

struct TransactionIdQuery {
  std::optional<std::int64_t> id;
  std::optional<std::string> company_id;
};

core::query::Result<TransactionIdQuery> read_transaction_id_query(std::string_view raw);

}  // namespace tallvane::api::routes::transactions
