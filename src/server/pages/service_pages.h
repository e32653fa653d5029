#pragma once
// The service's own pages on its base domain, served on a connection the
// listener hands over: the landing page, /healthz, /metrics, /account, each
// tunnel's dashboard with its live feed, exchange details and replays, and
// the assets they use. Runs on the service's one thread.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/rules/forward_rules.h"
#include "server/rules/routes.h"

namespace brivvo::server {

class ClusterMembership;
class Service;

// Forms and replays are small; a larger page request body gets 413.
inline constexpr std::size_t kMaxPageBody = 16 * 1024;

struct PageRequest {
  std::string method;
  std::string target;
  std::string host;    // the Host header
  std::string origin;  // the Origin header; empty when absent
  std::string scheme;  // "http" or "https", as the client sees the service
  std::string body;
  std::string peerAddress;  // the visitor's address
};

// The connection a page is written to, whatever lies beneath it.
class PageConnection {
 public:
  virtual ~PageConnection() = default;
  // A whole response; Content-Length is added. False when the write failed.
  virtual boost::asio::awaitable<bool> respond(int status, HeaderLines headers,
                                               std::string body) = 0;
  // An open-ended response ended by closing the connection: the head first,
  // then parts as they come.
  virtual boost::asio::awaitable<bool> beginStream(int status, HeaderLines headers) = 0;
  virtual boost::asio::awaitable<bool> writePart(std::string_view bytes) = 0;
};

struct PageOutcome {
  int status = 0;
  std::uint64_t bytes = 0;  // body bytes written
  bool reusable = false;    // the connection may serve another request
};

// Answers one request for a page of the service's own, chosen by routing.
// `cluster`: this node's part in a cluster, when it is in one.
boost::asio::awaitable<PageOutcome> servePage(std::shared_ptr<Service> service,
                                              const ClusterMembership* cluster, PageRequest request,
                                              PageKind page, PageConnection& connection);

}  // namespace brivvo::server
