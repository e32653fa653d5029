#pragma once
// The running tunnel service: its settings, its tunnels (the I/O-free
// registry with the I/O it needs: public TCP ports, the expiry of held
// tunnels, the links it admits), and what every connection shares: records,
// metrics, budgets, the guess limiter, the count of connections per address,
// the access log, and the tasks that stop with it. Its links reach it only
// through LinkHost. Everything here runs on one io_context, on one thread,
// so nothing takes a lock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "net/task_group.h"
#include "net/websocket.h"
#include "server/link/link_host.h"
#include "server/link/tunnel_link.h"
#include "server/record/access_log.h"
#include "server/record/metrics.h"
#include "server/record/recording.h"
#include "server/registry/tcp_ports.h"
#include "server/rules/body_budget.h"
#include "server/rules/guess_limiter.h"
#include "server/rules/name_reservations.h"
#include "server/rules/options.h"
#include "server/rules/registration.h"
#include "server/rules/tunnel_registry.h"
#include "util/log.h"

namespace brivvo::server {

// How long a public WebSocket waits for the client to report its local
// server's answer (with the handshake extension) before it gets 502.
inline constexpr std::chrono::milliseconds kWebSocketOpenLimit{10'000};

// Who a tunnel counts against: its API key (the key itself is kept
// nowhere: its digest stands for it), or the address it registered from.
std::string tunnelOwner(const Registration& registration, const std::string& peerAddress);

// What the tunnel's record keeps of its registration.
TunnelFacts tunnelFacts(std::string name, std::string publicUrl,
                        std::optional<std::uint16_t> tcpPort, const Registration& registration);

// A link whose registration was admitted: the link, and the reply it begins
// with.
struct AdmittedLink {
  std::shared_ptr<TunnelLink> link;
  std::string reply;
};

// A registration refused: why (said in the close frame), and the close code.
struct LinkRefusal {
  std::string reason;
  std::uint16_t closeCode = 0;
};

// What a fresh tunnel is given before it is admitted, in a cluster: its
// name (and public TCP port) claimed across the cluster, and its resume
// secret. Without one, the service draws them itself.
struct FreshTunnel {
  std::string name;
  std::optional<std::uint16_t> port;
  std::string resumeSecret;
};

class Service : public LinkHost, public std::enable_shared_from_this<Service> {
 public:
  using Registry = TunnelRegistry<std::shared_ptr<TunnelLink>, TunnelRecord>;

  Service(boost::asio::any_io_executor executor, ServerOptions options, std::string domain,
          std::optional<ApiKeys> apiKeys);

  // ---- LinkHost ----
  const boost::asio::any_io_executor& executor() const override { return executor_; }
  const ServerOptions& options() const override { return options_; }
  const std::string& domain() const override { return domain_; }
  ServiceMetrics& metrics() override { return metrics_; }
  BodyBudget& bodyBudget() override { return bodyBudget_; }
  std::size_t& exchangesInFlight() override { return exchangesInFlight_; }
  void accessLog(const AccessRecord& record) override;
  std::chrono::milliseconds closeLimit() const override;
  void spawn(boost::asio::awaitable<void> task, const char* name) override {
    tasks_.spawn(std::move(task), name);
  }
  void spawnCloser(boost::asio::awaitable<void> task, const char* name) override {
    closers_.spawn(std::move(task), name);
  }
  std::shared_ptr<boost::asio::ip::tcp::acceptor> tcpAcceptor(std::uint16_t port) const override {
    return tcpPorts_.acceptor(port);
  }
  std::shared_ptr<TunnelLink> linkFor(std::string_view name,
                                      const TunnelLink* besides = nullptr) override;
  bool othersServe(const TunnelLink& link) const override;
  // The tunnel is held for its client to come back (its TCP port stays
  // bound, not accepting), or released when the service stops; a pool's
  // link leaves the others serving.
  void linkEnded(const std::shared_ptr<TunnelLink>& link) override;

  // ---- Settings ----
  const ApiKeys* apiKeys() const { return apiKeys_ ? &*apiKeys_ : nullptr; }
  // Settings read again (SIGHUP): API keys, limits, caps and throttling
  // apply at once, links and tunnels staying as they are. Returns the names
  // of the options that changed and take effect only at a restart.
  std::vector<std::string> reload(const ServerOptions& next, std::optional<ApiKeys> apiKeys);

  // ---- Tunnels ----
  // The live link of the tunnel with this name, or with this public TCP
  // port.
  std::shared_ptr<TunnelLink> findTunnel(std::string_view name) const;
  // In a pool, the link that takes the next one (linkFor).
  std::shared_ptr<TunnelLink> findTunnelOnPort(std::uint16_t port);
  // The tunnel is held here, its link ended, for its client to come back.
  bool holdsOffline(std::string_view name) const;
  std::size_t tunnelCount() const { return registry_.liveCount(); }
  // Bytes queued on every live link for its client.
  std::uint64_t linkBacklogBytes() const;

  // The gate every registration passes first: API keys and their throttle,
  // and a service that is stopping.
  std::optional<LinkRefusal> gate(const Registration& registration, const std::string& peerAddress);
  // A registration read from a new link, through every check: the gate, the
  // registry's admission, a public TCP port. An admitted link is named,
  // recorded and live; a tunnel it takes over has been ended. `fresh` names
  // a fresh tunnel (in a cluster, where every fresh one must have been
  // given its name).
  std::variant<AdmittedLink, LinkRefusal> admit(std::shared_ptr<net::WebSocketEndpoint> peer,
                                                Registration registration,
                                                const std::string& peerAddress,
                                                const FreshTunnel* fresh = nullptr);
  // The tunnel goes from here, link and all (another node took it over).
  void dropTunnel(const std::string& name, const std::string& why);
  // Told the name of every tunnel released here (not held, not dropped): a
  // cluster lets its claim go.
  void onReleased(std::function<void(const std::string& name)> released) {
    released_ = std::move(released);
  }
  // In a cluster: a fresh tunnel is admitted only with the name it was
  // given across the cluster.
  void requireGivenNames() { namesGiven_ = true; }
  // ---- Names a client asks for ----
  // Why the registration may not have the name it asks for: one of the
  // service's own or the operator's, reserved for another API key, or its
  // key keeps as many names as it may. Nothing when it may, or asks for none.
  std::optional<LinkRefusal> nameRefusal(const Registration& registration) const;
  // Whether a fresh random name must avoid this one: someone keeps it.
  bool nameKept(std::string_view name) const;
  // With API keys, a link's key uses the name it asked for from now:
  // reserved to it, or its reservation renewed, and saved under
  // --state-dir. Nothing for a link that asked for no name.
  void nameUsed(const TunnelLink& link);
  // In a cluster the reservations made by use live in Redis: the cluster
  // checks them before admission, and is told each use here; the
  // operator's (the API key file's) stay checked here.
  void shareNames(std::function<void(const std::string& name, const std::string& keyDigest)> used) {
    namesUsed_ = std::move(used);
  }
  const NameReservations& names() const { return names_; }

  // The registry and the ports, for what a cluster adds to admission.
  Registry& registry() { return registry_; }
  TcpPorts& tcpPorts() { return tcpPorts_; }

  // ---- What every connection shares ----
  TunnelRecords& records() { return records_; }
  // Wrong API keys and dashboard tokens, per visitor address.
  GuessLimiter& guesses() { return guesses_; }
  // Public connections open per visitor address: false when this one is
  // over the cap (and not counted).
  bool connectionOpened(const std::string& address);
  void connectionClosed(const std::string& address);

  // ---- Stopping ----
  bool stopping() const { return stopping_; }
  // Draining: about to stop, letting requests in flight finish; public
  // connections are not kept alive.
  void drain() { draining_ = true; }
  bool draining() const { return draining_ || stopping_; }
  std::size_t requestsInFlight() const { return exchangesInFlight_; }
  // Ends every link (each with a close frame), then cancels every task but
  // the closers; new connections are no longer served.
  void stop();
  // Resumes once every task and closer has ended.
  boost::asio::awaitable<void> stopped();

 private:
  boost::asio::awaitable<void> expireHold(std::string name, Registry::Clock::time_point since,
                                          Registry::Clock::time_point at);
  void released(const std::string& name) {
    if (released_) released_(name);
  }
  ReplyExtensions replyExtensions() const;
  // A registration past the registry's decision, on its way to a link.
  struct Admitting {
    std::shared_ptr<net::WebSocketEndpoint> peer;
    Registration registration;
    std::string peerAddress;
    ReplyExtensions extensions;
  };
  // The link for it, named and recorded, taking its peer and registration.
  std::shared_ptr<TunnelLink> linkOf(Admitting& admitting, const std::string& name,
                                     std::shared_ptr<TunnelRecord> record,
                                     std::optional<std::uint16_t> tcpPort);
  std::variant<AdmittedLink, LinkRefusal> joinPool(Registry::Tunnel& pool, Admitting admitting);
  AdmittedLink resumeHeld(Registry::Tunnel& held, Admitting admitting);
  std::variant<AdmittedLink, LinkRefusal> admitFresh(Admitting admitting, const std::string& owner,
                                                     const FreshTunnel* fresh);
  // The reservations saved under --state-dir, read at start; and written
  // back whole (a new file renamed over the old one) when they change.
  void loadNames();
  void saveNames();
  std::string namesFile() const;

  boost::asio::any_io_executor executor_;
  ServerOptions options_;
  std::string domain_;
  std::optional<ApiKeys> apiKeys_;
  Registry registry_;
  TcpPorts tcpPorts_;
  TunnelRecords records_;
  ServiceMetrics metrics_;
  BodyBudget bodyBudget_;
  std::size_t exchangesInFlight_ = 0;
  bool stopping_ = false;
  bool draining_ = false;
  GuessLimiter guesses_;
  std::unordered_map<std::string, std::uint32_t> connectionsByAddress_;
  // Access log lines go out a few at a time, not one write per request.
  log::LineBatch accessLines_;
  std::function<void(const std::string&)> released_;
  bool namesGiven_ = false;
  NameReservations names_;
  std::function<void(const std::string& name, const std::string& keyDigest)> namesUsed_;
  net::TaskGroup tasks_;
  net::TaskGroup closers_;
};

}  // namespace brivvo::server
