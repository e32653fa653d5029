// The service's side of a tunnel link: registration, the request order, the
// stream table and the tunnel's public TCP port.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <random>

#include "protocol/payloads.h"
#include "protocol/streaming.h"
#include "server/forward_rules.h"
#include "server/routing.h"
#include "server/service.h"
#include "util/log.h"

namespace brivvo::server {
namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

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

// A take-up frame: a JSON object naming the extensions the client uses,
// "ws_handshake":true and "streaming":<the version taken up>.
struct TakeUp {
  bool wsHandshake = false;
  bool streaming = false;
};
TakeUp readTakeUp(protocol::ByteView payload) {
  boost::json::parse_options options;
  options.max_depth = 4;
  boost::system::error_code ec;
  const boost::json::value taken = boost::json::parse(protocol::asText(payload), ec, {}, options);
  if (ec || !taken.is_object()) return {};
  TakeUp out;
  const boost::json::value* ws = taken.get_object().if_contains("ws_handshake");
  out.wsHandshake = ws != nullptr && ws->is_bool() && ws->get_bool();
  const boost::json::value* streaming = taken.get_object().if_contains("streaming");
  out.streaming =
      streaming != nullptr &&
      ((streaming->is_int64() && streaming->get_int64() == protocol::kStreamingVersion) ||
       (streaming->is_uint64() && streaming->get_uint64() == protocol::kStreamingVersion));
  return out;
}

std::string readEndText(const net::ReadResult& ended) {
  if (ended.end() == net::ReadEnd::peerClosed) return "the client closed the connection";
  return ended.error().message;
}

}  // namespace

// ---- Service ----

std::string tunnelOwner(const Registration& registration, const std::string& peerAddress) {
  if (registration.apiKey.empty()) return "address " + peerAddress;
  const Sha256Digest digest = sha256(registration.apiKey);
  return "key " + std::string(digest.begin(), digest.end());
}

Service::Service(asio::any_io_executor executor, ServerOptions options, std::string domain,
                 std::optional<ApiKeys> apiKeys)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      domain_(std::move(domain)),
      apiKeys_(std::move(apiKeys)),
      registry_(Registry::Limits{options_.maxTunnelsPerKey, options_.maxTcpPortsPerKey,
                                 options_.keepOffline}),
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
  const std::shared_ptr<TunnelLink>* live = registry_.live(name);
  return live ? *live : nullptr;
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
  return std::nullopt;
}

