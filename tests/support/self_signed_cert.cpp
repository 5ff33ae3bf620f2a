/*
 * Makes the key and certificate with a single openssl command in the constructor and keeps only
 * whether that worked.
 */
#include "support/self_signed_cert.hpp"

#include <cstdlib>

namespace tallvane::testing {

SelfSignedCert::SelfSignedCert(const std::string& common_name, const std::string& alt_name) {
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj '/CN=" +
      common_name + "' -addext 'subjectAltName=" + alt_name + "' -keyout '" + key().string() +
      "' -out '" + cert().string() + "' >/dev/null 2>&1";
  // A zero exit status is not enough: the certificate file must exist too.
  ok_ = std::system(cmd.c_str()) == 0 && std::filesystem::exists(cert());
}

}  // namespace tallvane::testing
