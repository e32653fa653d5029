#pragma once
// Proxy rules for outgoing WebSocket links, free of I/O: which proxy the
// environment names for a target, NO_PROXY matching, and the bytes of the
// HTTP CONNECT and SOCKS5 exchanges. The dialer does the I/O around them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "util/expected.h"

namespace brivvo::net {

// Reads one environment variable; nullopt when unset. Injectable so the rules
// can be tested without touching the process environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvLookup processEnvironment();

enum class ProxyKind { httpConnect, socks5 };

struct ProxyURL {
  ProxyKind kind = ProxyKind::httpConnect;
  std::string host;  // without IPv6 brackets
  std::uint16_t port = 0;
  // Credentials are used only when the URL carries a user name; they never
  // appear in an error text.
  std::optional<std::string> user;
  std::string password;

  bool operator==(const ProxyURL&) const = default;
};

// Parses a proxy setting: "http://[user:pass@]host[:port]", "socks5://...",
// "socks5h://...", or "host:port" without a scheme (taken as http). Fails with
// "unsupported proxy scheme \"ftp\"" for any other scheme.
Expected<ProxyURL> parseProxyURL(std::string_view text);

// "localhost" and loopback addresses (127.0.0.0/8, ::1) never go through a
// proxy.
bool isLoopbackHost(std::string_view host);

// True when NO_PROXY (a comma-separated list) exempts host:port: "*" matches
// everything; a name matches itself and its subdomains, with or without a
// leading "."; IP addresses and CIDR ranges match addresses; an entry with
// ":port" matches only that port. Case-insensitive.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::uint16_t port);

// The proxy for a ws (secure = false) or wss (secure = true) target, from
// HTTP_PROXY/http_proxy or HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy
// (upper case first; an empty value counts as unset). nullopt: go direct.
Expected<std::optional<ProxyURL>> selectProxy(bool secure, std::string_view host,
                                              std::uint16_t port, const EnvLookup& env);

// The CONNECT request head, with basic Proxy-Authorization when the proxy URL
// carries a user name.
std::string buildConnectRequest(const ProxyURL& proxy, std::string_view host, std::uint16_t port);

// Checks the proxy's answer head (status line and headers, up to the blank
// line). A non-2xx answer fails with its status line.
Expected<void> checkConnectResponse(std::string_view head);

// SOCKS5 (RFC 1928, RFC 1929).
protocol::Bytes socks5Greeting(bool offerPassword);
// The server's method choice (2 bytes) -> the chosen method (0 or 2).
Expected<std::uint8_t> parseSocks5Choice(protocol::ByteView reply, bool offeredPassword);
// Fails when the user name or password is longer than 255 bytes.
Expected<protocol::Bytes> socks5PasswordRequest(std::string_view user, std::string_view password);
Expected<void> parseSocks5PasswordReply(protocol::ByteView reply);
// IP literals travel as addresses, names as names for the proxy to resolve.
Expected<protocol::Bytes> socks5ConnectRequest(std::string_view host, std::uint16_t port);
// Given the first 5 bytes of the connect reply, how many bytes remain (the
// rest of the bound address and the port); fails on a refusal.
Expected<std::size_t> socks5ConnectReplyRemainder(protocol::ByteView head);

}  // namespace brivvo::net
