// tallvane::testing::SelfSignedCert — a certificate and its key for a TLS
// test server, made with the openssl program in a folder of its own (removed
// with the object). The certificate is its own authority: a client trusts it
// by taking cert() as an extra CA file.
// Thread-safety: made once per test or suite; read-only afterwards.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace tallvane::testing {

class SelfSignedCert {
 public:
  // `common_name` is the subject; `alt_name` its subjectAltName entry, such
  // as "DNS:idp.test" or "IP:127.0.0.1".
  SelfSignedCert(const std::string& common_name, const std::string& alt_name);

  // False when openssl could not make the pair.
  bool ok() const { return ok_; }
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  std::filesystem::path key() const { return dir_ / "key.pem"; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace tallvane::testing
