#pragma once
// The service's public side in-process, on the test's own io_context: a
// real Service, each visitor a raw loopback socket whose connection is
// served by serveHttp, and tunnel clients played by the test over real
// WebSocket links admitted by the service. Every wait is bounded; the
// fixture stops the service when the test ends, also when it fails.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/websocket.h"
#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "protocol/streaming.h"
#include "server/awaiting.h"
#include "server/public/http_connection.h"
#include "server/registry/service.h"
#include "server/scripted_client.h"

namespace brivvo::servertest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct ReadSome {
  boost::system::error_code error;
  std::string bytes;
};

inline asio::awaitable<ReadSome> readSome(tcp::socket& socket) {
  std::string bytes(64 * 1024, '\0');
  auto [ec, n] =
      co_await socket.async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  bytes.resize(n);
  co_return ReadSome{ec, std::move(bytes)};
}

inline asio::awaitable<boost::system::error_code> writeAll(tcp::socket& socket, std::string bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// One response as the visitor read it.
struct Response {
  std::string head;  // the status line and fields, the blank line included
  std::string body;  // as much as its Content-Length says
  int status() const { return head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0; }
  bool closes() const { return head.find("\r\nConnection: close\r\n") != std::string::npos; }
  std::string field(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// A visitor on a raw socket: writes exact bytes, reads exact bytes.
class Visitor {
 public:
  Visitor(asio::io_context& ioc, tcp::socket socket, std::shared_ptr<bool> served)
      : ioc_(ioc), socket_(std::move(socket)), served_(std::move(served)) {}

  void send(std::string bytes) {
    const boost::system::error_code ec = trySend(std::move(bytes));
    EXPECT_FALSE(ec) << "the visitor's write: " << ec.message();
  }
  // The same, for bytes the service may refuse to take.
  boost::system::error_code trySend(std::string bytes) {
    auto ec = await(ioc_, writeAll(socket_, std::move(bytes)));
    return ec ? *ec : asio::error::timed_out;
  }
  // The visitor sends no more; it still reads.
  void finishSending() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Exactly `n` bytes; fewer when the connection ended first.
  std::string read(std::size_t n, std::chrono::milliseconds limit = 5s) {
    fill([&] { return pending_.size() >= n; }, limit);
    return take(std::min(n, pending_.size()));
  }
  // Up to and including the blank line after a head.
  std::string readHead(std::chrono::milliseconds limit = 5s) {
    fill([&] { return pending_.find("\r\n\r\n") != std::string::npos; }, limit);
    const auto end = pending_.find("\r\n\r\n");
    return take(end == std::string::npos ? pending_.size() : end + 4);
  }
  // A head and the body its Content-Length names.
  Response readResponse(std::chrono::milliseconds limit = 5s) {
    Response response;
    response.head = readHead(limit);
    const std::string length = response.field("Content-Length");
    if (!length.empty()) response.body = read(std::stoul(length), limit);
    return response;
  }
  // Everything until the connection ends, and how it ended: end of file
  // for an orderly close, a reset when the service's kernel threw away what
  // it had not read.
  struct Ending {
    std::string bytes;
    boost::system::error_code how;
  };
  Ending readToEnd(std::chrono::milliseconds limit = 5s) {
    fill([] { return false; }, limit);
    Ending ending{take(pending_.size()), ended_};
    return ending;
  }
  // Nothing has come, and the connection is still open.
  bool quiet(std::chrono::milliseconds time = 100ms) {
    fill([] { return false; }, time, /*quietly=*/true);
    return pending_.empty() && !ended_;
  }

  // The service's task for this connection has ended.
  bool served() const { return *served_; }
  tcp::socket& socket() { return socket_; }

 private:
  template <class Enough>
  void fill(Enough enough, std::chrono::milliseconds limit, bool quietly = false) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!enough() && !ended_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return;
      auto outcome = std::make_shared<Awaited<ReadSome>>();
      auto cancel = std::make_shared<asio::cancellation_signal>();
      asio::co_spawn(ioc_, readSome(socket_),
                     asio::bind_cancellation_slot(
                         cancel->slot(), [outcome, cancel](std::exception_ptr e, ReadSome got) {
                           outcome->escaped = e;
                           outcome->value = std::move(got);
                           outcome->done = true;
                         }));
      if (!runUntil(
              ioc_, [&] { return outcome->done; }, left)) {
        cancel->emit(asio::cancellation_type::terminal);
        runUntil(
            ioc_, [&] { return outcome->done; }, 1s);
        if (!quietly && !enough()) ADD_FAILURE() << "the visitor read nothing more in time";
        return;
      }
      if (outcome->value->error == asio::error::operation_aborted) return;
      pending_ += outcome->value->bytes;
      if (outcome->value->error) ended_ = outcome->value->error;
    }
  }
  std::string take(std::size_t n) {
    std::string taken = pending_.substr(0, n);
    pending_.erase(0, n);
    return taken;
  }

  asio::io_context& ioc_;
  tcp::socket socket_;
  std::shared_ptr<bool> served_;
  std::string pending_;
  boost::system::error_code ended_;
};

// Stops the service from inside its io_context, as its owner does: a task
// group's cancellation handed over from outside would be posted, and could
// reach a task that ended meanwhile.
inline asio::awaitable<void> stopService(std::shared_ptr<server::Service> service) {
  service->stop();
  co_await service->stopped();
}

// Sets its flag when it goes, however the task that holds it ends.
struct MarkWhenGone {
  std::shared_ptr<bool> flag;
  ~MarkWhenGone() { *flag = true; }
};

// Serves one accepted public connection as the listener does.
inline asio::awaitable<void> serveVisitor(std::shared_ptr<server::Service> service,
                                          tcp::socket socket, server::ConnectionInfo info,
                                          std::shared_ptr<bool> served) {
  MarkWhenGone mark{std::move(served)};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  co_await server::serveHttp(service, nullptr, stream, buffer, info);
}

// The service's end of a tunnel link: the upgrade read and accepted with
// the link's own reader, as the link endpoint does.
inline asio::awaitable<std::shared_ptr<net::WebSocketEndpoint>> acceptLink(
    tcp::acceptor& acceptor) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> upgrade;
  co_await http::async_read_header(stream, buffer, upgrade, asio::use_awaitable);
  net::AcceptOptions options;
  options.ownReader =
      net::AcceptOptions::OwnReader{protocol::kFrameHeaderSize, protocol::frameSize};
  auto accepted = co_await net::accept(std::move(stream), buffer, upgrade.get(), options);
  if (!accepted) {
    ADD_FAILURE() << "accept: " << accepted.error().message;
    co_return nullptr;
  }
  co_return std::shared_ptr<net::WebSocketEndpoint>(std::move(*accepted));
}

