// The mapping of the VAT return's boxes (rubrieken) to ledger accounts: per
// box the accounts whose lines fill it and the box's description.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::vat {

struct BoxMapping {
  std::string rubriek;
  std::vector<std::string> account_ids;  // in account order
  std::string description;               // that of the box's first account row
};

// The company's boxes in box order.
storage::Result<std::vector<BoxMapping>> list_box_mapping(storage::Connection& conn,
                                                          std::string_view company_id);

// Replaces the accounts of one box, in one write: a failing insert leaves the
// box's previous accounts in place.
storage::Result<void> replace_box_mapping(storage::Connection& conn, std::string_view company_id,
                                          const BoxMapping& mapping);

}  // namespace tallvane::vat
