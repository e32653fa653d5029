#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cmd/loopback_port.h"
#include "net/websocket.h"
#include "protocol/payloads.h"
#include "support/local_ws_server.h"
#include "tunnel/forward_fixture.h"
#include "tunnel/forward_rules.h"
#include "tunnel/notice_limiter.h"
#include "tunnel/relays.h"
#include "tunnel/serving_tunnel.h"

namespace brivvo::tunnel {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using testing::LocalWsServer;
using testing::ReceivedFrame;

constexpr std::uint8_t kText = protocol::kWSKindText;
constexpr std::uint8_t kBinary = protocol::kWSKindBinary;

Bytes openFrame(std::uint32_t streamId, std::string_view path) {
  auto frame = protocol::encodeWSConnectFrame(streamId, path);
  if (!frame) throw std::runtime_error(frame.error().message);
  return *frame;
}

Bytes dataPayload(std::uint32_t streamId, std::uint8_t kind, std::string_view data) {
  Bytes payload = streamIdBytes(streamId);
  payload.push_back(kind);
  protocol::putBytes(payload, data);
  return payload;
}

struct ClientClose {
  std::uint32_t streamId = 0;
  std::uint16_t code = 0;
  std::string reason;
};

// The client's close frame, decoded; fails the test for anything else.
std::optional<ClientClose> closeOf(const std::optional<ReceivedFrame>& frame) {
  if (!frame) {
    ADD_FAILURE() << "no frame";
    return std::nullopt;
  }
  if (frame->type != protocol::kFrameWSClose) {
    ADD_FAILURE() << "frame type " << int(frame->type) << " instead of a close";
    return std::nullopt;
  }
  auto close = protocol::decodeWSCloseWithReason(frame->payload);
  if (!close) {
    ADD_FAILURE() << "close payload too short";
    return std::nullopt;
  }
  return ClientClose{close->streamId, close->code, std::string(close->reason)};
}

void expectLocalClosed(const std::optional<ReceivedFrame>& frame, std::uint32_t streamId) {
  auto close = closeOf(frame);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->streamId, streamId);
  EXPECT_EQ(close->code, 1001);
  EXPECT_EQ(close->reason, "local closed");
  // The exact bytes: 6 bytes of ID and code, then the reason, nothing else.
  EXPECT_EQ(frame->payload.size(), 6u + 12u);
}

std::string allByteValues() {
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i);
  return bytes;
}

TEST(LocalWebSocketURL, PathRule) {
  struct Case {
    std::string path;
    std::string url;  // empty: refused
  };
  const Case cases[] = {
      {"", "ws://localhost:3000/"},
      {"/", "ws://localhost:3000/"},
      {"/chat?room=1", "ws://localhost:3000/chat?room=1"},
      {"//evil.test/x", "ws://localhost:3000//evil.test/x"},
      {"@evil.test/x", ""},
      {"8080/x", ""},
      {"?q=1", ""},
      {"evil.test", ""},
      {"/x/../y/%41?p=%2F&t=a:b@c", "ws://localhost:3000/x/../y/%41?p=%2F&t=a:b@c"},
      // What a browser sends unescaped goes escaped, as for an HTTP request.
      {"/ws/a|b", "ws://localhost:3000/ws/a%7Cb"},
      {"/ws?topics[]=a", "ws://localhost:3000/ws?topics%5B%5D=a"},
      {"/ws?q={x}", "ws://localhost:3000/ws?q=%7Bx%7D"},
      {"/ws/caf\xc3\xa9?q=\"a b\"", "ws://localhost:3000/ws/caf%C3%A9?q=%22a%20b%22"},
      {"/ws^`\\<>", "ws://localhost:3000/ws%5E%60%5C%3C%3E"},
      {"//evil.test/a b", "ws://localhost:3000//evil.test/a%20b"},
      {"/ws#part", "ws://localhost:3000/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = localWebSocketURL(3000, c.path);
    if (c.url.empty()) {
      ASSERT_FALSE(url.ok());
      EXPECT_EQ(url.error().message, "refused path: a stream path must begin with \"/\"");
    } else {
      ASSERT_TRUE(url.ok()) << url.error().message;
      EXPECT_EQ(*url, c.url);
      // An HTTP request to the same path goes by the same rule.
      if (!c.path.empty()) {
        EXPECT_EQ(localURL(3000, c.path), "http" + c.url.substr(2));
      }
    }
  }
}

TEST(WsRelay, HandshakeCarriesPathAndQueryAndNoPublicHeader) {
  LocalWsServer local;
  ServingTunnel tunnel(local.port());
  // One at a time: two dials under way together may arrive in either order.
  ASSERT_TRUE(tunnel.send(openFrame(1, "/chat?room=1")));
  ASSERT_TRUE(local.waitForConnections(1));
  ASSERT_TRUE(tunnel.send(openFrame(2, "")));
  ASSERT_TRUE(local.waitForConnections(2));

  auto chat = local.upgradeRequest(0);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->target, "/chat?room=1");
  EXPECT_EQ(chat->header("Host"), "localhost:" + std::to_string(local.port()));
  EXPECT_EQ(chat->header("User-Agent"), net::userAgent());
  std::set<std::string> names;
  for (const auto& [name, value] : chat->headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    names.insert(lower);
  }
  // The client's own handshake fields only: no subprotocol, no extension,
  // nothing of the public client's request.
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version", "user-agent"}));

  auto root = local.upgradeRequest(1);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->target, "/");
}

