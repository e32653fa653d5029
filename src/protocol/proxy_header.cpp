/*
 * Turns a text of two addresses and two ports into a binary PROXY protocol version 2 header for
 * TCP. The text is split and parsed completely before any output is built, so a bad field yields
 * nothing instead of half a header.
 */
#include "protocol/proxy_header.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <string>

namespace brivvo::protocol {
namespace {

namespace ip = boost::asio::ip;

constexpr std::uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                         0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kVersion2Proxy = 0x21;
constexpr std::uint8_t kTcpOverIPv4 = 0x11;
constexpr std::uint8_t kTcpOverIPv6 = 0x21;

std::optional<std::uint16_t> portOf(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is not a digit, so the end check refuses "80x";
  // 70000 fails as out of range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::optional<ip::address> addressOf(std::string_view text) {
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

void putPort(Bytes& out, std::uint16_t port) {
  // High byte first: 443 goes out as 0x01 0xBB.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
}

}  // namespace

std::optional<Bytes> proxyHeaderV2(std::string_view visitor) {
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    const std::size_t space = visitor.find(' ');
    // The first three fields must be followed by a space and the fourth must not, so exactly three
    // spaces pass.
    if ((space == std::string_view::npos) != (i == 3)) return std::nullopt;
    fields[i] = visitor.substr(0, space);
    visitor = i == 3 ? std::string_view() : visitor.substr(space + 1);
  }
  const auto source = addressOf(fields[0]);
  const auto sourcePort = portOf(fields[1]);
  const auto destination = addressOf(fields[2]);
  const auto destinationPort = portOf(fields[3]);
  if (!source || !sourcePort || !destination || !destinationPort) return std::nullopt;

  Bytes out(std::begin(kSignature), std::end(kSignature));
  out.push_back(kVersion2Proxy);
  if (source->is_v4() && destination->is_v4()) {
    out.push_back(kTcpOverIPv4);
    // The length of what follows, a 16-bit number like a port: two addresses of 4 bytes and two
    // ports of 2.
    putPort(out, 12);
    for (const ip::address* address : {&*source, &*destination}) {
      const auto bytes = address->to_v4().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  } else {
    out.push_back(kTcpOverIPv6);
    // Two addresses of 16 bytes and two ports of 2.
    putPort(out, 36);
    for (const ip::address* address : {&*source, &*destination}) {
      // One family covers both ends, so the IPv4 side of a mixed pair is written in mapped form.
      const auto bytes = address->is_v4() ? ip::make_address_v6(ip::v4_mapped, address->to_v4()).to_bytes()
                                          : address->to_v6().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  putPort(out, *sourcePort);
  putPort(out, *destinationPort);
  return out;
}

}  // namespace brivvo::protocol
