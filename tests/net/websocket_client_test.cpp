#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <future>
#include <thread>

#include "net/websocket.h"
#include "support/fake_tunnel_service.h"

namespace brivvo::net {
namespace {

namespace asio = boost::asio;
using protocol::Bytes;
using testing::FakeTunnelService;
using testing::runAwaitable;

// No proxy variables, whatever the developer's shell has set.
// Dialled as the tunnel's link is: messages read by the endpoint's own reader.
DialOptions directOptions() {
  DialOptions options;
  options.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  options.ownReader = true;
  return options;
}

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

class WebSocketClient : public ::testing::Test {
 protected:
  Expected<std::unique_ptr<WebSocketEndpoint>> dialTo(const std::string& url,
                                                      DialOptions options = directOptions()) {
    return runAwaitable(ioc, dial(ioc.get_executor(), url, std::move(options)));
  }
  std::unique_ptr<WebSocketEndpoint> mustDial(const std::string& url,
                                              DialOptions options = directOptions()) {
    auto dialed = dialTo(url, std::move(options));
    if (!dialed) {
      ADD_FAILURE() << "dial " << url << ": " << dialed.error().message;
      return nullptr;
    }
    return std::move(*dialed);
  }
  ReadResult read(WebSocketEndpoint& connection) { return runAwaitable(ioc, connection.read()); }
  Expected<void> write(WebSocketEndpoint& connection, const Bytes& data, bool text = false) {
    return runAwaitable(ioc, connection.write(data, text));
  }
  // Starts a read and lets it reach the socket before returning.
  std::shared_ptr<std::optional<ReadResult>> startRead(WebSocketEndpoint& connection) {
    auto result = std::make_shared<std::optional<ReadResult>>();
    asio::co_spawn(
        ioc,
        [&connection, result]() -> asio::awaitable<void> {
          result->emplace(co_await connection.read());
        },
        [](std::exception_ptr failure) {
          if (failure) ADD_FAILURE() << "read threw";
        });
    ioc.restart();
    ioc.poll();
    return result;
  }
  // Runs a blocking fixture call on another thread while this one keeps the
  // client's io_context going, since the call may wait for the client.
  bool whileServing(std::function<bool()> action) {
    auto done = std::async(std::launch::async, std::move(action));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(10));
    }
    return done.get();
  }
  bool waitFor(const std::optional<ReadResult>& result) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!result && std::chrono::steady_clock::now() < deadline) {
      ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(50));
    }
    return result.has_value();
  }

  asio::io_context ioc;
};

TEST_F(WebSocketClient, HandshakeCarriesOnlyHostUpgradeAndUserAgent) {
  FakeTunnelService service;
  auto connection = mustDial("ws://" + service.address() + "/ws/tunnel");
  ASSERT_TRUE(connection);
  auto request = service.upgradeRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target, "/ws/tunnel");
  EXPECT_EQ(request->header("Host"), service.address());
  EXPECT_EQ(request->header("User-Agent"), userAgent());
  EXPECT_TRUE(userAgent().starts_with("brivvo/")) << userAgent();
  EXPECT_EQ(request->header("Sec-WebSocket-Version"), "13");
  for (const char* absent : {"Origin", "Cookie", "Sec-WebSocket-Protocol",
                             "Sec-WebSocket-Extensions", "Authorization"}) {
    EXPECT_FALSE(request->header(absent)) << absent;
  }
}

TEST_F(WebSocketClient, MessagesTravelWholeBothWays) {
  FakeTunnelService service;
  service.setReply(FakeTunnelService::Reply::none());
  auto connection = mustDial("ws://" + service.address() + "/ws/tunnel");
  ASSERT_TRUE(connection);

  // Over the 4096-byte write buffer, so it leaves in fragments.
  Bytes big = pattern(100'000);
  ASSERT_TRUE(write(*connection, big).ok());
  EXPECT_EQ(service.registration(), big);
  ASSERT_TRUE(write(*connection, Bytes{'h', 'i'}, true).ok());
  auto text = service.nextMessage();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->text);
  EXPECT_EQ(text->bytes, (Bytes{'h', 'i'}));

  // Far over any default message limit of the library.
  Bytes huge = pattern(20 * 1024 * 1024);
  auto reading = startRead(*connection);
  ASSERT_TRUE(whileServing([&] { return service.sendMessage(huge); }));
  ASSERT_TRUE(waitFor(*reading));
  ReadResult& first = **reading;
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_FALSE(first.message().text);
  EXPECT_TRUE(*first.message().data == huge);
  ASSERT_TRUE(service.sendMessage(Bytes{'{', '}'}, true));
  ASSERT_TRUE(service.sendMessage(Bytes{}));
  auto second = read(*connection);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.message().text);
  EXPECT_EQ(*second.message().data, (Bytes{'{', '}'}));
  auto empty = read(*connection);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.message().data->empty());
  // Each message owns its buffer: the first is untouched by later reads.
  EXPECT_EQ(first.message().data->size(), huge.size());
}

