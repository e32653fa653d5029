#pragma once
// The handlers of the service's pages, one a file; servePage
// (service_pages.cpp) picks one by the route. Each answers one request on
// the service's one thread. For the pages room only.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "server/pages/service_pages.h"

namespace brivvo::server {

class ClusterMembership;
class Service;
class TunnelRecord;

namespace pages_detail {

// A tunnel's dashboard, found by the token in the query: the page itself,
// its exchange details, and on to the live feed and the replays
// (dashboard_page.cpp).
boost::asio::awaitable<PageOutcome> serveDashboard(std::shared_ptr<Service> service,
                                                   const PageRequest& request, PageKind page,
                                                   PageConnection& connection);
// The dashboard's live feed of `record` as Server-Sent Events, until the page
// goes away, the record is dropped or the service stops (dashboard_feed.cpp).
boost::asio::awaitable<PageOutcome> serveFeed(std::shared_ptr<Service> service,
                                              std::shared_ptr<TunnelRecord> record,
                                              PageConnection& connection);
// Sends a recorded request through its tunnel again (replay_page.cpp).
boost::asio::awaitable<PageOutcome> serveReplay(std::shared_ptr<Service> service,
                                                std::shared_ptr<TunnelRecord> record,
                                                const PageRequest& request,
                                                PageConnection& connection);
// The account page and, with API keys, the tunnels of a key (account_page.cpp).
boost::asio::awaitable<PageOutcome> serveAccount(std::shared_ptr<Service> service,
                                                 const PageRequest& request,
                                                 PageConnection& connection);
// The pages read alike by everyone: the landing page, /healthz, /metrics,
// the assets and the not-found page (plain_pages.cpp). Only for reads.
boost::asio::awaitable<PageOutcome> servePlainPage(std::shared_ptr<Service> service,
                                                   const ClusterMembership* membership,
                                                   const PageRequest& request, PageKind page,
                                                   PageConnection& connection);

}  // namespace pages_detail
}  // namespace brivvo::server