std::variant<AdmittedLink, LinkRefusal> Service::admit(std::shared_ptr<net::WebSocketEndpoint> peer,
                                                       Registration registration,
                                                       const std::string& peerAddress,
                                                       ClusterPrepared* prepared) {
  if (auto refused = gate(registration, peerAddress)) return *refused;
  const auto now = std::chrono::steady_clock::now();
  const std::string owner = tunnelOwner(registration, peerAddress);
  Registry::Admission admission = registry_.admit(registration, owner, now);
  for (std::uint16_t port : admission.freedPorts) closeTcpPort(port);
  if (cluster_) {
    for (const std::string& name : admission.freedNames) cluster_->release(name);
  }
  if (admission.kind == Registry::Admission::Kind::refuse) {
    return LinkRefusal{admission.reason, admission.tryLater ? kCloseTryLater : kClosePolicy};
  }

  ReplyExtensions extensions;
  extensions.access = true;
  extensions.proxyProtocol = true;
  extensions.responseLimit = options_.maxResponse;
  extensions.requestLimit = requestFrameLimit(options_.maxBody);
  extensions.responseHead = kResponseHeadBound;
  extensions.wsHandshakeMs = static_cast<std::uint32_t>(kWebSocketOpenLimit.count());
  if (options_.streaming) extensions.streaming = protocol::StreamingOffer{};
  const std::int64_t localPort = registration.localPort;
  if (admission.kind == Registry::Admission::Kind::resume) {
    Registry::Tunnel& held = *admission.held;
    // The same client on a new link; one that still looks alive is taken
    // over: its requests and streams end as if it had been lost.
    if (admission.takeOver) (*admission.takeOver)->end("taken over by a new link", kCloseGoingAway);
    extensions.resumeSecret = registration.resume;
    auto link = std::make_shared<TunnelLink>(shared_from_this(), peer, std::move(registration));
    link->admitted(held.name, held.record, held.tcpPort);
    held.record->cameBack(WallClock::now());
    registry_.resume(held, link);
    log::Printf("tunnel " + held.name + " resumed from " + peerAddress);
    const std::string url = publicUrl(options_.publicScheme, held.name, domain_);
    return AdmittedLink{link, registrationReply(url, held.tcpPort, extensions)};
  }

  std::optional<std::uint16_t> tcpPort;
  std::string resumeSecret;
  Registry::Tunnel tunnel;
  if (cluster_) {
    // Named, and given a port, across the cluster before admission.
    if (!prepared || !prepared->claimed) {
      return LinkRefusal{"the shared tunnel registry changed meanwhile; try again", kCloseTryLater};
    }
    prepared->used = true;
    tunnel.name = prepared->name;
    tcpPort = prepared->port;
    resumeSecret = prepared->resumeSecret;
  } else {
    if (registration.tcp) {
      tcpPort = openTcpPort();
      if (!tcpPort) return LinkRefusal{"no free public TCP port", kCloseTryLater};
    }
    resumeSecret = makeResumeSecret();
    tunnel.name = registry_.freshName(makeTunnelName);
  }
  tunnel.owner = std::move(owner);
  tunnel.hold.projectId = sha256(registration.projectId);
  tunnel.hold.secret = sha256(resumeSecret);
  if (!registration.apiKey.empty()) tunnel.hold.apiKey = sha256(registration.apiKey);
  tunnel.hold.tcp = registration.tcp;
  tunnel.tcpPort = tcpPort;
  // In a cluster the name was claimed before a wait, during which a tunnel
  // taken over from another node may have come here under it.
  Registry::Tunnel* added = registry_.add(std::move(tunnel));
  if (!added) {
    // What the cluster gave is given back by settleInCluster; a port
    // opened here goes now.
    if (prepared) {
      prepared->used = false;
    } else if (tcpPort) {
      closeTcpPort(*tcpPort);
    }
    return LinkRefusal{"the shared tunnel registry changed meanwhile; try again", kCloseTryLater};
  }
  const std::string url = publicUrl(options_.publicScheme, added->name, domain_);
  added->record =
      records_.add(tunnelFacts(added->name, url, tcpPort, registration), WallClock::now());
  auto link = std::make_shared<TunnelLink>(shared_from_this(), peer, std::move(registration));
  link->admitted(added->name, added->record, tcpPort);
  added->live = link;
  std::string note = "tunnel " + added->name + " registered from " + peerAddress +
                     " for local port " + std::to_string(localPort);
  if (tcpPort) note += ", public TCP port " + std::to_string(*tcpPort);
  log::Printf(note);
  extensions.resumeSecret = resumeSecret;
  return AdmittedLink{link, registrationReply(url, tcpPort, extensions)};
}

void Service::linkEnded(const std::shared_ptr<TunnelLink>& link) {
  const auto ended =
      registry_.linkEnded(link, /*keep=*/!stopping_, std::chrono::steady_clock::now());
  if (!ended) return;
  if (ended->freedPort) closeTcpPort(*ended->freedPort);
  // A node that stops keeps its claims: its clients resume elsewhere and
  // take them over.
  if (!ended->held && cluster_ && !stopping_) cluster_->release(ended->name);
  if (!ended->held) return;
  // The client may come back for its name and port: the port stays bound,
  // and connections made meanwhile wait in its backlog.
  if (link->tcpPort()) {
    if (auto acceptor = tcpAcceptor(*link->tcpPort())) {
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
  auto [ec] = co_await timer.async_wait(kNoThrow);
  if (ec) co_return;  // the service is stopping, which releases every hold
  if (auto port = registry_.expire(name, since)) closeTcpPort(*port);
  if (cluster_ && !registry_.find(name)) cluster_->release(name);
}

std::optional<std::uint16_t> Service::openTcpPort(std::optional<std::uint16_t> wanted) {
  // A port this node mirrored for another node's tunnel is its own now.
  if (wanted) closeMirror(*wanted);
  const PortRange range = wanted ? PortRange{*wanted, *wanted} : options_.tcpPorts;
  // Starting at a random place spreads tunnels over the range, so a port
  // just freed is not handed out again at once.
  std::uniform_int_distribution<std::uint32_t> pick(0, range.size() - 1);
  std::random_device seed;
  std::uint32_t start = pick(seed);
  for (std::uint32_t i = 0; i < range.size(); ++i) {
    auto port = static_cast<std::uint16_t>(range.first + (start + i) % range.size());
    if (tcpAcceptors_.count(port)) continue;
    std::shared_ptr<tcp::acceptor> acceptor = listenTcp(port);
    if (!acceptor) continue;
    tcpAcceptors_.emplace(port, std::move(acceptor));
    return port;
  }
  return std::nullopt;
}

std::shared_ptr<tcp::acceptor> Service::listenTcp(std::uint16_t port) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor_);
  tcp::endpoint endpoint(tcpBind_, port);
  error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  return ec ? nullptr : acceptor;
}

