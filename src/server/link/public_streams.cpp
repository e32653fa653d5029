// Public WebSocket and TCP connections relayed over a tunnel's link as
// streams.
//
// Each stream runs like its counterpart in the client: the link's reader
// hands the client's data frames to the stream's inbox and never waits; the
// stream's writer writes them to the public connection in order; the pump
// reads the public connection into data frames, waiting while the link is
// backed up. A public connection that does not keep up with what the client
// sends is cut once it is too far behind: that one stream ends, the tunnel
// goes on.

#include "server/link/public_streams.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "net/stream_flow.h"
#include "net/stream_inbox.h"
#include "net/stream_pumps.h"
#include "protocol/payloads.h"
#include "protocol/streaming.h"
#include "server/link/close_codes.h"
#include "server/link/tunnel_link.h"
#include "server/record/access_log.h"
#include "server/record/recording.h"
#include "server/rules/access.h"
#include "server/rules/options.h"
#include "util/deadline.h"
#include "util/host_port.h"

namespace brivvo::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
constexpr std::string_view kTunnelClosed = "the tunnel closed";

// The link as a pump sees it, counting what the public side sent.
struct CountingLink {
  TunnelLink& link;
  std::uint64_t& bytesIn;
  StreamRow& row;

  asio::awaitable<Expected<void>> send(net::OutFrame frame) {
    const std::uint64_t bytes = streamDataBytes(frame.bytes, frame.tail.size());
    bytesIn += bytes;
    row.fromVisitor(bytes);
    co_return co_await link.send(std::move(frame));
  }
};

std::string closedByLocal(std::uint16_t code, std::string_view reason) {
  std::string how = "closed by the local server";
  if (code != 0) how += " (" + std::to_string(code) + ")";
  if (!reason.empty()) how.append(": ").append(reason);
  return how;
}

constexpr std::string_view kVisitorClosed = "closed by the visitor";
constexpr std::string_view kLinkEnded = "the tunnel's link ended";
constexpr std::string_view kVisitorTooSlow = "cut: the visitor did not keep up";
constexpr std::string_view kClientOverran = "cut: the client sent more than the stream's window";

// A closing handshake with the public client, cut short past the limit.
asio::awaitable<void> closeWithin(std::shared_ptr<net::WebSocketEndpoint> peer, std::uint16_t code,
                                  std::string reason, std::chrono::milliseconds limit) {
  Deadline cut = cutWhenLate(co_await asio::this_coro::executor, limit, peer);
  (void)co_await peer->close(code, reason);
}

StreamRecord streamRecord(bool webSocket, std::string path, std::string peer, int status) {
  StreamRecord stream;
  stream.webSocket = webSocket;
  stream.opened = WallClock::now();
  stream.path = std::move(path);
  stream.peer = std::move(peer);
  stream.status = status;
  return stream;
}

// What a public WebSocket and a public TCP connection share as streams of a
// link: the stream's ID and dashboard row, the inbox of the client's data,
// the pump that reads the public side into data frames, and how the stream
// ends. Each kind adds how the client's frames are read and how the public
// side is closed.
template <class Connection>
class PublicStream : public RelayedStream {
 protected:
  PublicStream(std::shared_ptr<TunnelLink> link, Connection connection, StreamRecord row)
      : link_(std::move(link)),
        connection_(std::move(connection)),
        inbox_(link_->host().executor(),
               link_->streaming() ? net::kFlowInboxBytes : net::kStreamInboxBytes),
        row_(link_->record(), std::move(row)) {
    // On a streaming link each direction runs under credit: a slow visitor
    // slows the local server instead of being cut.
    if (link_->streaming()) {
      flow_ = std::make_unique<net::StreamFlow>(link_->host().executor(), *link_->streaming(),
                                                &link_->windowBudget());
    }
  }

  static constexpr protocol::FlowKind kFlow =
      Connection::kWebSocket ? protocol::FlowKind::webSocket : protocol::FlowKind::tcp;

  // Bytes written to the visitor: granted to the client again when the
  // window says so.
  struct GrantWritten {
    PublicStream& stream;
    void operator()(std::size_t bytes) const {
      if (stream.flow_)
        grant(stream.flow_->window.consumed(bytes, net::ReceiveWindow::Clock::now()));
    }
    void grant(std::uint32_t bytes) const {
      if (bytes > 0 && !stream.link_->ended()) {
        stream.link_->postFrame(protocol::encodeWindowFrame(kFlow, stream.streamId_, bytes));
      }
    }
  };

