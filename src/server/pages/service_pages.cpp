// Picks the handler of a page by its route; each lives in a file of its own
// (page_handlers.h).

#include "server/pages/service_pages.h"

#include "server/pages/page_answers.h"
#include "server/pages/page_handlers.h"

namespace brivvo::server {

namespace asio = boost::asio;

asio::awaitable<PageOutcome> servePage(std::shared_ptr<Service> service,
                                       const ClusterMembership* membership, PageRequest request,
                                       PageKind page, PageConnection& connection) {
  switch (page) {
    case PageKind::dashboard:
    case PageKind::dashboardEvents:
    case PageKind::dashboardExchange:
    case PageKind::dashboardReplay:
      co_return co_await pages_detail::serveDashboard(service, request, page, connection);
    case PageKind::account:
      co_return co_await pages_detail::serveAccount(service, request, connection);
    default:
      break;
  }
  if (!pages_detail::isRead(request)) {
    co_return co_await pages_detail::methodNotAllowed(connection, "GET, HEAD");
  }
  co_return co_await pages_detail::servePlainPage(service, membership, request, page, connection);
}

}  // namespace brivvo::server
