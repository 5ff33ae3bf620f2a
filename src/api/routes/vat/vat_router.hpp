// vat module — the company's VAT codes, their dated rates and the rate in
// force on a date, and the mapping of ledger accounts to the boxes of the VAT
// return, under /api/v1/vat. Changes need `ledger.manage` (VAT codes and the
// box mapping are master data of the ledger); reads need company access.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::vat {

http::Router build_vat_router(const SharedState& state);

}  // namespace tallvane::api::routes::vat
