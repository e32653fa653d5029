/*
 * Runs the openssl command to write a certificate and its key into a fresh directory, and hands
 * out their paths. testCertificate builds that directory on its first call.
 */
#include "support/tls_cert.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace brivvo::testing {
namespace {

struct CertificateDirectory {
  std::filesystem::path dir;
  TestCertificate files;

  CertificateDirectory() {
    char pattern[] = "/tmp/brivvo-cert-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    files.certFile = (dir / "cert.pem").string();
    files.keyFile = (dir / "key.pem").string();

    // The last byte is never offered to gethostname, so the name stays terminated even when it is
    // cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string names = "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost";
    // Host names are letters, digits, '-' and '.', so safe inside the quotes.
    if (host[0] != '\0') names += std::string(",DNS:") + host;

    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=brivvo-test -addext '" +
        names + "' -keyout '" + files.keyFile + "' -out '" + files.certFile + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
      // The destructor doesn't run when the constructor throws, so the directory is removed here.
      std::filesystem::remove_all(dir);
      throw std::runtime_error("openssl could not make a test certificate");
    }
  }
  ~CertificateDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace

const TestCertificate& testCertificate() {
  // If construction throws, the static stays unset and the next call tries again.
  static const CertificateDirectory certificate;
  return certificate.files;
}

}  // namespace brivvo::testing
