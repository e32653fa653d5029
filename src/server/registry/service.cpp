#include "server/registry/service.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "server/link/close_codes.h"
#include "server/rules/hosts.h"
#include "server/rules/limits.h"
#include "util/sha256.h"

namespace brivvo::server {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

asio::ip::address tcpBindOf(const ServerOptions& options) {
  error_code ec;
  asio::ip::address bind = asio::ip::make_address(options.tcpBind, ec);
  if (ec) throw std::runtime_error("--tcp-bind: \"" + options.tcpBind + "\" is not an IP address");
  return bind;
}

}  // namespace

std::string tunnelOwner(const Registration& registration, const std::string& peerAddress) {
  if (registration.apiKey.empty()) return "address " + peerAddress;
  const Sha256Digest digest = sha256(registration.apiKey);
  return "key " + std::string(digest.begin(), digest.end());
}

TunnelFacts tunnelFacts(std::string name, std::string publicUrl,
                        std::optional<std::uint16_t> tcpPort, const Registration& registration) {
  TunnelFacts facts;
  facts.name = std::move(name);
  facts.publicUrl = std::move(publicUrl);
  facts.localPort = registration.localPort;
  facts.tcpPort = tcpPort;
  facts.projectId = registration.projectId;
  facts.projectIdDigest = digestSecret(registration.projectId);
  if (!registration.apiKey.empty()) facts.apiKey = digestSecret(registration.apiKey);
  facts.registered = WallClock::now();
  if (registration.access) facts.access = registration.access->summary();
  return facts;
}

Service::Service(asio::any_io_executor executor, ServerOptions options, std::string domain,
                 std::optional<ApiKeys> apiKeys)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      domain_(std::move(domain)),
      apiKeys_(std::move(apiKeys)),
      registry_(Registry::Limits{options_.maxTunnelsPerKey, options_.maxTcpPortsPerKey,
                                 options_.keepOffline}),
      tcpPorts_(executor_, tcpBindOf(options_), options_.tcpPorts),
      records_(options_.keepOffline, options_.maxRecorded),
      bodyBudget_(options_.maxInFlight),
      guesses_(options_.guessesPerMinute),
      accessLines_(executor_),
      names_(NameReservations::Rules{
          std::chrono::duration_cast<std::chrono::seconds>(options_.keepNames),
          options_.maxNamesPerKey}),
      tasks_(executor_),
      closers_(executor_) {
  loadNames();
}

std::chrono::milliseconds Service::closeLimit() const {
  return stopping_ ? kStopCloseLimit : kCloseLimit;
}

std::shared_ptr<TunnelLink> Service::linkFor(std::string_view name, const TunnelLink* besides) {
  Registry::Tunnel* tunnel = registry_.findMutable(name);
  if (!tunnel || !tunnel->live) return nullptr;
  if (tunnel->members.empty()) return *tunnel->live;
  // The serving link with the fewest requests outstanding; among equals,
  // the one whose turn it is. Draining links only when nothing else serves,
  // and links whose client has not taken up its extensions yet only when
  // no settled one does.
  const std::size_t count = tunnel->members.size() + 1;
  auto at = [&](std::size_t i) -> const std::shared_ptr<TunnelLink>& {
    return i == 0 ? *tunnel->live : tunnel->members[i - 1];
  };
  // Lower ranks first: serving and settled, serving but just busy (it
  // answers at once, so it would look the least loaded), not settled yet,
  // draining.
  auto rankOf = [](const TunnelLink& link) {
    return link.draining() ? 3 : !link.settled() ? 2 : link.busyNow() ? 1 : 0;
  };
  std::shared_ptr<TunnelLink> best;
  std::size_t bestAt = 0;
  int bestRank = 0;
  for (std::size_t step = 0; step < count; ++step) {
    const std::size_t i = (tunnel->turn + step) % count;
    const std::shared_ptr<TunnelLink>& link = at(i);
    if (link->ended() || link.get() == besides) continue;
    const int rank = rankOf(*link);
    if (!best || rank < bestRank || (rank == bestRank && link->outstanding() < best->outstanding())) {
      best = link;
      bestAt = i;
      bestRank = rank;
    }
  }
  tunnel->turn = (bestAt + 1) % count;
  return best;
}

