// The service's links in-process: what happens to public connections that
// reach a tunnel whose link has just ended.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "server/quiet_peer.h"
#include "server/link/public_streams.h"
#include "server/registry/service.h"

namespace brivvo::servertest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

asio::awaitable<void> awaitAnswer(std::shared_ptr<server::TunnelLink> link,
                                  std::shared_ptr<server::LinkExchange> exchange,
                                  std::chrono::milliseconds limit) {
  if (!exchange->hasAnswer()) {
    (void)co_await exchange->answerDue(limit);
    if (!exchange->hasAnswer()) link->answerTooLate(*exchange);
  }
}
using server::Registration;
using server::ServerOptions;
using server::Service;
using server::TunnelLink;

// Runs the context until `done` holds or the limit passes; true when it held.
template <class Done>
bool runUntil(asio::io_context& ioc, Done done, std::chrono::milliseconds limit = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ioc.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(20ms);
  return done();
}

// A public WebSocket or TCP connection accepted just as its tunnel's link
// ended (the client dropped, or a resume took over) must not be attached to
// the dead link: it would wait for frames that never come, kept alive by
// pings, and hold up the service's stop.
TEST(LinkEnd, PublicConnectionsReachingAnEndedLinkEndAtOnce) {
  asio::io_context ioc;
  auto service = std::make_shared<Service>(ioc.get_executor(), ServerOptions{}, "localhost:7800",
                                           std::nullopt);
  auto link = std::make_shared<TunnelLink>(*service, std::make_shared<QuietPeer>(ioc.get_executor()),
                                           Registration{});
  link->end("the client dropped");

  tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
  tcp::socket visitor(ioc);
  visitor.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  auto publicPeer = std::make_shared<QuietPeer>(ioc.get_executor());

  bool tcpDone = false;
  bool webSocketDone = false;
  asio::co_spawn(ioc, server::relayTcp(link, std::move(accepted)),
                 [&](std::exception_ptr) { tcpDone = true; });
  asio::co_spawn(ioc, server::relayWebSocket(link, publicPeer, "/socket", "127.0.0.1"),
                 [&](std::exception_ptr) { webSocketDone = true; });
  EXPECT_TRUE(runUntil(ioc, [&] { return tcpDone && webSocketDone; }));

  EXPECT_EQ(publicPeer->closeCode, 1001) << "the visitor hears that the tunnel went away";
  char byte = 0;
  boost::system::error_code readError;
  visitor.read_some(asio::buffer(&byte, 1), readError);
  EXPECT_TRUE(readError) << "the TCP visitor's connection is closed";
  // With the handshake extension the open is never begun: the upgrade gets 502.
  EXPECT_EQ(server::beginWebSocket(link, "/socket", "127.0.0.1"), nullptr);
  EXPECT_FALSE(link->attachStream(nullptr));

  service->stop();
  bool stopped = false;
  asio::co_spawn(ioc, service->stopped(), [&](std::exception_ptr) { stopped = true; });
  EXPECT_TRUE(runUntil(ioc, [&] { return stopped; })) << "nothing is left to hold up the stop";
}

// A client that reads requests and never answers them: each entry of the
// request order would stay for good, one per public request, so past the cap
// the link ends.
TEST(LinkEnd, AClientThatNeverAnswersLosesItsLinkPastTheCap) {
  asio::io_context ioc;
  ServerOptions options;
  options.requestTimeout = 30ms;
  options.maxUnanswered = 3;
  auto service =
      std::make_shared<Service>(ioc.get_executor(), options, "localhost:7800", std::nullopt);
  auto client = std::make_shared<QuietPeer>(ioc.get_executor());
  auto link = std::make_shared<TunnelLink>(*service, client, Registration{});
  bool served = false;
  asio::co_spawn(ioc, link->run("{}"), [&](std::exception_ptr) { served = true; });

  // Why no answer came; nothing when one did.
  auto forwardOne = [&]() -> std::optional<server::AnswerFailure> {
    const server::PublicRequest request{"GET", "/", {}, {}};
    server::TunnelLink::Opened opened = link->open(request, /*bodyFollows=*/false);
    if (!opened.exchange) return opened.failure;
    bool answered = false;
    asio::co_spawn(ioc, awaitAnswer(link, opened.exchange, options.requestTimeout),
                   [&](std::exception_ptr) { answered = true; });
    EXPECT_TRUE(runUntil(ioc, [&] { return answered; }));
    return opened.exchange->takeAnswer().failure;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(forwardOne(), server::AnswerFailure::timedOut) << "request " << i;
  }
  EXPECT_FALSE(link->ended());
  EXPECT_EQ(forwardOne(), server::AnswerFailure::linkEnded);
  EXPECT_TRUE(link->ended());
  // The link's writer sends the close once it runs.
  EXPECT_TRUE(runUntil(ioc, [&] { return client->closeCode.has_value(); }));
  EXPECT_EQ(client->closeCode, 1002);
  EXPECT_TRUE(runUntil(ioc, [&] { return served; }));

  service->stop();
  bool stopped = false;
  asio::co_spawn(ioc, service->stopped(), [&](std::exception_ptr) { stopped = true; });
  EXPECT_TRUE(runUntil(ioc, [&] { return stopped; }));
}

}  // namespace
}  // namespace brivvo::servertest
