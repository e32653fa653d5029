// The write-gathering layer beneath a WebSocket: a long masked message
// reaches the socket in few writes, a short gathered one in a write that does
// not wait, and each arrives intact and in order.

#include "net/write_gathering.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <vector>

namespace brivvo::net {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

// A socket that counts the writes that reach it.
class CountingSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit CountingSocket(tcp::socket socket) : socket_(std::move(socket)) {}
  using next_layer_type = tcp::socket;
  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    ++writes;
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }
  int writes = 0;

 private:
  tcp::socket socket_;
};

std::string pattern(std::size_t size, int seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 131 + seed + i / 997);
  return text;
}

TEST(WriteGathering, LongMessagesLeaveInFewWritesAndArriveInOrder) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string longMessage = pattern(300'000, 1);
  const std::string shortMessage = "short after long";
  const std::string secondLong = pattern(70'000, 2);
  std::vector<std::string> received;
  int writesForLong = -1;
  int writesTotal = -1;
  int writesForGatheredShort = -1;

  auto server = [&]() -> awaitable<void> {
    websocket::stream<tcp::socket> ws(co_await acceptor.async_accept(use_awaitable));
    co_await ws.async_accept(use_awaitable);
    for (int i = 0; i < 4; ++i) {
      boost::beast::flat_buffer buffer;
      co_await ws.async_read(buffer, use_awaitable);
      received.push_back(boost::beast::buffers_to_string(buffer.data()));
    }
  };
  auto client = [&]() -> awaitable<void> {
    tcp::socket socket(io);
    co_await socket.async_connect(acceptor.local_endpoint(), use_awaitable);
    websocket::stream<WriteGathering<CountingSocket>> ws(std::move(socket));
    co_await ws.async_handshake("localhost", "/", use_awaitable);
    // Masked through a small write buffer, so a long message is written in
    // many small pieces.
    ws.auto_fragment(true);
    ws.write_buffer_bytes(4096);
    ws.binary(true);
    CountingSocket& counted = ws.next_layer().next_layer();

    int before = counted.writes;
    ws.next_layer().gather();
    co_await ws.async_write(asio::buffer(longMessage), use_awaitable);
    EXPECT_FALSE(co_await ws.next_layer().flush());
    writesForLong = counted.writes - before;

    // Outside gathering a write goes straight down.
    co_await ws.async_write(asio::buffer(shortMessage), use_awaitable);
    ws.next_layer().gather();
    co_await ws.async_write(asio::buffer(secondLong), use_awaitable);
    EXPECT_FALSE(co_await ws.next_layer().flush());
    writesTotal = counted.writes - before;

    // A short gathered message leaves at the flush by a write that does not
    // wait, never through the layer's asynchronous writes.
    before = counted.writes;
    ws.next_layer().gather();
    co_await ws.async_write(asio::buffer(shortMessage), use_awaitable);
    EXPECT_FALSE(co_await ws.next_layer().flush());
    writesForGatheredShort = counted.writes - before;
  };
  asio::co_spawn(io, server(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  asio::co_spawn(io, client(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(std::chrono::seconds(20));

  ASSERT_EQ(received.size(), 4u);
  EXPECT_TRUE(received[0] == longMessage);
  EXPECT_EQ(received[1], shortMessage);
  EXPECT_TRUE(received[2] == secondLong);
  EXPECT_EQ(received[3], shortMessage);
  // 300,000 bytes in 4 KiB pieces would be about 74 writes; gathered in
  // 64 KiB they are five, plus one more for each short write of the socket.
  // The last piece leaves at the flush without waiting, past this counter.
  EXPECT_GE(writesForLong, 4);
  EXPECT_LE(writesForLong, 20);
  EXPECT_LE(writesTotal, writesForLong + 1 + 10);
  EXPECT_EQ(writesForGatheredShort, 0);
}

}  // namespace
}  // namespace brivvo::net
