#include "server/public/link_endpoint.h"

#include "server/cluster/membership.h"
#include "server/link/close_codes.h"
#include "server/registry/service.h"
#include "server/rules/limits.h"
#include "util/deadline.h"
#include "util/log.h"

namespace brivvo::server {
namespace {

namespace asio = boost::asio;

// A registration refused: the reason goes to the log (never the key, never
// the project ID) and into the close frame.
asio::awaitable<void> refuseLink(std::shared_ptr<Service> service,
                                 std::shared_ptr<net::WebSocketEndpoint> peer,
                                 std::string peerAddress, LinkRefusal refusal) {
  log::Printf("registration from " + peerAddress + " refused: " + refusal.reason);
  Deadline limit = cutWhenLate(service->executor(), service->closeLimit(), peer);
  (void)co_await peer->close(refusal.closeCode, closeReason(refusal.reason));
  (void)peer->abort();
}

// The link's first message, read within the header limit: what a link that
// has not registered may send is small and soon.
asio::awaitable<std::optional<net::Message>> readFirstMessage(
    std::shared_ptr<Service> service, std::shared_ptr<net::WebSocketEndpoint> peer) {
  peer->setReadLimit(kMaxRegistrationMessage);
  Deadline limit = cutWhenLate(service->executor(), service->options().headerTimeout, peer);
  net::ReadResult read = co_await peer->read();
  if (!read) co_return std::nullopt;
  co_return std::move(read.message());
}

}  // namespace

asio::awaitable<void> serveLink(std::shared_ptr<Service> service, ClusterMembership* cluster,
                                std::shared_ptr<net::WebSocketEndpoint> peer,
                                std::string peerAddress) {
  std::optional<net::Message> first = co_await readFirstMessage(service, peer);
  if (!first) {
    (void)peer->abort();
    co_return;
  }
  auto registration = checkRegistration(first->bytes());
  std::variant<AdmittedLink, LinkRefusal> admitted;
  if (!registration) {
    admitted = LinkRefusal{registration.error().message, kClosePolicy};
  } else {
    const Registration read = *registration;
    if (cluster) {
      admitted = co_await cluster->admit(peer, read, peerAddress);
    } else {
      admitted = service->admit(peer, read, peerAddress);
    }
  }
  if (auto* refused = std::get_if<LinkRefusal>(&admitted)) {
    const LinkRefusal refusal = *refused;
    co_return co_await refuseLink(service, peer, peerAddress, refusal);
  }
  // Past the registration, a link may send responses up to the limit; one
  // beyond it is read to its end and dropped, costing only its request.
  peer->setReadLimit(service->options().maxResponse);
  peer->skipOversized();
  AdmittedLink& link = std::get<AdmittedLink>(admitted);
  co_await link.link->run(link.reply);
}

}  // namespace brivvo::server
