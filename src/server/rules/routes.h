#pragma once
// Where a public request goes, decided from its parsed head alone: the link
// endpoint, one of the service's own pages, a tunnel's public HTTP or
// WebSocket traffic, or an answer of its own for a request that reaches
// nothing; and whether plain HTTP for it is sent to https. Every routing
// decision of the service is made here, in one place. Free of I/O.

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/rules/limits.h"

namespace brivvo::server {

// Where the service's own assets live.
inline constexpr std::string_view kDashboardScriptPath = "/assets/dashboard.js";
inline constexpr std::string_view kStylesheetPath = "/assets/brivvo.css";
inline constexpr std::string_view kIconPath = "/assets/icon.svg";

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

// The service's own pages, by path.
enum class PageKind {
  none,  // no page at that path: 404
  landing,
  account,
  health,
  metrics,
  dashboard,
  dashboardEvents,
  dashboardExchange,
  dashboardReplay,
  dashboardScript,
  stylesheet,
  icon,
  favicon,
};

struct Route {
  RouteKind kind = RouteKind::unknownHost;
  std::string tunnelName;          // for the tunnel routes: the label, lower case
  PageKind page = PageKind::none;  // for RouteKind::page
  // On a TLS listener, plain HTTP for this route is sent to https: tunnels
  // and pages, but not a link (a client on the same machine speaks plain
  // WebSocket to a local service), nor health checks and metrics scrapers,
  // nor requests that reach nothing.
  bool httpsOnly = false;

  bool operator==(const Route&) const = default;
};

Route classifyRequest(const boost::beast::http::request_header<>& request, std::string_view domain);

}  // namespace brivvo::server