TEST_F(WebSocketClient, ReadEndsAreTold) {
  struct Case {
    const char* name;
    std::function<bool(FakeTunnelService&)> end;
    ReadEnd expected;
    std::optional<std::uint16_t> closeCodeBack;  // the close frame the service then receives
  };
  const Case cases[] = {
      {"close frame", [](FakeTunnelService& s) { return s.sendClose(4001); }, ReadEnd::peerClosed,
       4001},
      {"normal close", [](FakeTunnelService& s) { return s.sendClose(1000); }, ReadEnd::peerClosed,
       1000},
      {"connection ended", [](FakeTunnelService& s) { return s.endConnection(); },
       ReadEnd::peerClosed, std::nullopt},
      {"connection reset", [](FakeTunnelService& s) { return s.resetConnection(); },
       ReadEnd::failed, std::nullopt},
      // Opcode 0x3 is reserved: the client answers with close 1002.
      {"protocol violation",
       [](FakeTunnelService& s) {
         return s.sendRaw(Bytes{0x83, 0x00});
       },
       ReadEnd::failed, 1002},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
      FakeTunnelService service({.tls = tls});
      service.setReply(FakeTunnelService::Reply::none());
      DialOptions options = directOptions();
      options.extraCaFile = service.caFile();
      auto connection = mustDial(
          std::string(tls ? "wss://" : "ws://") + service.address() + "/ws/tunnel", options);
      ASSERT_TRUE(connection);
      // The read is in flight before the service acts, as the reader's is.
      auto result = startRead(*connection);
      ASSERT_TRUE(whileServing([&] { return c.end(service); }));
      ASSERT_TRUE(waitFor(*result));
      ASSERT_FALSE((*result)->ok());
      EXPECT_EQ((*result)->end(), c.expected) << (*result)->error().message;
      EXPECT_FALSE((*result)->error().message.empty());
      if (c.closeCodeBack) {
        auto end = service.connectionEnd();
        ASSERT_TRUE(end);
        EXPECT_TRUE(end->closeFrameReceived);
        EXPECT_EQ(end->closeCode, *c.closeCodeBack);
      }
    }
  }
}

TEST_F(WebSocketClient, CloseHereEndsPendingReadAndWrite) {
  FakeTunnelService service;
  service.setReply(FakeTunnelService::Reply::none());
  auto connection = mustDial("ws://" + service.address() + "/ws/tunnel");
  ASSERT_TRUE(connection);
  auto readResult = startRead(*connection);
  ASSERT_TRUE(connection->abort().ok());
  ASSERT_TRUE(connection->abort().ok()) << "abort is idempotent";
  ASSERT_TRUE(waitFor(*readResult));
  ASSERT_FALSE((*readResult)->ok());
  EXPECT_EQ((*readResult)->end(), ReadEnd::closedHere);
  EXPECT_FALSE(write(*connection, Bytes{1, 2, 3}).ok());
  // The service sees the connection end with no close frame.
  auto end = service.connectionEnd();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->closeFrameReceived);
}

TEST_F(WebSocketClient, DialFailures) {
  FakeTunnelService refusing({.mode = FakeTunnelService::Mode::refuseUpgrade});
  FakeTunnelService serving;
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t closedPort;
  {
    FakeTunnelService gone;
    closedPort = gone.port();
  }
  struct Case {
    std::string url;
    std::string error;  // a prefix of the expected error
  };
  const Case cases[] = {
      {"ws://127.0.0.1:" + std::to_string(closedPort) + "/ws/tunnel",
       "dial 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused"},
      {"ws://" + refusing.address() + "/ws/tunnel", "websocket: bad handshake"},
      {"ws://" + serving.address() + "/elsewhere", "websocket: bad handshake"},
      {"http://" + serving.address() + "/ws/tunnel", "unsupported URL scheme \"http\""},
      {"ws://no-such-host.invalid/ws/tunnel", "resolve no-such-host.invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto dialed = dialTo(c.url);
    ASSERT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error().message.substr(0, c.error.size()), c.error) << dialed.error().message;
  }
}

