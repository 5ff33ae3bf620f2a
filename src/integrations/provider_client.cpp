/*
 * Builds HTTP clients for calls to outside services and turns each finished call into an answer or
 * an IntegrationError that quotes the service with credentials masked. A result enters through
 * provider_json or check_provider_response; the first calls the second and parses only a body that
 * passed. For a failed status the path loses its query, and the body is masked and then shortened.
 * Nothing is shared between calls: the secrets to mask and the meaning of a 401 come in with the
 * ProviderCall.
 */
#include "integrations/provider_client.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"
#include "http_client/client.hpp"
#include "http_client/status.hpp"

namespace tallvane::integrations {

std::chrono::milliseconds provider_timeout(ProviderTimeoutGroup group) {
  switch (group) {
    case ProviderTimeoutGroup::Standard:
      return std::chrono::seconds(15);
    case ProviderTimeoutGroup::Extended:
      return std::chrono::seconds(20);
    case ProviderTimeoutGroup::Soap:
      return std::chrono::seconds(30);
  }
  return std::chrono::seconds(15);
}

IntegrationResult<http::Client> ProviderClientFactory::build(ProviderTimeoutGroup group,
                                                             std::string base_url) const {
  http::ClientOptions options =
      http::outside_service_options(timeout.value_or(provider_timeout(group)));
  // A time-out shorter than the connect time-out would let a silent connect
  // outlast it.
  if (options.connect_timeout > options.timeout) options.connect_timeout = options.timeout;
  options.extra_ca_file = extra_ca_file;
  options.resolve = resolve;
  return http::Client(std::move(options), std::move(base_url));
}

namespace {

// Length of the UTF-8 character starting at text[i]; 1 for a byte that does
// not begin a well-formed one.
std::size_t provider_client_char_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t len = 1;
  // The range starts at C2 because C0 and C1 could only begin overlong forms, and the last one
  // stops at F4 because higher bytes would encode past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else {
    return 1;
  }
  // A character cut off by the end of the text counts byte by byte, so E2 82 alone is two
  // characters and the loop below stays within the text.
  if (i + len > text.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

std::string_view provider_client_path_only(std::string_view path) {
  const auto q = path.find('?');
  return q == std::string_view::npos ? path : path.substr(0, q);
}

// The characters of keys and tokens, base64 and URL-safe base64 included.
bool provider_client_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// The search resumes behind the three asterisks just written, so a form that itself consists of
// asterisks cannot match its own mask for ever. An empty form would match everywhere and is turned
// away first.
void provider_client_replace_all(std::string& text, std::string_view form) {
  if (form.empty()) return;
  for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + 3)) {
    text.replace(at, form.size(), "***");
  }
}

constexpr std::string_view kCredentialPrefixes[] = {"live_", "test_", "access_", "sk_",
                                                    "rk_",   "pk_",   "whsec_",  "pat-"};
// Keeps ordinary words readable: "test_run" has a tail of 3 and stays, while "sk_" with 8 key
// characters behind it is hidden whole, prefix included.
constexpr std::size_t kCredentialMinTail = 8;

}  // namespace

// Works in two passes: the first replaces the known secrets wherever they stand, even inside a
// longer word; the second walks the result once and hides words by their look. An asterisk is no
// key character, so text behind a mask counts as a new word.
std::string mask_credentials(std::string_view text, std::span<const std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    provider_client_replace_all(out, secret);
    provider_client_replace_all(out, http::percent_encode_component(secret));
    const std::string dumped = core::json::Json(std::string(secret)).dump();
    std::string escaped = dumped.substr(1, dumped.size() - 2);
    provider_client_replace_all(out, escaped);
    // Some services escape the solidus too.
    for (auto at = escaped.find('/'); at != std::string::npos; at = escaped.find('/', at + 2)) {
      escaped.insert(at, 1, '\\');
    }
    provider_client_replace_all(out, escaped);
  }
  std::string masked;
  masked.reserve(out.size());
  std::size_t i = 0;
  while (i < out.size()) {
    // A prefix counts only where a word begins, so the "sk_" inside "task_12345678" hides nothing.
    const bool word_start = i == 0 || !provider_client_key_char(out[i - 1]);
    std::size_t hide_from = std::string::npos;
    if (word_start) {
      const std::string_view rest = std::string_view(out).substr(i);
      for (std::string_view scheme : {std::string_view("Bearer "), std::string_view("Basic ")}) {
        if (rest.size() >= scheme.size() &&
            core::equals_ignore_ascii_case(rest.substr(0, scheme.size()), scheme)) {
          masked.append(rest.substr(0, scheme.size()));
          i += scheme.size();
          hide_from = i;
          break;
        }
      }
      if (hide_from == std::string::npos) {
        for (std::string_view prefix : kCredentialPrefixes) {
          if (!rest.starts_with(prefix)) continue;
          std::size_t end = prefix.size();
          while (end < rest.size() && provider_client_key_char(rest[end])) ++end;
          if (end - prefix.size() >= kCredentialMinTail) hide_from = i;
          break;
        }
      }
    }
    if (hide_from == std::string::npos) {
      masked.push_back(out[i++]);
      continue;
    }
    std::size_t end = hide_from;
    while (end < out.size() && provider_client_key_char(out[end])) ++end;
    if (end > hide_from) masked.append("***");
    i = end;
  }
  return masked;
}

// With max_chars 3, "héllo" advances by 1, 2 and 1 bytes, is cut at byte 4 and becomes "hél…". A
// text that ends exactly at the limit gets no ellipsis.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < max_chars) {
    i += provider_client_char_length(text, i);
    ++chars;
  }
  if (i >= text.size()) return std::string(text);
  std::string cut(text.substr(0, i));
  cut += "\xE2\x80\xA6";
  return cut;
}

IntegrationResult<http::ClientResponse> check_provider_response(http::ClientResult result,
                                                                const ProviderCall& call) {
  if (!result) return std::unexpected(IntegrationError::network(result.error().message));
  if (result->ok()) return std::move(*result);
  // A 401 without refused_key_message falls through to the provider error below, so only calls
  // that set the message report a refused key.
  if (result->status == 401 && call.refused_key_message) {
    return std::unexpected(
        IntegrationError::invalid_credentials(std::string(*call.refused_key_message)));
  }
  // Masking has to come before the cut: a key lying across character 200 would lose its end, match
  // none of its forms and be quoted in part.
  return std::unexpected(IntegrationError::provider(fmt::format(
      "{} {} returned {}: {}", call.service, provider_client_path_only(call.path),
      http::status_text(result->status),
      truncate_with_ellipsis(mask_credentials(result->body, call.secrets), kQuotedBodyChars))));
}

IntegrationResult<core::json::Json> provider_json(http::ClientResult result,
                                                  const ProviderCall& call) {
  auto response = check_provider_response(std::move(result), call);
  if (!response) return std::unexpected(response.error());
  try {
    return core::json::Json::parse(response->body);
  } catch (const std::exception& e) {
    // The reader's text ends with the last bytes it read, which may be a
    // piece of a token answer: quote the position, not the bytes.
    std::string_view reason = e.what();
    if (const auto at = reason.find("; last read"); at != std::string_view::npos) {
      reason = reason.substr(0, at);
    }
    return std::unexpected(IntegrationError::provider(fmt::format("parse JSON: {}", reason)));
  }
}

}  // namespace tallvane::integrations
