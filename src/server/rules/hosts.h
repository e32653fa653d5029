#pragma once
// The parts of a Host that routing reads, the public URL of a tunnel, and the
// answers for requests that reach no tunnel. Free of I/O; the decisions that
// use them are made in routes.h.

#include <string>
#include <string_view>

namespace brivvo::server {

inline constexpr std::string_view kLinkPath = "/ws/tunnel";

// The host part of a Host header or a domain: lower case, without the port,
// brackets or a trailing dot. "Abc.LocalHost:7800" -> "abc.localhost".
std::string hostWithoutPort(std::string_view host);

enum class HostKind {
  service,  // the base domain itself
  tunnel,   // <name>.<base domain>
  unknown,  // anything else, an absent Host included
};

struct HostRoute {
  HostKind kind = HostKind::unknown;
  std::string tunnelName;  // for HostKind::tunnel: the label, lower case
};

// Matches case-insensitively and ignores any port on either side, so a proxy
// in front that rewrites the port still reaches the right tunnel. Only one
// label may stand before the base domain.
HostRoute routeHost(std::string_view hostHeader, std::string_view domain);

// True for a Host (port optional) that is an IP address, not a name: the
// service is reached by its address, and no DNS answer can have pointed a
// stranger's name there.
bool isAddressHost(std::string_view host);

// A tunnel's own host name, "<name>.<domain>" without the domain's port:
// the only domain its cookies may name.
std::string tunnelHost(std::string_view name, std::string_view domain);

// "http://<name>.<domain>".
std::string publicUrl(std::string_view scheme, std::string_view name, std::string_view domain);

// One of the service's own pages, or the 404 page for a path it lacks.
struct Page {
  int status = 200;
  std::string body;  // text/plain; charset=utf-8
};

// The answers for requests that reach no tunnel.
Page unknownHostPage(std::string_view host);
Page noSuchTunnelPage(std::string_view name, std::string_view domain);

}  // namespace brivvo::server
