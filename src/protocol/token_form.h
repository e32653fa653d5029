#pragma once
// The form of auth tokens and project IDs: 16 bytes written as 8-4-4-4-12
// lowercase hexadecimal groups. The client makes them; the service checks
// the project ID of every registration. Free of I/O.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brivvo::protocol {

inline constexpr std::size_t kTokenLength = 36;

// The token text for 16 bytes, in byte order, high nibble first.
std::string formatToken(const std::array<std::uint8_t, 16>& bytes);

// True only when the whole text has the token form; nothing may follow the
// last group, not even a line feed.
bool isTokenForm(std::string_view text);

}  // namespace brivvo::protocol
