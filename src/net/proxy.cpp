/*
 * Chooses a proxy for a target, then builds and checks the handshake bytes. selectProxy runs the
 * choice: loopback test, environment setting, exemption list, and only then the URL parse. For the
 * handshake the caller owns the order: request and check for CONNECT; greeting, choice, password
 * exchange if method 2 comes back, connect request and reply for SOCKS5. No state is kept between
 * calls, so the greeting and the choice check must be given the same password flag.
 */
#include "net/proxy.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "util/ascii.h"
#include "util/host_port.h"

namespace brivvo::net {
namespace {

namespace ip = boost::asio::ip;
using protocol::Bytes;
using protocol::ByteView;

// Tells IP literals from names: with the error_code overload a host name is an ordinary nullopt,
// not an exception, and callers branch on that.
std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits, so "80a" and an empty text fail. The range is checked before
  // the cast, which would turn 65616 into 80.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// First non-empty value among the names, in order.
std::optional<std::string> firstSet(const EnvLookup& env,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// An address only ever matches a block of its own family.
bool inNetwork(std::string_view cidr, const ip::address& address) {
  boost::system::error_code ec;
  if (address.is_v4()) {
    auto network = ip::make_network_v4(std::string(cidr), ec);
    if (ec) return false;
    auto mask = network.netmask().to_uint();
    return (address.to_v4().to_uint() & mask) == (network.network().to_uint() & mask);
  }
  auto network = ip::make_network_v6(std::string(cidr), ec);
  if (ec) return false;
  auto wanted = network.network().to_bytes();
  auto actual = address.to_v6().to_bytes();
  unsigned bits = network.prefix_length();
  // Runs until the prefix is used up: /20 takes 8, 8 and 4 bits with masks 0xFF, 0xFF and 0xF0. A
  // /0 skips the loop and matches.
  for (std::size_t i = 0; i < wanted.size() && bits > 0; ++i) {
    unsigned take = std::min(bits, 8u);
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((wanted[i] & mask) != (actual[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

struct NoProxyEntry {
  std::string_view host;
  std::optional<std::uint16_t> port;
};

// Splits "name", "name:port", "1.2.3.4:port", "::1" and "[::1]:port".
std::optional<NoProxyEntry> splitEntry(std::string_view entry) {
  const HostAndPort split = splitHostPort(entry);
  if (!split.wellFormed) return std::nullopt;
  NoProxyEntry out{split.host, std::nullopt};
  if (!split.hasPort) return out;
  out.port = parsePort(split.port);
  // An unreadable port drops the entry; keeping it without one would exempt the host on every
  // port.
  if (!out.port) return std::nullopt;
  return out;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits four 6-bit indexes; a shorter tail is padded, so "M"
// gives "TQ==" and "Ma" gives "TWE=". The unsigned char casts stop bytes from 0x80 up being
// sign-extended over their neighbours.
std::string base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(in[i])} << 16) |
                      (std::uint32_t{static_cast<unsigned char>(in[i + 1])} << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(in[i])} << 16;
    if (rest == 2) n |= std::uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Keeps a peer's text printable and short before it goes into an error.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200)) {
    // std::isprint needs a value in the unsigned char range, hence the cast. Line breaks become
    // '?', so the text stays on one line.
    out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  }
  return out;
}

const char* socks5ReplyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return nullptr;
  }
}

}  // namespace

EnvLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

Expected<ProxyURL> parseProxyURL(std::string_view text) {
  std::string withScheme(text);
  // A bare "host:port" is an HTTP proxy, as every other tool reads it.
  if (withScheme.find("://") == std::string::npos) withScheme.insert(0, "http://");
  // The result only refers to withScheme's characters, so that string must live until the last
  // field is read.
  auto parsed = boost::urls::parse_uri(withScheme);
  // The parser's message goes out without the setting itself, which may hold a password.
  if (!parsed) return Error{"invalid proxy URL: " + parsed.error().message()};
  auto scheme = asciiLower(parsed->scheme());
  ProxyURL proxy;
  std::uint16_t defaultPort = 0;
  if (scheme == "http") {
    proxy.kind = ProxyKind::httpConnect;
    defaultPort = 80;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    proxy.kind = ProxyKind::socks5;
    defaultPort = 1080;
  } else {
    return Error{"unsupported proxy scheme \"" + printable(scheme) + "\""};
  }
  // host() would keep the brackets of an IPv6 literal; this way "[::1]" is stored as "::1".
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    proxy.host = parsed->host_ipv6_address().to_string();
  } else {
    proxy.host = parsed->host();
  }
  if (proxy.host.empty()) return Error{"invalid proxy URL: no host"};
  if (parsed->has_port()) {
    auto port = parsePort(parsed->port());
    if (!port || *port == 0) return Error{"invalid proxy URL: bad port"};
    proxy.port = *port;
  } else {
    proxy.port = defaultPort;
  }
  if (parsed->has_userinfo()) {
    // Both come back percent-decoded: p%40ss in the URL becomes p@ss.
    proxy.user = parsed->user();
    proxy.password = parsed->password();
  }
  return proxy;
}

bool isLoopbackHost(std::string_view host) {
  if (asciiLower(host) == "localhost") return true;
  auto address = parseAddress(host);
  if (!address) return false;
  if (address->is_v6() && address->to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address->to_v6()).is_loopback();
  }
  return address->is_loopback();
}