inline asio::awaitable<std::shared_ptr<net::WebSocketEndpoint>> dialLink(
    asio::any_io_executor executor, std::string url) {
  net::DialOptions options;
  options.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto dialed = co_await net::dial(std::move(executor), url, options);
  if (!dialed) {
    ADD_FAILURE() << "dial: " << dialed.error().message;
    co_return nullptr;
  }
  co_return std::shared_ptr<net::WebSocketEndpoint>(std::move(*dialed));
}

// A whole message; nothing once the link ended.
inline asio::awaitable<std::optional<protocol::Bytes>> readMessage(
    std::shared_ptr<net::WebSocketEndpoint> peer) {
  net::ReadResult read = co_await peer->read();
  if (!read) co_return std::nullopt;
  const auto bytes = read.message().bytes();
  co_return protocol::Bytes(bytes.begin(), bytes.end());
}

inline asio::awaitable<bool> writeMessage(std::shared_ptr<net::WebSocketEndpoint> peer,
                                          protocol::Bytes message) {
  auto written = co_await peer->write(message, false);
  co_return written.ok();
}

// A tunnel's client, played by the test: its end of a link the service
// admitted.
class TestClient {
 public:
  TestClient(asio::io_context& ioc, std::shared_ptr<net::WebSocketEndpoint> endpoint,
             std::shared_ptr<server::TunnelLink> link)
      : ioc_(ioc), endpoint_(std::move(endpoint)), link_(std::move(link)) {}

