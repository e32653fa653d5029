#pragma once
// Auth tokens and project IDs: 16 random bytes written as 8-4-4-4-12
// lowercase hexadecimal groups.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace brivvo::auth {

// A fresh token from the operating system's secure random source. If that
// source cannot deliver, the program ends with status 1: a weak token would be
// worse than none.
std::string GenerateToken();

// True only when the whole string has the token form; nothing may follow the
// last group, not even a line feed.
bool ValidateToken(std::string_view token);

// Stores the token in the configuration file, keeping its server address.
Expected<void> SaveToken(const std::string& token);

// The token text for 16 bytes, in byte order, high nibble first.
std::string formatToken(const std::array<std::uint8_t, 16>& bytes);

}  // namespace brivvo::auth
