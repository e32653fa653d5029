#pragma once
// Which handler a public request goes to, decided from its parsed head
// alone: the link endpoint, the service's pages, a tunnel's public HTTP or
// WebSocket traffic, or an answer of its own for a request that reaches
// nothing. Free of I/O.

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace brivvo::server {

// Beyond this many header lines a request gets 431.
inline constexpr std::size_t kMaxHeaderLines = 200;

enum class RouteKind {
  tooManyHeaderLines,  // 431
  targetNotAPath,      // 400
  noHost,              // 400: an HTTP/1.1 request without Host
  linkUpgrade,         // a tunnel client's link at /ws/tunnel
  linkEndpoint,        // /ws/tunnel without an upgrade: 426
  page,                // the service's own pages
  unknownHost,         // 404: neither the service nor a tunnel
  tunnelLoop,          // 508: came back in through one of our own tunnels
  tunnelWebSocket,     // a public WebSocket for a tunnel
  tunnelHttp,          // a public HTTP request for a tunnel
};

struct Route {
  RouteKind kind = RouteKind::unknownHost;
  std::string tunnelName;  // for the tunnel routes: the label, lower case

  bool operator==(const Route&) const = default;
};

Route classifyRequest(const boost::beast::http::request_header<>& request, std::string_view domain);

}  // namespace brivvo::server
