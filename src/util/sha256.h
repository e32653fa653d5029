#pragma once
// SHA-256 of a text, for keeping digests of secrets instead of the secrets.

#include <array>
#include <cstdint>
#include <string_view>

namespace brivvo {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Throws std::runtime_error only when the crypto library cannot hash at all.
Sha256Digest sha256(std::string_view text);

// Compares in time that does not depend on where the digests differ.
bool sameDigest(const Sha256Digest& a, const Sha256Digest& b);

}  // namespace brivvo
