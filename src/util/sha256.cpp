/*
 * Hashes a text with one OpenSSL call and compares two digests without stopping at the first byte
 * that differs.
 */
#include "util/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace brivvo {

Sha256Digest sha256(std::string_view text) {
  Sha256Digest out{};
  unsigned int length = 0;
  // The length is checked too: a shorter digest would leave zeros at the end of the array.
  if (EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  return out;
}

bool sameDigest(const Sha256Digest& a, const Sha256Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brivvo
