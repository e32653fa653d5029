// Public TCP connections and WebSockets relayed over a link as streams: the
// bytes both ways, how one side's end reaches the other after what came
// before it, and what a public side that does not keep up costs.

#include "server/link/public_streams.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server/link/close_codes.h"
#include "server/link/played_link.h"

namespace brivvo::servertest {
namespace {

using asio::ip::tcp;
using boost::system::error_code;

// A visitor on the tunnel's public TCP port, and the stream its client was
// told of.
struct TcpVisitor {
  tcp::socket socket;
  std::uint32_t streamId = 0;
};

TcpVisitor connectVisitor(PlayedLink& played) {
  tcp::socket socket(played.ioc);
  socket.connect(played.host.acceptor->local_endpoint());
  const Frame open = played.nextFrame();
  EXPECT_EQ(open.type, protocol::kFrameTCPConnect);
  return {std::move(socket), protocol::decodeTCPConnectPayload(open.payload).value_or(0)};
}

struct Received {
  std::string data;
  error_code end;  // why the read stopped, when it did before `bytes`
};
// What the visitor reads: `bytes` of it, or everything until its connection
// ends.
Received readVisitor(PlayedLink& played, tcp::socket& socket,
                     std::optional<std::size_t> bytes = std::nullopt) {
  Received received;
  bool done = false;
  auto finish = [&](error_code ec, std::size_t) {
    received.end = ec;
    done = true;
  };
  if (bytes) {
    asio::async_read(socket, asio::dynamic_buffer(received.data), asio::transfer_exactly(*bytes),
                     finish);
  } else {
    asio::async_read(socket, asio::dynamic_buffer(received.data), finish);
  }
  if (!runUntil(played.ioc, [&] { return done; })) {
    ADD_FAILURE() << "the visitor's read did not end";
    socket.cancel();
    runUntil(played.ioc, [&] { return done; });
  }
  return received;
}

// A run of bytes that shows where a piece went missing or came twice.
std::string patterned(std::size_t bytes) {
  std::string text(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// The client's data for a TCP stream, in frames of 64 KiB.
void sendTcp(PlayedLink& played, std::uint32_t streamId, std::string_view data) {
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    played.send(protocol::encodeTCPDataFrame(streamId, protocol::asBytes(data.substr(at, kPiece))));
  }
}

TEST(TcpStream, BytesCrossBothWaysAndTheVisitorsEndClosesTheStream) {
  PlayedLink played({}, {.tcpPort = true});
  TcpVisitor visitor = connectVisitor(played);
  asio::write(visitor.socket, asio::buffer(std::string_view("hello")));
  const Frame data = played.nextFrame();
  ASSERT_EQ(data.type, protocol::kFrameTCPData);
  auto payload = protocol::decodeTCPDataPayload(data.payload);
  EXPECT_EQ(payload->streamId, visitor.streamId);
  EXPECT_EQ(protocol::asText(payload->data), "hello");

  played.send(protocol::encodeTCPDataFrame(visitor.streamId, protocol::asBytes("world")));
  EXPECT_EQ(readVisitor(played, visitor.socket, 5).data, "world");

  visitor.socket.close();
  const Frame close = played.nextFrame();
  EXPECT_EQ(close.type, protocol::kFrameTCPClose);
  EXPECT_EQ(protocol::decodeTCPClosePayload(close.payload), visitor.streamId);
  EXPECT_FALSE(played.link->ended());
}

// The close reaches the stream while most of what the client sent before it
// is still waiting to be written: all of that is written first.
TEST(TcpStream, TheClientsCloseEndsThePublicSideAfterWhatCameBeforeIt) {
  PlayedLink played({}, {.tcpPort = true});
  TcpVisitor visitor = connectVisitor(played);
  const std::string sent = patterned(2 * 1024 * 1024);
  sendTcp(played, visitor.streamId, sent);
  played.send(protocol::encodeTCPCloseFrame(visitor.streamId));

  const Received received = readVisitor(played, visitor.socket);
  EXPECT_EQ(received.data.size(), sent.size());
  EXPECT_TRUE(received.data == sent);
  EXPECT_EQ(received.end, asio::error::eof);
}

// Everything the client sends reaches the link's reader in one go, so the
// slow visitor's writer gets no turn meanwhile: its stream falls behind by
// all of it. That stream is cut and its client told; the other goes on.
TEST(TcpStream, APublicSideThatDoesNotKeepUpIsCutAlone) {
  struct Case {
    const char* what;
    bool streaming;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"past the inbox's bound", false, net::kStreamInboxBytes + 1024 * 1024},
      {"past the stream's window", true, protocol::kInitialWindow + 1},
  };
  for (const Case& c : cases) {
    PlayedLink played({}, {.streaming = c.streaming, .tcpPort = true});
    TcpVisitor slow = connectVisitor(played);
    TcpVisitor other = connectVisitor(played);
    sendTcp(played, slow.streamId, patterned(c.bytes));

    const Received cut = readVisitor(played, slow.socket);
    EXPECT_TRUE(cut.end) << c.what;
    EXPECT_LT(cut.data.size(), c.bytes) << c.what;
    ASSERT_TRUE(runUntil(played.ioc, [&] {
      return !played.framesOf(protocol::kFrameTCPClose).empty();
    })) << c.what;
    const std::vector<Frame> closes = played.framesOf(protocol::kFrameTCPClose);
    ASSERT_EQ(closes.size(), 1u) << c.what;
    EXPECT_EQ(protocol::decodeTCPClosePayload(closes[0].payload), slow.streamId) << c.what;

    played.send(protocol::encodeTCPDataFrame(other.streamId, protocol::asBytes("still here")));
    EXPECT_EQ(readVisitor(played, other.socket, 10).data, "still here") << c.what;
    asio::write(other.socket, asio::buffer(std::string_view("up")));
    ASSERT_TRUE(runUntil(played.ioc, [&] {
      return !played.framesOf(protocol::kFrameTCPData).empty();
    })) << c.what;
    const std::vector<Frame> fromVisitors = played.framesOf(protocol::kFrameTCPData);
    auto back = protocol::decodeTCPDataPayload(fromVisitors[0].payload);
    EXPECT_EQ(back->streamId, other.streamId) << c.what;
    EXPECT_EQ(protocol::asText(back->data), "up") << c.what;
    EXPECT_FALSE(played.link->ended()) << c.what;
  }
}

// The public WebSocket of a stream, and the stream's ID on the link.
struct WebSocketVisitor {
  std::shared_ptr<PlayedPeer> peer;
  std::uint32_t streamId = 0;
};

WebSocketVisitor openWebSocket(PlayedLink& played, const std::string& target) {
  auto peer = std::make_shared<PlayedPeer>(played.ioc.get_executor());
  played.host.spawn(server::relayWebSocket(played.link, peer, target, "127.0.0.1"), "websocket");
  const Frame open = played.nextFrame();
  EXPECT_EQ(open.type, protocol::kFrameWSConnect);
  auto connect = protocol::decodeWSConnectPayload(open.payload);
  EXPECT_EQ(connect->path, target);
  return {peer, connect->streamId};
}

// The visitor hears the local server's close, with its code when that may
// be sent, once the messages before it are written.
TEST(WebSocketStream, TheClientsCloseIsPassedOnAfterItsMessages) {
  struct Case {
    std::uint16_t code;
    const char* reason;
    std::uint16_t passedOn;
  };
  const Case cases[] = {
      {4001, "bye", 4001},
      {1006, "gone", server::kCloseInternalError},  // reserved for reports, never sent
  };
  for (const Case& c : cases) {
    PlayedLink played;
    WebSocketVisitor visitor = openWebSocket(played, "/chat");
    visitor.peer->deliver(protocol::Bytes{'h', 'i'}, /*text=*/true);
    const Frame data = played.nextFrame();
    ASSERT_EQ(data.type, protocol::kFrameWSData);
    auto message = protocol::decodeWSDataPayload(data.payload);
    EXPECT_EQ(message->streamId, visitor.streamId);
    EXPECT_EQ(message->kind, protocol::kWSKindText);
    EXPECT_EQ(protocol::asText(message->data), "hi");

    played.send(protocol::encodeWSDataFrame(visitor.streamId, protocol::kWSKindBinary,
                                            protocol::asBytes("reply")));
    played.send(protocol::encodeWSCloseFrame(visitor.streamId, c.code, c.reason));
    ASSERT_TRUE(runUntil(played.ioc, [&] { return visitor.peer->closeCode.has_value(); }))
        << c.code;
    EXPECT_EQ(visitor.peer->closeCode, c.passedOn) << c.code;
    EXPECT_EQ(visitor.peer->closeReason, c.reason) << c.code;
    ASSERT_EQ(visitor.peer->sent.size(), 1u) << c.code;
    EXPECT_EQ(visitor.peer->writtenBeforeClose, 1u) << c.code;
    EXPECT_EQ(protocol::asText(visitor.peer->sent[0].bytes), "reply") << c.code;
    EXPECT_FALSE(visitor.peer->sent[0].text) << c.code;
  }
}

// The client's link goes while both kinds of stream are open, with data
// for each read just before: each public side gets that data, then its end,
// a WebSocket's with 1001.
TEST(LinkEnd, EveryStreamEndsAfterWhatCameBeforeAndWebSocketsHear1001) {
  PlayedLink played({}, {.tcpPort = true});
  TcpVisitor tcpVisitor = connectVisitor(played);
  WebSocketVisitor webSocket = openWebSocket(played, "/live");
  played.send(protocol::encodeTCPDataFrame(tcpVisitor.streamId, protocol::asBytes("last bytes")));
  played.send(protocol::encodeWSDataFrame(webSocket.streamId, protocol::kWSKindText,
                                          protocol::asBytes("last words")));
  played.client->closeFromPeer();

  ASSERT_TRUE(runUntil(played.ioc, [&] { return webSocket.peer->closeCode.has_value(); }));
  EXPECT_EQ(webSocket.peer->closeCode, server::kCloseGoingAway);
  ASSERT_EQ(webSocket.peer->sent.size(), 1u);
  EXPECT_EQ(webSocket.peer->writtenBeforeClose, 1u);
  EXPECT_EQ(protocol::asText(webSocket.peer->sent[0].bytes), "last words");
  const Received received = readVisitor(played, tcpVisitor.socket);
  EXPECT_EQ(received.data, "last bytes");
  EXPECT_EQ(received.end, asio::error::eof);
  EXPECT_TRUE(played.link->ended());
  EXPECT_EQ(played.host.endedLinks.size(), 1u);
}

}  // namespace
}  // namespace brivvo::servertest
