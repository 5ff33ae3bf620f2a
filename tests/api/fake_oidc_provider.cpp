/*
 * Plays the provider's side of an authorization code login with PKCE for the tests. The
 * constructors register the handlers, and start() binds a port and serves them on a thread of its
 * own until the destructor stops it. A login runs from discovery to /authorize, which stores the
 * request under a new code, and on to /token, which takes that code out again, checks it and asks
 * the test's function for an ID token. The mutex guards the two grant maps, the code counter and
 * the last refusal; the handlers read the configuration fields without it, which is why those must
 * be set before start().
 */
#include "fake_oidc_provider.hpp"

#include <utility>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {

namespace {

// Percent-encodes all but letters, digits and - . _ ~, so a space becomes %20 and not a plus sign:
// "a b/" gives "a%20b%2F".
std::string fake_oidc_form_encode(const std::string& text) {
  std::string out;
  // Unsigned, because a negative char is not a valid argument for isalnum and would index kHex out
  // of range when shifted.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

FakeOidcProvider::FakeOidcProvider() : server_(std::make_unique<httplib::Server>()) {
  install_routes();
}

FakeOidcProvider::FakeOidcProvider(const std::string& cert_file, const std::string& key_file,
                                   std::string host)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      scheme_("https"),
      host_(std::move(host)) {
  install_routes();
}

FakeOidcProvider::~FakeOidcProvider() {
  // A provider that was never started has no thread to end. Otherwise the join must come before
  // the members go, since handlers use them and destroying a joinable thread terminates the
  // program.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void FakeOidcProvider::start() {
  // Bound on the calling thread, so the port is known before the serving thread exists and
  // base_url() is right once start() returns. Until then it gives port 0.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits for the serving thread for at most 5000 sleeps of 1 ms, about five seconds.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string FakeOidcProvider::base_url() const {
  return scheme_ + "://" + host_ + ":" + std::to_string(port_);
}

std::string FakeOidcProvider::last_token_refusal() const {
  std::lock_guard lock(mutex_);
  return last_refusal_;
}

// Looks in the map that /token never erases from, so a grant can still be read after its code was
// used.
std::optional<OidcGrant> FakeOidcProvider::grant_of(const std::string& code) const {
  std::lock_guard lock(mutex_);
  auto it = grants_seen_.find(code);
  if (it == grants_seen_.end()) return std::nullopt;
  return it->second;
}

// Takes the mutex itself, and std::mutex is not recursive, so a caller must not hold it. The error
// is invalid_grant for every reason; the description tells them apart.
void FakeOidcProvider::refuse_token(httplib::Response& res, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    last_refusal_ = reason;
  }
  res.status = 400;
  res.set_content(nlohmann::json{{"error", "invalid_grant"}, {"error_description", reason}}.dump(),
                  "application/json");
}

void FakeOidcProvider::install_routes() {
  server_->Get("/.well-known/openid-configuration",
               [this](const httplib::Request&, httplib::Response& res) {
                 // Counted before the delay and the 404, so failed and slow discoveries are
                 // included.
                 ++discovery_requests;
                 if (discovery_delay.count() > 0) std::this_thread::sleep_for(discovery_delay);
                 if (!serve_discovery) {
                   res.status = 404;
                   return;
                 }
                 // Built for each request, because the port is not yet known when the routes are
                 // registered.
                 const std::string base = base_url();
                 // The authorization endpoint already carries a query, so a client has to add its
                 // parameters with & and keep tenant=main, which /authorize checks.
                 nlohmann::json doc = {
                     {"issuer", document_issuer.empty() ? base : document_issuer},
                     {"authorization_endpoint", base + "/authorize?tenant=main"},
                     {"token_endpoint", token_endpoint.empty() ? base + "/token" : token_endpoint},
                     {"jwks_uri", jwks_uri.empty() ? base + "/jwks" : jwks_uri},
                     {"response_types_supported", {"code"}},
                     {"subject_types_supported", {"public"}},
                     {"id_token_signing_alg_values_supported", {"RS256", "ES256"}}};
                 res.set_content(doc.dump(), "application/json");
               });
  server_->Get("/jwks", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(jwks_json, "application/json");
  });
  server_->Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    // The values fill OidcGrant by position and all are strings, so reordering its fields would
    // mix them up without a compile error. A missing parameter arrives as an empty string.
    OidcGrant grant{req.get_param_value("client_id"),      req.get_param_value("redirect_uri"),
                    req.get_param_value("code_challenge"), req.get_param_value("nonce"),
                    req.get_param_value("scope"),          req.get_param_value("state")};
    // Nonce, scope and state are recorded but not required. A bad request is answered here and not
    // by a redirect, as the redirect URI may be what is missing.
    if (req.get_param_value("response_type") != "code" || grant.client_id != client_id ||
        req.get_param_value("code_challenge_method") != "S256" || grant.code_challenge.empty() ||
        grant.redirect_uri.empty() || req.get_param_value("tenant") != "main") {
      res.status = 400;
      res.set_content("bad authorization request", "text/plain");
      return;
    }
    std::string code;
    {
      // One lock for the counter and both maps, so simultaneous requests get different codes:
      // code-1, code-2 and so on.
      std::lock_guard lock(mutex_);
      code = "code-" + std::to_string(next_code_++);
      grants_[code] = grant;
      grants_seen_[code] = grant;
    }
    res.status = 302;
    // The code and state are appended after a question mark, so the redirect URI must not have a
    // query of its own.
    res.set_header("Location", grant.redirect_uri + "?code=" + fake_oidc_form_encode(code) +
                                   "&state=" + fake_oidc_form_encode(grant.state));
  });
  server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    ++token_requests;
    const std::string credentials = client_id + ":" + client_secret;
    const std::string expected_auth = "Basic " + core::base64_encode(core::as_bytes(credentials));
    if (req.get_header_value("Authorization") != expected_auth) {
      return refuse_token(res, "client authentication");
    }
    if (req.get_param_value("grant_type") != "authorization_code") {
      return refuse_token(res, "grant_type");
    }
    OidcGrant grant;
    {
      // Finding, copying and erasing under one lock lets only one of two requests with the same
      // code through. The code is gone before the checks below, so a wrong verifier uses it up
      // too. The unknown code is answered by hand because refuse_token would lock again.
      std::lock_guard lock(mutex_);
      auto it = grants_.find(req.get_param_value("code"));
      if (it == grants_.end()) {
        last_refusal_ = "unknown code";
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      grant = it->second;
      grants_.erase(it);
    }
    const std::string verifier = req.get_param_value("code_verifier");
    // S256: the base64url form of the verifier's SHA-256 must equal the challenge stored by
    // /authorize. An empty verifier is refused separately, since it has a digest as well.
    const core::Sha256Digest digest = core::sha256(verifier);
    if (verifier.empty() || core::base64url_encode(core::ByteView(digest.data(), digest.size())) !=
                                grant.code_challenge) {
      return refuse_token(res, "code_verifier");
    }
    if (req.get_param_value("redirect_uri") != grant.redirect_uri) {
      return refuse_token(res, "redirect_uri");
    }
    nlohmann::json answer = {{"access_token", "access-1"}, {"token_type", "Bearer"}};
    // Called without the mutex held, so the test's function may itself call grant_of(). When it
    // returns nothing, the answer is still 200 but has no id_token.
    if (mint) {
      if (auto token = mint(grant)) answer["id_token"] = *token;
    }
    res.set_content(answer.dump(), "application/json");
  });
}

}  // namespace tallvane::api::testing
