/*
 * Turns address text into 16-byte values and matches them against a prefix. Both parsers go
 * through toBytes, so a block and a visitor's address meet in one form, and contains() needs no
 * check of the family.
 */
#include "protocol/address_block.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <string>

namespace brivvo::protocol {
namespace {

using Address16 = std::array<std::uint8_t, 16>;

Address16 toBytes(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    Address16 out{};
    out[10] = 0xff;
    out[11] = 0xff;
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), out.begin() + 12);
    return out;
  }
  return address.to_v6().to_bytes();
}

}  // namespace

bool AddressBlock::contains(const Address16& address) const {
  const unsigned whole = prefix / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (address[i] != network[i]) return false;
  }
  const unsigned rest = prefix % 8;
  // Also keeps the index below in range: a prefix of 128 makes `whole` 16, one past the last byte.
  if (rest == 0) return true;
  // An IPv4 /12 is held as 108: 13 whole bytes, then 4 bits under mask 0xf0.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == (network[whole] & mask);
}

Expected<AddressBlock> parseAddressBlock(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string addressText(text.substr(0, slash));
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(addressText, ec);
  // A zone ("fe80::1%eth0") names an interface of this machine, not a visitor.
  if (ec || addressText.find('%') != std::string::npos) {
    return Error{"not an IP address or CIDR block"};
  }
  AddressBlock block;
  block.network = toBytes(address);
  const unsigned width = address.is_v4() ? 32 : 128;
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // The end check refuses trailing characters, as in "/8x".
    if (digits.empty() || parsed != std::errc() || end != digits.data() + digits.size() ||
        prefix > width) {
      return Error{"the prefix length must be 0 to " + std::to_string(width)};
    }
  }
  block.prefix = address.is_v4() ? prefix + 96 : prefix;
  return block;
}

std::optional<Address16> parseVisitorAddress(std::string_view text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return toBytes(address);
}

}  // namespace brivvo::protocol
