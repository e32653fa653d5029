#pragma once
// What a tunnel's link needs of the service that holds it, and all it may
// call there: the settings, the counters and budgets every link shares, the
// service's tasks, the tunnel's public TCP port, and telling the service
// that the link ended. The service implements it and outlives its links: it
// stops only once every task it runs, links' included, has ended. Only the
// service's thread calls it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brivvo::server {

struct ServerOptions;
struct AccessRecord;
class ServiceMetrics;
class BodyBudget;
class TunnelLink;

class LinkHost {
 public:
  virtual ~LinkHost() = default;

  virtual const boost::asio::any_io_executor& executor() const = 0;
  virtual const ServerOptions& options() const = 0;
  // The base domain, resolved ("localhost:7800").
  virtual const std::string& domain() const = 0;
  virtual ServiceMetrics& metrics() = 0;
  // Body bytes held across the service (see BodyBudget).
  virtual BodyBudget& bodyBudget() = 0;
  // Public requests forwarded and not yet answered: a graceful stop waits
  // for them.
  virtual std::size_t& exchangesInFlight() = 0;
  virtual void accessLog(const AccessRecord& record) = 0;
  // How long a closing handshake may take: shorter while the service stops.
  virtual std::chrono::milliseconds closeLimit() const = 0;
  // A task of the service: stopping cancels it.
  virtual void spawn(boost::asio::awaitable<void> task, const char* name) = 0;
  // A task that ends a connection gracefully: stopping lets it finish.
  virtual void spawnCloser(boost::asio::awaitable<void> task, const char* name) = 0;
  // The bound listener of a tunnel's public TCP port; nothing once it is
  // closed.
  virtual std::shared_ptr<boost::asio::ip::tcp::acceptor> tcpAcceptor(std::uint16_t port) const = 0;
  // The link of the tunnel under this name that takes the next request:
  // in a pool, the serving link with the fewest outstanding requests, ties
  // in turn, other than `besides` when another serves. Nothing when no link
  // serves it.
  virtual std::shared_ptr<TunnelLink> linkFor(std::string_view name,
                                              const TunnelLink* besides = nullptr) = 0;
  // Whether a link other than `link`, not draining, serves its pool.
  virtual bool othersServe(const TunnelLink& link) const = 0;
  // The link ended: its tunnel is held for its client to come back, or
  // released.
  virtual void linkEnded(const std::shared_ptr<TunnelLink>& link) = 0;
};

// One exchange counted in flight while it lives.
class InFlight {
 public:
  explicit InFlight(LinkHost& host) : count_(host.exchangesInFlight()) { ++count_; }
  ~InFlight() { --count_; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::size_t& count_;
};

}  // namespace brivvo::server
