#pragma once
// The name a client may ask its tunnel to have: one DNS label, so that
// "<name>.<domain>" is a host name every resolver and browser takes.

#include <optional>
#include <string>
#include <string_view>

namespace brivvo::protocol {

// Why `name` cannot be a tunnel's name, or nothing when it can: 1 to 63
// lower-case letters, digits and hyphens, neither first nor last a hyphen.
std::optional<std::string> tunnelNameFault(std::string_view name);

}  // namespace brivvo::protocol
