/*
 * Sorts a parsed request head into one route by a fixed chain of checks, where the first match
 * decides. Malformed heads leave first, then host and path pick the link endpoint, a page or a
 * tunnel.
 */
#include "server/routes.h"

#include <boost/beast/websocket/rfc6455.hpp>

#include "server/forward_rules.h"
#include "server/routing.h"

namespace brivvo::server {

namespace http = boost::beast::http;

Route classifyRequest(const http::request_header<>& request, std::string_view domain) {
  std::size_t lines = 0;
  // Counting stops at 201, so a huge head costs no more than one just past the limit.
  for (auto it = request.begin(); it != request.end() && lines <= kMaxHeaderLines; ++it) ++lines;
  if (lines > kMaxHeaderLines) return {RouteKind::tooManyHeaderLines, {}};
  const std::string_view target(request.target().data(), request.target().size());
  if (target.empty() || target.front() != '/') return {RouteKind::targetNotAPath, {}};
  const auto hostField = request[http::field::host];
  const std::string_view host(hostField.data(), hostField.size());
  if (request.version() >= 11 && host.empty()) return {RouteKind::noHost, {}};

  HostRoute byHost = routeHost(host, domain);
  const std::string_view path = target.substr(0, target.find('?'));
  const bool upgrade = boost::beast::websocket::is_upgrade(request);
  // On a tunnel's host this path is ordinary tunnel traffic, so it falls through to the checks
  // below.
  if (byHost.kind != HostKind::tunnel && path == kLinkPath) {
    return {upgrade ? RouteKind::linkUpgrade : RouteKind::linkEndpoint, {}};
  }
  if (byHost.kind == HostKind::service ||
      (byHost.kind == HostKind::unknown && servedOnOtherHosts(host, target))) {
    return {RouteKind::page, {}};
  }
  if (byHost.kind == HostKind::unknown) return {RouteKind::unknownHost, {}};
  // Only tunnel hosts get this far. The name sought must be the one forwardedFields writes into
  // Via.
  if (cameThroughUs(headerLinesOf(request), domain)) {
    return {RouteKind::tunnelLoop, std::move(byHost.tunnelName)};
  }
  return {upgrade ? RouteKind::tunnelWebSocket : RouteKind::tunnelHttp,
          std::move(byHost.tunnelName)};
}

}  // namespace brivvo::server
