#pragma once
// The tunnel service's inner parts, shared by its source files: the state of
// the running service, the links of registered tunnels, and the relayed
// public streams. Everything here runs on one io_context, on one thread, so
// nothing takes a lock. Not for use outside src/server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "net/credit.h"
#include "net/link_writer.h"
#include "net/task_group.h"
#include "net/websocket.h"
#include "protocol/frame.h"
#include "protocol/header_block.h"
#include "protocol/header_map.h"
#include "protocol/streaming.h"
#include "server/access_log.h"
#include "server/cluster.h"
#include "server/forward_rules.h"
#include "server/guess_limiter.h"
#include "server/link_exchange.h"
#include "server/metrics.h"
#include "server/options.h"
#include "server/recording.h"
#include "server/registration.h"
#include "server/request_order.h"
#include "server/routes.h"
#include "server/tunnel_registry.h"
#include "util/log.h"
#include "util/report_escaped.h"

namespace brivvo::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The limit on a public request's head (see also kMaxHeaderLines). Beyond it
// the request gets 431.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The largest request frame the service sends: a body of `maxBody`, a head
// within kMaxHeaderBytes, and what forwarding adds to the head.
inline std::uint64_t requestFrameLimit(std::uint64_t maxBody) {
  return maxBody + 2 * kMaxHeaderBytes + 4096;
}
// The bound on a response's head (the header block of a response frame or
// of a streamed response head), announced to the client. A block's length is
// checked before any of it is read and its lines as they are read, so one
// head costs the service's thread and memory no more than the bound allows,
// whatever --max-response lets a message hold. 256 KiB is as much as the
// client reads of a local server's head, room for large Set-Cookie and
// Content-Security-Policy lines; 1000 lines are five times what a public
// request may have, and far more than real responses send.
inline constexpr protocol::HeaderBound kResponseHeadBound{256 * 1024, 1000};
// How long a public WebSocket waits for the client to report its local
// server's answer (with the handshake extension) before it gets 502.
inline constexpr std::chrono::milliseconds kWebSocketOpenLimit{10'000};
// A registration is small; a larger first message is refused unread.
inline constexpr std::size_t kMaxRegistrationMessage = 64 * 1024;
// How long a graceful close may take before the connection is cut; shorter
// when the whole service is stopping, so a peer that never answers the close
// delays the stop little.
inline constexpr std::chrono::milliseconds kCloseLimit{5000};
inline constexpr std::chrono::milliseconds kStopCloseLimit{1000};

// WebSocket close codes the service sends on a link.
inline constexpr std::uint16_t kClosePolicy = 1008;    // registration refused
inline constexpr std::uint16_t kCloseProtocol = 1002;  // the client broke the protocol
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseTryLater = 1013;

// Who a tunnel counts against: its API key (the key itself is kept
// nowhere: its digest stands for it), or the address it registered from.
std::string tunnelOwner(const Registration& registration, const std::string& peerAddress);

// What answers one forwarded request.
struct ForwardAnswer {
  enum class Kind {
    response,     // the client's response frame
    clientError,  // the client's error frame: 502 with its text
    linkEnded,    // the link ended first: 502
    timedOut,     // no answer within the request timeout: 504
    refused,      // could not be framed: 400 with the text
    busy,         // the tunnel or the service holds too much already: 503
  };
  Kind kind = Kind::response;
  std::uint16_t status = 0;
  protocol::HeaderMap headers;
  std::shared_ptr<const protocol::Bytes> message;  // owns the body
  protocol::ByteView body;
  std::string text;
  std::uint64_t exchangeId = 0;  // as the tunnel's record keeps it
};

struct PublicRequest {
  std::string method;
  std::string target;
  HeaderLines headers;  // as they will be forwarded
  protocol::Bytes body;
  std::uint64_t replayOf = 0;  // a dashboard's replay of this recorded exchange
};

// A public WebSocket or TCP connection carried over a link as a stream.
// The link calls these from its reader, in frame order; none of them waits.
class RelayedStream {
 public:
  virtual ~RelayedStream() = default;
  // WebSocket and TCP streams share one table of stream IDs; a frame of the
  // other kind for this ID is not for this stream.
  virtual bool isWebSocket() const = 0;
  // A data frame for this stream, handed to the stream's own writer. A
  // stream whose public side falls too far behind is ended here.
  virtual void fromClient(protocol::ByteView payload,
                          const std::shared_ptr<const protocol::Bytes>& owner) = 0;
  // The client ended the stream (its close frame, already decoded).
  virtual void closedByClient(std::uint16_t code, std::string_view reason) = 0;
  // The link is gone.
  virtual void linkEnded() = 0;
  // On a streaming link: the client granted the stream more credit.
  virtual void creditFromClient(std::uint32_t bytes) = 0;
  // The client reported that the local server did not open it (a
  // WebSocket's open report): told at once, so that the cause stands before
  // any frame after the report (the client's close) names another.
  virtual void openRefused(int /*status*/, std::string /*how*/) {}
};

class TunnelLink;

// A public WebSocket opened through a client that reports how its local
// server answered before the public side gets its 101 (the handshake
// extension). Its stream exists from the start, so nothing the client sends
// once the local socket is open is lost while the public one is accepted.
class WebSocketOpening {
 public:
  virtual ~WebSocketOpening() = default;
  virtual std::uint32_t streamId() const = 0;
  // Relays over the accepted public connection until either side ends.
  virtual asio::awaitable<void> serve(std::shared_ptr<net::WebSocketEndpoint> peer,
                                      std::string target) = 0;
  // The open failed, or the public side never got its 101: the stream goes,
  // and the client hears a close for it.
  virtual void abandon() = 0;
  // The local server refused it or could not be reached: what the public
  // side was answered, and why, for the dashboard. abandon() follows.
  virtual void refused(int status, std::string how) = 0;
};
// Nothing when the link has ended meanwhile.
std::shared_ptr<WebSocketOpening> beginWebSocket(std::shared_ptr<TunnelLink> link,
                                                 const std::string& target,
                                                 const std::string& visitor);

// What the flows of one streaming link may hold together beyond their first
// windows (see net::WindowBudget).
inline constexpr std::uint64_t kLinkWindowBudget = 64ull << 20;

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

// In a cluster, what a registration is given before it is admitted: a
// fresh tunnel's name (and public TCP port) claimed across the cluster, or
// a tunnel taken over from another node and held here to be resumed.
struct ClusterPrepared {
  std::string name;                  // claimed for a fresh tunnel
  std::optional<std::uint16_t> port;  // reserved across the cluster and bound here
  std::string resumeSecret;          // the fresh tunnel's
  bool claimed = false;
  std::string adopted;  // the name of a tunnel taken over from another node
  bool used = false;    // admit made the fresh tunnel of the claim
};

// The running service: settings, the tunnel registry with the I/O it needs
// (the public TCP ports, the expiry of held tunnels), and what every
// connection shares.
class Service : public std::enable_shared_from_this<Service> {
 public:
  using Registry = TunnelRegistry<std::shared_ptr<TunnelLink>>;

  Service(asio::any_io_executor executor, ServerOptions options, std::string domain,
          std::optional<ApiKeys> apiKeys);

  const asio::any_io_executor& executor() const { return executor_; }
  const ServerOptions& options() const { return options_; }
  // The base domain, resolved ("localhost:7800").
  const std::string& domain() const { return domain_; }
  const ApiKeys* apiKeys() const { return apiKeys_ ? &*apiKeys_ : nullptr; }
  // Settings read again (SIGHUP): API keys, limits, caps and throttling
  // apply at once, links and tunnels staying as they are. Returns the names
  // of the options that changed and take effect only at a restart.
  std::vector<std::string> reload(const ServerOptions& next, std::optional<ApiKeys> apiKeys);

  // The live link of the tunnel with this name.
  std::shared_ptr<TunnelLink> findTunnel(std::string_view name) const;

  // A registration read from a new link, through every check: the key gate
  // and its throttle, the registry's admission, a public TCP port. An
  // admitted link is named, recorded and live; a tunnel it takes over has
  // been ended.
  std::variant<AdmittedLink, LinkRefusal> admit(std::shared_ptr<net::WebSocketEndpoint> peer,
                                                Registration registration,
                                                const std::string& peerAddress,
                                                ClusterPrepared* prepared = nullptr);

  // ---- In a cluster ----
  Cluster* cluster() const { return cluster_.get(); }
  const std::string& clusterSecret() const { return clusterSecret_; }
  // Joins the cluster: claims lost to another node end their tunnels here.
  void joinCluster(std::shared_ptr<Cluster> cluster, std::string secret);
  // Before admit(): the registration's claim across the cluster, or the
  // tunnel it resumes taken over from another node. A refusal when the
  // shared registry cannot be reached or the claim cannot be had.
  asio::awaitable<std::optional<LinkRefusal>> prepareInCluster(const Registration& registration,
                                                                std::string peerAddress,
                                                                ClusterPrepared& prepared);
  // After admit(): gives back what the registration was given and did not
  // use.
  void settleInCluster(const ClusterPrepared& prepared, bool admitted);
  // The tunnel is held here, its link ended, for its client to come back.
  bool holdsOffline(std::string_view name) const {
    const Registry::Tunnel* tunnel = registry_.find(name);
    return tunnel && !tunnel->live;
  }
  // Another node took the tunnel over: it goes from here, link and all.
  void dropTunnel(const std::string& name, const std::string& why);
  // Public requests waiting for a tunnel between links.
  std::size_t& waitingForTunnels() { return waitingForTunnels_; }
  // The live link of the tunnel with this public TCP port.
  std::shared_ptr<TunnelLink> findTunnelOnPort(std::uint16_t port) const;
  // Listens on the public TCP ports the cluster's other nodes hand out, and
  // carries their connections to those nodes, until the service stops.
  asio::awaitable<void> mirrorClusterPorts();
  // A link ended: its tunnel is held for its client to come back (its TCP
  // port stays bound, not accepting), or released when the service stops.
  void linkEnded(const std::shared_ptr<TunnelLink>& link);
  // The bound listener of a tunnel's public TCP port.
  std::shared_ptr<tcp::acceptor> tcpAcceptor(std::uint16_t port) const;

  std::size_t tunnelCount() const { return registry_.liveCount(); }
  // Bytes queued on every live link for its client.
  std::uint64_t linkBacklogBytes() const;
  // What the dashboards and /metrics show.
  TunnelRecords& records() { return records_; }
  ServiceMetrics& metrics() { return metrics_; }

  void accessLog(const AccessRecord& record);
  // Wrong API keys and dashboard tokens (and, in a cluster, names nobody
  // claims), per visitor address.
  GuessLimiter& guesses() { return guesses_; }
  // Public connections open per visitor address: false when this one is
  // over the cap (and not counted).
  bool connectionOpened(const std::string& address);
  void connectionClosed(const std::string& address);
  bool stopping() const { return stopping_; }
  // Draining: about to stop, letting requests in flight finish; public
  // connections are not kept alive.
  void drain() { draining_ = true; }
  bool draining() const { return draining_ || stopping_; }
  // Public requests forwarded and not yet answered.
  std::size_t requestsInFlight() const { return requestsInFlight_; }
  struct InFlight {
    explicit InFlight(Service& service) : service_(service) { ++service_.requestsInFlight_; }
    ~InFlight() { --service_.requestsInFlight_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    Service& service_;
  };
  // The service-wide budget of body bytes held at once (requests read and
  // not yet answered, answers being written). tryClaim fails past the
  // budget; claim counts bytes already in memory whatever the budget says.
  bool tryClaim(std::uint64_t bytes) {
    if (bodyBytesHeld_ + bytes > options_.maxInFlight) return false;
    bodyBytesHeld_ += bytes;
    return true;
  }
  void claim(std::uint64_t bytes) { bodyBytesHeld_ += bytes; }
  void unclaim(std::uint64_t bytes) { bodyBytesHeld_ -= bytes; }
  bool overBudget() const { return bodyBytesHeld_ >= options_.maxInFlight; }
  std::uint64_t bodyBytesHeld() const { return bodyBytesHeld_; }
  // One request's share of that budget, given back when it is done.
  class BodyClaim {
   public:
    explicit BodyClaim(Service& service) : service_(service) {}
    ~BodyClaim() { service_.unclaim(bytes_); }
    BodyClaim(const BodyClaim&) = delete;
    BodyClaim& operator=(const BodyClaim&) = delete;
    // Raises the share to `total`; false (and unchanged) past the budget.
    bool growTo(std::uint64_t total) {
      if (total <= bytes_) return true;
      if (!service_.tryClaim(total - bytes_)) return false;
      bytes_ = total;
      return true;
    }
    void add(std::uint64_t bytes) {
      service_.claim(bytes);
      bytes_ += bytes;
    }

   private:
    Service& service_;
    std::uint64_t bytes_ = 0;
  };
  std::chrono::milliseconds closeLimit() const { return stopping_ ? kStopCloseLimit : kCloseLimit; }

  // Starts a task of the service. Stopping cancels it.
  void spawn(asio::awaitable<void> task, const char* name) { tasks_.spawn(std::move(task), name); }
  // Starts a task that ends a connection gracefully (a closing handshake
  // under a time limit of its own); stopping lets it finish.
  void spawnCloser(asio::awaitable<void> task, const char* name) {
    closers_.spawn(std::move(task), name);
  }
  // Ends every link (each with a close frame), then cancels every task but
  // the closers; new connections are no longer served.
  void stop();
  // Resumes once every task and closer has ended.
  asio::awaitable<void> stopped();

 private:
  // Opens a public TCP port from the configured range (or the one wanted);
  // nothing when every port is taken.
  std::optional<std::uint16_t> openTcpPort(std::optional<std::uint16_t> wanted = std::nullopt);
  // The gate every registration passes first: API keys and their throttle.
  std::optional<LinkRefusal> gate(const Registration& registration, const std::string& peerAddress);
  // A listener on a public TCP port at --tcp-bind; nothing when it is taken.
  std::shared_ptr<tcp::acceptor> listenTcp(std::uint16_t port);
  void closeTcpPort(std::uint16_t port);
  asio::awaitable<void> acceptMirrored(std::uint16_t port, std::shared_ptr<tcp::acceptor> acceptor);
  asio::awaitable<void> carryTcp(std::uint16_t port, tcp::socket socket);
  void closeMirror(std::uint16_t port);
  asio::awaitable<void> expireHold(std::string name, Registry::Clock::time_point since,
                                   Registry::Clock::time_point at);

  asio::any_io_executor executor_;
  ServerOptions options_;
  std::string domain_;
  std::optional<ApiKeys> apiKeys_;
  asio::ip::address tcpBind_;

  Registry registry_;
  std::map<std::uint16_t, std::shared_ptr<tcp::acceptor>> tcpAcceptors_;
  TunnelRecords records_;
  ServiceMetrics metrics_;
  bool stopping_ = false;
  bool draining_ = false;
  std::size_t requestsInFlight_ = 0;
  std::uint64_t bodyBytesHeld_ = 0;
  GuessLimiter guesses_;
  std::unordered_map<std::string, std::uint32_t> connectionsByAddress_;
  // Access log lines go out a few at a time, not one write per request.
  log::LineBatch accessLines_;
  std::shared_ptr<Cluster> cluster_;
  std::string clusterSecret_;
  std::size_t waitingForTunnels_ = 0;
  // Public TCP ports of other nodes' tunnels, listened on here too.
  std::map<std::uint16_t, std::shared_ptr<tcp::acceptor>> mirrored_;
  net::TaskGroup tasks_;
  net::TaskGroup closers_;
};

// The link of one registered tunnel: the only reader and, through its send
// queue, the only writer of the client's WebSocket; the order of forwarded
// requests; the relayed streams; the tunnel's public TCP port.
class TunnelLink : public std::enable_shared_from_this<TunnelLink> {
 public:
  TunnelLink(std::shared_ptr<Service> service, std::shared_ptr<net::WebSocketEndpoint> peer,
             Registration registration);

  const std::shared_ptr<Service>& service() const { return service_; }
  const std::string& name() const { return name_; }
  bool ended() const { return ended_; }
  std::optional<std::uint16_t> tcpPort() const { return tcpPort_; }
  const Registration& registration() const { return registration_; }
  const std::shared_ptr<TunnelRecord>& record() const { return record_; }
  std::size_t backlogBytes() const { return writer_.heldBytes(); }
  // Where the link belongs, set once it is admitted: the tunnel's name, its
  // dashboard record and its public TCP port.
  void admitted(std::string name, std::shared_ptr<TunnelRecord> record,
                std::optional<std::uint16_t> tcpPort) {
    name_ = std::move(name);
    record_ = std::move(record);
    tcpPort_ = tcpPort;
  }

  // Writes the registration reply, then serves the link until it ends.
  asio::awaitable<void> run(std::string reply);

  // The client took up the WebSocket-handshake extension on this link.
  bool wsHandshake() const { return wsHandshake_; }
  // The client's report on a WebSocket open: status 101 and the chosen
  // subprotocol, the local refusal's status and reason, or 0 when the local
  // server could not be reached, the limit passed or the link ended.
  struct WSOpened {
    std::uint16_t status = 0;
    std::string text;
    // Not 101: what the visitor is answered, and why, for the dashboard.
    int publicStatus() const;
    std::string refusal() const;
  };
  asio::awaitable<WSOpened> awaitOpened(std::uint32_t streamId, std::chrono::milliseconds limit);

  // Forwards one public HTTP request and waits for its answer, at most the
  // request timeout.
  asio::awaitable<ForwardAnswer> forward(PublicRequest request);

  // ---- The streaming extension, taken up by the client ----
  const std::optional<protocol::StreamingOffer>& streaming() const { return streaming_; }
  net::WindowBudget& windowBudget() { return windowBudget_; }
  // Queues one public request as an exchange of its own: the whole request,
  // or its head with its body to follow (`bodyFollows`). Nothing, and why in
  // `refusal`, when it cannot go.
  struct Opened {
    std::shared_ptr<LinkExchange> exchange;
    ForwardAnswer refusal;
  };
  Opened openExchange(const PublicRequest& request, bool bodyFollows);
  // Waits for the exchange's answer, at most `limit`: a whole response, the
  // head of one whose body follows, or why none came (the exchange is then
  // given up, and the client told).
  asio::awaitable<ForwardAnswer> awaitAnswer(std::shared_ptr<LinkExchange> exchange,
                                             std::chrono::milliseconds limit);
  // A piece of the request's body, sent once the client has given credit
  // for it (the caller waits for that); waits while the link is backed up.
  asio::awaitable<Expected<void>> sendBodyPiece(LinkExchange& exchange, protocol::Bytes data);
  // The request's body ended: whole, or broken off (the client then gives
  // up the request).
  void endRequestBody(LinkExchange& exchange, std::string_view error);
  // Bytes of the answer's body written on to the visitor.
  void answerWritten(LinkExchange& exchange, std::size_t bytes);
  // The exchange is over for the public side; `cancel` tells the client to
  // stop it (the visitor went away, or the service gave up).
  void closeExchange(LinkExchange& exchange, bool cancel);
  // What the dashboard and the metrics keep of an exchange on a streaming
  // link, once it is over: its bodies' first bytes and whole sizes.
  // Takes the answer: a caller that is done with it moves it in.
  void recordStreamed(PublicRequest request, ForwardAnswer answer, RecordedBody requestBody,
                      RecordedBody responseBody, WallClock::time_point started,
                      std::chrono::microseconds took);
  // One whose answer's body streams: kept from its head on (the ID on the
  // dashboard, 0 without a record), each piece as it passes (with the
  // events it completed), and its end (an error when it broke off).
  std::uint64_t recordHead(PublicRequest request, const ForwardAnswer& head,
                           RecordedBody requestBody, WallClock::time_point started);
  void recordPiece(std::uint64_t exchangeId, protocol::ByteView piece,
                   std::vector<StreamEvent> events);
  void recordEnd(std::uint64_t exchangeId, int status, std::string error,
                 std::chrono::microseconds took);

  // Streams. attachStream gives a fresh stream ID, unused among open ones;
  // nothing once the link has ended, and the stream must end at once.
  std::optional<std::uint32_t> attachStream(std::shared_ptr<RelayedStream> stream);
  void detachStream(std::uint32_t streamId, const RelayedStream* stream);
  // False when the tunnel has as many open streams as it may.
  bool roomForStream() const { return streams_.size() < service_->options().maxStreamsPerTunnel; }
  // Queues a frame; the caller goes on at once (requests, opens, closes).
  void postFrame(net::OutFrame frame);
  // Queues a frame of stream data and waits while the link is backed up;
  // fails once the link has ended.
  asio::awaitable<Expected<void>> send(net::OutFrame frame);

  // Ends the link: every waiting request gets 502 at once, streams are closed,
  // the TCP port freed. With a close code the client gets a close frame
  // first. Idempotent.
  void end(std::string reason, std::optional<std::uint16_t> closeCode = std::nullopt);

 private:
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> readLoop();
  asio::awaitable<void> acceptTcpLoop();
  void dispatch(std::uint8_t type, protocol::ByteView payload,
                const std::shared_ptr<const protocol::Bytes>& owner);
  void answer(std::optional<std::uint64_t> requestId, ForwardAnswer answer);
  void dropOversized(protocol::ByteView prefix);
  // The answer to a response whose head was past the bound: 502, and why.
  ForwardAnswer refusedHead(const std::string& why);
  asio::awaitable<ForwardAnswer> forwardOnce(const PublicRequest& request);
  // The same over a streaming link: an answer whose body streams is
  // gathered whole.
  asio::awaitable<ForwardAnswer> forwardWhole(const PublicRequest& request);
  // The record and the service's metrics: what was forwarded and answered,
  // streams opening and closing, stream bytes each way.
  std::uint64_t recordExchange(PublicRequest request, const ForwardAnswer& answer,
                               WallClock::time_point started, std::chrono::microseconds took);
  std::uint64_t recordExchange(PublicRequest request, ForwardAnswer answer,
                               RecordedBody requestBody, RecordedBody responseBody,
                               WallClock::time_point started, std::chrono::microseconds took);
  void countStream(const RelayedStream& stream, bool opened);
  // The reader's part of the streaming extension.
  void dispatchStreaming(std::uint8_t type, protocol::ByteView payload,
                         const std::shared_ptr<const protocol::Bytes>& owner);
  void countStreamBytes(std::uint64_t in, std::uint64_t out);

  std::shared_ptr<Service> service_;
  std::shared_ptr<net::WebSocketEndpoint> peer_;
  Registration registration_;
  std::string name_;
  net::LinkWriter writer_;
  RequestOrder<ForwardAnswer> order_;
  std::uint64_t nextRequestId_ = 1;
  std::uint32_t nextStreamId_ = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<RelayedStream>> streams_;
  // WebSocket opens waiting for the client's report, by stream ID.
  std::unordered_map<std::uint32_t, std::function<void(WSOpened)>> opening_;
  bool wsHandshake_ = false;
  std::optional<protocol::StreamingOffer> streaming_;
  std::unordered_map<std::uint64_t, std::shared_ptr<LinkExchange>> exchanges_;
  net::WindowBudget windowBudget_{kLinkWindowBudget};
  std::optional<std::uint16_t> tcpPort_;
  std::optional<std::pair<std::uint16_t, std::string>> closeWith_;
  std::shared_ptr<TunnelRecord> record_;
  std::string endReason_;
  bool ended_ = false;
};

// A link from its first message on: the registration, its checks, the reply,
// then serving until the link ends.
asio::awaitable<void> serveLink(std::shared_ptr<Service> service,
                                std::shared_ptr<net::WebSocketEndpoint> peer,
                                std::string peerAddress);

// What the tunnel's record keeps of its registration.
TunnelFacts tunnelFacts(std::string name, std::string publicUrl,
                        std::optional<std::uint16_t> tcpPort, const Registration& registration);

// Relays one accepted public WebSocket over the tunnel until either side ends.
asio::awaitable<void> relayWebSocket(std::shared_ptr<TunnelLink> link,
                                     std::shared_ptr<net::WebSocketEndpoint> peer,
                                     std::string target, std::string visitor);

// Relays one accepted public TCP connection over the tunnel. The visitor is
// the connection's peer, unless named (a connection another node of the
// cluster accepted and carried here).
asio::awaitable<void> relayTcp(std::shared_ptr<TunnelLink> link, tcp::socket socket,
                               std::string visitor = {});

// A valid close code to pass on to a public WebSocket: the client's own when
// it may be sent, else 1011; the reason cut to 123 bytes on a UTF-8 boundary.
std::uint16_t sendableCloseCode(std::uint16_t code);
std::string closeReason(std::string_view reason);

}  // namespace brivvo::server
