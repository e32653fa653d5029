#pragma once
// The link of one registered tunnel: the only reader and, through its
// writer, the only writer of the client's WebSocket; the exchanges it
// carries (in the order of their requests, or by their IDs on a streaming
// link); the relayed streams; the tunnel's public TCP port. It calls into
// the service only through its LinkHost, and owns nothing of it. Only the
// service's thread touches it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "net/credit.h"
#include "net/link_writer.h"
#include "net/out_frame.h"
#include "net/websocket.h"
#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "protocol/streaming.h"
#include "server/link/link_exchange.h"
#include "server/link/link_host.h"
#include "server/link/relayed_stream.h"
#include "server/rules/hosts.h"
#include "server/rules/registration.h"
#include "server/rules/request_order.h"
#include "util/expected.h"

namespace brivvo::server {

class TunnelRecord;

class TunnelLink : public std::enable_shared_from_this<TunnelLink> {
 public:
  TunnelLink(LinkHost& host, std::shared_ptr<net::WebSocketEndpoint> peer,
             Registration registration);

  LinkHost& host() const { return host_; }
  const std::string& name() const { return name_; }
  // The tunnel's own host name ("abc.example.com", no port).
  const std::string& publicHost() const { return publicHost_; }
  bool ended() const { return ended_; }
  std::optional<std::uint16_t> tcpPort() const { return tcpPort_; }
  const Registration& registration() const { return registration_; }
  const std::shared_ptr<TunnelRecord>& record() const { return record_; }
  std::size_t backlogBytes() const { return writer_.heldBytes(); }
  // Requests sent on the link and not yet answered.
  std::size_t outstanding() const { return streaming_ ? exchanges_.size() : order_.size(); }
  // A link of a pool that asked to drain: it gets no new request or stream
  // while another link serves the pool.
  bool draining() const { return draining_; }
  // Whether the link's way of answering is known: its client's take-up
  // came (a client takes up right after the reply), or it has had time to.
  // A request or stream framed before then would go without the extensions
  // the client is about to take up, and the client would answer with them:
  // nothing goes on a link before it is settled (a pool gives a new link
  // nothing while others serve; a lone link's first requests wait).
  bool settled() const;
  // The client said it is too busy to take a request (its busy answer),
  // a moment ago.
  void saidBusy() { busyUntil_ = std::chrono::steady_clock::now() + kBusyFor; }
  bool busyNow() const {
    return busyUntil_ != std::chrono::steady_clock::time_point{} &&
           std::chrono::steady_clock::now() < busyUntil_;
  }
  static constexpr std::chrono::milliseconds kBusyFor{100};
  // Resumes once the link is settled, or has ended.
  boost::asio::awaitable<void> awaitSettled();
  static constexpr std::chrono::milliseconds kTakeUpWait{1000};
  // Where the link came from, told before it is admitted; which of its
  // tunnel's links it is on the record (1, 2, ...), once admitted; and
  // how many requests it was given.
  void cameFrom(std::string client) { client_ = std::move(client); }
  std::uint32_t number() const { return number_; }
  const std::string& client() const { return client_; }
  std::uint64_t requestsSent() const { return nextRequestId_ - 1; }
  // Where the link belongs, set once it is admitted: the tunnel's name, its
  // dashboard record (which lists it among the tunnel's links) and its
  // public TCP port.
  void admitted(std::string name, std::shared_ptr<TunnelRecord> record,
                std::optional<std::uint16_t> tcpPort);

  // Writes the registration reply, then serves the link until it ends.
  boost::asio::awaitable<void> run(std::string reply);

  // ---- Exchanges ----

  // The streaming extension's terms, once the client took it up.
  const std::optional<protocol::StreamingOffer>& streaming() const { return streaming_; }
  net::WindowBudget& windowBudget() { return windowBudget_; }

  // Puts one public request on the link: the whole request, or (on a
  // streaming link) its head with its body to follow. Nothing, and why,
  // when it cannot go.
  struct Opened {
    std::shared_ptr<LinkExchange> exchange;
    AnswerFailure failure = AnswerFailure::refused;
    std::string text;
  };
  Opened open(const PublicRequest& request, bool bodyFollows);
  // The exchange's time for an answer is up (LinkExchange::awaitAnswer
  // gave none): it is given up on the link, taken back while still queued,
  // else the client is told to stop it, and answered as timed out.
  void answerTooLate(LinkExchange& exchange);
  // A piece of a streaming request's body, once the client has given credit
  // for it (the caller waits for that); waits while the link is backed up.
  boost::asio::awaitable<Expected<void>> sendBodyPiece(LinkExchange& exchange,
                                                       protocol::Bytes data);
  // The request's body ended whole.
  void endRequestBody(LinkExchange& exchange);
  // Bytes of the answer's body written on to the visitor.
  void answerWritten(LinkExchange& exchange, std::size_t bytes);
  // The exchange is over for the public side; `cancel` tells the client to
  // stop it (the visitor went away, or the service gave up).
  void closeExchange(LinkExchange& exchange, bool cancel);

  // ---- WebSockets opened through the client (the handshake extension) ----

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
  boost::asio::awaitable<WSOpened> awaitOpened(std::uint32_t streamId,
                                               std::chrono::milliseconds limit);

