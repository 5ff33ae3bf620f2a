// The company-register (KvK Handelsregister) look-up: an eight-digit number is asked of the
// register's search service at the `kvk_api_url` setting with the secret
// `kvk_api_key` (both of company `default`; the key stored sealed), and the first result is turned
// into the flat data of a new relation. Nothing is stored.
// Thread-safety: stateless; every look-up builds its own HTTP client.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::ledger {

// Used when no `kvk_api_url` setting exists.
inline constexpr std::string_view kDefaultKvkApiUrl = "https://api.kvk.nl/api/v1/zoeken";

// The answer {kvk_nummer, naam, rechtsvorm, straat, postcode, plaats, land}
// from the register's search answer; members without a source are left out.
// Never fails: without a usable result only `kvk_nummer` is given.
nlohmann::ordered_json parse_kvk_search_result(const nlohmann::ordered_json& answer,
                                               std::string_view number);

// The look-up itself. Refusals: Validation "error.kvk.invalid_number",
// "error.kvk.api_key_missing", "error.kvk.url_not_allowed" (an address that
// is neither https nor http to a loopback host), and the register's refusals
// "error.kvk.api_key_invalid|status=..&body=..", "error.kvk.not_found|..",
// "error.kvk.lookup_failed|.." (the body excerpt with "%" and "&" written as
// %25 and %26, so it stays one parameter); Storage "kvk lookup failed: ..."
// (no answer) and "kvk parse: ..." (an answer that is no JSON); Internal when
// the stored key is not sealed or does not open (its text never holds it).
storage::Result<nlohmann::ordered_json> lookup_kvk(storage::Pool& db, std::string_view nr);
// As above with another time-out for the whole exchange (tests).
storage::Result<nlohmann::ordered_json> lookup_kvk(storage::Pool& db, std::string_view nr,
                                                   std::chrono::milliseconds timeout);

}  // namespace tallvane::ledger