  // The Host a visitor names the tunnel by.
  std::string host() const { return link_->name() + ".localhost:7800"; }

  std::optional<protocol::Bytes> readMessage(std::chrono::milliseconds limit = 5s) {
    auto read = await(ioc_, servertest::readMessage(endpoint_), limit);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  // Nothing comes on the link for a while.
  bool quiet(std::chrono::milliseconds time = 100ms) {
    return !await(ioc_, servertest::readMessage(endpoint_), time, /*lateIsFailure=*/false);
  }
  Frame nextFrame(std::chrono::milliseconds limit = 5s) {
    auto message = readMessage(limit);
    if (!message) throw std::runtime_error("the link ended while a frame was awaited");
    auto frame = protocol::decodeFrame(*message);
    if (!frame) throw std::runtime_error("not a frame: " + frame.error().message);
    return Frame{frame->type, protocol::Bytes(frame->payload.begin(), frame->payload.end())};
  }
  void send(const protocol::Bytes& frame) {
    auto written = await(ioc_, writeMessage(endpoint_, frame));
    EXPECT_TRUE(written && *written) << "the client's write";
  }
  void respond(std::uint64_t requestId, int status, const protocol::HeaderMap& headers,
               std::string_view body) {
    auto frame = protocol::encodeResponseFrame(requestId, status, headers, protocol::asBytes(body));
    ASSERT_TRUE(frame);
    send(*frame);
  }
  // A streamed answer: its head, then the body's pieces as they are given.
  void respondHead(std::uint64_t requestId, int status, const protocol::HeaderMap& headers) {
    auto frame = protocol::encodeResponseHeadFrame(requestId, status, headers);
    ASSERT_TRUE(frame);
    send(*frame);
  }
  void sendPiece(std::uint64_t requestId, std::string_view data) {
    send(protocol::encodeBodyDataFrame(requestId, protocol::asBytes(data)));
  }
  void endBody(std::uint64_t requestId) { send(protocol::encodeBodyEndFrame(requestId)); }

 private:
  asio::io_context& ioc_;
  std::shared_ptr<net::WebSocketEndpoint> endpoint_;
  std::shared_ptr<server::TunnelLink> link_;
};

// The service's end of a public connection as its handlers see it.
struct ServiceEnd {
  ServiceEnd(std::shared_ptr<server::Service> service, tcp::socket socket)
      : stream(std::move(socket)), connection{std::move(service), nullptr, stream, buffer, info} {
    info.peerAddress = "127.0.0.1";
    info.scheme = "http";
  }
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  server::ConnectionInfo info;
  server::VisitorConnection<server::PlainStream> connection;
};

// The fixture: a service named "localhost:7800" and its public listener.
class InProcessService : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!service_) return;
    EXPECT_TRUE(awaitDone(ioc_, stopService(service_))) << "the service stops";
  }

  // The service, with these settings; made at the first use unless made
  // before.
  server::Service& start(server::ServerOptions options = {}) {
    service_ = std::make_shared<server::Service>(ioc_.get_executor(), std::move(options),
                                                 "localhost:7800", std::nullopt);
    return *service_;
  }
  server::Service& service() {
    if (!service_) start();
    return *service_;
  }

  // A visitor whose connection the service serves as a public one.
  Visitor visit(server::ConnectionInfo info = {}) {
    if (info.peerAddress.empty()) info.peerAddress = "127.0.0.1";
    if (info.scheme.empty()) info.scheme = "http";
    tcp::socket visitor(ioc_);
    visitor.connect(public_.local_endpoint());
    tcp::socket accepted = public_.accept();
    auto served = std::make_shared<bool>(false);
    service();
    // One of the service's tasks, as the listener's connections are, so
    // stopping the service ends it.
    service_->spawn(serveVisitor(service_, std::move(accepted), std::move(info), served),
                    "connection");
    return Visitor(ioc_, std::move(visitor), served);
  }

  // A tunnel client whose link the service admitted; with `streaming` it
  // takes up the streaming extension before any request comes.
  TestClient connectClient(bool streaming = false) {
    server::Service& tunnels = service();
    auto serviceEnd = spawnEnd(ioc_, acceptLink(links_));
    auto clientEnd = spawnEnd(
        ioc_, dialLink(ioc_.get_executor(), "ws://" + endpointText(links_) + "/ws/tunnel"));
    runUntil(
        ioc_, [&] { return serviceEnd->done && clientEnd->done; }, 5s);
    if (!serviceEnd->value.value_or(nullptr) || !clientEnd->value.value_or(nullptr)) {
      throw std::runtime_error("the link was not made");
    }
    std::shared_ptr<net::WebSocketEndpoint> peer = *serviceEnd->value;
    server::Registration registration;
    registration.projectId = freshProjectId();
    registration.localPort = 3000;
    auto admitted = tunnels.admit(peer, registration, "127.0.0.1");
    auto* link = std::get_if<server::AdmittedLink>(&admitted);
    if (!link) throw std::runtime_error("the registration was refused");
    peer->setReadLimit(tunnels.options().maxResponse);
    peer->skipOversized();
    tunnels.spawnCloser(link->link->run(link->reply), "link");
    TestClient tunnel(ioc_, *clientEnd->value, link->link);
    if (!tunnel.readMessage()) throw std::runtime_error("no registration reply");
    if (streaming) {
      tunnel.send(
          protocol::encodeFrame(protocol::kFrameTakeUp, protocol::asBytes(R"({"streaming":1})")));
      const auto& terms = link->link->streaming();
      if (!runUntil(
              ioc_, [&] { return terms.has_value(); }, 3s)) {
        throw std::runtime_error("the streaming extension was not taken up");
      }
    }
    return tunnel;
  }

  // A public connection with no serveHttp behind it: the visitor's socket,
  // and the service's end of it as a handler sees it.
  std::pair<Visitor, std::unique_ptr<ServiceEnd>> connectionPair() {
    tcp::socket visitor(ioc_);
    visitor.connect(public_.local_endpoint());
    tcp::socket accepted = public_.accept();
    service();
    auto end = std::make_unique<ServiceEnd>(service_, std::move(accepted));
    return {Visitor(ioc_, std::move(visitor), std::make_shared<bool>(false)), std::move(end)};
  }

  asio::io_context& ioc() { return ioc_; }

 private:
  static std::string endpointText(const tcp::acceptor& acceptor) {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  using EndpointPtr = std::shared_ptr<net::WebSocketEndpoint>;
  static std::shared_ptr<Awaited<EndpointPtr>> spawnEnd(asio::io_context& ioc,
                                                        asio::awaitable<EndpointPtr> task) {
    auto end = std::make_shared<Awaited<EndpointPtr>>();
    asio::co_spawn(ioc, std::move(task), [end](std::exception_ptr escaped, EndpointPtr made) {
      end->escaped = escaped;
      end->value = std::move(made);
      end->done = true;
    });
    return end;
  }

  asio::io_context ioc_;
  tcp::acceptor public_{ioc_, {asio::ip::address_v4::loopback(), 0}};
  tcp::acceptor links_{ioc_, {asio::ip::address_v4::loopback(), 0}};
  std::shared_ptr<server::Service> service_;
};

}  // namespace brivvo::servertest
