// The accepted link's own frame reader, against the WebSocket library's own
// client on a thread of its own (and raw bytes where no client would send
// them): messages arrive whole and exact whatever their heads say, the
// limit drops or fails them, frames no client may send fail the read, pings
// are answered and a silent peer is cut.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <functional>
#include <thread>

#include "net/websocket.h"
#include "support/fake_tunnel_service.h"

namespace brivvo::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using protocol::Bytes;
using testing::runAwaitable;
using namespace std::chrono_literals;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// `size` bytes whose link frame header says `said` bytes of payload follow.
Bytes framed(std::size_t size, std::uint32_t said) {
  Bytes bytes = pattern(size);
  if (size >= protocol::kFrameHeaderSize) {
    for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<std::uint8_t>(said >> (24 - 8 * i));
  }
  return bytes;
}

using Client = websocket::stream<tcp::socket>;

// Reads raw bytes until the connection ends.
void untilCut(Client& ws) {
  beast::error_code ec;
  std::uint8_t bytes[512];
  while (!ec) (void)ws.next_layer().read_some(asio::buffer(bytes), ec);
}

class OwnReader : public ::testing::Test {
 protected:
  ~OwnReader() override {
    if (client_.joinable()) client_.join();
  }

  // Accepts one connection whose client runs `script` on a thread of its
  // own once the handshake is done.
  void connect(std::function<void(Client&)> script, std::chrono::seconds idle = 60s) {
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    client_ = std::thread([port, script = std::move(script)] {
      asio::io_context io;
      Client ws(io);
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      ws.handshake("127.0.0.1", "/ws/tunnel");
      script(ws);
    });
    AcceptOptions options;
    options.idleTimeout = idle;
    options.ownReader = AcceptOptions::OwnReader{protocol::kFrameHeaderSize, protocol::frameSize};
    auto accepted = runAwaitable(
        ioc, [&]() -> asio::awaitable<Expected<std::unique_ptr<WebSocketEndpoint>>> {
          auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
          if (ec) co_return Error{ec.message()};
          beast::tcp_stream stream(std::move(socket));
          beast::flat_buffer pending;
          beast::http::request<beast::http::empty_body> request;
          auto [readError, n] = co_await beast::http::async_read(stream, pending, request, kNoThrow);
          if (readError) co_return Error{readError.message()};
          co_return co_await accept(std::move(stream), pending, request, options);
        }());
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    endpoint = std::move(*accepted);
  }

  ReadResult read() { return runAwaitable(ioc, endpoint->read(), 20s); }
  void finish() {
    if (client_.joinable()) client_.join();
  }

  asio::io_context ioc;
  std::unique_ptr<WebSocketEndpoint> endpoint;

 private:
  std::thread client_;
};

struct Sent {
  const char* what;
  Bytes message;
};

