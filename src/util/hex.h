#pragma once
// Bytes as lower-case hex digits and back, and random hex strings from the
// operating system's strong random source.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brivvo {

std::string hexOf(std::span<const std::uint8_t> bytes);
std::string hexOf(std::string_view bytes);
// Nothing for an odd length or a character that is not a lower-case hex digit.
std::optional<std::string> unhex(std::string_view hex);
// `bytes` random bytes as 2 × `bytes` hex digits. Throws std::runtime_error
// only when the crypto library has no random bytes to give.
std::string randomHex(std::size_t bytes);

}  // namespace brivvo