bool Service::othersServe(const TunnelLink& link) const {
  const Registry::Tunnel* tunnel = registry_.find(link.name());
  if (!tunnel || !tunnel->live) return false;
  auto serves = [&](const std::shared_ptr<TunnelLink>& other) {
    return other.get() != &link && !other->ended() && !other->draining();
  };
  return serves(*tunnel->live) ||
         std::any_of(tunnel->members.begin(), tunnel->members.end(), serves);
}

std::shared_ptr<TunnelLink> Service::findTunnel(std::string_view name) const {
  const std::shared_ptr<TunnelLink>* live = registry_.live(name);
  return live ? *live : nullptr;
}

std::shared_ptr<TunnelLink> Service::findTunnelOnPort(std::uint16_t port) {
  std::string name;
  registry_.forEachLive([&](const std::shared_ptr<TunnelLink>& link) {
    if (link->tcpPort() == port) name = link->name();
  });
  return name.empty() ? nullptr : linkFor(name);
}

bool Service::holdsOffline(std::string_view name) const {
  const Registry::Tunnel* tunnel = registry_.find(name);
  return tunnel && !tunnel->live;
}

std::uint64_t Service::linkBacklogBytes() const {
  std::uint64_t bytes = 0;
  registry_.forEachLive(
      [&](const std::shared_ptr<TunnelLink>& link) { bytes += link->backlogBytes(); });
  return bytes;
}

std::optional<LinkRefusal> Service::gate(const Registration& registration,
                                         const std::string& peerAddress) {
  // Wrong keys count against the address, like wrong keys on the account page.
  const auto now = std::chrono::steady_clock::now();
  if (apiKeys() && guesses_.blocked(peerAddress, now)) {
    return LinkRefusal{"too many attempts with a wrong API key; try again later", kCloseTryLater};
  }
  if (auto reason = refuseByApiKey(apiKeys(), registration)) {
    if (!registration.apiKey.empty()) guesses_.failed(peerAddress, now);
    return LinkRefusal{*reason, kClosePolicy};
  }
  if (stopping_) return LinkRefusal{"the service is stopping", kCloseGoingAway};
  return nameRefusal(registration);
}

ReplyExtensions Service::replyExtensions() const {
  ReplyExtensions extensions;
  extensions.access = true;
  extensions.proxyProtocol = true;
  extensions.names = true;
  extensions.pools = true;
  extensions.responseLimit = options_.maxResponse;
  extensions.requestLimit = requestFrameLimit(options_.maxBody);
  extensions.responseHead = kResponseHeadBound;
  extensions.wsHandshakeMs = static_cast<std::uint32_t>(kWebSocketOpenLimit.count());
  if (options_.streaming) extensions.streaming = protocol::StreamingOffer{};
  return extensions;
}

std::variant<AdmittedLink, LinkRefusal> Service::admit(std::shared_ptr<net::WebSocketEndpoint> peer,
                                                       Registration registration,
                                                       const std::string& peerAddress,
                                                       const FreshTunnel* fresh) {
  if (auto refused = gate(registration, peerAddress)) return *refused;
  const auto now = std::chrono::steady_clock::now();
  const std::string owner = tunnelOwner(registration, peerAddress);
  Registry::Admission admission = registry_.admit(registration, owner, now);
  for (std::uint16_t port : admission.freedPorts) tcpPorts_.close(port);
  for (const std::string& name : admission.freedNames) released(name);
  Admitting admitting{std::move(peer), std::move(registration), peerAddress, replyExtensions()};
  switch (admission.kind) {
    case Registry::Admission::Kind::refuse:
      return LinkRefusal{admission.reason, admission.tryLater ? kCloseTryLater : kClosePolicy};
    case Registry::Admission::Kind::join:
      return joinPool(*admission.held, std::move(admitting));
    case Registry::Admission::Kind::resume:
      // The same client on a new link; one that still looks alive is taken
      // over: its requests and streams end as if it had been lost.
      if (admission.takeOver) {
        (*admission.takeOver)->end("taken over by a new link", kCloseGoingAway);
      }
      return resumeHeld(*admission.held, std::move(admitting));
    case Registry::Admission::Kind::fresh:
      break;
  }
  return admitFresh(std::move(admitting), owner, fresh);
}