// Browsers send some of these bytes as they are: the upgrade reaches the
// local server as an HTTP request to the same path would.
TEST(WsRelay, PathsSentUnescapedReachTheLocalServerEscaped) {
  LocalWsServer local;
  ServingTunnel tunnel(local.port());
  ASSERT_TRUE(tunnel.send(openFrame(1, "/ws/a|b?topics[]=a&q={x}&n=caf\xc3\xa9")));
  ASSERT_TRUE(local.waitForConnections(1));
  auto upgrade = local.upgradeRequest(0);
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->target, "/ws/a%7Cb?topics%5B%5D=a&q=%7Bx%7D&n=caf%C3%A9");
}

TEST(WsRelay, MessagesBothWaysByteForByte) {
  LocalWsServer local;
  ServingTunnel tunnel(local.port());
  ASSERT_TRUE(tunnel.send(openFrame(9, "/")));
  ASSERT_TRUE(local.waitForConnections(1));

  // Service to local: each kind as it came; kinds 0 and 3 are dropped, and
  // a payload of 5 bytes writes an empty message of its kind.
  const std::string text = "h\xC3\xA9llo \xE2\x9C\x93";
  const std::string binary = allByteValues();
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, dataPayload(9, kText, text)));
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, dataPayload(9, 0, "kind zero")));
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, dataPayload(9, 3, "kind three")));
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, dataPayload(9, kBinary, binary)));
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, dataPayload(9, kText, "")));
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, dataPayload(9, kBinary, "")));
  struct Expected {
    std::string data;
    bool text;
  };
  for (const Expected& expected :
       {Expected{text, true}, Expected{binary, false}, Expected{"", true}, Expected{"", false}}) {
    auto message = local.nextMessage(0);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, expected.data);
    EXPECT_EQ(message->text, expected.text);
  }

  // Local to service: a ping is answered on the local connection and
  // nothing of it reaches the service; the messages arrive in order, a long
  // one whole, and the close after the last of them.
  ASSERT_TRUE(local.ping(0, "heartbeat"));
  EXPECT_EQ(local.nextPong(0), "heartbeat");
  const std::string longMessage(70'000, 'L');
  ASSERT_TRUE(local.send(0, text, true));
  ASSERT_TRUE(local.send(0, binary, false));
  ASSERT_TRUE(local.send(0, longMessage, false));
  ASSERT_TRUE(local.send(0, "", true));
  ASSERT_TRUE(local.close(0, 1000));
  for (const Bytes& expected : {dataPayload(9, kText, text), dataPayload(9, kBinary, binary),
                                dataPayload(9, kBinary, longMessage), dataPayload(9, kText, "")}) {
    auto frame = tunnel.nextFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, protocol::kFrameWSData);
    EXPECT_TRUE(frame->payload == expected) << "payload of " << frame->payload.size() << " bytes";
  }
  // The local server's close is answered with its own code; the service
  // hears "going away", not 1000.
  auto end = local.waitForEnd(0);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->closeFrameReceived);
  EXPECT_EQ(end->closeCode, 1000);
  expectLocalClosed(tunnel.nextFrame(), 9);
  EXPECT_EQ(tunnel.inspect([](Link& link) { return link.wsConns.size(); }), 0u);
}

TEST(WsRelay, ServiceCloseDropsTheLocalConnectionAndIsAnswered) {
  LocalWsServer local;
  ServingTunnel tunnel(local.port());
  ASSERT_TRUE(tunnel.send(openFrame(4, "/x")));
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, dataPayload(4, kText, "bye")));
  Bytes close = streamIdBytes(4);
  protocol::putU16(close, 1000);  // the client reads the stream ID only
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSClose, close));

  // The close acts after the earlier message was written, and drops the
  // connection without a closing handshake.
  auto message = local.nextMessage(0);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "bye");
  auto end = local.waitForEnd(0);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->closeFrameReceived);
  expectLocalClosed(tunnel.nextFrame(), 4);

  // The stream is gone: later frames for it are ignored.
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, dataPayload(4, kText, "late")));
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSClose, streamIdBytes(4)));
  EXPECT_FALSE(tunnel.nextFrame(100ms));
  EXPECT_EQ(local.connectionsAccepted(), 1u);
}

