// One stream that stalls holds up nothing else on the link: a local dial that
// never completes, a local service that stops reading, and a lost link, each
// against the real reader with the fake service and real local servers.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "protocol/payloads.h"
#include "support/local_tcp_server.h"
#include "support/stalled_local_server.h"
#include "tunnel/forward_fixture.h"
#include "tunnel/relays.h"

namespace brivvo::tunnel::forwardtest {
namespace {

using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using testing::RecordedRequest;

Bytes streamPayload(std::uint32_t streamId, std::string_view data = {}) {
  Bytes payload;
  protocol::putU32(payload, streamId);
  protocol::putBytes(payload, data);
  return payload;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds wait = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

long peakMemoryKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(StreamIsolation, APendingLocalDialHoldsUpNoRequest) {
  // Answers every request at once, but never a WebSocket upgrade.
  LocalHttpServer local([](const RecordedRequest& request) {
    LocalHttpResponse response;
    if (request.header("Upgrade")) response.delay = 60s;
    response.body = request.target;
    return response;
  });
  ServedTunnel tunnel(local.port());
  auto open = protocol::encodeWSConnectFrame(1, "/hot-reload");
  ASSERT_TRUE(open);
  ASSERT_TRUE(
      tunnel.service.sendFrame(protocol::kFrameWSConnect, protocol::decodeFrame(*open)->payload));
  ASSERT_TRUE(waitUntil([&] { return !local.requests().empty(); })) << "the dial never started";

  constexpr int kRequests = 100;
  for (int i = 1; i <= kRequests; ++i) {
    ASSERT_TRUE(tunnel.sendRequest(i, "GET", "/page/" + std::to_string(i)));
  }
  for (int i = 1; i <= kRequests; ++i) {
    auto answer = tunnel.nextAnswer();
    ASSERT_TRUE(answer) << "request " << i << " held up behind the pending dial";
    ASSERT_TRUE(answer->isResponse()) << *answer;
    EXPECT_EQ(answer->reqID, static_cast<std::uint64_t>(i));
    EXPECT_EQ(answer->body, "/page/" + std::to_string(i));
  }
}

TEST(StreamIsolation, ALocalServiceThatStopsReadingLosesOnlyItsStream) {
  testing::StalledLocalServer local;
  ServedTunnel tunnel(local.port());
  constexpr std::uint32_t kStream = 5;
  ASSERT_TRUE(tunnel.service.sendFrame(protocol::kFrameTCPConnect, streamPayload(kStream)));
  ASSERT_TRUE(tunnel.service.sendFrame(protocol::kFrameTCPData, streamPayload(kStream, "hello")));
  ASSERT_TRUE(local.waitForStalled(1));

  // 64 MiB for a service that reads nothing: the client holds at most its
  // per-stream bound of it, then ends that stream.
  const long before = peakMemoryKiB();
  const std::string megabyte(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(
        tunnel.service.sendFrame(protocol::kFrameTCPData, streamPayload(kStream, megabyte)));
  }
  ASSERT_TRUE(tunnel.sendRequest(1, "GET", "/after"));

  bool closed = false;
  bool answered = false;
  while (!closed || !answered) {
    auto frame = tunnel.service.nextFrame();
    ASSERT_TRUE(frame) << "closed " << closed << ", answered " << answered;
    if (frame->type == protocol::kFrameTCPClose) {
      EXPECT_EQ(protocol::decodeTCPClosePayload(frame->payload), kStream);
      closed = true;
    } else {
      ASSERT_EQ(frame->type, protocol::kFrameResponse);
      auto response = protocol::decodeResponsePayload(frame->payload);
      ASSERT_TRUE(response);
      EXPECT_EQ(response->requestId, 1u);
      EXPECT_EQ(protocol::asText(response->body), "ok");
      answered = true;
    }
  }
  EXPECT_EQ(tunnel.inspect([](Link& link) { return link.tcpConns.size(); }), 0u);
  // All 64 MiB would have been held without the bound. (AddressSanitizer
  // keeps freed memory in quarantine, so its peak says nothing here.)
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peakMemoryKiB() - before, 40 * 1024);
#else
  (void)before;
#endif
}

TEST(StreamIsolation, ALostLinkEndsTheLocalConnectionsAtOnce) {
  testing::LocalTcpServer local;
  ServedTunnel tunnel(local.port());
  ASSERT_TRUE(tunnel.service.sendFrame(protocol::kFrameTCPConnect, streamPayload(9)));
  ASSERT_TRUE(tunnel.service.sendFrame(protocol::kFrameTCPData, streamPayload(9, "hello")));
  ASSERT_EQ(local.waitForBytes(0, 5), "hello");
  ASSERT_TRUE(tunnel.service.resetConnection());
  // Nothing read from the local connection could go anywhere now.
  EXPECT_TRUE(local.waitForEnd(0));
  EXPECT_TRUE(waitUntil(
      [&] { return tunnel.inspect([](Link& link) { return link.tcpConns.size(); }) == 0; }));
}

}  // namespace
}  // namespace brivvo::tunnel::forwardtest
