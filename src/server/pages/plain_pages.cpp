// The pages everyone reads alike, with nothing to look up but the service's
// own state: the landing page, /healthz, /metrics, the assets, and the
// answer for a path the service has no page at.

#include "server/cluster/membership.h"
#include "server/pages/page_answers.h"
#include "server/pages/page_handlers.h"
#include "server/registry/service.h"

namespace brivvo::server::pages_detail {
namespace {

namespace asio = boost::asio;

// A node of a cluster also says whether it reaches the shared registry;
// without it, its own tunnels still serve, so it stays healthy for a load
// balancer.
std::string healthText(const ClusterMembership* membership) {
  std::string text = "ok\n";
  if (membership) {
    const Cluster& cluster = membership->cluster();
    text += "node: " + cluster.nodeAddress() + "\n";
    text += cluster.redisUp() ? std::string("redis: reachable\n")
                              : "redis: unreachable (" + cluster.redisError() + ")\n";
  }
  return text;
}

// Each link of each pool (a tunnel served by more than one link): the
// requests it was given, those it has not answered yet, and whether it
// drains. Labelled by tunnel name and link number, as the dashboard shows
// them.
std::string poolMetrics(Service& service) {
  std::string requests, outstanding, draining;
  service.registry().forEachLive([&](const std::shared_ptr<TunnelLink>& link) {
    if (!link->record() || link->record()->links().size() < 2) return;
    const std::string labels =
        "{tunnel=\"" + link->name() + "\",link=\"" + std::to_string(link->number()) + "\"} ";
    requests +=
        "brivvo_pool_link_requests_total" + labels + std::to_string(link->requestsSent()) + "\n";
    outstanding +=
        "brivvo_pool_link_outstanding" + labels + std::to_string(link->outstanding()) + "\n";
    draining += "brivvo_pool_link_draining" + labels + (link->draining() ? "1\n" : "0\n");
  });
  if (requests.empty()) return {};
  return "# HELP brivvo_pool_link_requests_total Requests sent on each link of a pool.\n"
         "# TYPE brivvo_pool_link_requests_total counter\n" +
         requests +
         "# HELP brivvo_pool_link_outstanding Requests each link of a pool has not answered.\n"
         "# TYPE brivvo_pool_link_outstanding gauge\n" +
         outstanding +
         "# HELP brivvo_pool_link_draining Whether a link of a pool drains (gets no new "
         "requests).\n"
         "# TYPE brivvo_pool_link_draining gauge\n" +
         draining;
}

std::string metricsText(Service& service, const ClusterMembership* membership) {
  std::string text = service.metrics().format(service.tunnelCount(), service.linkBacklogBytes(),
                                              service.bodyBudget().held());
  text += poolMetrics(service);
  if (membership) {
    const Cluster& cluster = membership->cluster();
    text +=
        "# HELP brivvo_cluster_redis_up Whether this node reaches the shared registry.\n"
        "# TYPE brivvo_cluster_redis_up gauge\n"
        "brivvo_cluster_redis_up " +
        std::string(cluster.redisUp() ? "1" : "0") + "\n";
    text = withLabel(text, "node", cluster.nodeAddress());
  }
  return text;
}

asio::awaitable<PageOutcome> asset(PageConnection& connection, std::string_view contentType,
                                   std::string_view bytes) {
  const HeaderLines headers = baseHeaders(contentType, kRevalidate);
  co_return co_await answer(connection, 200, headers, std::string(bytes));
}

}  // namespace

asio::awaitable<PageOutcome> servePlainPage(std::shared_ptr<Service> service,
                                            const ClusterMembership* membership,
                                            const PageRequest& request, PageKind page,
                                            PageConnection& connection) {
  switch (page) {
    case PageKind::landing:
      co_return co_await html(connection, 200, landingPage(serviceView(*service, request)));
    case PageKind::health: {
      const HeaderLines headers = baseHeaders("text/plain; charset=utf-8", kNoStore);
      co_return co_await answer(connection, 200, headers, healthText(membership));
    }
    case PageKind::metrics: {
      const HeaderLines headers = baseHeaders("text/plain; version=0.0.4; charset=utf-8", kNoStore);
      co_return co_await answer(connection, 200, headers, metricsText(*service, membership));
    }
    case PageKind::dashboardScript:
      co_return co_await asset(connection, "text/javascript; charset=utf-8", kDashboardScript);
    case PageKind::stylesheet:
      co_return co_await asset(connection, "text/css; charset=utf-8", kStylesheet);
    case PageKind::icon:
      co_return co_await asset(connection, "image/svg+xml", kIcon);
    case PageKind::favicon: {
      HeaderLines headers = baseHeaders("text/plain; charset=utf-8", kRevalidate);
      headers.emplace_back("Location", std::string(kIconPath));
      co_return co_await answer(connection, 301, headers, "");
    }
    default:
      break;
  }
  const std::string path = request.target.substr(0, request.target.find('?'));
  co_return co_await html(
      connection, 404, messagePage("404 Not Found", "This service has no page at " + path + "."));
}

}  // namespace brivvo::server::pages_detail