 public:
  void creditFromClient(std::uint32_t bytes) override {
    if (flow_) flow_->credit.grant(bytes);
  }

 protected:
  // The pump reads no further: waiting for credit, it would not see the
  // public side end.
  void stopSending() {
    if (flow_) flow_->credit.close();
  }

  // The stream takes its ID; what the client sends for it from now on waits
  // in its inbox. False when the link has ended meanwhile.
  bool attach(std::shared_ptr<RelayedStream> self) {
    const std::optional<std::uint32_t> streamId = link_->attachStream(std::move(self));
    if (!streamId) return false;
    streamId_ = *streamId;
    return true;
  }

  // Reads the public side into data frames until it ends; the client then
  // hears the stream's close (`closeFrame`), unless it ended the stream
  // itself or the link is gone. Gives the bytes the visitor sent.
  asio::awaitable<std::uint64_t> pumpPublicSide(const protocol::Bytes& closeFrame) {
    std::uint64_t bytesIn = 0;
    CountingLink counted{*link_, bytesIn, row_};
    (void)co_await net::pumpToLink(connection_, streamId_, counted,
                                   flow_ ? &flow_->credit : nullptr);
    row_.end(kVisitorClosed);
    if (!clientClosed_ && !link_->ended() && !closeFrame.empty()) {
      link_->postFrame(net::inFlow(closeFrame, net::streamFlow(streamId_)));
    }
    link_->detachStream(streamId_, this);
    co_return bytesIn;
  }

  // Data from the client for the public side. A visitor that reads too
  // slowly to keep up is cut: its pump ends, and the client hears the
  // stream's close; the tunnel goes on.
  bool toVisitor(net::StreamInbox::Chunk chunk) {
    if (inbox_.finished()) return false;
    const std::size_t bytes = chunk.data.size();
    const bool overran = flow_ && !flow_->window.received(bytes, Connection::kWebSocket);
    if (overran || !inbox_.push(std::move(chunk))) {
      row_.end(overran ? kClientOverran : kVisitorTooSlow);
      inbox_.abort();
      stopSending();
      connection_.cut();
      return false;
    }
    row_.toVisitor(bytes);
    return true;
  }

  // The client ended the stream, or the link is gone: what the client sent
  // before is still written to the public side.
  void endedByClient(std::string how) {
    row_.end(how);
    clientClosed_ = true;
    inbox_.finish();
    stopSending();
  }
  void endedWithLink() {
    row_.end(kLinkEnded);
    inbox_.finish();
    stopSending();
  }

  std::shared_ptr<TunnelLink> link_;
  Connection connection_;
  net::StreamInbox inbox_;
  std::uint32_t streamId_ = 0;
  bool clientClosed_ = false;
  StreamRow row_;
  std::unique_ptr<net::StreamFlow> flow_;  // none without the streaming extension
};

