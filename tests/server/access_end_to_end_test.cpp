// Tunnels whose clients lock their public URLs: a password, address lists,
// and wrong guesses throttled, over HTTP, WebSocket and the public TCP port,
// all refused by the service before the client sees anything.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <thread>

#include "harness.h"
#include "support/local_http_server.h"

namespace brivvo::servertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using testing::RecordedRequest;

LocalHttpResponse answer(const RecordedRequest& request) {
  LocalHttpResponse response;
  response.body = "hello " + request.target;
  return response;
}

// Everything a loopback visitor at `from` gets back for `request` sent to
// the public TCP port, until the service closes (at most 5 s).
std::string tcpFrom(const std::string& from, std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  } else {
    ADD_FAILURE() << "no connection from " << from;
  }
  ::close(fd);
  return got;
}

std::vector<std::string> upgradeHeaders() {
  return {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
          "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
          "--max-time", "3"};
}

std::vector<std::string> plus(std::vector<std::string> args, std::vector<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(AccessControl, PasswordAndAddressListsOverHttpWebSocketAndTcp) {
  ServiceProcess service({"--tcp-ports", std::to_string(freeLoopbackPort())});
  LocalHttpServer local(answer);
  ClientProcess client(service, local.port(),
                       {"--tcp", "--basic-auth", "ann:s3cret", "--basic-auth", "bob:other",
                        "--allow-ip", "127.0.0.0/24", "--deny-ip", "127.0.0.3"});
  // The client's look at its local server at start is not a visitor's.
  const std::size_t before = local.requests().size();
  const std::string url = client.url() + "/page";
  const std::vector<std::string> status{"-w", "\n%{http_code}", "-D", "/dev/stderr"};

  const ProcessResult anonymous = curl(url, status);
  EXPECT_EQ(statusOf(anonymous), 401);
  EXPECT_THAT(anonymous.err, HasSubstr("WWW-Authenticate: Basic realm="));
  EXPECT_EQ(statusOf(curl(url, plus(status, {"-u", "ann:wrong"}))), 401);
  for (const char* credentials : {"ann:s3cret", "bob:other"}) {
    const ProcessResult admitted = curl(url, plus(status, {"-u", credentials}));
    EXPECT_EQ(statusOf(admitted), 200) << credentials;
    EXPECT_EQ(bodyOf(admitted), "hello /page");
  }
  // From outside the allowed block, or inside a denied one: 403 whatever
  // the password.
  for (const char* from : {"127.0.1.1", "127.0.0.3"}) {
    EXPECT_EQ(statusOf(curl(url, plus(status, {"-u", "ann:s3cret", "--interface", from}))), 403)
        << from;
  }
  // The local server saw only the admitted requests, without the password.
  const std::vector<RecordedRequest> seen = local.requests();
  ASSERT_EQ(seen.size(), before + 2);
  for (std::size_t i = before; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].target, "/page");
    EXPECT_FALSE(seen[i].header("Authorization"));
  }

  // WebSocket upgrades meet the same rules before the client hears of them.
  const std::string wsUrl = client.url() + "/socket";
  EXPECT_EQ(statusOf(curl(wsUrl, plus(status, upgradeHeaders()))), 401);
  EXPECT_EQ(statusOf(curl(wsUrl, plus(plus(status, upgradeHeaders()),
                                      {"-u", "ann:s3cret", "--interface", "127.0.1.1"}))),
            403);
  EXPECT_EQ(local.requests().size(), before + 2);

  // The public TCP port: a refused address is closed unanswered; an
  // admitted one reaches the local server (no password on raw TCP).
  ASSERT_TRUE(client.tcpPort());
  const std::string request = "GET /raw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(tcpFrom("127.0.0.3", *client.tcpPort(), request), "");
  EXPECT_EQ(tcpFrom("127.0.1.1", *client.tcpPort(), request), "");
  EXPECT_THAT(tcpFrom("127.0.0.1", *client.tcpPort(), request), HasSubstr("hello /raw"));
  EXPECT_EQ(local.requests().size(), before + 3);

  // The dashboard says the tunnel is protected; nothing shows a password.
  const ProcessResult feed = curl(
      "http://" + service.domain() + "/dashboard/events?token=" + client.projectId(),
      {"--max-time", "1"});
  EXPECT_THAT(feed.out, HasSubstr(R"x("access":"protected (password, address rules)")x"));
  const std::string log = service.log();
  for (const char* secret : {"s3cret", "YW5uOnMzY3JldA"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(client.process().outSoFar() + client.process().errSoFar(), Not(HasSubstr(secret)));
  }
}

