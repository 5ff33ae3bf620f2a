// The approval pass of a stored booking: the company's matching approval rules
// (through the approvals seam) become pending approval requests, a hard rule
// holds the booking back (is_posted 0), and the approvers are told. Both
// functions borrow their own connection from the pool, so a caller must not
// hold one while it calls them. Failures are texts naming the failing step.
// Thread-safety: stateless functions over the pool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "storage/db.hpp"
#include "storage/records/paging.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::api::routes::journals {

// After a booking is created: one request per matching rule and, when one is
// hard, is_posted 0, in one transaction. No matching rule writes nothing.
std::expected<storage::CreateResult, std::string> insert_approval_requests(
    storage::Pool& pool, std::string_view company_id, std::int64_t transaction_id,
    const storage::Transaction& transaction);

// After a booking is rewritten: its pending requests are cancelled ("auto: tx
// gewijzigd"), one request per rule matching the new content is written and
// is_posted set from them, in one transaction.
std::expected<storage::CreateResult, std::string> reevaluate_transaction_approvals(
    storage::Pool& pool, std::string_view company_id, const storage::Transaction& transaction);

// "apr_" and the 32 hex digits of a new random UUID.
std::string new_approval_request_id();

}  // namespace tallvane::api::routes::journals