TEST_F(WebSocketClient, TlsVerifiesAgainstTrustedRoots) {
  FakeTunnelService service({.tls = true});
  const std::string url = "wss://" + service.address() + "/ws/tunnel";

  auto untrusted = dialTo(url);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().message.find("certificate verify failed"), std::string::npos)
      << untrusted.error().message;

  DialOptions trusting = directOptions();
  trusting.extraCaFile = service.caFile();
  auto connection = mustDial(url, trusting);
  ASSERT_TRUE(connection);
  // The certificate names localhost too; SNI and the name check use it.
  auto byName =
      mustDial("wss://localhost:" + std::to_string(service.port()) + "/ws/tunnel", trusting);
  ASSERT_TRUE(byName);

  ASSERT_TRUE(write(*connection, Bytes{1, 2, 3}).ok());
  EXPECT_EQ(service.registration(), (Bytes{1, 2, 3}));
  auto reply = read(*connection);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_TRUE(reply.message().text);
}

TEST_F(WebSocketClient, DialLimitCoversEveryStep) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS handshake never answered" : "upgrade never answered");
    FakeTunnelService silent({.tls = tls, .mode = FakeTunnelService::Mode::neverAnswer});
    DialOptions options = directOptions();
    options.timeout = std::chrono::milliseconds(200);
    auto started = std::chrono::steady_clock::now();
    auto dialed =
        dialTo(std::string(tls ? "wss://" : "ws://") + silent.address() + "/ws/tunnel", options);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error().message, "timed out after 200ms");
    EXPECT_LT(took, std::chrono::seconds(3));
    // The connection itself was made; the service's thread may count it a
    // moment after the dial gave up, on a busy machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (silent.connectionsAccepted() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(silent.connectionsAccepted(), 1);
  }
}

// Past the read limit a message is read to its end and dropped; what is kept
// of it is its start, never more bytes than arrived.
TEST_F(WebSocketClient, OversizedMessagesKeepOnlyTheirStart) {
  FakeTunnelService service;
  service.setReply(FakeTunnelService::Reply::none());
  auto connection = mustDial("ws://" + service.address() + "/ws/tunnel");
  ASSERT_TRUE(connection);
  connection->setReadLimit(10);
  connection->skipOversized();
  const Bytes shortOver = pattern(20);  // over the limit, under the kept prefix
  const Bytes longOver = pattern(5000);
  const Bytes within = pattern(7);
  ASSERT_TRUE(service.sendMessage(shortOver));
  ASSERT_TRUE(service.sendMessage(longOver));
  ASSERT_TRUE(service.sendMessage(within));
  struct Case {
    const char* what;
    bool oversized;
    Bytes kept;
  };
  const Case cases[] = {
      {"20 bytes against a limit of 10", true, shortOver},
      {"5000 bytes", true, Bytes(longOver.begin(), longOver.begin() + kOversizedPrefix)},
      {"7 bytes, within the limit", false, within},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read(*connection);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.message().oversized, c.oversized);
    EXPECT_EQ(*got.message().data, c.kept);
  }
}

// A stop ends a dial at once and is told as such; anything else that escapes
// the dial is a fault and is not passed off as a stop.
TEST_F(WebSocketClient, DialTellsAStopFromAFault) {
  FakeTunnelService silent({.mode = FakeTunnelService::Mode::neverAnswer});
  asio::cancellation_signal stop;
  asio::steady_timer soon(ioc, std::chrono::milliseconds(100));
  soon.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
  const auto started = std::chrono::steady_clock::now();
  auto stopped =
      runAwaitable(ioc, dial(ioc.get_executor(), "ws://" + silent.address() + "/ws/tunnel",
                             directOptions(), stop.slot()));
  ASSERT_FALSE(stopped.ok());
  // "dial cancelled", or the cancelled step's own words.
  EXPECT_NE(stopped.error().message.find("cancel"), std::string::npos) << stopped.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  DialOptions faulty;
  faulty.env = [](const char*) -> std::optional<std::string> {
    throw std::logic_error("proxy lookup broke");
  };
  // Not a loopback host, so the proxy settings are looked up; the dial a
  // stream's owner can stop runs as a task of its own, whose fault is not
  // to be mistaken for a stop.
  asio::cancellation_signal unused;
  EXPECT_THROW(runAwaitable(ioc, dial(ioc.get_executor(), "ws://tunnel.invalid/ws/tunnel", faulty,
                                      unused.slot())),
               std::logic_error);
}

}  // namespace
}  // namespace brivvo::net
