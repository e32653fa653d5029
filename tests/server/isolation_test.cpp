// A public visitor that stalls holds up nothing else on its tunnel: one who
// never reads a WebSocket the client writes to, and one who pushes into a
// local TCP service that reads nothing, against the real brivvo-server (and,
// for the second, the real brivvo).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "harness.h"
#include "scripted_client.h"
#include "support/stalled_local_server.h"

namespace brivvo::servertest {
namespace {

// A loopback TCP connection that reads and writes only when told to.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // A small receive buffer, so what the service sends piles up at once.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads up to the end of an HTTP head.
  std::string readHead() {
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
    return head;
  }

 private:
  int fd_;
};

TEST(PublicIsolation, AWebSocketVisitorWhoNeverReadsHoldsUpNoRequest) {
  ServiceProcess service;
  ScriptedClient client(service.address());
  const std::string url = client.registerDefault();

  RawConnection visitor(service.port());
  ASSERT_TRUE(visitor.send("GET /feed HTTP/1.1\r\nHost: " + hostOf(url) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(visitor.readHead().starts_with("HTTP/1.1 101"));
  Frame open = client.nextFrame();
  ASSERT_EQ(open.type, protocol::kFrameWSConnect);
  const std::uint32_t streamId = protocol::getU32(open.payload.data());

  // 16 MiB toward a visitor who reads none of it.
  const Bytes quarterMegabyte(256 * 1024, 0x5a);
  for (int i = 0; i < 64; ++i) {
    client.send(protocol::encodeWSDataFrame(streamId, protocol::kWSKindBinary, quarterMegabyte));
  }
  auto page = startCurl(url + "/still-served");

  bool visitorCut = false;
  bool answered = false;
  while (!visitorCut || !answered) {
    Frame frame = client.nextFrame();
    if (frame.type == protocol::kFrameWSClose) {
      EXPECT_EQ(protocol::decodeWSClosePayload(frame.payload), streamId);
      visitorCut = true;
    } else {
      Request request = decodeRequest(frame);
      EXPECT_EQ(request.path, "/still-served");
      client.respond(request.requestId, 200, {}, "ok");
      answered = true;
    }
  }
  auto result = page->wait(20s);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(statusOf(result), 200);
  EXPECT_EQ(bodyOf(result), "ok");
}

TEST(PublicIsolation, ATcpVisitorPushingIntoAStalledLocalServiceHoldsUpNoRequest) {
  testing::StalledLocalServer local;
  ServiceProcess service;
  ClientProcess client(service, local.port(), {"--tcp"});
  ASSERT_TRUE(client.tcpPort());

  // 16 MiB from a public visitor to a local service that reads nothing, on a
  // thread of its own: the stream is ended once the client holds too much
  // of it, and the visitor's connection with it.
  RawConnection visitor(*client.tcpPort());
  std::atomic<bool> pushing{true};
  std::thread pusher([&] {
    const std::string chunk(64 * 1024, '\x01');
    for (int i = 0; i < 256 && visitor.send(chunk); ++i) {
    }
    pushing = false;
  });
  ASSERT_TRUE(local.waitForStalled(1));

  for (int i = 0; i < 5; ++i) {
    auto page = curl(client.url() + "/page");
    EXPECT_EQ(statusOf(page), 200) << page.out;
    EXPECT_EQ(bodyOf(page), "ok");
  }
  pusher.join();
  EXPECT_FALSE(pushing);
  // And still after the visitor has gone.
  auto after = curl(client.url() + "/after");
  EXPECT_EQ(statusOf(after), 200);
}

}  // namespace
}  // namespace brivvo::servertest