TEST(AccessControl, WrongPasswordsAreThrottledPerAddress) {
  ServiceProcess service;
  LocalHttpServer local(answer);
  ClientProcess client(service, local.port(), {"--basic-auth", "ann:s3cret"});
  const std::size_t before = local.requests().size();
  // Wrong guesses from one address in one connection (curl adds the URL
  // once more at the end): the first 60 are answered 401, then the address
  // is turned away, with the right password too.
  std::vector<std::string> args{"-u", "ann:wrong", "-w", "\n%{http_code}\n"};
  std::vector<std::string> urls(61, client.url() + "/");
  args.insert(args.end(), urls.begin(), urls.end());
  const ProcessResult guesses = curl(client.url() + "/", args);
  // The status lines among the bodies.
  std::vector<std::string> statuses;
  std::istringstream lines(guesses.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() == 3 && std::all_of(line.begin(), line.end(), ::isdigit)) statuses.push_back(line);
  }
  ASSERT_EQ(statuses.size(), 62u) << guesses.out;
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "401"), 60);
  EXPECT_EQ(statuses[60], "429");
  EXPECT_EQ(statuses[61], "429");
  const ProcessResult right = curl(client.url() + "/", {"-u", "ann:s3cret", "-w", "\n%{http_code}",
                                                         "-D", "/dev/stderr"});
  EXPECT_EQ(statusOf(right), 429);
  EXPECT_THAT(right.err, HasSubstr("Retry-After: "));
  // Another address is not held back by this one's guesses.
  EXPECT_EQ(statusOf(curl(client.url() + "/", {"-u", "ann:s3cret", "--interface", "127.0.0.2",
                                                "-w", "\n%{http_code}"})),
            200);
  EXPECT_EQ(local.requests().size(), before + 1);
}

// With --proxy-protocol, a local TCP server reads who connected from the
// header before the visitor's own bytes.
TEST(ProxyProtocol, TheLocalServerLearnsTheVisitorsAddressAndPort) {
  // A local server that takes one connection and keeps what it reads.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string received;
  // The client's own look at the local server when it starts comes first,
  // without a header; the visitor's connection is the one that has one.
  std::thread local([&] {
    for (int connection = 0; connection < 3; ++connection) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[256];
      received.clear();
      while (received.size() < 28 + 5) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
      if (received.starts_with("\r\n\r\n")) return;
    }
  });

  ServiceProcess service({"--tcp-ports", std::to_string(freeLoopbackPort())});
  ClientProcess client(service, ntohs(address.sin_port), {"--tcp", "--proxy-protocol"});
  ASSERT_TRUE(client.tcpPort());
  // The visitor, from a known address and port.
  const int visitor = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  ASSERT_EQ(::bind(visitor, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  socklen_t fromLength = sizeof from;
  ASSERT_EQ(::getsockname(visitor, reinterpret_cast<sockaddr*>(&from), &fromLength), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(*client.tcpPort());
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(visitor, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::send(visitor, "hello", 5, MSG_NOSIGNAL), 5);
  local.join();
  ::close(visitor);
  ::close(listener);

  ASSERT_EQ(received.size(), 28u + 5u);
  const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);
  EXPECT_EQ(received.substr(0, 12), signature);
  EXPECT_EQ(received.substr(12, 4), std::string("\x21\x11\x00\x0c", 4));
  EXPECT_EQ(received.substr(16, 4), std::string("\x7f\x00\x00\x02", 4));  // 127.0.0.2
  EXPECT_EQ(received.substr(20, 4), std::string("\x7f\x00\x00\x01", 4));  // --tcp-bind
  const auto port = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(received[at]) << 8 |
                                      static_cast<unsigned char>(received[at + 1]));
  };
  EXPECT_EQ(port(24), ntohs(from.sin_port));
  EXPECT_EQ(port(26), *client.tcpPort());
  EXPECT_EQ(received.substr(28), "hello");
}

}  // namespace
}  // namespace brivvo::servertest