std::shared_ptr<TunnelLink> Service::linkOf(Admitting& admitting, const std::string& name,
                                            std::shared_ptr<TunnelRecord> record,
                                            std::optional<std::uint16_t> tcpPort) {
  auto link = std::make_shared<TunnelLink>(*this, std::move(admitting.peer),
                                           std::move(admitting.registration));
  link->cameFrom(admitting.peerAddress);
  link->admitted(name, std::move(record), tcpPort);
  return link;
}

std::variant<AdmittedLink, LinkRefusal> Service::joinPool(Registry::Tunnel& pool,
                                                          Admitting admitting) {
  // One pool, one set of rules: a link without them would open the URL.
  if ((*pool.live)->registration().access != admitting.registration.access) {
    return LinkRefusal{"the pool " + pool.name + " has other access rules than this link",
                       kClosePolicy};
  }
  // A link of the same client proved itself with the tunnel's secret, which
  // it keeps for coming back; one of another client has none.
  admitting.extensions.resumeSecret = admitting.registration.resume;
  auto link = linkOf(admitting, pool.name, pool.record, pool.tcpPort);
  registry_.join(pool, link);
  log::Printf("tunnel " + pool.name + ": a link from " + admitting.peerAddress +
              " joined its pool (" + std::to_string(pool.members.size() + 1) + " links)");
  const std::string url = publicUrl(options_.publicScheme, pool.name, domain_);
  return AdmittedLink{link, registrationReply(url, pool.tcpPort, admitting.extensions)};
}

AdmittedLink Service::resumeHeld(Registry::Tunnel& held, Admitting admitting) {
  admitting.extensions.resumeSecret = admitting.registration.resume;
  auto link = linkOf(admitting, held.name, held.record, held.tcpPort);
  held.record->cameBack(WallClock::now());
  registry_.resume(held, link);
  nameUsed(*link);
  log::Printf("tunnel " + held.name + " resumed from " + admitting.peerAddress);
  const std::string url = publicUrl(options_.publicScheme, held.name, domain_);
  return AdmittedLink{link, registrationReply(url, held.tcpPort, admitting.extensions)};
}

std::variant<AdmittedLink, LinkRefusal> Service::admitFresh(Admitting admitting,
                                                            const std::string& owner,
                                                            const FreshTunnel* fresh) {
  const Registration& registration = admitting.registration;
  Registry::Tunnel tunnel;
  std::string resumeSecret;
  if (!fresh && namesGiven_) {
    // Prepared as a resume that the registry no longer holds.
    return LinkRefusal{"the shared tunnel registry changed meanwhile; try again", kCloseTryLater};
  }
  if (fresh) {
    tunnel.name = fresh->name;
    tunnel.tcpPort = fresh->port;
    resumeSecret = fresh->resumeSecret;
  } else {
    if (registration.tcp) {
      tunnel.tcpPort = tcpPorts_.open();
      if (!tunnel.tcpPort) return LinkRefusal{"no free public TCP port", kCloseTryLater};
    }
    resumeSecret = makeResumeSecret();
    tunnel.name = !registration.name.empty()
                      ? registration.name
                      : registry_.freshName(makeTunnelName, [this](std::string_view name) {
                          return nameKept(name);
                        });
  }
  tunnel.owner = owner;
  tunnel.hold.projectId = sha256(registration.projectId);
  tunnel.hold.secret = sha256(resumeSecret);
  if (!registration.apiKey.empty()) tunnel.hold.apiKey = sha256(registration.apiKey);
  tunnel.hold.tcp = registration.tcp;
  tunnel.pool = registration.pool;
  const std::optional<std::uint16_t> tcpPort = tunnel.tcpPort;
  // In a cluster the name was claimed before a wait, during which a tunnel
  // taken over from another node may have come here under it.
  Registry::Tunnel* added = registry_.add(std::move(tunnel));
  if (!added) {
    // What the cluster gave goes back when the admission is settled; a port
    // opened here goes now.
    if (!fresh && tcpPort) tcpPorts_.close(*tcpPort);
    return LinkRefusal{"the shared tunnel registry changed meanwhile; try again", kCloseTryLater};
  }
  const std::string url = publicUrl(options_.publicScheme, added->name, domain_);
  added->record =
      records_.add(tunnelFacts(added->name, url, tcpPort, registration), WallClock::now());
  const std::int64_t localPort = registration.localPort;
  auto link = linkOf(admitting, added->name, added->record, tcpPort);
  added->live = link;
  nameUsed(*link);
  std::string note = "tunnel " + added->name + " registered from " + admitting.peerAddress +
                     " for local port " + std::to_string(localPort);
  if (tcpPort) note += ", public TCP port " + std::to_string(*tcpPort);
  log::Printf(note);
  admitting.extensions.resumeSecret = resumeSecret;
  return AdmittedLink{link, registrationReply(url, tcpPort, admitting.extensions)};
}

