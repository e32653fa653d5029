#include <gtest/gtest.h>

#include <csignal>

#include "cmd/loopback_port.h"
#include "protocol/payloads.h"
#include "support/local_tcp_server.h"
#include "support/subprocess.h"
#include "tunnel/relays.h"
#include "tunnel/serving_tunnel.h"

namespace brivvo::tunnel {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using testing::LocalTcpServer;
using testing::ReceivedFrame;

Bytes connectPayload(std::uint32_t streamId) { return streamIdBytes(streamId); }

Bytes dataPayload(std::uint32_t streamId, std::string_view data) {
  Bytes payload = streamIdBytes(streamId);
  protocol::putBytes(payload, data);
  return payload;
}

// Checks that `frame` is the client's 10-byte close of the stream.
void expectClose(const std::optional<ReceivedFrame>& frame, std::uint32_t streamId) {
  ASSERT_TRUE(frame) << "no close frame";
  EXPECT_EQ(frame->type, protocol::kFrameTCPClose);
  EXPECT_EQ(frame->payload, streamIdBytes(streamId));
}

TEST(TcpRelay, RelaysBothWaysInOrderThenCloses) {
  LocalTcpServer local;
  ServingTunnel tunnel(local.port());

  // Bytes after the stream ID are ignored.
  Bytes open = connectPayload(7);
  protocol::putBytes(open, "extra");
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPConnect, open));
  // A data frame without data writes nothing and leaves the stream open.
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPData, dataPayload(7, "")));
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPData, dataPayload(7, "hello ")));
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPData, dataPayload(7, "local")));
  EXPECT_EQ(local.waitForBytes(0, 11), "hello local");

  // One large write from the local server comes back as several frames of at
  // most one read buffer each, in order and complete.
  std::string block(100'000, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(local.send(0, block));
  ASSERT_TRUE(local.close(0));

  std::string relayed;
  std::size_t frames = 0;
  while (relayed.size() < block.size()) {
    auto frame = tunnel.nextFrame();
    ASSERT_TRUE(frame) << "after " << relayed.size() << " bytes";
    ASSERT_EQ(frame->type, protocol::kFrameTCPData);
    auto data = protocol::decodeTCPDataPayload(frame->payload);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->streamId, 7u);
    EXPECT_LE(data->data.size(), kTCPReadBufferBytes);
    relayed += protocol::asText(data->data);
    ++frames;
  }
  EXPECT_EQ(relayed, block);
  EXPECT_GE(frames, 4u);
  // The close comes after the last data frame, once.
  expectClose(tunnel.nextFrame(), 7);
  EXPECT_EQ(local.received(0), "hello local");
  EXPECT_EQ(tunnel.inspect([](Link& link) { return link.tcpConns.size(); }), 0u);
}

TEST(TcpRelay, ServiceCloseDropsTheLocalConnectionAndIsAnswered) {
  LocalTcpServer local;
  ServingTunnel tunnel(local.port());
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPConnect, connectPayload(3)));
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPData, dataPayload(3, "last words")));
  // Bytes after the stream ID of a close are ignored.
  Bytes close = streamIdBytes(3);
  protocol::putBytes(close, "??");
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPClose, close));
  // The close acts after the earlier data was written.
  EXPECT_TRUE(local.waitForEnd(0));
  EXPECT_EQ(local.received(0), "last words");
  expectClose(tunnel.nextFrame(), 3);

  // The stream is gone: later frames for it are ignored, a second close
  // included, and nothing more comes back.
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPData, dataPayload(3, "late")));
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPClose, streamIdBytes(3)));
  EXPECT_FALSE(tunnel.nextFrame(100ms));
  EXPECT_EQ(local.connectionsAccepted(), 1u);
}

TEST(TcpRelay, ShortPayloadsAndUnknownStreamsAreIgnored) {
  LocalTcpServer local;
  ServingTunnel tunnel(local.port());
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPConnect, Bytes{0, 0, 1}));
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPData, Bytes{0, 0, 1}));
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPClose, Bytes{0, 0, 1}));
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPData, dataPayload(99, "nobody")));
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPClose, streamIdBytes(99)));
  // A stream opened afterwards is the first thing the service hears of.
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPConnect, connectPayload(1)));
  ASSERT_TRUE(local.waitForConnections(1));
  ASSERT_TRUE(local.close(0));
  expectClose(tunnel.nextFrame(), 1);
  EXPECT_EQ(local.connectionsAccepted(), 1u);
}

