// Public WebSocket and TCP connections relayed over a tunnel's link as
// streams.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "protocol/payloads.h"
#include "server/service.h"

namespace brivvo::server {
namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kCloseGoingAway = 1001;
constexpr std::uint16_t kCloseInternalError = 1011;
constexpr std::string_view kTunnelClosed = "the tunnel closed";

// Bytes of a frame received on the link, on their way to a public
// connection. The frame's message buffer stays alive until they are written.
struct Chunk {
  std::shared_ptr<const protocol::Bytes> owner;
  protocol::ByteView data;
  bool text = false;
  std::size_t size() const { return data.size(); }
};

class WebSocketRelay final : public RelayedStream,
                             public std::enable_shared_from_this<WebSocketRelay> {
 public:
  WebSocketRelay(std::shared_ptr<TunnelLink> link, std::shared_ptr<WebSocketPeer> peer)
      : link_(std::move(link)),
        peer_(std::move(peer)),
        out_(link_->service()->executor(), kQueueLimit) {}

  bool isWebSocket() const override { return true; }

  asio::awaitable<void> run(std::string target) {
    auto self = shared_from_this();
    const auto started = std::chrono::steady_clock::now();
    streamId_ = link_->attachStream(self);
    auto open = protocol::encodeWSConnectFrame(streamId_, target);
    if (open) {
      link_->postFrame(std::move(*open));
    } else {
      closeWith_.emplace(kCloseInternalError, closeReason(open.error().message));
      out_.close();
    }
    asio::co_spawn(link_->service()->executor(), writeLoop(), ReportEscaped{"websocket writer"});

    std::uint64_t bytesIn = 0;
    for (;;) {
      PeerRead message = co_await peer_->read();
      if (message.ec) break;
      bytesIn += message.data->size();
      auto kind = message.text ? protocol::kWSKindText : protocol::kWSKindBinary;
      co_await link_->sendFrame(protocol::encodeWSDataFrame(streamId_, kind, *message.data));
    }
    // The public side ended (or finished the close we started): the client
    // hears of it unless it ended the stream itself.
    if (!clientClosed_ && !link_->ended() && open) {
      link_->postFrame(protocol::encodeWSCloseFrame(streamId_));
    }
    link_->detachStream(streamId_, this);
    out_.abort();
    peer_->abort();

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

  asio::awaitable<void> fromClient(protocol::ByteView payload,
                                   std::shared_ptr<const protocol::Bytes> owner) override {
    auto data = protocol::decodeWSDataPayload(payload);
    if (!data) co_return;
    if (data->kind != protocol::kWSKindText && data->kind != protocol::kWSKindBinary) co_return;
    auto self = shared_from_this();
    out_.push(Chunk{std::move(owner), data->data, data->kind == protocol::kWSKindText});
    co_await out_.waitForRoom();
  }

  void closedByClient(std::uint16_t code, std::string_view reason) override {
    clientClosed_ = true;
    if (!closeWith_) closeWith_.emplace(sendableCloseCode(code), closeReason(reason));
    out_.close();
  }

  void linkEnded() override {
    if (!closeWith_) closeWith_.emplace(kCloseGoingAway, std::string(kTunnelClosed));
    out_.close();
  }

 private:
  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    while (auto chunk = co_await out_.pop()) {
      if (auto ec = co_await peer_->write(chunk->data, chunk->text)) {
        peer_->abort();
        co_return;
      }
      bytesOut_ += chunk->size();
    }
    // Every message the client sent before its close has been written; the
    // public client now gets the close with the client's code and reason.
    if (closeWith_) (void)co_await peer_->close(closeWith_->first, closeWith_->second);
  }

  std::shared_ptr<TunnelLink> link_;
  std::shared_ptr<WebSocketPeer> peer_;
  SendQueue<Chunk> out_;
  std::uint32_t streamId_ = 0;
  std::optional<std::pair<std::uint16_t, std::string>> closeWith_;
  bool clientClosed_ = false;
  std::uint64_t bytesOut_ = 0;
};

class TcpRelay final : public RelayedStream, public std::enable_shared_from_this<TcpRelay> {
 public:
  TcpRelay(std::shared_ptr<TunnelLink> link, tcp::socket socket)
      : link_(std::move(link)),
        socket_(std::move(socket)),
        out_(link_->service()->executor(), kQueueLimit) {}

  bool isWebSocket() const override { return false; }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    streamId_ = link_->attachStream(self);
    link_->postFrame(protocol::encodeTCPConnectFrame(streamId_));
    asio::co_spawn(link_->service()->executor(), writeLoop(), ReportEscaped{"tcp writer"});

    // One buffer for the stream's life; each read becomes one data frame.
    std::vector<std::uint8_t> buffer(kTcpChunk);
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kNoThrow);
      if (ec) break;
      co_await link_->sendFrame(
          protocol::encodeTCPDataFrame(streamId_, protocol::ByteView(buffer.data(), n)));
    }
    if (!clientClosed_ && !link_->ended()) {
      link_->postFrame(protocol::encodeTCPCloseFrame(streamId_));
    }
    link_->detachStream(streamId_, this);
    out_.abort();
    error_code ignored;
    socket_.close(ignored);
  }

  asio::awaitable<void> fromClient(protocol::ByteView payload,
                                   std::shared_ptr<const protocol::Bytes> owner) override {
    auto data = protocol::decodeTCPDataPayload(payload);
    if (!data || data->data.empty()) co_return;
    auto self = shared_from_this();
    out_.push(Chunk{std::move(owner), data->data, false});
    co_await out_.waitForRoom();
  }

  void closedByClient(std::uint16_t, std::string_view) override {
    clientClosed_ = true;
    out_.close();
  }

  void linkEnded() override { out_.close(); }

 private:
  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    while (auto chunk = co_await out_.pop()) {
      auto [ec, n] = co_await asio::async_write(
          socket_, asio::buffer(chunk->data.data(), chunk->data.size()), kNoThrow);
      if (ec) break;
    }
    // Everything the client sent before its close is written; the stream has
    // no half-closed state, so the public connection ends as a whole.
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::shared_ptr<TunnelLink> link_;
  tcp::socket socket_;
  SendQueue<Chunk> out_;
  std::uint32_t streamId_ = 0;
  bool clientClosed_ = false;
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
                                     std::shared_ptr<WebSocketPeer> peer, std::string target) {
  auto relay = std::make_shared<WebSocketRelay>(std::move(link), std::move(peer));
  co_await relay->run(std::move(target));
}

asio::awaitable<void> relayTcp(std::shared_ptr<TunnelLink> link, tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto relay = std::make_shared<TcpRelay>(std::move(link), std::move(socket));
  co_await relay->run();
}

}  // namespace brivvo::server