void Service::linkEnded(const std::shared_ptr<TunnelLink>& link) {
  // Its last use: the reservation runs from here.
  nameUsed(*link);
  const auto ended =
      registry_.linkEnded(link, /*keep=*/!stopping_, std::chrono::steady_clock::now());
  if (!ended) return;
  if (ended->member) {
    log::Printf("tunnel " + ended->name + ": a link left its pool");
    return;
  }
  if (ended->freedPort) tcpPorts_.close(*ended->freedPort);
  // A node that stops keeps its claims: its clients resume elsewhere and
  // take them over.
  if (!ended->held && !stopping_) released(ended->name);
  if (!ended->held) return;
  // The client may come back for its name and port: the port stays bound,
  // and connections made meanwhile wait in its backlog.
  if (link->tcpPort()) {
    if (auto acceptor = tcpPorts_.acceptor(*link->tcpPort())) {
      error_code ignored;
      acceptor->cancel(ignored);
    }
  }
  spawn(expireHold(ended->name, ended->since, ended->expiresAt), "hold expiry");
}

asio::awaitable<void> Service::expireHold(std::string name, Registry::Clock::time_point since,
                                          Registry::Clock::time_point at) {
  asio::steady_timer timer(executor_);
  timer.expires_at(at);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the service is stopping, which releases every hold
  if (auto port = registry_.expire(name, since)) tcpPorts_.close(*port);
  if (!registry_.find(name)) released(name);
}

void Service::dropTunnel(const std::string& name, const std::string& why) {
  std::optional<Registry::Tunnel> dropped = registry_.drop(name);
  if (!dropped) return;
  if (dropped->tcpPort) tcpPorts_.close(*dropped->tcpPort);
  // Out of the registry first, so the link's end holds nothing for it.
  if (dropped->live) (*dropped->live)->end(why, kCloseGoingAway);
  for (const std::shared_ptr<TunnelLink>& member : dropped->members)
    member->end(why, kCloseGoingAway);
  log::Printf("tunnel " + name + " " + why);
}

bool Service::connectionOpened(const std::string& address) {
  std::uint32_t& open = connectionsByAddress_[address];
  if (open >= options_.maxConnectionsPerAddress) return false;
  ++open;
  return true;
}

void Service::connectionClosed(const std::string& address) {
  auto found = connectionsByAddress_.find(address);
  if (found == connectionsByAddress_.end()) return;
  if (--found->second == 0) connectionsByAddress_.erase(found);
}

void Service::accessLog(const AccessRecord& record) {
  if (options_.quiet) return;
  if (log::CurrentFormat() == log::Format::json) {
    accessLines_.addLine(formatAccessJson(record));
  } else {
    accessLines_.add(formatAccessLine(record));
  }
}

void Service::stop() {
  stopping_ = true;
  // Each link's writer, a closer, sends its close frame while everything
  // else ends; end() takes the link out of the registry, so the links are
  // gathered first.
  std::vector<std::shared_ptr<TunnelLink>> links;
  registry_.forEachLive([&](const std::shared_ptr<TunnelLink>& link) { links.push_back(link); });
  for (auto& link : links) link->end("the service is stopping", kCloseGoingAway);
  // Nobody comes back to a service that is gone: names and ports go.
  for (std::uint16_t port : registry_.releaseAll()) tcpPorts_.close(port);
  tasks_.cancelAll();
  accessLines_.flush();
}

asio::awaitable<void> Service::stopped() {
  co_await tasks_.wait();
  co_await closers_.wait();
  accessLines_.flush();
}

}  // namespace brivvo::server
