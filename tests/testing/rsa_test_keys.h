#pragma once

#include <filesystem>
#include <string>

namespace rtcmscope::testing {

/// An RSA key pair made by the `openssl` command for one test run (never stored in the
/// repository), in the forms the RSA endpoints and the `openssl` cross-checks take.
struct RsaTestKeys {
  int bits = 0;
  std::filesystem::path private_pem;  ///< for `openssl pkeyutl -inkey`
  std::string public_base64;          ///< DER SubjectPublicKeyInfo, standard Base64
  std::string private_base64;         ///< DER PKCS #1 RSAPrivateKey, standard Base64
  std::string public_escaped;         ///< public_base64 URL-escaped for a command line
  std::string private_escaped;        ///< private_base64 URL-escaped for a command line
};

/// Makes a key pair of `bits` bits in `dir`; fails the current test (and returns bits 0) when the
/// `openssl` command does not succeed.
RsaTestKeys MakeRsaTestKeys(int bits, const std::filesystem::path& dir);

}  // namespace rtcmscope::testing
