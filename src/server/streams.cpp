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

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "net/stream_inbox.h"
#include "net/stream_pumps.h"
#include "protocol/payloads.h"
#include "server/service.h"

namespace brivvo::server {
namespace {

constexpr std::uint16_t kCloseGoingAway = 1001;
constexpr std::uint16_t kCloseInternalError = 1011;
constexpr std::string_view kTunnelClosed = "the tunnel closed";

// The link as a pump sees it, counting what the public side sent.
struct CountingLink {
  TunnelLink& link;
  std::uint64_t& bytesIn;
  StreamRow& row;

  asio::awaitable<Expected<void>> send(protocol::Bytes frame) {
    const std::uint64_t bytes = streamDataBytes(frame);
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

StreamRecord streamRecord(bool webSocket, std::string path, std::string peer, int status) {
  StreamRecord stream;
  stream.webSocket = webSocket;
  stream.opened = WallClock::now();
  stream.path = std::move(path);
  stream.peer = std::move(peer);
  stream.status = status;
  return stream;
}

class WebSocketRelay final : public RelayedStream,
                             public WebSocketOpening,
                             public std::enable_shared_from_this<WebSocketRelay> {
 public:
  WebSocketRelay(std::shared_ptr<TunnelLink> link, std::shared_ptr<net::WebSocketEndpoint> peer,
                 const std::string& target, const std::string& visitor)
      : link_(std::move(link)),
        connection_(peer),
        inbox_(link_->service()->executor()),
        // Accepted already unless the client reports the local open first.
        row_(link_->record(), streamRecord(true, target, visitor, peer ? 101 : 0)) {}

  bool isWebSocket() const override { return true; }

  // The stream takes its ID; what the client sends for it from now on waits
  // in its inbox.
  void attach() { streamId_ = link_->attachStream(shared_from_this()); }
  std::uint32_t streamId() const override { return streamId_; }

  asio::awaitable<void> run(std::string target) {
    attach();
    auto open = protocol::encodeWSConnectFrame(streamId_, target);
    if (open) {
      link_->postFrame(std::move(*open));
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

  void abandon() override {
    row_.end("not opened: the visitor's handshake failed");
    if (!clientClosed_ && !link_->ended()) {
      link_->postFrame(protocol::encodeWSCloseFrame(streamId_));
    }
    link_->detachStream(streamId_, this);
    inbox_.abort();
  }

  asio::awaitable<void> relay(const std::string& target, bool opened) {
    auto self = shared_from_this();
    const auto started = std::chrono::steady_clock::now();
    const bool open = opened;
    link_->service()->spawnCloser(writeLoop(), "websocket writer");

    std::uint64_t bytesIn = 0;
    CountingLink counted{*link_, bytesIn, row_};
    (void)co_await net::pumpToLink(connection_, streamId_, counted);
    row_.end(kVisitorClosed);
    // The public side ended (or finished the close we started): the client
    // hears of it unless it ended the stream itself.
    if (!clientClosed_ && !link_->ended() && open) {
      link_->postFrame(protocol::encodeWSCloseFrame(streamId_));
    }
    link_->detachStream(streamId_, this);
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
    link_->service()->accessLog(record);
  }

  void fromClient(protocol::ByteView payload,
                  const std::shared_ptr<const protocol::Bytes>& owner) override {
    auto data = protocol::decodeWSDataPayload(payload);
    if (!data) return;
    if (data->kind != protocol::kWSKindText && data->kind != protocol::kWSKindBinary) return;
    if (inbox_.finished()) return;
    if (!inbox_.push({owner, data->data, data->kind == protocol::kWSKindText})) {
      // The public client reads too slowly to keep up; it is cut, its pump
      // ends, and the client hears the stream's close.
      row_.end(kVisitorTooSlow);
      inbox_.abort();
      connection_.cut();
      return;
    }
    bytesOut_ += data->data.size();
    row_.toVisitor(data->data.size());
  }

  void closedByClient(std::uint16_t code, std::string_view reason) override {
    row_.end(closedByLocal(code, reason));
    clientClosed_ = true;
    if (!closeWith_) closeWith_.emplace(sendableCloseCode(code), closeReason(reason));
    inbox_.finish();
  }

  void linkEnded() override {
    row_.end(kLinkEnded);
    if (!closeWith_) closeWith_.emplace(kCloseGoingAway, std::string(kTunnelClosed));
    inbox_.finish();
    // What is left is written and the close sent, unless the public client
    // takes too long: the tunnel is gone, nothing waits for it any more.
    cutAfter_.emplace(link_->service()->executor(), link_->service()->closeLimit());
    cutAfter_->async_wait([relay = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto alive = relay.lock()) alive->connection_.cut();
    });
  }

 private:
  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    co_await drainAndClose();
    connection_.cut();
    if (cutAfter_) cutAfter_->cancel();
  }

  asio::awaitable<void> drainAndClose() {
    const bool drained = co_await net::drainInbox(inbox_, connection_);
    if (!drained) co_return;
    // Every message the client sent before its close has been written; the
    // public client now gets the close with the client's code and reason,
    // unless it takes too long.
    if (closeWith_) {
      asio::steady_timer limit(link_->service()->executor(), link_->service()->closeLimit());
      limit.async_wait(
          [peer = std::weak_ptr<net::WebSocketEndpoint>(connection_.endpoint())](error_code ec) {
            if (ec) return;
            if (auto alive = peer.lock()) (void)alive->abort();
          });
      (void)co_await connection_.endpoint()->close(closeWith_->first, closeWith_->second);
      limit.cancel();
    }
  }

  std::shared_ptr<TunnelLink> link_;
  net::WebSocketConnection connection_;
  net::StreamInbox inbox_;
  std::uint32_t streamId_ = 0;
  std::optional<std::pair<std::uint16_t, std::string>> closeWith_;
  std::optional<asio::steady_timer> cutAfter_;
  bool clientClosed_ = false;
  std::uint64_t bytesOut_ = 0;
  StreamRow row_;
};

class TcpRelay final : public RelayedStream, public std::enable_shared_from_this<TcpRelay> {
 public:
  TcpRelay(std::shared_ptr<TunnelLink> link, tcp::socket socket, std::string visitor)
      : link_(std::move(link)),
        connection_(std::move(socket)),
        inbox_(link_->service()->executor()),
        row_(link_->record(), streamRecord(false, {}, std::move(visitor), 0)) {}

  bool isWebSocket() const override { return false; }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    streamId_ = link_->attachStream(self);
    link_->postFrame(protocol::encodeTCPConnectFrame(streamId_));
    link_->service()->spawn(writeLoop(), "tcp writer");

    std::uint64_t bytesIn = 0;
    CountingLink counted{*link_, bytesIn, row_};
    (void)co_await net::pumpToLink(connection_, streamId_, counted);
    row_.end(kVisitorClosed);
    if (!clientClosed_ && !link_->ended()) {
      link_->postFrame(protocol::encodeTCPCloseFrame(streamId_));
    }
    link_->detachStream(streamId_, this);
    inbox_.abort();
    connection_.cut();
  }

  void fromClient(protocol::ByteView payload,
                  const std::shared_ptr<const protocol::Bytes>& owner) override {
    auto data = protocol::decodeTCPDataPayload(payload);
    if (!data || data->data.empty() || inbox_.finished()) return;
    if (!inbox_.push({owner, data->data, false})) {
      // Too far behind: this connection is cut, the tunnel goes on.
      row_.end(kVisitorTooSlow);
      inbox_.abort();
      connection_.cut();
      return;
    }
    row_.toVisitor(data->data.size());
  }

  void closedByClient(std::uint16_t, std::string_view) override {
    row_.end("closed by the local side");
    clientClosed_ = true;
    inbox_.finish();
  }

  void linkEnded() override {
    row_.end(kLinkEnded);
    inbox_.finish();
  }

 private:
  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    (void)co_await net::drainInbox(inbox_, connection_);
    // Everything the client sent before its close is written; the stream has
    // no half-closed state, so the public connection ends as a whole.
    connection_.cut();
  }

  std::shared_ptr<TunnelLink> link_;
  net::TcpConnection connection_;
  net::StreamInbox inbox_;
  std::uint32_t streamId_ = 0;
  bool clientClosed_ = false;
  StreamRow row_;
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
  relay->attach();
  return relay;
}

asio::awaitable<void> relayTcp(std::shared_ptr<TunnelLink> link, tcp::socket socket) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  std::string visitor = ec ? std::string() : remote.address().to_string();
  auto relay = std::make_shared<TcpRelay>(std::move(link), std::move(socket), std::move(visitor));
  co_await relay->run();
}

}  // namespace brivvo::server
