/*
 * Converts bytes to hex and back, high half first; randomHex passes OpenSSL's random bytes through
 * the same encoder.
 */
#include "util/hex.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace brivvo {

std::string hexOf(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

std::string hexOf(std::string_view bytes) {
  // Read as unsigned, so a byte from 0x80 up cannot turn into a negative digit index.
  return hexOf(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = value(hex[i]), low = value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "a3" gives 10 * 16 + 3 = 163; two digits never exceed 255.
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

std::string randomHex(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  // Any result but 1 means the buffer was not filled, so throwing keeps its initial zeros from
  // passing as random.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return hexOf(random);
}

}  // namespace brivvo
