// Paging of the list operations: ListParams, the page wrapper PaginatedResult,
// CreateResult (the approval outcome of a new booking), and page_offset, where
// a page becomes a row offset (pages count from 1; an offset beyond 32 bits is
// refused rather than wrapped). Thread-safety: plain values, stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/domain_error.hpp"

namespace tallvane::storage {

struct ListParams {
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;  // only the exact lower-case "desc" or "asc" count
  std::uint32_t page = 1;               // counts from 1
  std::uint32_t per_page = 50;          // internal callers may ask for whole tables
};

// The largest page a client may ask for. Handlers build their ListParams with
// client_list_params; internal callers (reports, exports, matching) keep the
// large pages they need.
inline constexpr std::uint32_t kMaxClientPageSize = 1000;

// ListParams from a request, with `per_page` capped at kMaxClientPageSize.
ListParams client_list_params(std::optional<std::string> sort_by,
                              std::optional<std::string> sort_dir, std::uint32_t page,
                              std::uint32_t per_page);

// (page - 1) * per_page computed in 64 bits. Page 0, and an offset above
// 2^32 - 1, are Validation errors ("Invalid page: pages count from 1",
// "Invalid page: page {} with per_page {} is beyond the last supported row").
Result<std::int64_t> page_offset(const ListParams& params);

template <class T>
struct PaginatedResult {
  std::vector<T> items;
  std::uint64_t total = 0;  // matches over all pages
  std::uint32_t page = 0;
  std::uint32_t per_page = 0;
};

struct CreateResult {
  std::int64_t count = 0;    // approval requests created
  bool hard_locked = false;  // a matched rule holds the booking back unposted
};

// {"items", "total", "page", "per_page"}; instantiated for Relation,
// LedgerAccount and Transaction.
template <class T>
void to_json(nlohmann::ordered_json& j, const PaginatedResult<T>& r);
void to_json(nlohmann::ordered_json& j, const CreateResult& r);

}  // namespace tallvane::storage