bool noProxyMatches(std::string_view noProxy, std::string_view rawHost, std::uint16_t port) {
  std::string host = asciiLower(rawHost);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto hostAddress = parseAddress(host);
  // The loop's views point into this lower-cased copy, so it must outlive them.
  std::string list = asciiLower(noProxy);
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Ranges are handled before the port split. One that is malformed or of the other family is
    // skipped and does not end the search.
    if (entry.find('/') != std::string_view::npos) {
      if (hostAddress && inNetwork(entry, *hostAddress)) return true;
      continue;
    }
    auto split = splitEntry(entry);
    if (!split) continue;
    if (split->port && *split->port != port) continue;
    // Addresses compare by value, so 0:0:0:0:0:0:0:1 equals ::1. The continue keeps an address
    // entry out of the suffix test below.
    if (auto entryAddress = parseAddress(split->host)) {
      if (hostAddress && *entryAddress == *hostAddress) return true;
      continue;
    }
    std::string_view name = split->host;
    if (name.starts_with('.')) name.remove_prefix(1);
    // A lone "." leaves an empty name, which would otherwise match any host ending in a dot.
    if (name.empty()) continue;
    if (host == name) return true;
    // The suffix must start at a label: for "example.com", "api.example.com" has '.' at index 15 -
    // 11 - 1 = 3 and matches, while "badexample.com" has 'd' at index 2 and does not. The size
    // test keeps that index from wrapping.
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Expected<std::optional<ProxyURL>> selectProxy(bool secure, std::string_view host,
                                              std::uint16_t port, const EnvLookup& env) {
  // Loopback and exempt targets return before the setting is parsed, so a broken proxy URL cannot
  // fail them. For other targets it is an error, not a reason to go direct.
  if (isLoopbackHost(host)) return std::optional<ProxyURL>{};
  auto setting = secure ? firstSet(env, {"HTTPS_PROXY", "https_proxy"})
                        : firstSet(env, {"HTTP_PROXY", "http_proxy"});
  if (!setting) return std::optional<ProxyURL>{};
  if (auto noProxy = firstSet(env, {"NO_PROXY", "no_proxy"});
      noProxy && noProxyMatches(*noProxy, host, port)) {
    return std::optional<ProxyURL>{};
  }
  auto proxy = parseProxyURL(*setting);
  if (!proxy) return proxy.error();
  return std::optional<ProxyURL>{std::move(*proxy)};
}

std::string buildConnectRequest(const ProxyURL& proxy, std::string_view host, std::uint16_t port) {
  std::string target = joinHostPort(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  // The colon is there even when the password is empty; "a" with password "b" is sent as "YTpi".
  if (proxy.user) {
    request += "Proxy-Authorization: Basic " + base64(*proxy.user + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  return request;
}

Expected<void> checkConnectResponse(std::string_view head) {
  // Without a line break the whole head counts as the status line. The checks below rely on fixed
  // positions: space at 8, status digits at 9 to 11, then the end or a space at 12. The length is
  // tested before any of these is read.
  std::string_view statusLine = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  bool wellFormed = statusLine.starts_with("HTTP/1.") && statusLine.size() >= 12 &&
                    statusLine[8] == ' ' &&
                    std::isdigit(static_cast<unsigned char>(statusLine[9])) &&
                    std::isdigit(static_cast<unsigned char>(statusLine[10])) &&
                    std::isdigit(static_cast<unsigned char>(statusLine[11])) &&
                    (statusLine.size() == 12 || statusLine[12] == ' ');
  if (!wellFormed) return Error{"proxy: malformed CONNECT response: " + printable(statusLine)};
  // The first digit decides, so 204 passes as 200 does, and 407 is reported as a refusal.
  if (statusLine[9] != '2') return Error{"proxy refused CONNECT: " + printable(statusLine)};
  return {};
}

Bytes socks5Greeting(bool offerPassword) {
  if (offerPassword) return {5, 2, 0, 2};
  return {5, 1, 0};
}

Expected<std::uint8_t> parseSocks5Choice(ByteView reply, bool offeredPassword) {
  if (reply.size() != 2 || reply[0] != 5) return Error{"socks5: not a SOCKS5 server"};
  std::uint8_t method = reply[1];
  // Method 2 counts only if it was offered; otherwise the caller would have to send credentials it
  // does not have.
  if (method == 0 || (method == 2 && offeredPassword)) return method;
  if (method == 0xFF) return Error{"socks5: no acceptable authentication method"};
  return Error{"socks5: server chose an authentication method not offered"};
}

Expected<Bytes> socks5PasswordRequest(std::string_view user, std::string_view password) {
  // Each length travels in one byte, and the casts below would silently turn 256 into 0.
  if (user.empty() || user.size() > 255 || password.size() > 255) {
    return Error{"socks5: user name must be 1 to 255 bytes and password at most 255 bytes"};
  }
  Bytes out{1, static_cast<std::uint8_t>(user.size())};
  protocol::putBytes(out, user);
  out.push_back(static_cast<std::uint8_t>(password.size()));
  protocol::putBytes(out, password);
  return out;
}

Expected<void> parseSocks5PasswordReply(ByteView reply) {
  if (reply.size() != 2 || reply[0] != 1) return Error{"socks5: malformed authentication reply"};
  if (reply[1] != 0) return Error{"socks5: user name or password rejected"};
  return {};
}

Expected<Bytes> socks5ConnectRequest(std::string_view host, std::uint16_t port) {
  Bytes out{5, 1, 0};
  // An address has a fixed length given by its type byte; a name needs a length byte before it, so
  // "example.com" goes out as 3, 11 and its characters.
  if (auto address = parseAddress(host)) {
    if (address->is_v4()) {
      out.push_back(1);
      for (auto b : address->to_v4().to_bytes()) out.push_back(b);
    } else {
      out.push_back(4);
      for (auto b : address->to_v6().to_bytes()) out.push_back(b);
    }
  } else {
    if (host.empty() || host.size() > 255) return Error{"socks5: host name too long"};
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    protocol::putBytes(out, host);
  }
  protocol::putU16(out, port);
  return out;
}

Expected<std::size_t> socks5ConnectReplyRemainder(ByteView head) {
  if (head.size() != 5 || head[0] != 5) return Error{"socks5: malformed connect reply"};
  if (head[1] != 0) {
    const char* text = socks5ReplyText(head[1]);
    return Error{text ? std::string("socks5: ") + text
                      : "socks5: connect failed with code " + std::to_string(head[1])};
  }
  // The fifth byte is already part of the address, hence the - 1: IPv4 leaves 5 bytes, IPv6 leaves
  // 17. For a name that byte is the length, so a name of 11 leaves 11 + 2 = 13.
  switch (head[3]) {
    case 1:
      return std::size_t{4 + 2 - 1};
    case 4:
      return std::size_t{16 + 2 - 1};
    case 3:
      return std::size_t{head[4]} + 2;
    default:
      return Error{"socks5: unknown address type " + std::to_string(head[3])};
  }
}

}  // namespace brivvo::net
