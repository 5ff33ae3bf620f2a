/*
 * Looks up one company number over HTTP and flattens the first hit of the JSON answer into a small
 * object. `lookup_kvk` judges the number, then the stored key, then the configured address, all
 * before a request goes out. An ok answer is parsed and handed to `parse_kvk_search_result`; any
 * other status becomes a Validation error that carries the status and a short, escaped piece of
 * the body. The member helpers return pointers into the answer they are given, so these live only
 * as long as that answer.
 */
#include "ledger/company_register.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/json_write.hpp"
#include "core/text.hpp"
#include "http_client/client.hpp"
#include "http_client/status.hpp"
#include "storage/secret_settings.hpp"
#include "storage/settings.hpp"

namespace tallvane::ledger {

namespace {

using KvkJson = nlohmann::ordered_json;
using storage::DomainError;

// Serves as both the connect limit and the limit of the whole exchange.
constexpr std::chrono::seconds kKvkTimeout{15};
constexpr std::size_t kKvkBodyExcerptChars = 200;

// Compares bytes with '0' to '9', so neither the locale nor other scripts' digits play a part. The
// number later goes into the query string unescaped, which relies on this check.
bool kvk_is_eight_digits(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The register's error body as text: UTF-8 unless the content type names
// Latin-1; undecodable bytes replaced.
std::string kvk_body_text(const http::ClientResponse& response) {
  // Lowercased because charset names are written in either case. A missing header gives an empty
  // text, which ends in the UTF-8 branch.
  const std::string type = core::ascii_lowercase(response.headers.get("content-type").value_or(""));
  if (type.find("charset=iso-8859-1") != std::string::npos ||
      type.find("charset=latin1") != std::string::npos ||
      type.find("charset=windows-1252") != std::string::npos) {
    return core::latin1_to_utf8(response.body);
  }
  return core::utf8_lossy(response.body);
}

// The excerpt goes into a coded error text whose parameters are split at "&":
// "%" and "&" are percent-written so the excerpt stays one parameter.
std::string kvk_escape_param(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // "%" has to be written out as well, or a body that already holds "%26" would read back as
    // "&". So "a%b&c" becomes "a%25b%26c".
    if (c == '%') {
      out += "%25";
    } else if (c == '&') {
      out += "%26";
    } else {
      out += c;
    }
  }
  return out;
}

// Null when `obj` is no object, the key is absent or the value is not a string (JSON null
// included), so one test by the caller covers all of these.
const KvkJson* kvk_text_member(const KvkJson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &*it;
}

// An empty array counts as absent, which lets the caller take `front()` without a further check.
const KvkJson* kvk_non_empty_array(const KvkJson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

}  // namespace

// `kvk_nummer` comes from the argument, not from the answer, and is set first, so every early
// return below still gives an object with that member.
KvkJson parse_kvk_search_result(const KvkJson& answer, std::string_view number) {
  KvkJson out = KvkJson::object();
  out["kvk_nummer"] = std::string(number);
  const KvkJson* list = kvk_non_empty_array(answer, "resultaten");
  // The list may stand at the top or under "_embedded". An empty list at the top also leads to the
  // second look.
  if (!list && answer.is_object()) {
    auto embedded = answer.find("_embedded");
    if (embedded != answer.end()) list = kvk_non_empty_array(*embedded, "resultaten");
  }
  if (!list) return out;
  const KvkJson& result = list->front();

  // "handelsnaam" wins over "naam" whenever it is a string, even an empty one.
  if (const KvkJson* name = kvk_text_member(result, "handelsnaam")) {
    out["naam"] = *name;
  } else if (const KvkJson* plain = kvk_text_member(result, "naam")) {
    out["naam"] = *plain;
  }
  if (const KvkJson* form = kvk_text_member(result, "rechtsvorm")) out["rechtsvorm"] = *form;

  if (!result.is_object()) return out;
  auto addresses = result.find("adressen");
  if (addresses == result.end() || !addresses->is_array() || addresses->empty()) return out;
  // The first address is the fallback; the first one of type "bezoekadres" replaces it. With types
  // "postadres", "bezoekadres" the second is used.
  const KvkJson* address = &addresses->front();
  for (const KvkJson& a : *addresses) {
    const KvkJson* type = kvk_text_member(a, "type");
    if (type && type->get_ref<const std::string&>() == "bezoekadres") {
      address = &a;
      break;
    }
  }

  // A street that was found proves that `*address` is an object, so the plain `find` for the house
  // number works on one.
  if (const KvkJson* street = kvk_text_member(*address, "straatnaam")) {
    std::string house;
    auto nr = address->find("huisnummer");
    if (nr != address->end()) {
      if (nr->is_number_unsigned()) {
        // An unsigned number beyond the signed 64-bit range leaves `house` empty, as does a
        // fraction or null. The street is then written alone: "Dorpsstraat" with 12 gives
        // "Dorpsstraat 12", with 12.5 just "Dorpsstraat".
        if (nr->get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          house = nr->dump();
        }
      } else if (nr->is_number_integer()) {
        house = nr->dump();
      } else if (nr->is_string()) {
        house = nr->get<std::string>();
      }
    }
    std::string text = street->get<std::string>();
    if (!house.empty()) text += " " + house;
    out["straat"] = std::move(text);
  }
  // Copied only when they are strings: a postcode given as a number is left out, not converted.
  for (const char* key : {"postcode", "plaats", "land"}) {
    if (const KvkJson* v = kvk_text_member(*address, key)) out[key] = *v;
  }
  return out;
}

storage::Result<KvkJson> lookup_kvk(storage::Pool& db, std::string_view nr) {
  return lookup_kvk(db, nr, kKvkTimeout);
}

storage::Result<KvkJson> lookup_kvk(storage::Pool& db, std::string_view nr,
                                    std::chrono::milliseconds timeout) {
  // The trimmed number is what gets checked, sent and returned: " 12345678 " is looked up as
  // "12345678".
  const std::string number(core::trim(nr));
  if (!kvk_is_eight_digits(number))
    return storage::fail(DomainError::validation("error.kvk.invalid_number"));

  // Two different outcomes: a key that cannot be opened passes its own error on, while an absent
  // or empty key is reported as missing.
  auto opened = storage::open_secret_setting(db, storage::kDefaultCompany, "kvk_api_key");
  if (!opened) return storage::fail(std::move(opened.error()));
  const std::string key = opened->value_or("");
  if (key.empty()) return storage::fail(DomainError::validation("error.kvk.api_key_missing"));
  std::string base =
      storage::setting_get(db, storage::kDefaultCompany, "kvk_api_url", kDefaultKvkApiUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The address comes from a setting: https, or http to this machine only.
  if (auto allowed = http::check_outbound_url(base); !allowed) {
    return storage::fail(DomainError::validation("error.kvk.url_not_allowed"));
  }

  http::ClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = timeout;
  options.user_agent.clear();  // the register is sent no user-agent
  const http::Client client(options);
  http::Headers headers;
  headers.set("apikey", key);
  auto response = client.get(base + "?kvkNummer=" + number, std::move(headers));
  // No response at all is a Storage error; a response with a refusing status is a Validation error
  // further down.
  if (!response) {
    return storage::fail(DomainError::storage("kvk lookup failed: " + response.error().message));
  }

  if (response->ok()) {
    auto parsed = core::json::read_text_as<KvkJson>(response->body);
    if (!parsed)
      return storage::fail(DomainError::storage("kvk parse: " + parsed.error().to_string()));
    // Valid JSON without a usable hit is still a success, holding only `kvk_nummer`.
    return parse_kvk_search_result(*parsed, number);
  }

  const int status = response->status;
  const std::string_view error_key = (status == 401 || status == 403) ? "error.kvk.api_key_invalid"
                                     : status == 404                  ? "error.kvk.not_found"
                                                                      : "error.kvk.lookup_failed";
  const std::string text = kvk_body_text(*response);
  // Cut before escaping, so a "%26" is never split in the middle. The escaped excerpt can
  // therefore be longer than the limit: 200 times "&" becomes 600 characters.
  const std::string excerpt(core::truncate_chars(text, kKvkBodyExcerptChars));
  return storage::fail(DomainError::validation(std::string(error_key) +
                                               "|status=" + http::status_text(status) +
                                               "&body=" + kvk_escape_param(excerpt)));
}

}  // namespace tallvane::ledger
