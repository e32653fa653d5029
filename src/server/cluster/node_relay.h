#pragma once
// Carrying one public exchange to the node that holds its tunnel and back:
// the request as it arrives (its body piece by piece), the response as it
// comes (so a stream of events reaches the visitor event by event), and
// after an upgrade the bytes both ways until either side ends.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <vector>

namespace brivvo::server {

namespace relay_detail {
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);
}

// How a message crossed: whole, or which side failed first.
enum class Relayed { whole, readFailed, writeFailed };

// Reads the rest of a message whose head `parser` holds from `from` and
// writes it to `to` as it arrives: the head at once, then each piece of
// the body as it is read. `bytes` counts the body bytes written; a read that
// failed leaves its error in `readFailure`, when given (a malformed body is
// answered otherwise than a connection gone).
template <bool isRequest, class From, class To>
boost::asio::awaitable<Relayed> relayMessage(
    From& from, boost::beast::flat_buffer& fromBuffer,
    boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& parser, To& to,
    std::uint64_t& bytes, boost::system::error_code* readFailure = nullptr) {
  namespace http = boost::beast::http;
  using relay_detail::kNoThrow;
  http::serializer<isRequest, http::buffer_body> serializer(parser.get());
  std::vector<char> piece(64 * 1024);
  // A read takes what the buffer has room for (at least 512 bytes): room
  // for a whole piece, or a large body crosses 512 bytes a read.
  if (fromBuffer.capacity() < piece.size()) fromBuffer.reserve(piece.size());
  bool headWritten = false;
  while (!serializer.is_done()) {
    auto& body = parser.get().body();
    if (!headWritten || parser.is_done()) {
      body.data = nullptr;
      body.size = 0;
      body.more = !parser.is_done();
      headWritten = true;
    } else {
      body.data = piece.data();
      body.size = piece.size();
      auto [readError, read] = co_await http::async_read_some(from, fromBuffer, parser, kNoThrow);
      if (readError == http::error::need_buffer) readError = {};
      if (readError) {
        if (readFailure) *readFailure = readError;
        co_return Relayed::readFailed;
      }
      body.size = piece.size() - body.size;
      body.data = piece.data();
      body.more = !parser.is_done();
      if (body.size == 0 && body.more) continue;
      bytes += body.size;
    }
    auto [writeError, written] = co_await http::async_write(to, serializer, kNoThrow);
    if (writeError == http::error::need_buffer) writeError = {};
    if (writeError) co_return Relayed::writeFailed;
  }
  co_return Relayed::whole;
}

// Copies bytes from one side to the other until either ends.
template <class From, class To>
boost::asio::awaitable<void> pumpBytes(From& from, To& to) {
  using relay_detail::kNoThrow;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto [readError, read] = co_await from.async_read_some(boost::asio::buffer(chunk), kNoThrow);
    if (readError || read == 0) co_return;
    auto [writeError, written] =
        co_await boost::asio::async_write(to, boost::asio::buffer(chunk.data(), read), kNoThrow);
    if (writeError) co_return;
  }
}

// After an upgrade: what each side sent early goes first, then bytes both
// ways until either side ends.
template <class Visitor>
boost::asio::awaitable<void> spliceUpgraded(Visitor& visitor,
                                            boost::beast::flat_buffer& visitorBuffer,
                                            boost::beast::tcp_stream& node,
                                            boost::beast::flat_buffer& nodeBuffer) {
  using namespace boost::asio::experimental::awaitable_operators;
  using relay_detail::kNoThrow;
  boost::beast::get_lowest_layer(visitor).expires_never();
  node.expires_never();
  if (visitorBuffer.size() > 0) {
    auto [ec, n] = co_await boost::asio::async_write(node, visitorBuffer.data(), kNoThrow);
    if (ec) co_return;
    visitorBuffer.consume(visitorBuffer.size());
  }
  if (nodeBuffer.size() > 0) {
    auto [ec, n] = co_await boost::asio::async_write(visitor, nodeBuffer.data(), kNoThrow);
    if (ec) co_return;
    nodeBuffer.consume(nodeBuffer.size());
  }
  co_await (pumpBytes(visitor, node) || pumpBytes(node, visitor));
}

}  // namespace brivvo::server