class WebSocketRelay final : public PublicStream<net::WebSocketConnection>,
                             public WebSocketOpening,
                             public std::enable_shared_from_this<WebSocketRelay> {
 public:
  WebSocketRelay(std::shared_ptr<TunnelLink> link, std::shared_ptr<net::WebSocketEndpoint> peer,
                 const std::string& target, const std::string& visitor)
      // Accepted already unless the client reports the local open first.
      : PublicStream(std::move(link), net::WebSocketConnection(peer),
                     streamRecord(true, target, visitor, peer ? 101 : 0)) {}

  bool isWebSocket() const override { return true; }
  bool attach() { return PublicStream::attach(shared_from_this()); }
  std::uint32_t streamId() const override { return streamId_; }

  asio::awaitable<void> run(std::string target) {
    if (!attach()) {
      // The link ended while the public side was being accepted: the visitor
      // hears at once that the tunnel is gone.
      row_.end(kLinkEnded);
      co_await closeWithin(connection_.endpoint(), kCloseGoingAway, std::string(kTunnelClosed),
                           link_->host().closeLimit());
      connection_.cut();
      co_return;
    }
    auto open = protocol::encodeWSConnectFrame(streamId_, target);
    if (open) {
      link_->postFrame(net::inFlow(std::move(*open), net::streamFlow(streamId_)));
    } else {
      closeWith_.emplace(kCloseInternalError, closeReason(open.error().message));
      inbox_.finish();
    }
    co_await relay(target, open.ok());
  }

  asio::awaitable<void> serve(std::shared_ptr<net::WebSocketEndpoint> peer,
                              std::string target) override {
    row_.answered(101);
    connection_.connect(std::move(peer));
    co_await relay(target, true);
  }

  void refused(int status, std::string how) override {
    row_.answered(status);
    row_.end(how);
  }
  void openRefused(int status, std::string how) override { refused(status, std::move(how)); }

  void abandon() override {
    row_.end("not opened: the visitor's handshake failed");
    if (!clientClosed_ && !link_->ended()) {
      link_->postFrame(
          net::inFlow(protocol::encodeWSCloseFrame(streamId_), net::streamFlow(streamId_)));
    }
    link_->detachStream(streamId_, this);
    inbox_.abort();
  }

  void fromClient(protocol::ByteView payload,
                  const std::shared_ptr<const protocol::Bytes>& owner) override {
    auto data = protocol::decodeWSDataPayload(payload);
    if (!data) return;
    if (data->kind != protocol::kWSKindText && data->kind != protocol::kWSKindBinary) return;
    if (toVisitor({owner, data->data, data->kind == protocol::kWSKindText})) {
      bytesOut_ += data->data.size();
    }
  }

  void closedByClient(std::uint16_t code, std::string_view reason) override {
    endedByClient(closedByLocal(code, reason));
    if (!closeWith_) closeWith_.emplace(sendableCloseCode(code), closeReason(reason));
  }

  void linkEnded() override {
    endedWithLink();
    if (!closeWith_) closeWith_.emplace(kCloseGoingAway, std::string(kTunnelClosed));
    // What is left is written and the close sent, unless the public client
    // takes too long: the tunnel is gone, nothing waits for it any more.
    cutAfter_.emplace(link_->host().executor(), link_->host().closeLimit(),
                      [relay = weak_from_this()] {
                        if (auto alive = relay.lock()) alive->connection_.cut();
                      });
  }

 private:
  asio::awaitable<void> relay(const std::string& target, bool opened) {
    auto self = shared_from_this();
    const auto started = std::chrono::steady_clock::now();
    link_->host().spawnCloser(writeLoop(), "websocket writer");
    // Built apart from the co_await: in a co_await's statement, GCC 12
    // destroys the bytes a conditional operator yields twice.
    protocol::Bytes closeFrame;
    if (opened) closeFrame = protocol::encodeWSCloseFrame(streamId_);
    const std::uint64_t bytesIn = co_await pumpPublicSide(closeFrame);
    // A close under way (the client's, or the tunnel's end) is left to the
    // writer, which sends what came before it first; otherwise the writer
    // has nothing more to do.
    if (!closeWith_) {
      inbox_.abort();
      connection_.cut();
    }

    AccessRecord record;
    record.tunnel = link_->name();
    record.method = "GET";
    record.target = target;
    record.status = 101;
    record.duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    record.bytes = bytesOut_ + bytesIn;
    link_->host().accessLog(record);
  }

  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    const bool drained = co_await net::drainInbox(inbox_, connection_, GrantWritten{*this});
    // Every message the client sent before its close has been written; the
    // public client now gets the close with the client's code and reason,
    // unless it takes too long.
    if (drained && closeWith_) {
      co_await closeWithin(connection_.endpoint(), closeWith_->first, closeWith_->second,
                           link_->host().closeLimit());
    }
    connection_.cut();
    if (cutAfter_) cutAfter_->cancel();
  }

  std::optional<std::pair<std::uint16_t, std::string>> closeWith_;
  std::optional<Deadline> cutAfter_;
  std::uint64_t bytesOut_ = 0;
};

