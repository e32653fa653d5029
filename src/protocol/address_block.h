#pragma once
// IP address blocks ("10.0.0.0/8", "2001:db8::/32") as the access rules of a
// tunnel name them: read by the client when it checks its options and by the
// service when it enforces them. Free of I/O.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/expected.h"

namespace brivvo::protocol {

// An address block, IPv4 held as IPv4-mapped IPv6 so that one comparison
// serves both families.
struct AddressBlock {
  std::array<std::uint8_t, 16> network{};
  unsigned prefix = 0;  // bits of `network` that count, 0 to 128

  bool contains(const std::array<std::uint8_t, 16>& address) const;
  bool operator==(const AddressBlock&) const = default;
};

// "10.0.0.0/8", "2001:db8::/32", or a single address ("192.0.2.7" is /32,
// "::1" is /128). Host bits past the prefix are ignored.
Expected<AddressBlock> parseAddressBlock(std::string_view text);

// An address as the service reads it from a socket ("192.0.2.7", "::1",
// "::ffff:192.0.2.7"), in the same 16-byte form; nothing when unreadable.
std::optional<std::array<std::uint8_t, 16>> parseVisitorAddress(std::string_view text);

}  // namespace brivvo::protocol