TEST_F(OwnReader, MessagesArriveWholeWhateverTheirHeadsSay) {
  const std::vector<Sent> messages = {
      {"empty", Bytes{}},
      {"shorter than a head", pattern(3)},
      {"short, its head right", framed(100, 94)},
      {"a 16-bit length, its head right", framed(60'000, 60'000 - 6)},
      {"its head says more than comes", framed(9000, 4'000'000)},
      {"its head says less than comes", framed(9000, 10)},
      {"a 64-bit length, beyond what a head is believed for", framed(3'000'000, 3'000'000 - 6)},
  };
  // In 4 KiB fragments, as the client sends a long message.
  const std::vector<Sent> inFragments = {
      {"fragments, its head right", framed(200'000, 200'000 - 6)},
      {"fragments, its head saying less", framed(200'000, 50)},
  };
  const Bytes fragmented = framed(10'000, 10'000 - 6);
  std::string pong;
  connect([&](Client& ws) {
    ws.binary(true);
    ws.auto_fragment(false);
    for (const auto& sent : messages) ws.write(asio::buffer(sent.message));
    ws.auto_fragment(true);
    for (const auto& sent : inFragments) ws.write(asio::buffer(sent.message));
    // In fragments of 1000 bytes, a ping between two of them.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    for (std::size_t at = 0; at < fragmented.size(); at += 1000) {
      if (at == 3000) ws.ping("are you there");
      const bool last = at + 1000 >= fragmented.size();
      ws.write_some(last, asio::buffer(fragmented.data() + at, std::min<std::size_t>(1000, fragmented.size() - at)));
    }
    ws.text(true);
    ws.write(asio::buffer(std::string("{}")));
    // The pong comes before the server's answer to all that.
    beast::flat_buffer answer;
    ws.read(answer);
    ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
  });
  std::vector<Sent> all = messages;
  all.insert(all.end(), inFragments.begin(), inFragments.end());
  for (const auto& sent : all) {
    SCOPED_TRACE(sent.what);
    ReadResult got = read();
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_FALSE(got.message().oversized);
    EXPECT_FALSE(got.message().text);
    EXPECT_TRUE(*got.message().data == sent.message) << got.message().data->size();
  }
  ReadResult whole = read();
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_TRUE(*whole.message().data == fragmented);
  ReadResult text = read();
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_TRUE(text.message().text);
  EXPECT_EQ(*text.message().data, (Bytes{'{', '}'}));
  ASSERT_TRUE(runAwaitable(ioc, endpoint->write(pattern(2), false)).ok());
  // The close goes to the WebSocket layer, which answers it.
  ReadResult end = read();
  EXPECT_EQ(end.end(), ReadEnd::peerClosed);
  EXPECT_TRUE(end.closedWithFrame());
  EXPECT_EQ(end.closeReason(), "bye");
  finish();
  EXPECT_EQ(pong, "are you there");
}

// Past the limit a message is dropped and its start kept, or the read fails
// when nothing is to be skipped.
TEST_F(OwnReader, TheLimitDropsAMessageOrFailsTheRead) {
  const std::vector<Sent> limited = {
      {"at the limit", framed(5000, 4994)},
      {"over it by a byte", framed(5001, 4995)},
      {"far over it, its head saying so", framed(2'000'000, 2'000'000 - 6)},
      {"far over it, its head saying less", framed(2'000'000, 100)},
      {"within it again", framed(64, 58)},
  };
  connect([&](Client& ws) {
    ws.binary(true);
    ws.auto_fragment(false);
    for (const auto& sent : limited) ws.write(asio::buffer(sent.message));
    ws.auto_fragment(true);
    ws.write(asio::buffer(pattern(6000)));  // over it, in fragments
    beast::flat_buffer ignored;
    beast::error_code ec;
    ws.read(ignored, ec);  // until the server cuts the connection
  });
  endpoint->setReadLimit(5000);
  endpoint->skipOversized();
  for (const auto& sent : limited) {
    SCOPED_TRACE(sent.what);
    ReadResult got = read();
    ASSERT_TRUE(got.ok()) << got.error().message;
    const bool over = sent.message.size() > 5000;
    EXPECT_EQ(got.message().oversized, over);
    const Bytes kept =
        over ? Bytes(sent.message.begin(), sent.message.begin() + kOversizedPrefix) : sent.message;
    EXPECT_TRUE(*got.message().data == kept);
  }
  ReadResult fragmentedOver = read();
  ASSERT_TRUE(fragmentedOver.ok()) << fragmentedOver.error().message;
  EXPECT_TRUE(fragmentedOver.message().oversized);
  (void)endpoint->abort();
  finish();
}

TEST_F(OwnReader, AMessageOverTheLimitFailsTheReadWhenNothingIsSkipped) {
  connect([&](Client& ws) {
    ws.binary(true);
    ws.write(asio::buffer(pattern(100)));
    ws.write(asio::buffer(pattern(101)));
    beast::flat_buffer ignored;
    beast::error_code ec;
    ws.read(ignored, ec);
  });
  endpoint->setReadLimit(100);
  ReadResult within = read();
  ASSERT_TRUE(within.ok()) << within.error().message;
  ReadResult over = read();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.end(), ReadEnd::failed);
  EXPECT_EQ(over.code(), websocket::error::message_too_big);
  (void)endpoint->abort();
  finish();
}