  // ---- Streams ----

  // Gives a fresh stream ID, unused among open ones; nothing once the link
  // has ended, and the stream must end at once.
  std::optional<std::uint32_t> attachStream(std::shared_ptr<RelayedStream> stream);
  void detachStream(std::uint32_t streamId, const RelayedStream* stream);
  // False when the tunnel has as many open streams as it may.
  bool roomForStream() const;
  // Queues a frame; the caller goes on at once (requests, opens, closes).
  void postFrame(net::OutFrame frame);
  // Queues a frame of stream data and waits while the link is backed up;
  // fails once the link has ended.
  boost::asio::awaitable<Expected<void>> send(net::OutFrame frame);

  // A public TCP connection on the tunnel's port that another link of its
  // pool accepted after it had ended: relayed through this one.
  void takeTcp(boost::asio::ip::tcp::socket socket);

  // Ends the link: every waiting request gets its answer at once (502),
  // streams are closed, the TCP port freed. With a close code the client
  // gets a close frame first. Idempotent.
  void end(std::string reason, std::optional<std::uint16_t> closeCode = std::nullopt);

 private:
  struct OpenWait;

  boost::asio::awaitable<void> writeLoop();
  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> acceptTcpLoop();
  void dispatch(std::uint8_t type, protocol::ByteView payload,
                const std::shared_ptr<const protocol::Bytes>& owner);
  // The reader's part of the streaming extension.
  void dispatchStreaming(std::uint8_t type, protocol::ByteView payload,
                         const std::shared_ptr<const protocol::Bytes>& owner);
  void responseById(protocol::ByteView payload,
                    const std::shared_ptr<const protocol::Bytes>& owner);
  void responseHeadById(protocol::ByteView payload);
  void bodyEndById(protocol::ByteView payload);
  void window(protocol::ByteView payload);
  void dispatchStream(std::uint8_t type, protocol::ByteView payload,
                      const std::shared_ptr<const protocol::Bytes>& owner);
  void takeUp(protocol::ByteView payload);
  // The client of a pool's link asks to drain: told whether other links
  // serve the pool (then this one gets nothing new) or it is the last.
  void drainAsked();
  void wsOpened(protocol::ByteView payload);
  // An answer on a link that answers in order.
  void answerInOrder(std::optional<std::uint64_t> requestId, LinkAnswer answer);
  // What holds a message the reader is about to read: a whole response's
  // share of the service's budget, or nothing, and the message is dropped
  // (dropped_ says why).
  std::shared_ptr<void> holdMessage(protocol::ByteView head, std::uint64_t length);
  void dropOversized(protocol::ByteView prefix);
  // A whole response frame's answer, its body a view into `owner`; or, for
  // a head past the bound, 502 and why.
  LinkAnswer answerOf(protocol::ResponsePayload& response,
                      const std::shared_ptr<const protocol::Bytes>& owner);
  LinkAnswer refusedHead(const std::string& why);
  // Why a request cannot go now: the link has ended, its client is not
  // taking requests as fast as they come, or it left too many unanswered.
  std::optional<std::pair<AnswerFailure, std::string>> refuseRequest(std::size_t frameBytes,
                                                                     std::size_t unanswered);
  std::shared_ptr<LinkExchange> exchangeById(std::uint64_t requestId) const;
  void countStream(const RelayedStream& stream, bool opened);
  void countStreamBytes(std::uint64_t in, std::uint64_t out);

  LinkHost& host_;
  std::shared_ptr<net::WebSocketEndpoint> peer_;
  Registration registration_;
  std::string name_;
  std::string publicHost_;
  net::LinkWriter writer_;
  // Without the streaming extension: the exchanges in the order their
  // requests went onto the link.
  RequestOrder<LinkAnswer> order_;
  std::uint64_t nextRequestId_ = 1;
  std::uint32_t nextStreamId_ = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<RelayedStream>> streams_;
  // WebSocket opens waiting for the client's report, by stream ID.
  std::unordered_map<std::uint32_t, std::shared_ptr<OpenWait>> opening_;
  bool wsHandshake_ = false;
  std::optional<protocol::StreamingOffer> streaming_;
  // With it: the exchanges the client may still answer, by request ID.
  std::unordered_map<std::uint64_t, std::shared_ptr<LinkExchange>> exchanges_;
  net::WindowBudget windowBudget_{protocol::kLinkWindowBudget};
  std::optional<std::uint16_t> tcpPort_;
  std::optional<std::pair<std::uint16_t, std::string>> closeWith_;
  // Why the reader's hold refused the message it reads now.
  std::optional<LinkAnswer> dropped_;
  std::shared_ptr<TunnelRecord> record_;
  std::string endReason_;
  bool ended_ = false;
  bool draining_ = false;
  bool tookUp_ = false;
  std::chrono::steady_clock::time_point busyUntil_{};
  mutable bool settledForGood_ = false;
  // What waits for the link to settle; cancelled by the take-up or the end.
  std::optional<boost::asio::steady_timer> settling_;
  std::chrono::steady_clock::time_point admittedAt_{};
  std::string client_;
  std::uint32_t number_ = 0;
};

}  // namespace brivvo::server
