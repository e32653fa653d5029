#pragma once
// A self-signed certificate for tests that need TLS on loopback: valid for
// 127.0.0.1, ::1, localhost and this machine's host name. Made once per test
// process with the openssl command in a temporary directory, removed at exit.

#include <string>

namespace brivvo::testing {

struct TestCertificate {
  std::string certFile;  // PEM; also the CA file a client must trust
  std::string keyFile;   // PEM, unencrypted
};

// Throws std::runtime_error when the certificate cannot be made.
const TestCertificate& testCertificate();

}  // namespace brivvo::testing