void Service::closeTcpPort(std::uint16_t port) {
  auto found = tcpAcceptors_.find(port);
  if (found == tcpAcceptors_.end()) return;
  error_code ignored;
  found->second->close(ignored);
  tcpAcceptors_.erase(found);
}

std::shared_ptr<tcp::acceptor> Service::tcpAcceptor(std::uint16_t port) const {
  auto found = tcpAcceptors_.find(port);
  return found == tcpAcceptors_.end() ? nullptr : found->second;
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
  for (std::uint16_t port : registry_.releaseAll()) closeTcpPort(port);
  tasks_.cancelAll();
  if (cluster_) cluster_->stop();
  accessLines_.flush();
}

asio::awaitable<void> Service::stopped() {
  co_await tasks_.wait();
  co_await closers_.wait();
  if (cluster_) co_await cluster_->stopped();
  accessLines_.flush();
}

// ---- TunnelLink ----

TunnelLink::TunnelLink(std::shared_ptr<Service> service,
                       std::shared_ptr<net::WebSocketEndpoint> peer, Registration registration)
    : service_(std::move(service)),
      peer_(std::move(peer)),
      registration_(std::move(registration)),
      writer_(service_->executor()) {}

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
    if (tcpPort_) service_->spawn(acceptTcpLoop(), "tcp acceptor");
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
  if (streaming_) {
    switch (type) {
      case protocol::kFrameResponse:
      case protocol::kFrameError:
      case protocol::kFrameResponseHead:
      case protocol::kFrameBodyData:
      case protocol::kFrameBodyEnd:
      case protocol::kFrameWindow:
        return dispatchStreaming(type, payload, owner);
      default:
        break;
    }
  }
  switch (type) {
    case protocol::kFrameResponse: {
      auto response = protocol::decodeResponsePayload(payload, kResponseHeadBound);
      if (!response) return;  // malformed: dropped
      if (response->headRefused) {
        answer(response->requestId, refusedHead(*response->headRefused));
        return;
      }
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
      WSOpened answer{opened->status, std::string(opened->text)};
      if (answer.status != 101) {
        if (auto found = streams_.find(opened->streamId); found != streams_.end()) {
          found->second->openRefused(answer.publicStatus(), answer.refusal());
        }
      }
      deliver(std::move(answer));
      return;
    }
    case protocol::kFrameTakeUp: {
      // Only what this service offered can be taken up, and only before the
      // first request or stream: the client sends it right after the reply.
      const TakeUp taken = readTakeUp(payload);
      if (taken.wsHandshake) wsHandshake_ = true;
      if (taken.streaming && service_->options().streaming && nextRequestId_ == 1 &&
          nextStreamId_ == 1) {
        streaming_ = protocol::StreamingOffer{};
      }
      return;
    }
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

ForwardAnswer TunnelLink::refusedHead(const std::string& why) {
  // Like a response over the limit, it costs its own request, not the link.
  log::Printf("tunnel " + name_ + ": refused a response head: " + why);
  ForwardAnswer reply;
  reply.kind = ForwardAnswer::Kind::clientError;
  reply.text = "the response head is larger than the service accepts (" + why + ")";
  return reply;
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
  if (streaming_) co_return co_await forwardWhole(request);
  ForwardAnswer result;
  if (ended_) {
    result.kind = ForwardAnswer::Kind::linkEnded;
    result.text = endReason_;
    co_return result;
  }
  // Only a request that goes out takes its ID: the order finds an entry by
  // its distance from the oldest, so the IDs it holds must have no gaps.
  const std::uint64_t requestId = nextRequestId_;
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
  // Every request the client read stays in the order until it answers; one
  // that never answers would make the order grow with each public request.
  if (order_.size() >= service_->options().maxUnanswered) {
    end("protocol violation: the client left " + std::to_string(order_.size()) +
            " requests unanswered",
        kCloseProtocol);
    result.kind = ForwardAnswer::Kind::linkEnded;
    result.text = endReason_;
    co_return result;
  }
  auto waiter = std::make_shared<AnswerWaiter<ForwardAnswer>>(service_->executor());
  waiter->timer.expires_after(service_->options().requestTimeout);
  // The order entry and the frame are queued in one step, with no suspension
  // between them, so the order matches the order of frames on the link.
  ++nextRequestId_;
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

int TunnelLink::WSOpened::publicStatus() const {
  return status >= 400 && status <= 599 ? status : 502;
}

std::string TunnelLink::WSOpened::refusal() const {
  if (status >= 400 && status <= 599) return "refused by the local server";
  return text.empty() ? std::string("not opened") : "not opened: " + text;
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
  co_return WSOpened{
      0, "no answer from the tunnel's client within " + std::to_string(limit.count()) + " ms"};
}

std::optional<std::uint32_t> TunnelLink::attachStream(std::shared_ptr<RelayedStream> stream) {
  // end() has emptied the table already and would never tell a stream added
  // now that the tunnel is gone.
  if (ended_) return std::nullopt;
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

void TunnelLink::postFrame(net::OutFrame frame) { (void)writer_.post(std::move(frame)); }

asio::awaitable<Expected<void>> TunnelLink::send(net::OutFrame frame) {
  auto self = shared_from_this();
  countStreamBytes(streamDataBytes(frame.bytes, frame.tail.size()), 0);
  co_return co_await writer_.send(std::move(frame));
}

void TunnelLink::end(std::string reason, std::optional<std::uint16_t> closeCode) {
  if (ended_) return;
  ended_ = true;
  endReason_ = std::move(reason);
  if (record_) record_->wentOffline(WallClock::now());
  if (closeCode) closeWith_.emplace(*closeCode, closeReason(endReason_));
  // Frames not yet written are of no use now; the writer wakes, sends the
  // close frame if there is one, and cuts the connection.
  writer_.close(Error{endReason_});
  if (!closeCode) (void)peer_->abort();
  service_->linkEnded(shared_from_this());
  ForwardAnswer gone;
  gone.kind = ForwardAnswer::Kind::linkEnded;
  gone.text = endReason_;
  for (auto& deliver : order_.drain()) deliver(gone);
  auto exchanges = std::move(exchanges_);
  exchanges_.clear();
  for (auto& [requestId, exchange] : exchanges) exchange->abort("the tunnel's link ended");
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
  std::shared_ptr<tcp::acceptor> acceptor = service_->tcpAcceptor(*tcpPort_);
  while (acceptor && !ended_) {
    auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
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

namespace {

// A registration refused: the reason goes to the log (never the key, never
// the project ID) and into the close frame.
asio::awaitable<void> refuseLink(std::shared_ptr<Service> service,
                                 std::shared_ptr<net::WebSocketEndpoint> peer,
                                 std::string peerAddress, LinkRefusal refusal) {
  log::Printf("registration from " + peerAddress + " refused: " + refusal.reason);
  Watchdog limit(service->executor(), service->closeLimit(), peer);
  (void)co_await peer->close(refusal.closeCode, closeReason(refusal.reason));
  (void)peer->abort();
}

// The link's first message, read within the header limit: what a link that
// has not registered may send is small and soon.
asio::awaitable<std::optional<net::Message>> readFirstMessage(
    std::shared_ptr<Service> service, std::shared_ptr<net::WebSocketEndpoint> peer) {
  peer->setReadLimit(kMaxRegistrationMessage);
  Watchdog limit(service->executor(), service->options().headerTimeout, peer);
  net::ReadResult read = co_await peer->read();
  if (!read) co_return std::nullopt;
  co_return std::move(read.message());
}

}  // namespace

asio::awaitable<void> serveLink(std::shared_ptr<Service> service,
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
  } else if (service->cluster()) {
    ClusterPrepared prepared;
    std::optional<LinkRefusal> refused =
        co_await service->prepareInCluster(*registration, peerAddress, prepared);
    if (refused) {
      admitted = *refused;
    } else {
      admitted = service->admit(peer, std::move(*registration), peerAddress, &prepared);
      service->settleInCluster(prepared, std::holds_alternative<AdmittedLink>(admitted));
    }
  } else {
    admitted = service->admit(peer, std::move(*registration), peerAddress);
  }
  if (auto* refused = std::get_if<LinkRefusal>(&admitted)) {
    // Passed as a copy: GCC 12 destroys a coroutine argument built or moved
    // inside the co_await expression twice.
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
