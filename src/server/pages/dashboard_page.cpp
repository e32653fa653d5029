// A tunnel's dashboard: every request names the tunnel by its token, and a
// wrong token counts as a guess against the visitor's address.

#include <chrono>

#include "server/pages/page_answers.h"
#include "server/pages/page_handlers.h"
#include "server/registry/service.h"

namespace brivvo::server::pages_detail {

namespace asio = boost::asio;

asio::awaitable<PageOutcome> serveDashboard(std::shared_ptr<Service> service,
                                            const PageRequest& request, PageKind page,
                                            PageConnection& connection) {
  const bool replay = page == PageKind::dashboardReplay;
  if (!replay && !isRead(request)) co_return co_await methodNotAllowed(connection, "GET, HEAD");

  const auto now = std::chrono::steady_clock::now();
  if (auto wait = service->guesses().blocked(request.peerAddress, now)) {
    co_return co_await tooManyGuesses(connection, *wait, page == PageKind::dashboard);
  }
  auto token = queryValue(request.target, "token");
  std::shared_ptr<TunnelRecord> record;
  if (token && !token->empty())
    record = service->records().findByProjectId(*token, WallClock::now());
  if (!record) {
    service->guesses().failed(request.peerAddress, now);
    if (page == PageKind::dashboard) {
      co_return co_await html(connection, 404,
                              messagePage("No such tunnel",
                                          "No tunnel has this token. The dashboard link of a "
                                          "tunnel works while the tunnel runs and for a while "
                                          "after it stops; check that the whole link was "
                                          "copied."),
                              kNoStore);
    }
    co_return co_await jsonError(connection, 404, "no tunnel has this token");
  }

  if (page == PageKind::dashboard) {
    co_return co_await html(connection, 200, std::string(kDashboardHtml), kNoStore);
  }
  if (page == PageKind::dashboardEvents) {
    // An open-ended stream has no head of its own to answer a HEAD with.
    if (request.method != "GET") co_return co_await methodNotAllowed(connection, "GET");
    co_return co_await serveFeed(service, record, connection);
  }
  if (page == PageKind::dashboardExchange) {
    auto id = exchangeId(request);
    const RecordedExchange* exchange = id ? record->find(*id) : nullptr;
    if (!exchange) co_return co_await jsonError(connection, 404, "no such exchange is recorded");
    co_return co_await json(connection, 200, exchangeDetailJson(*exchange));
  }
  co_return co_await serveReplay(service, record, request, connection);
}

}  // namespace brivvo::server::pages_detail