TEST(TcpRelay, FailedConnectIsAnsweredWithClose) {
  ServingTunnel tunnel(cmd::closedLoopbackPort());
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPConnect, connectPayload(5)));
  expectClose(tunnel.nextFrame(), 5);
  // No entry was made: data and close for the stream are ignored.
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPData, dataPayload(5, "x")));
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPClose, streamIdBytes(5)));
  EXPECT_FALSE(tunnel.nextFrame(100ms));
  EXPECT_EQ(tunnel.inspect([](Link& link) { return link.tcpConns.size(); }), 0u);
}

TEST(TcpRelay, OpensBeyondTheStreamLimitAreClosedAtOnce) {
  LocalTcpServer local;
  ServingTunnel tunnel(local.port());
  tunnel.inspect([](Link& link) {
    link.settings().maxStreams = 2;
    return 0;
  });
  for (std::uint32_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(tunnel.send(protocol::kFrameTCPConnect, connectPayload(id)));
  }
  expectClose(tunnel.nextFrame(), 3);
  expectClose(tunnel.nextFrame(), 4);
  EXPECT_TRUE(local.waitForConnections(2));
  EXPECT_FALSE(local.waitForConnections(3, 200ms));
  // A closed stream makes room again.
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPClose, streamIdBytes(1)));
  EXPECT_TRUE(local.waitForEnd(0));
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPConnect, connectPayload(5)));
  EXPECT_TRUE(local.waitForConnections(3));
}

TEST(TcpRelay, ReusedStreamIdReplacesTheEarlierConnection) {
  LocalTcpServer local;
  ServingTunnel tunnel(local.port());
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPConnect, connectPayload(7)));
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPData, dataPayload(7, "first")));
  EXPECT_EQ(local.waitForBytes(0, 5), "first");

  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPConnect, connectPayload(7)));
  // The earlier connection is closed rather than leaked...
  EXPECT_TRUE(local.waitForEnd(0));
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPData, dataPayload(7, "second")));
  EXPECT_EQ(local.waitForBytes(1, 6), "second");
  // ...and its pump, having ended, left the newer entry in place.
  EXPECT_EQ(tunnel.inspect([](Link& link) { return link.tcpConns.size(); }), 1u);
  ASSERT_TRUE(tunnel.send(protocol::kFrameTCPData, dataPayload(7, " again")));
  EXPECT_EQ(local.waitForBytes(1, 12), "second again");
  EXPECT_EQ(local.received(0), "first");

  // The service gave the earlier stream up, so its end sends nothing that
  // could be taken for the newer stream's close: the one close is the
  // newer stream's own.
  ASSERT_TRUE(local.close(1));
  expectClose(tunnel.nextFrame(), 7);
  EXPECT_FALSE(tunnel.nextFrame(100ms));
}

// The real binary with --tcp: the banner shows the port the service
// assigned, and a stream is relayed to the local port end to end.
TEST(TcpRelayEndToEnd, TcpModeShowsThePortAndRelays) {
  testing::FakeTunnelService service;
  service.setReply(testing::FakeTunnelService::Reply::text(
      R"({"url":"https://tcp.brivvo.test","tcp_port":40001})"));
  LocalTcpServer local({.echo = true});
  testsupport::TempDir home;
  testsupport::Environment env = testsupport::minimalEnvironment(home.path());
  env["BRIVVO_SERVER"] = service.address();
  testsupport::Subprocess::Options run;
  run.args = {"tunnel", "--port", std::to_string(local.port()), "--tcp"};
  run.env = env;
  testsupport::Subprocess child(run);

  ASSERT_TRUE(child.waitForOutput("Press Ctrl+C to stop\n", 10s)) << child.outSoFar();
  EXPECT_NE(child.outSoFar().find("\n✓ TCP Port: 40001\n"), std::string::npos) << child.outSoFar();
  auto registration = service.registration();
  ASSERT_TRUE(registration);
  EXPECT_NE(protocol::asText(*registration).find(R"("tcp":"true")"), std::string::npos);

  ASSERT_TRUE(service.sendFrame(protocol::kFrameTCPConnect, connectPayload(11)));
  ASSERT_TRUE(service.sendFrame(protocol::kFrameTCPData, dataPayload(11, "ping")));
  auto echoed = service.nextFrame();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->type, protocol::kFrameTCPData);
  EXPECT_EQ(echoed->payload, dataPayload(11, "ping"));
  ASSERT_TRUE(service.sendFrame(protocol::kFrameTCPClose, streamIdBytes(11)));
  expectClose(service.nextFrame(), 11);

  child.sendSignal(SIGTERM);
  auto result = child.wait(10s);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
}

}  // namespace
}  // namespace brivvo::tunnel
