/*
 * Turns a request's parsed head into a single Route, which the connection code then acts on.
 * classifyRequest makes its checks in a fixed order and returns at the first that decides:
 * malformed heads, the link endpoint, pages, unknown hosts, and last the tunnel kinds. It looks
 * paths up through pageAt and builds each result through route, which alone sets httpsOnly. No
 * state is kept between calls.
 */
#include "server/rules/routes.h"

#include <boost/beast/websocket/rfc6455.hpp>

#include "server/rules/forward_rules.h"
#include "server/rules/hosts.h"

namespace brivvo::server {
namespace {

namespace http = boost::beast::http;

// Matches the whole path exactly, case included, so "/dashboard/" gives none; the caller has
// already cut off the query.
PageKind pageAt(std::string_view path) {
  struct Known {
    std::string_view path;
    PageKind page;
  };
  static constexpr Known kPages[] = {
      {"/", PageKind::landing},
      {"/account", PageKind::account},
      {"/healthz", PageKind::health},
      {"/metrics", PageKind::metrics},
      {"/dashboard", PageKind::dashboard},
      {"/dashboard/events", PageKind::dashboardEvents},
      {"/dashboard/exchange", PageKind::dashboardExchange},
      {"/dashboard/replay", PageKind::dashboardReplay},
      {kDashboardScriptPath, PageKind::dashboardScript},
      {kStylesheetPath, PageKind::stylesheet},
      {kIconPath, PageKind::icon},
      {"/favicon.ico", PageKind::favicon},
  };
  for (const Known& known : kPages) {
    if (known.path == path) return known.page;
  }
  return PageKind::none;
}

// Health checks and metrics scrapers name the service by any host.
bool anyHostPage(PageKind page) { return page == PageKind::health || page == PageKind::metrics; }

Route route(RouteKind kind, std::string tunnelName = {}, PageKind page = PageKind::none) {
  Route out;
  out.kind = kind;
  out.tunnelName = std::move(tunnelName);
  out.page = page;
  switch (kind) {
    case RouteKind::page:
      // PageKind::none counts here too, so an unknown path is redirected to https before it gets
      // its 404.
      out.httpsOnly = !anyHostPage(page);
      break;
    case RouteKind::tunnelLoop:
    case RouteKind::tunnelWebSocket:
    case RouteKind::tunnelHttp:
      out.httpsOnly = true;
      break;
    default:
      out.httpsOnly = false;
  }
  return out;
}

}  // namespace

Route classifyRequest(const http::request_header<>& request, std::string_view domain) {
  std::size_t lines = 0;
  // Counting stops one past the limit, which is enough to refuse.
  for (auto it = request.begin(); it != request.end() && lines <= kMaxHeaderLines; ++it) ++lines;
  if (lines > kMaxHeaderLines) return route(RouteKind::tooManyHeaderLines);
  const std::string_view target(request.target().data(), request.target().size());
  if (target.empty() || target.front() != '/') return route(RouteKind::targetNotAPath);
  const auto hostField = request[http::field::host];
  const std::string_view host(hostField.data(), hostField.size());
  // An HTTP/1.0 request without Host goes on with an empty host.
  if (request.version() >= 11 && host.empty()) return route(RouteKind::noHost);

  HostRoute byHost = routeHost(host, domain);
  // "/dashboard?token=x" becomes "/dashboard"; without a '?', find gives npos and substr keeps the
  // whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  const bool upgrade = boost::beast::websocket::is_upgrade(request);
  // On a tunnel's host this path belongs to the tunnel, like "/metrics" or any other.
  if (byHost.kind != HostKind::tunnel && path == kLinkPath) {
    return route(upgrade ? RouteKind::linkUpgrade : RouteKind::linkEndpoint);
  }
  const PageKind page = byHost.kind == HostKind::tunnel ? PageKind::none : pageAt(path);
  // Besides the base domain, the service's pages answer on a host that is an
  // IP address (a client pointed at the service's address prints dashboard
  // links on it, and no DNS answer can have pointed a stranger's name
  // there), and health checks and metrics on any host.
  if (byHost.kind == HostKind::service ||
      (byHost.kind == HostKind::unknown && (anyHostPage(page) || isAddressHost(host)))) {
    return route(RouteKind::page, {}, page);
  }
  if (byHost.kind == HostKind::unknown) return route(RouteKind::unknownHost);
  // Tested before the upgrade is looked at, so a looping WebSocket is refused as well.
  if (cameThroughUs(headerLinesOf(request), domain)) {
    return route(RouteKind::tunnelLoop, std::move(byHost.tunnelName));
  }
  return route(upgrade ? RouteKind::tunnelWebSocket : RouteKind::tunnelHttp,
               std::move(byHost.tunnelName));
}

}  // namespace brivvo::server
