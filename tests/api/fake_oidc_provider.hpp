// A fake OpenID Connect provider on 127.0.0.1 (cpp-httplib), plain HTTP or
// TLS with a test certificate: it serves a discovery document and a key set,
// an authorization endpoint that remembers the PKCE challenge, redirect URI
// and nonce of each request and redirects back with a code, and a token
// endpoint that checks the Basic client credentials, the code (once), the
// PKCE verifier against the remembered challenge and the redirect URI before
// it answers an ID token minted by the test's function.
// Configure it before start(); the counters may be read at any time.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tallvane::api::testing {

// What one authorization request asked for.
struct OidcGrant {
  std::string client_id;
  std::string redirect_uri;
  std::string code_challenge;
  std::string nonce;
  std::string scope;
  std::string state;
};

class FakeOidcProvider {
 public:
  // Plain HTTP.
  FakeOidcProvider();
  // TLS with the certificate and key files; `host` names it in its URLs.
  FakeOidcProvider(const std::string& cert_file, const std::string& key_file, std::string host);
  ~FakeOidcProvider();
  FakeOidcProvider(const FakeOidcProvider&) = delete;
  FakeOidcProvider& operator=(const FakeOidcProvider&) = delete;

  void start();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://<host>:<port>".
  std::string base_url() const;

  // --- configuration (before start) ---------------------------------------
  std::string client_id = "tallvane-client";
  std::string client_secret = "pr0vider-s3cret-value";
  // The issuer the document names; empty: base_url().
  std::string document_issuer;
  // The token endpoint and key set the document names; empty: its own.
  std::string token_endpoint;
  std::string jwks_uri;
  // The key set answered at /jwks.
  std::string jwks_json = R"({"keys":[]})";
  // Makes the ID token of a grant; none: the token answer has no id_token.
  std::function<std::optional<std::string>(const OidcGrant&)> mint;
  // Discovery answers after this long (a hanging provider).
  std::chrono::milliseconds discovery_delay{0};
  // Discovery answers 404.
  bool serve_discovery = true;

  // --- what happened -------------------------------------------------------
  std::atomic<int> discovery_requests{0};
  std::atomic<int> token_requests{0};
  // Why the last refused token request was refused ("" when none was).
  std::string last_token_refusal() const;
  // The grants by code, as the authorization endpoint stored them.
  std::optional<OidcGrant> grant_of(const std::string& code) const;

 private:
  void install_routes();
  void refuse_token(httplib::Response& res, const std::string& reason);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, OidcGrant> grants_;       // unused codes
  std::map<std::string, OidcGrant> grants_seen_;  // every code issued
  std::string last_refusal_;
  int next_code_ = 1;
};

}  // namespace tallvane::api::testing
