// The service's side of a tunnel link: registration, the request order, the
// stream table and the tunnel's public TCP port.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/json/parse.hpp>
#include <random>

#include "protocol/payloads.h"
#include "server/forward_rules.h"
#include "server/routing.h"
#include "server/service.h"
#include "util/log.h"

namespace brivvo::server {
namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// WebSocket close codes the service sends on a link.
constexpr std::uint16_t kClosePolicy = 1008;    // registration refused
constexpr std::uint16_t kCloseProtocol = 1002;  // the client broke the protocol
constexpr std::uint16_t kCloseGoingAway = 1001;
constexpr std::uint16_t kCloseTryLater = 1013;

// Cuts the peer off if it has not finished within the limit; cancel it once
// the guarded operation is done. Held by the guarded task, so the cut never
// outlives it.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& executor, std::chrono::milliseconds limit,
           std::shared_ptr<net::WebSocketEndpoint> peer)
      : timer_(std::make_shared<asio::steady_timer>(executor, limit)) {
    timer_->async_wait([peer = std::weak_ptr<net::WebSocketEndpoint>(peer)](error_code ec) {
      if (ec) return;
      if (auto alive = peer.lock()) (void)alive->abort();
    });
  }
  ~Watchdog() { timer_->cancel(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

// A task waiting for one answer from the client: the answer's arrival
// cancels the timer the task waits on; the timer running out means none came.
template <class Answer>
struct AnswerWaiter {
  explicit AnswerWaiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::optional<Answer> answer;
};

// A take-up frame: a JSON object naming the extensions the client uses.
bool takesUpWsHandshake(protocol::ByteView payload) {
  boost::json::parse_options options;
  options.max_depth = 4;
  boost::system::error_code ec;
  const boost::json::value taken = boost::json::parse(protocol::asText(payload), ec, {}, options);
  if (ec || !taken.is_object()) return false;
  const boost::json::value* wanted = taken.get_object().if_contains("ws_handshake");
  return wanted != nullptr && wanted->is_bool() && wanted->get_bool();
}

std::string readEndText(const net::ReadResult& ended) {
  if (ended.end() == net::ReadEnd::peerClosed) return "the client closed the connection";
  return ended.error().message;
}

}  // namespace

// ---- Service ----

Service::Service(asio::any_io_executor executor, ServerOptions options, std::string domain,
                 std::optional<ApiKeys> apiKeys)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      domain_(std::move(domain)),
      apiKeys_(std::move(apiKeys)),
      records_(options_.keepOffline),
      guesses_(options_.guessesPerMinute),
      accessLines_(executor_),
      tasks_(executor_),
      closers_(executor_) {
  error_code ec;
  tcpBind_ = asio::ip::make_address(options_.tcpBind, ec);
  if (ec) throw std::runtime_error("--tcp-bind: \"" + options_.tcpBind + "\" is not an IP address");
}

std::shared_ptr<TunnelLink> Service::findTunnel(std::string_view name) const {
  auto found = tunnels_.find(name);
  return found == tunnels_.end() ? nullptr : found->second;
}

std::uint64_t Service::linkBacklogBytes() const {
  std::uint64_t bytes = 0;
  for (const auto& [name, link] : tunnels_) bytes += link->backlogBytes();
  return bytes;
}

std::string Service::addTunnel(const std::shared_ptr<TunnelLink>& link) {
  std::string name;
  do {
    name = makeTunnelName();
  } while (nameTaken(name));
  tunnels_.emplace(name, link);
  return name;
}

void Service::addTunnelAs(const std::string& name, const std::shared_ptr<TunnelLink>& link) {
  tunnels_.insert_or_assign(name, link);
}

bool Service::nameTaken(const std::string& name) const {
  if (tunnels_.count(name)) return true;
  for (const auto& held : held_) {
    if (held->name == name) return true;
  }
  return false;
}

std::shared_ptr<HeldTunnel> Service::findHeld(const Registration& registration) {
  if (registration.resume.empty()) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<HeldTunnel> found;
  // No early exit: the time taken does not say which hold matched.
  for (const auto& held : held_) {
    if (mayResume(held->hold, registration, now, options_.keepOffline)) found = held;
  }
  // A record the dashboard table has already forgotten cannot carry on.
  if (found && found->record->dropped()) return nullptr;
  return found;
}

bool Service::projectIdTaken(const Registration& registration) const {
  const Sha256Digest wanted = sha256(registration.projectId);
  const auto now = std::chrono::steady_clock::now();
  bool taken = false;
  // Every hold is compared, so the time taken tells nothing.
  for (const auto& held : held_) {
    const bool current =
        !held->hold.offlineSince || now - *held->hold.offlineSince < options_.keepOffline;
    taken |= current && sameDigest(held->hold.projectId, wanted);
  }
  return taken;
}

void Service::keep(std::shared_ptr<HeldTunnel> held) { held_.push_back(std::move(held)); }

std::optional<std::string> Service::roomForTunnel(const std::string& owner, bool wantsTcp) {
  // Frees the owner's oldest offline hold matching `which`, if any.
  auto releaseOldestOffline = [&](auto which) {
    std::shared_ptr<HeldTunnel> oldest;
    for (const auto& held : held_) {
      if (held->owner != owner || !held->hold.offlineSince || !which(*held)) continue;
      if (!oldest || *held->hold.offlineSince < *oldest->hold.offlineSince) oldest = held;
    }
    if (oldest) release(oldest);
    return oldest != nullptr;
  };
  auto count = [&](auto which) {
    std::size_t n = 0;
    for (const auto& held : held_) n += held->owner == owner && which(*held);
    return n;
  };
  auto any = [](const HeldTunnel&) { return true; };
  auto withPort = [](const HeldTunnel& held) { return held.tcpPort.has_value(); };
  while (count(any) >= options_.maxTunnelsPerKey) {
    if (!releaseOldestOffline(any)) {
      return "too many tunnels for this API key or address (at most " +
             std::to_string(options_.maxTunnelsPerKey) + ")";
    }
  }
  while (wantsTcp && count(withPort) >= options_.maxTcpPortsPerKey) {
    if (!releaseOldestOffline(withPort)) {
      return "too many public TCP ports for this API key or address (at most " +
             std::to_string(options_.maxTcpPortsPerKey) + ")";
    }
  }
  return std::nullopt;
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

void Service::heldWentOffline(const std::shared_ptr<HeldTunnel>& held) {
  if (!held->hold.offlineSince) return;
  spawn(expireHold(held, *held->hold.offlineSince), "hold expiry");
}

asio::awaitable<void> Service::expireHold(std::shared_ptr<HeldTunnel> held,
                                          std::chrono::steady_clock::time_point since) {
  asio::steady_timer timer(executor_);
  timer.expires_at(since + options_.keepOffline);
  auto [ec] = co_await timer.async_wait(kNoThrow);
  if (ec) co_return;  // the service is stopping, which releases every hold
  // Resumed and lost again since: a later expiry of its own is on its way.
  if (held->hold.offlineSince != since) co_return;
  release(held);
}

void Service::release(const std::shared_ptr<HeldTunnel>& held) {
  if (held->tcpAcceptor) {
    error_code ignored;
    held->tcpAcceptor->close(ignored);
  }
  std::erase(held_, held);
}

void Service::removeTunnel(const std::string& name, const TunnelLink* link) {
  auto found = tunnels_.find(name);
  if (found != tunnels_.end() && found->second.get() == link) tunnels_.erase(found);
}

void Service::accessLog(const AccessRecord& record) {
  if (!options_.quiet) accessLines_.add(formatAccessLine(record));
}

void Service::stop() {
  stopping_ = true;
  // end() removes the link from the table, so walk a copy. Each link's
  // writer, a closer, sends its close frame while everything else ends.
  auto links = tunnels_;
  for (auto& [name, link] : links) link->end("the service is stopping", kCloseGoingAway);
  // Nobody comes back to a service that is gone: names and ports go.
  for (auto held : std::vector(held_)) release(held);
  tasks_.cancelAll();
  accessLines_.flush();
}

asio::awaitable<void> Service::stopped() {
  co_await tasks_.wait();
  co_await closers_.wait();
  accessLines_.flush();
}

// ---- TunnelLink ----

TunnelLink::TunnelLink(std::shared_ptr<Service> service,
                       std::shared_ptr<net::WebSocketEndpoint> peer, Registration registration)
    : service_(std::move(service)),
      peer_(std::move(peer)),
      registration_(std::move(registration)),
      writer_(service_->executor()) {}

bool TunnelLink::openTcpPort() {
  const PortRange range = service_->options().tcpPorts;
  // Starting at a random place spreads tunnels over the range, so a port
  // just freed is not handed out again at once.
  std::uniform_int_distribution<std::uint32_t> pick(0, range.size() - 1);
  std::random_device seed;
  std::uint32_t start = pick(seed);
  for (std::uint32_t i = 0; i < range.size(); ++i) {
    auto port = static_cast<std::uint16_t>(range.first + (start + i) % range.size());
    tcp::acceptor acceptor(service_->executor());
    tcp::endpoint endpoint(service_->tcpBindAddress(), port);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    tcpAcceptor_ = std::make_shared<tcp::acceptor>(std::move(acceptor));
    tcpPort_ = port;
    return true;
  }
  return false;
}

asio::awaitable<void> TunnelLink::run(std::string reply) {
  auto self = shared_from_this();
  // The reply goes out before any frame: the client reads it as the first
  // message after its registration.
  const Expected<void> replied = co_await peer_->write(protocol::asBytes(reply), /*text=*/true);
  if (!replied) end("write registration reply: " + replied.error().message);
  if (ended_) {
    // Ended before the writer existed (say, the service stopped meanwhile):
    // nobody else will cut the connection.
    (void)peer_->abort();
  } else {
    service_->spawnCloser(writeLoop(), "link writer");
    if (tcpAcceptor_) service_->spawn(acceptTcpLoop(), "tcp acceptor");
    co_await readLoop();
  }
  log::Printf("tunnel " + name_ + " ended: " + endReason_);
}

asio::awaitable<void> TunnelLink::writeLoop() {
  auto self = shared_from_this();
  const Error stoppedBy = co_await writer_.run(*peer_);
  // A failed write ended the writer; the link goes with it.
  end(stoppedBy.message);
  // The writer alone closes, so a close frame never cuts into a frame.
  if (closeWith_) {
    Watchdog limit(service_->executor(), service_->closeLimit(), peer_);
    (void)co_await peer_->close(closeWith_->first, closeWith_->second);
  }
  (void)peer_->abort();
}

asio::awaitable<void> TunnelLink::readLoop() {
  // Only decodes and hands over: nothing here waits for anything but the
  // link, so one slow public connection holds up no other request or stream.
  while (!ended_) {
    net::ReadResult message = co_await peer_->read();
    if (!message) {
      end(readEndText(message));
      break;
    }
    const std::shared_ptr<const protocol::Bytes>& owner = message.message().data;
    if (message.message().oversized) {
      dropOversized(*owner);
      continue;
    }
    auto frame = protocol::decodeFrame(*owner);
    if (!frame) continue;  // not a frame: dropped
    dispatch(frame->type, frame->payload, owner);
  }
}

void TunnelLink::dispatch(std::uint8_t type, protocol::ByteView payload,
                          const std::shared_ptr<const protocol::Bytes>& owner) {
  switch (type) {
    case protocol::kFrameResponse: {
      auto response = protocol::decodeResponsePayload(payload);
      if (!response) return;  // malformed: dropped
      ForwardAnswer reply;
      reply.kind = ForwardAnswer::Kind::response;
      reply.status = response->statusCode;
      reply.headers = std::move(response->headers);
      reply.message = owner;
      reply.body = response->body;
      answer(response->requestId, std::move(reply));
      return;
    }
    case protocol::kFrameError: {
      ForwardAnswer reply;
      reply.kind = ForwardAnswer::Kind::clientError;
      reply.text = protocol::decodeErrorPayload(payload);
      answer(std::nullopt, std::move(reply));
      return;
    }
    case protocol::kFrameWSData:
    case protocol::kFrameTCPData: {
      // Both data payloads begin with the stream ID.
      if (payload.size() < 4) return;
      auto found = streams_.find(protocol::getU32(payload.data()));
      if (found == streams_.end()) return;
      if (found->second->isWebSocket() != (type == protocol::kFrameWSData)) return;
      countStreamBytes(0, streamPayloadDataBytes(type, payload));
      found->second->fromClient(payload, owner);
      return;
    }
    case protocol::kFrameWSOpened: {
      auto opened = protocol::decodeWSOpenedPayload(payload);
      if (!opened) return;
      auto waiting = opening_.find(opened->streamId);
      if (waiting == opening_.end()) return;  // given up already
      auto deliver = std::move(waiting->second);
      opening_.erase(waiting);
      deliver(WSOpened{opened->status, std::string(opened->text)});
      return;
    }
    case protocol::kFrameTakeUp:
      // Only what this service offered can be taken up.
      if (takesUpWsHandshake(payload)) wsHandshake_ = true;
      return;
    case protocol::kFrameWSClose:
    case protocol::kFrameTCPClose: {
      std::uint16_t code = 0;
      std::string_view reason;
      std::optional<std::uint32_t> streamId;
      if (type == protocol::kFrameWSClose) {
        if (auto close = protocol::decodeWSCloseWithReason(payload)) {
          streamId = close->streamId;
          code = close->code;
          reason = close->reason;
        }
      } else {
        streamId = protocol::decodeTCPClosePayload(payload);
      }
      if (!streamId) return;
      auto found = streams_.find(*streamId);
      if (found == streams_.end()) return;
      if (found->second->isWebSocket() != (type == protocol::kFrameWSClose)) return;
      auto stream = std::move(found->second);
      streams_.erase(found);
      countStream(*stream, false);
      stream->closedByClient(code, reason);
      return;
    }
    default:
      return;  // not a frame the client sends: dropped
  }
}

void TunnelLink::dropOversized(protocol::ByteView prefix) {
  // One response over the limit costs its own request, not the tunnel: it
  // was read to its end and dropped, and its request is answered in turn.
  const std::string limit = std::to_string(service_->options().maxResponse);
  constexpr std::size_t kHeadWithId = protocol::kFrameHeaderSize + 8;
  if (prefix.size() >= kHeadWithId && prefix[0] == protocol::kFrameMarker &&
      prefix[1] == protocol::kFrameResponse) {
    ForwardAnswer reply;
    reply.kind = ForwardAnswer::Kind::clientError;
    reply.text = "the response is larger than the service accepts (" + limit + " bytes)";
    answer(protocol::getU64(prefix.data() + protocol::kFrameHeaderSize), std::move(reply));
  }
  log::Printf("tunnel " + name_ + ": dropped a message over the limit of " + limit + " bytes");
}

void TunnelLink::answer(std::optional<std::uint64_t> requestId, ForwardAnswer reply) {
  auto due = order_.take(requestId);
  if (!due) {
    // Answering anything now could give a response to the wrong request.
    end("protocol violation: " + due.error().message, kCloseProtocol);
    return;
  }
  if (*due) (*due)(std::move(reply));
}

asio::awaitable<ForwardAnswer> TunnelLink::forward(PublicRequest request) {
  auto self = shared_from_this();
  Service::InFlight counted(*service_);
  const auto startedAt = WallClock::now();
  const auto started = std::chrono::steady_clock::now();
  ForwardAnswer answer = co_await forwardOnce(request);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  answer.exchangeId = recordExchange(std::move(request), answer, startedAt, took);
  co_return answer;
}

asio::awaitable<ForwardAnswer> TunnelLink::forwardOnce(const PublicRequest& request) {
  ForwardAnswer result;
  if (ended_) {
    result.kind = ForwardAnswer::Kind::linkEnded;
    result.text = endReason_;
    co_return result;
  }
  std::uint64_t requestId = nextRequestId_++;
  auto frame = protocol::encodeRequestFrame(requestId, request.method, request.target,
                                            headerLinesOf(request.headers), request.body);
  if (!frame) {
    result.kind = ForwardAnswer::Kind::refused;
    result.text = frame.error().message;
    co_return result;
  }
  // A client that reads slowly (or not at all) must not make the service
  // hold every request sent its way: past the backlog, new ones get 503.
  const std::size_t backlog = writer_.heldBytes();
  if (backlog > 0 && backlog + frame->size() > service_->options().linkBacklog) {
    result.kind = ForwardAnswer::Kind::busy;
    result.text = "its client is not taking requests as fast as they come";
    co_return result;
  }
  auto waiter = std::make_shared<AnswerWaiter<ForwardAnswer>>(service_->executor());
  waiter->timer.expires_after(service_->options().requestTimeout);
  // The order entry and the frame are queued in one step, with no suspension
  // between them, so the order matches the order of frames on the link.
  order_.push(requestId, [waiter](ForwardAnswer answered) {
    waiter->answer = std::move(answered);
    waiter->timer.cancel();
  });
  net::OutFrame out(std::move(*frame));
  out.withdrawKey = requestId;
  writer_.post(std::move(out));
  co_await waiter->timer.async_wait(kNoThrow);
  if (waiter->answer) co_return std::move(*waiter->answer);
  // The visitor gets 504 now. A request still queued is taken back, so it
  // never reaches the local server after its visitor was told it failed
  // (a retry would otherwise do it twice); one already sent is answered in
  // turn and that answer dropped.
  if (writer_.withdraw(requestId)) {
    order_.remove(requestId);
  } else {
    order_.abandon(requestId);
  }
  result.kind = ForwardAnswer::Kind::timedOut;
  co_return result;
}

asio::awaitable<TunnelLink::WSOpened> TunnelLink::awaitOpened(std::uint32_t streamId,
                                                               std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  auto waiter = std::make_shared<AnswerWaiter<WSOpened>>(service_->executor());
  if (ended_) co_return WSOpened{0, "the tunnel ended"};
  waiter->timer.expires_after(limit);
  opening_.insert_or_assign(streamId, [waiter](WSOpened opened) {
    waiter->answer = std::move(opened);
    waiter->timer.cancel();
  });
  co_await waiter->timer.async_wait(kNoThrow);
  if (waiter->answer) co_return std::move(*waiter->answer);
  opening_.erase(streamId);
  co_return WSOpened{0, "no answer from the tunnel's client within " +
                            std::to_string(limit.count()) + " ms"};
}

std::uint32_t TunnelLink::attachStream(std::shared_ptr<RelayedStream> stream) {
  // IDs wrap after 2^32 streams; one still open is skipped, as is 0.
  while (nextStreamId_ == 0 || streams_.count(nextStreamId_)) ++nextStreamId_;
  std::uint32_t streamId = nextStreamId_++;
  countStream(*stream, true);
  streams_.emplace(streamId, std::move(stream));
  return streamId;
}

void TunnelLink::detachStream(std::uint32_t streamId, const RelayedStream* stream) {
  auto found = streams_.find(streamId);
  if (found != streams_.end() && found->second.get() == stream) {
    countStream(*stream, false);
    streams_.erase(found);
  }
}

void TunnelLink::postFrame(protocol::Bytes frame) { (void)writer_.post(std::move(frame)); }

asio::awaitable<Expected<void>> TunnelLink::send(protocol::Bytes frame) {
  auto self = shared_from_this();
  countStreamBytes(streamDataBytes(frame), 0);
  co_return co_await writer_.send(std::move(frame));
}

void TunnelLink::end(std::string reason, std::optional<std::uint16_t> closeCode) {
  if (ended_) return;
  ended_ = true;
  endReason_ = std::move(reason);
  service_->removeTunnel(name_, this);
  if (record_) record_->wentOffline(WallClock::now());
  if (closeCode) closeWith_.emplace(*closeCode, closeReason(endReason_));
  // Frames not yet written are of no use now; the writer wakes, sends the
  // close frame if there is one, and cuts the connection.
  writer_.close(Error{endReason_});
  if (!closeCode) (void)peer_->abort();
  if (held_ && !service_->stopping()) {
    // The client may come back for its name and port: the port stays
    // bound, and connections made meanwhile wait in its backlog.
    held_->hold.offlineSince = std::chrono::steady_clock::now();
    if (tcpAcceptor_) {
      error_code ignored;
      tcpAcceptor_->cancel(ignored);
    }
    service_->heldWentOffline(held_);
  } else if (tcpAcceptor_) {
    error_code ignored;
    tcpAcceptor_->close(ignored);
  }
  ForwardAnswer gone;
  gone.kind = ForwardAnswer::Kind::linkEnded;
  gone.text = endReason_;
  for (auto& deliver : order_.drain()) deliver(gone);
  auto opening = std::move(opening_);
  opening_.clear();
  for (auto& [streamId, deliver] : opening) deliver(WSOpened{0, "the tunnel ended"});
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [streamId, stream] : streams) {
    countStream(*stream, false);
    stream->linkEnded();
  }
}

asio::awaitable<void> TunnelLink::acceptTcpLoop() {
  auto self = shared_from_this();
  while (!ended_) {
    auto [ec, socket] = co_await tcpAcceptor_->async_accept(kNoThrow);
    if (ended_) break;
    if (!ec && !roomForStream()) {
      // As many streams as the tunnel may have: this connection is refused.
      socket.close(ec);
      continue;
    }
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      asio::steady_timer pause(service_->executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    service_->spawn(relayTcp(self, std::move(socket)), "tcp stream");
  }
}

// ---- Registration ----

asio::awaitable<void> serveLink(std::shared_ptr<Service> service,
                                std::shared_ptr<net::WebSocketEndpoint> peer,
                                std::string peerAddress) {
  auto refuse = [&](std::string reason,
                    std::uint16_t code = kClosePolicy) -> asio::awaitable<void> {
    // Only the reason is logged: never the key, never the project ID.
    log::Printf("registration from " + peerAddress + " refused: " + reason);
    Watchdog limit(service->executor(), service->closeLimit(), peer);
    (void)co_await peer->close(code, closeReason(reason));
    (void)peer->abort();
  };

  peer->setReadLimit(kMaxRegistrationMessage);
  std::optional<net::ReadResult> first;
  {
    Watchdog limit(service->executor(), service->options().headerTimeout, peer);
    net::ReadResult read = co_await peer->read();
    first.emplace(std::move(read));
  }
  if (!*first) {
    (void)peer->abort();
    co_return;
  }
  auto registration = checkRegistration(first->message().bytes());
  if (!registration) co_return co_await refuse(registration.error().message);
  // Wrong keys count against the address, like wrong keys on the account page.
  const auto now = std::chrono::steady_clock::now();
  if (service->apiKeys() && service->guesses().blocked(peerAddress, now)) {
    co_return co_await refuse("too many attempts with a wrong API key; try again later",
                              kCloseTryLater);
  }
  if (auto reason = refuseByApiKey(service->apiKeys(), *registration)) {
    if (!registration->apiKey.empty()) service->guesses().failed(peerAddress, now);
    co_return co_await refuse(*reason);
  }
  if (service->stopping()) co_return co_await refuse("the service is stopping", kCloseGoingAway);

  const std::int64_t localPort = registration->localPort;
  const bool wantsTcp = registration->tcp;
  std::shared_ptr<HeldTunnel> held = service->findHeld(*registration);
  if (!held && service->projectIdTaken(*registration)) {
    co_return co_await refuse("this project ID belongs to another tunnel");
  }
  const std::string resumeSecret = held ? registration->resume : makeResumeSecret();
  if (held) {
    // The same client on a new link; one that still looks alive is taken
    // over: its requests and streams end as if it had been lost.
    if (auto old = held->live.lock()) old->end("taken over by a new link", kCloseGoingAway);
  }
  auto link = std::make_shared<TunnelLink>(service, peer, std::move(*registration));
  std::string url;
  if (held) {
    if (held->tcpAcceptor) link->useTcpPort(held->tcpAcceptor, *held->tcpPort);
    peer->setReadLimit(service->options().maxResponse);
    peer->skipOversized();
    service->addTunnelAs(held->name, link);
    link->setName(held->name);
    url = publicUrl(service->options().publicScheme, held->name, service->domain());
    held->record->cameBack(WallClock::now());
    link->setRecord(held->record);
    held->hold.offlineSince.reset();
    held->live = link;
    log::Printf("tunnel " + held->name + " resumed from " + peerAddress);
  } else {
    std::string owner = "address " + peerAddress;
    if (!link->registration().apiKey.empty()) {
      // The key itself is kept nowhere: its digest stands for it.
      const Sha256Digest digest = sha256(link->registration().apiKey);
      owner = "key " + std::string(digest.begin(), digest.end());
    }
    if (auto reason = service->roomForTunnel(owner, wantsTcp)) {
      co_return co_await refuse(*reason, kCloseTryLater);
    }
    if (wantsTcp && !link->openTcpPort()) {
      co_return co_await refuse("no free public TCP port", kCloseTryLater);
    }
    peer->setReadLimit(service->options().maxResponse);
    peer->skipOversized();
    std::string name = service->addTunnel(link);
    link->setName(name);
    url = publicUrl(service->options().publicScheme, name, service->domain());
    link->setRecord(service->records().add(
        tunnelFacts(name, url, link->tcpPort(), link->registration()), WallClock::now()));
    held = std::make_shared<HeldTunnel>();
    held->hold.projectId = sha256(link->registration().projectId);
    held->hold.secret = sha256(resumeSecret);
    if (!link->registration().apiKey.empty()) {
      held->hold.apiKey = sha256(link->registration().apiKey);
    }
    held->hold.tcp = wantsTcp;
    held->owner = owner;
    held->name = name;
    held->tcpAcceptor = link->tcpAcceptor();
    held->tcpPort = link->tcpPort();
    held->record = link->record();
    held->live = link;
    service->keep(held);
    std::string note = "tunnel " + name + " registered from " + peerAddress +
                       " for local port " + std::to_string(localPort);
    if (link->tcpPort()) note += ", public TCP port " + std::to_string(*link->tcpPort());
    log::Printf(note);
  }
  link->setHeld(held);
  ReplyExtensions extensions;
  extensions.resumeSecret = resumeSecret;
  extensions.responseLimit = service->options().maxResponse;
  extensions.requestLimit = requestFrameLimit(service->options().maxBody);
  extensions.wsHandshakeMs = static_cast<std::uint32_t>(kWebSocketOpenLimit.count());
  co_await link->run(registrationReply(url, link->tcpPort(), extensions));
}

}  // namespace brivvo::server
