#pragma once
// What moves the bytes of a relayed stream, the same at both ends of a link:
// the service relays public WebSocket and TCP connections, the client the
// local ones, and each end reads its connection into data frames on the link
// and writes the frames of the other end to its connection.
//
// A connection here is a TcpConnection or a WebSocketConnection: readSome()
// or read() gives the next chunk of the stream (one TCP read, or one whole
// message), write() writes one chunk, cut() ends the connection at once. All
// on one executor.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

#include "net/credit.h"
#include "net/out_frame.h"
#include "net/stream_inbox.h"
#include "net/websocket.h"
#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "util/expected.h"

namespace brivvo::net {

// Bytes one TCP read takes at most, and so the most data one TCP data frame
// carries.
inline constexpr std::size_t kTcpReadBytes = 32 * 1024;
// A stream whose last read filled what it asked for is moving bulk data: its
// next read of at least this much goes into a buffer of its own, which then
// travels as the frame's second part instead of being copied into the frame.
inline constexpr std::size_t kTcpOwnedReadBytes = 16 * 1024;

struct StreamChunk {
  protocol::ByteView data;  // valid while `owner` is held
  bool text = false;
  // The message the bytes live in: freed with the chunk, so a large message
  // is not kept while its stream idles.
  std::shared_ptr<const protocol::Bytes> owner;
};

class TcpConnection {
 public:
  explicit TcpConnection(boost::asio::ip::tcp::socket socket);
  static constexpr bool kWebSocket = false;

  // One read of at most `most` bytes, as the socket's own operation with no
  // coroutine frame of its own (what an idle stream's pump waits in):
  // (error, n), the bytes then in received(n). An error ends the byte
  // stream; bytes that came together with a failure are not given.
  auto readSome(std::size_t most = kTcpReadBytes) {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kTcpReadBytes);
    return socket_.async_read_some(
        boost::asio::buffer(buffer_.get(), std::min(most, kTcpReadBytes)),
        boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  protocol::ByteView received(std::size_t n) const { return {buffer_.get(), n}; }
  // One read of at most `most` bytes into a buffer of their own, for bulk
  // data; the shared buffer above is given back meanwhile. Errors as above.
  boost::asio::awaitable<std::tuple<boost::system::error_code, protocol::Bytes>> readOwned(
      std::size_t most);
  boost::asio::awaitable<bool> write(protocol::ByteView data, bool text);
  // Ends the connection both ways; a pending read or write fails. Idempotent.
  void cut();

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  // Made on the first read and left uninitialised, so an idle stream costs
  // no more than the pages its reads have touched.
  std::unique_ptr<std::uint8_t[]> buffer_;
};

class WebSocketConnection {
 public:
  explicit WebSocketConnection(std::shared_ptr<WebSocketEndpoint> endpoint)
      : endpoint_(std::move(endpoint)) {}
  static constexpr bool kWebSocket = true;

  // Text and binary messages; pings and close frames are answered inside.
  boost::asio::awaitable<std::optional<StreamChunk>> read();
  boost::asio::awaitable<bool> write(protocol::ByteView data, bool text);
  // Drops the connection at once, without a closing handshake; nothing
  // while there is no connection yet.
  void cut() {
    if (endpoint_) (void)endpoint_->abort();
  }
  // The public connection of a stream that was opened before it was accepted.
  void connect(std::shared_ptr<WebSocketEndpoint> endpoint) { endpoint_ = std::move(endpoint); }

  const std::shared_ptr<WebSocketEndpoint>& endpoint() { return endpoint_; }

 private:
  std::shared_ptr<WebSocketEndpoint> endpoint_;
};

enum class PumpEnd {
  connectionEnded,  // the read failed: the peer ended the stream, or it was cut
  linkGone,         // the link refused a frame
};

// Reads `connection` until it ends, each chunk sent as one data frame of the
// stream through link.send(Bytes) -> awaitable<Expected<void>>, which waits
// while the link is backed up, so the stream never outruns the link. Under
// credit, nothing is read while none is left: a TCP read takes no more than
// the credit, a WebSocket message comes whole and may overdraw it.
template <class Connection, class Link>
boost::asio::awaitable<PumpEnd> pumpToLink(Connection& connection, std::uint32_t streamId,
                                           Link& link, SendCredit* credit = nullptr) {
  bool bulk = false;  // the last TCP read filled what it asked for
  for (;;) {
    if (credit) {
      const bool mayRead = co_await credit->available();
      if (!mayRead) co_return PumpEnd::linkGone;
    }
    OutFrame out;
    std::size_t dataBytes = 0;
    if constexpr (Connection::kWebSocket) {
      std::optional<StreamChunk> chunk = co_await connection.read();
      if (!chunk) co_return PumpEnd::connectionEnded;
      dataBytes = chunk->data.size();
      out = protocol::encodeWSDataFrame(
          streamId, chunk->text ? protocol::kWSKindText : protocol::kWSKindBinary, chunk->data);
    } else {
      const std::size_t most = std::min(credit ? credit->left() : kTcpReadBytes, kTcpReadBytes);
      if (bulk && most >= kTcpOwnedReadBytes) {
        auto [ec, data] = co_await connection.readOwned(most);
        if (ec) co_return PumpEnd::connectionEnded;
        dataBytes = data.size();
        out = OutFrame(protocol::encodeTCPDataHead(streamId, dataBytes), std::move(data));
      } else {
        auto [ec, n] = co_await connection.readSome(most);
        if (ec) co_return PumpEnd::connectionEnded;
        dataBytes = n;
        out = protocol::encodeTCPDataFrame(streamId, connection.received(n));
      }
      bulk = dataBytes == most;
    }
    if (credit) credit->spend(dataBytes);
    out.flow = streamFlow(streamId);
    const Expected<void> sent = co_await link.send(std::move(out));
    if (!sent) co_return PumpEnd::linkGone;
  }
}

// Told how many data bytes each chunk carried once it has been written, so
// a stream under credit can grant them again.
struct NoticeNothing {
  void operator()(std::size_t) const {}
};

// Writes the inbox's chunks to `connection` in order until the inbox ends
// (true) or a write fails (false).
template <class Connection, class Written = NoticeNothing>
boost::asio::awaitable<bool> drainInbox(StreamInbox& inbox, Connection& connection,
                                        Written written = {}) {
  for (;;) {
    std::optional<StreamInbox::Chunk> chunk = co_await inbox.take();
    if (!chunk) co_return true;
    const bool wrote = co_await connection.write(chunk->data, chunk->text);
    if (!wrote) co_return false;
    written(chunk->data.size());
  }
}

// Writes the chunks the inbox holds now, and those that arrive meanwhile, to
// `connection` in order; true once the inbox is empty, false when a write
// fails. For a task that runs only while there is something to write.
template <class Connection, class Written = NoticeNothing>
boost::asio::awaitable<bool> writeHeld(StreamInbox& inbox, Connection& connection,
                                       Written written = {}) {
  for (;;) {
    std::optional<StreamInbox::Chunk> chunk = inbox.tryTake();
    if (!chunk) co_return true;
    const bool wrote = co_await connection.write(chunk->data, chunk->text);
    if (!wrote) co_return false;
    written(chunk->data.size());
  }
}

}  // namespace brivvo::net
