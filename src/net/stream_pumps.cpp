/*
 * Implements the two connection kinds the pumps are written against, one over a TCP socket and one
 * over a WebSocket endpoint. Both turn failures into return values, so a pump ends its loop on a
 * result and needs no exception handling.
 */
#include "net/stream_pumps.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace brivvo::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}

TcpConnection::TcpConnection(tcp::socket socket) : socket_(std::move(socket)) {
  // Relayed bytes often belong to request/response protocols; small writes
  // must not wait for an acknowledgement.
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<bool> TcpConnection::write(protocol::ByteView data, bool) {
  // An empty chunk succeeds without touching the socket, even one that is already closed.
  if (data.empty()) co_return true;
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kNoThrow);
  co_return !ec;
}

asio::awaitable<std::tuple<boost::system::error_code, protocol::Bytes>> TcpConnection::readOwned(
    std::size_t most) {
  // Views from received() die here; the next readSome() allocates the buffer again.
  buffer_.reset();
  protocol::Bytes data(std::min(most, kTcpReadBytes));
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(data), kNoThrow);
  if (ec) co_return std::tuple{ec, protocol::Bytes{}};
  protocol::keepWhatCame(data, n);
  co_return std::tuple{ec, std::move(data)};
}

void TcpConnection::cut() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<std::optional<StreamChunk>> WebSocketConnection::read() {
  auto result = co_await endpoint_->read();
  if (!result) co_return std::nullopt;
  Message& message = result.message();
  // Braced initialisers run left to right, so the view and the flag are read before the data's
  // owner is moved out.
  co_return StreamChunk{message.bytes(), message.text, std::move(message.data)};
}

asio::awaitable<bool> WebSocketConnection::write(protocol::ByteView data, bool text) {
  const Expected<void> written = co_await endpoint_->write(data, text);
  co_return written.ok();
}

}  // namespace brivvo::net