class TcpRelay final : public PublicStream<net::TcpConnection>,
                       public std::enable_shared_from_this<TcpRelay> {
 public:
  // `endpoints`: "<src addr> <src port> <dst addr> <dst port>" for a client
  // that asked for the visitor of each connection; empty for the others.
  TcpRelay(std::shared_ptr<TunnelLink> link, tcp::socket socket, std::string visitor,
           std::string endpoints)
      : PublicStream(std::move(link), net::TcpConnection(std::move(socket)),
                     streamRecord(false, {}, std::move(visitor), 0)),
        endpoints_(std::move(endpoints)) {}

  bool isWebSocket() const override { return false; }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    if (!attach(self)) {
      // The link ended between the accept and now.
      row_.end(kLinkEnded);
      connection_.cut();
      co_return;
    }
    link_->postFrame(net::inFlow(protocol::encodeTCPConnectFrame(streamId_, endpoints_),
                                 net::streamFlow(streamId_)));
    link_->host().spawn(writeLoop(), "tcp writer");
    const protocol::Bytes closeFrame = protocol::encodeTCPCloseFrame(streamId_);
    (void)co_await pumpPublicSide(closeFrame);
    inbox_.abort();
    connection_.cut();
  }

  void fromClient(protocol::ByteView payload,
                  const std::shared_ptr<const protocol::Bytes>& owner) override {
    auto data = protocol::decodeTCPDataPayload(payload);
    if (!data || data->data.empty()) return;
    (void)toVisitor({owner, data->data, false});
  }

  void closedByClient(std::uint16_t, std::string_view) override {
    endedByClient("closed by the local side");
  }

  void linkEnded() override { endedWithLink(); }

 private:
  std::string endpoints_;

  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    (void)co_await net::drainInbox(inbox_, connection_, GrantWritten{*this});
    // Everything the client sent before its close is written; the stream has
    // no half-closed state, so the public connection ends as a whole.
    connection_.cut();
  }
};

}  // namespace

std::uint16_t sendableCloseCode(std::uint16_t code) {
  // Codes a peer may put in a close frame; 1004-1006 and 1015 are reserved
  // for reporting, never for sending.
  if ((code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
      (code >= 3000 && code <= 4999)) {
    return code;
  }
  return kCloseInternalError;
}

std::string closeReason(std::string_view reason) {
  constexpr std::size_t kMaxReason = 123;
  if (reason.size() <= kMaxReason) return std::string(reason);
  std::size_t cut = kMaxReason;
  // Step back over continuation bytes so a multi-byte character is not split.
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  return std::string(reason.substr(0, cut));
}

asio::awaitable<void> relayWebSocket(std::shared_ptr<TunnelLink> link,
                                     std::shared_ptr<net::WebSocketEndpoint> peer,
                                     std::string target, std::string visitor) {
  auto relay = std::make_shared<WebSocketRelay>(std::move(link), std::move(peer), target, visitor);
  co_await relay->run(std::move(target));
}

std::shared_ptr<WebSocketOpening> beginWebSocket(std::shared_ptr<TunnelLink> link,
                                                 const std::string& target,
                                                 const std::string& visitor) {
  auto relay = std::make_shared<WebSocketRelay>(std::move(link), nullptr, target, visitor);
  if (!relay->attach()) return nullptr;
  return relay;
}

asio::awaitable<void> relayTcp(std::shared_ptr<TunnelLink> link, tcp::socket socket,
                               std::string visitor) {
  // The visitor's port comes with its address from another node.
  std::string visitorPort = "0";
  if (const HostAndPort carried = splitHostPort(visitor); carried.hasPort) {
    visitorPort = std::string(carried.port);
    visitor = std::string(carried.host);
  }
  error_code ec;
  if (visitor.empty()) {
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) {
      visitor = remote.address().to_string();
      visitorPort = std::to_string(remote.port());
    }
  }
  if (link->registration().access && !addressAllowed(*link->registration().access, visitor)) {
    error_code ignored;
    socket.close(ignored);
    co_return;
  }
  // Only a client that asked is told where the visitor connected: this
  // socket's own end, or for a connection carried from another node, the
  // public port at --tcp-bind.
  std::string endpoints;
  if (link->registration().proxyProtocol) {
    std::string destination = link->host().options().tcpBind;
    const std::uint16_t destinationPort = link->tcpPort().value_or(0);
    if (const auto here = socket.local_endpoint(ec); !ec && here.port() == destinationPort) {
      destination = here.address().to_string();
    }
    endpoints =
        visitor + " " + visitorPort + " " + destination + " " + std::to_string(destinationPort);
  }
  auto relay = std::make_shared<TcpRelay>(std::move(link), std::move(socket), std::move(visitor),
                                          std::move(endpoints));
  co_await relay->run();
}

}  // namespace brivvo::server