TEST(WsRelay, AFailedOpenIsToldOnTheTerminalOnceAMinutePerPath) {
  const int closedPort = cmd::closedLoopbackPort();
  forwardtest::StderrCapture captured;
  {
    ServingTunnel tunnel(closedPort);
    std::uint32_t streamId = 1;
    for (const char* path : {"/hmr?token=s3cr3t", "/hmr?token=other", "/", "/hmr"}) {
      ASSERT_TRUE(tunnel.send(openFrame(streamId++, path)));
      ASSERT_TRUE(closeOf(tunnel.nextFrame()));
    }
  }
  const std::string text = captured.text();
  const std::string cause = "dial localhost:" + std::to_string(closedPort) + ": Connection refused";
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("local WebSocket /hmr failed to open: " + cause), 1u) << text;
  EXPECT_EQ(count("local WebSocket / failed to open: " + cause), 1u) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << "the query stays off the terminal";
}

TEST(WsRelay, FailedDialAndRefusedPathAreAnsweredWith1011) {
  {
    const int closedPort = cmd::closedLoopbackPort();
    ServingTunnel tunnel(closedPort);
    ASSERT_TRUE(tunnel.send(openFrame(5, "/")));
    auto close = closeOf(tunnel.nextFrame());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->streamId, 5u);
    EXPECT_EQ(close->code, 1011);
    EXPECT_EQ(close->reason,
              "dial localhost:" + std::to_string(closedPort) + ": Connection refused");
    // No entry was made.
    ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, dataPayload(5, kText, "x")));
    ASSERT_TRUE(tunnel.send(protocol::kFrameWSClose, streamIdBytes(5)));
    EXPECT_FALSE(tunnel.nextFrame(100ms));
  }
  {
    LocalWsServer local;
    ServingTunnel tunnel(local.port());
    for (std::uint32_t streamId : {6u, 7u}) {
      ASSERT_TRUE(tunnel.send(openFrame(streamId, streamId == 6 ? "@evil.test/x" : "8080/x")));
      auto close = closeOf(tunnel.nextFrame());
      ASSERT_TRUE(close);
      EXPECT_EQ(close->streamId, streamId);
      EXPECT_EQ(close->code, 1011);
      EXPECT_EQ(close->reason, "refused path: a stream path must begin with \"/\"");
    }
    EXPECT_EQ(local.connectionsAccepted(), 0u);
  }
}

TEST(WsRelay, ShortPayloadsAndUnknownStreamsAreIgnored) {
  LocalWsServer local;
  ServingTunnel tunnel(local.port());
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSConnect, Bytes{0, 0, 0, 1, 0}));
  // A path length reaching past the end of the payload.
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSConnect, Bytes{0, 0, 0, 1, 0, 3, '/', 'a'}));
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, Bytes{0, 0, 0, 1}));
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSClose, Bytes{0, 0, 1}));
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, dataPayload(99, kText, "nobody")));
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSClose, streamIdBytes(99)));
  // A stream opened afterwards is the first thing the service hears of.
  ASSERT_TRUE(tunnel.send(openFrame(1, "/")));
  ASSERT_TRUE(local.waitForConnections(1));
  ASSERT_TRUE(local.close(0, 1000));
  expectLocalClosed(tunnel.nextFrame(), 1);
  EXPECT_EQ(local.connectionsAccepted(), 1u);
}

TEST(WsRelay, ReusedStreamIdReplacesTheEarlierConnection) {
  LocalWsServer local;
  ServingTunnel tunnel(local.port());
  ASSERT_TRUE(tunnel.send(openFrame(7, "/first")));
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, dataPayload(7, kText, "one")));
  ASSERT_TRUE(local.nextMessage(0));

  ASSERT_TRUE(tunnel.send(openFrame(7, "/second")));
  // The earlier connection is dropped rather than leaked...
  auto end = local.waitForEnd(0);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->closeFrameReceived);
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, dataPayload(7, kText, "two")));
  auto message = local.nextMessage(1);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "two");
  EXPECT_EQ(local.upgradeRequest(1)->target, "/second");
  // ...and its pump, having ended, left the newer entry in place.
  EXPECT_EQ(tunnel.inspect([](Link& link) { return link.wsConns.size(); }), 1u);
  ASSERT_TRUE(tunnel.send(protocol::kFrameWSData, dataPayload(7, kText, "three")));
  message = local.nextMessage(1);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "three");

  // The service gave the earlier stream up, so its end sends nothing that
  // could be taken for the newer stream's close: the one close is the
  // newer stream's own.
  ASSERT_TRUE(local.close(1, 1000));
  expectLocalClosed(tunnel.nextFrame(), 7);
  EXPECT_FALSE(tunnel.nextFrame(100ms));
}

}  // namespace
}  // namespace brivvo::tunnel