// Frames no client may send, written as raw bytes after the handshake.
TEST_F(OwnReader, FramesNoClientMaySendFailTheRead) {
  struct Case {
    const char* what;
    Bytes bytes;
    websocket::error expected;
  };
  const std::uint8_t key[4] = {1, 2, 3, 4};
  auto masked = [&](std::uint8_t first, std::uint8_t length) {
    Bytes frame{first, static_cast<std::uint8_t>(0x80 | length), key[0], key[1], key[2], key[3]};
    frame.resize(frame.size() + length, 0x55);
    return frame;
  };
  const std::vector<Case> cases = {
      {"unmasked", Bytes{0x82, 0x01, 0x00}, websocket::error::bad_unmasked_frame},
      {"reserved bits", masked(0xC2, 1), websocket::error::bad_reserved_bits},
      {"an unknown opcode", masked(0x83, 1), websocket::error::bad_opcode},
      {"a continuation with nothing to continue", masked(0x80, 1),
       websocket::error::bad_continuation},
      {"a new message inside a fragmented one", [&] {
         Bytes both = masked(0x02, 1);
         const Bytes second = masked(0x82, 1);
         both.insert(both.end(), second.begin(), second.end());
         return both;
       }(),
       websocket::error::bad_data_frame},
      {"a fragmented ping", masked(0x09, 1), websocket::error::bad_control_fragment},
      {"a long ping", Bytes{0x89, 0xFE, 0x00, 0x7E, 1, 2, 3, 4}, websocket::error::bad_control_size},
      {"a length beyond 63 bits",
       Bytes{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, websocket::error::bad_size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    connect([&](Client& ws) {
      asio::write(ws.next_layer(), asio::buffer(c.bytes));
      untilCut(ws);
    });
    ReadResult got = read();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.end(), ReadEnd::failed);
    EXPECT_EQ(got.code(), c.expected) << got.error().message;
    (void)endpoint->abort();
    finish();
  }
}

// A peer that answers pings stays; one that sends nothing at all is cut
// once the idle limit has passed.
TEST_F(OwnReader, APeerThatAnswersPingsStaysASilentOneIsCut) {
  // The peer's thread has half an idle limit to answer each ping: 2 s keeps
  // a loaded machine from taking a late answer for silence.
  std::atomic<bool> peerCut{false};
  connect(
      [&](Client& ws) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws.read(buffer, ec);  // answering pings meanwhile
        if (ec) {
          peerCut = true;
          return;
        }
        ws.binary(true);
        ws.write(asio::buffer(pattern(10)), ec);
        untilCut(ws);
      },
      2s);
  // A read waits (as a link's reader always does) two and a half idle limits
  // long without a message from the peer.
  std::optional<ReadResult> alive;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { alive.emplace(co_await endpoint->read()); },
      asio::detached);
  asio::steady_timer wait(ioc, 5s);
  runAwaitable(ioc, [&]() -> asio::awaitable<void> { co_await wait.async_wait(kNoThrow); }(), 8s);
  EXPECT_FALSE(peerCut);
  EXPECT_FALSE(alive) << alive->error().message;
  ASSERT_TRUE(runAwaitable(ioc, endpoint->write(pattern(4), false)).ok());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!alive && std::chrono::steady_clock::now() < deadline) {
    ioc.restart();
    ioc.run_one_for(50ms);
  }
  ASSERT_TRUE(alive);
  ASSERT_TRUE(alive->ok()) << alive->error().message;
  EXPECT_TRUE(*alive->message().data == pattern(10));
  (void)endpoint->abort();
  finish();

  connect(
      [&](Client& ws) {
        untilCut(ws);  // reads bytes, never answers
      },
      1s);
  const auto started = std::chrono::steady_clock::now();
  ReadResult cut = read();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.code(), beast::error::timeout) << cut.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  finish();
}

}  // namespace
}  // namespace brivvo::net
