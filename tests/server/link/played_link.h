#pragma once
// A tunnel's link served in-process, its client played by the test: the
// service's side is the real TunnelLink on a host of the test's own, the
// client's side a WebSocket endpoint that hands the link the frames the test
// queues and records every frame the link writes. Nothing runs but the
// test's io_context, so what the link does between two frames of the client
// is decided by the test, not by a scheduler.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/task_group.h"
#include "net/wakeup.h"
#include "net/websocket.h"
#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "protocol/streaming.h"
#include "server/link/link_exchange.h"
#include "server/link/link_host.h"
#include "server/link/tunnel_link.h"
#include "server/record/metrics.h"
#include "server/rules/body_budget.h"
#include "server/rules/options.h"
#include "support/loopback.h"

namespace brivvo::servertest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the context until `done` holds or the limit passes; true when it held.
template <class Done>
bool runUntil(asio::io_context& ioc, Done done, std::chrono::milliseconds limit = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ioc.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(10ms);
  return done();
}

// The far end of a WebSocket, played by the test: read() gives the messages
// queued with deliver(), in order, without waiting while any is queued (so
// frames queued together reach the link's reader in one go, as a burst read
// at once does); every message written is recorded. Writes can be held, so
// what the link's writer is handed meanwhile stays in its queue.
class PlayedPeer final : public net::WebSocketEndpoint {
 public:
  struct Sent {
    protocol::Bytes bytes;
    bool text = false;
  };

  explicit PlayedPeer(const asio::any_io_executor& executor)
      : arrived_(executor), released_(executor) {}

  void deliver(protocol::Bytes message, bool text = false) {
    inbox_.push_back(
        net::Message{std::make_shared<const protocol::Bytes>(std::move(message)), text});
    arrived_.notify();
  }
  // Once what is queued has been read, the reader hears that the peer closed.
  void closeFromPeer() {
    peerClosed_ = true;
    arrived_.notify();
  }
  void holdWrites() { held_ = true; }
  void releaseWrites() {
    held_ = false;
    released_.notify();
  }
  // A batch is being written and held there.
  bool writeHeld() const { return writeHeld_; }

  boost::asio::awaitable<net::ReadResult> read() override {
    for (;;) {
      if (aborted) {
        co_return net::ReadResult(net::ReadEnd::closedHere, asio::error::operation_aborted);
      }
      if (!inbox_.empty()) {
        net::Message message = std::move(inbox_.front());
        inbox_.pop_front();
        co_return net::ReadResult(std::move(message));
      }
      if (peerClosed_ || closeCode) {
        co_return net::ReadResult(net::ReadEnd::peerClosed, asio::error::eof);
      }
      const boost::system::error_code ec = co_await arrived_.wait();
      if (ec) co_return net::ReadResult(net::ReadEnd::closedHere, ec);
    }
  }
  boost::asio::awaitable<Expected<void>> write(protocol::ByteView data, bool text) override {
    if (aborted) co_return Error{"the connection was cut"};
    sent.push_back({protocol::Bytes(data.begin(), data.end()), text});
    co_return Expected<void>{};
  }
  boost::asio::awaitable<Expected<void>> writeBatch(
      std::span<const net::OutFrame> messages) override {
    writeHeld_ = held_;
    while (held_ && !aborted) {
      const boost::system::error_code ec = co_await released_.wait();
      if (ec) break;
    }
    writeHeld_ = false;
    if (aborted) co_return Error{"the connection was cut"};
    for (const net::OutFrame& frame : messages) {
      if (frame.kind != net::OutFrame::Kind::message) continue;
      protocol::Bytes bytes = frame.bytes;
      bytes.insert(bytes.end(), frame.tail.begin(), frame.tail.end());
      sent.push_back({std::move(bytes), false});
    }
    co_return Expected<void>{};
  }
  boost::asio::awaitable<Expected<void>> close(std::uint16_t code,
                                               std::string_view reason) override {
    if (aborted) co_return Error{"the connection was cut"};
    closeCode = code;
    closeReason = std::string(reason);
    writtenBeforeClose = sent.size();
    arrived_.notify();
    co_return Expected<void>{};
  }
  Expected<void> abort() override {
    aborted = true;
    arrived_.notify();
    released_.notify();
    return {};
  }
  void setReadLimit(std::uint64_t) override {}
  void skipOversized() override {}

  std::vector<Sent> sent;  // every message written, in order
  std::optional<std::uint16_t> closeCode;
  std::string closeReason;
  std::size_t writtenBeforeClose = 0;  // of `sent`, those written before the close
  bool aborted = false;

 private:
  std::deque<net::Message> inbox_;
  bool peerClosed_ = false;
  bool held_ = false;
  bool writeHeld_ = false;
  net::Wakeup arrived_;
  net::Wakeup released_;
};

// The service as a link sees it: its own settings, counters and tasks, and a
// record of the links that told it they ended.
class TestHost final : public server::LinkHost {
 public:
  TestHost(const asio::any_io_executor& executor, server::ServerOptions options)
      : tasks(executor), executor_(executor), options_(std::move(options)) {}

  const asio::any_io_executor& executor() const override { return executor_; }
  const server::ServerOptions& options() const override { return options_; }
  const std::string& domain() const override { return domain_; }
  server::ServiceMetrics& metrics() override { return metrics_; }
  server::BodyBudget& bodyBudget() override { return bodyBudget_; }
  std::size_t& exchangesInFlight() override { return exchangesInFlight_; }
  void accessLog(const server::AccessRecord&) override { ++accessRecords; }
  std::chrono::milliseconds closeLimit() const override { return 500ms; }
  void spawn(asio::awaitable<void> task, const char* name) override {
    tasks.spawn(std::move(task), name);
  }
  void spawnCloser(asio::awaitable<void> task, const char* name) override {
    tasks.spawn(std::move(task), name);
  }
  std::shared_ptr<asio::ip::tcp::acceptor> tcpAcceptor(std::uint16_t) const override {
    return acceptor;
  }
  // One link, no pool.
  std::shared_ptr<server::TunnelLink> linkFor(std::string_view, const server::TunnelLink*) override {
    return nullptr;
  }
  bool othersServe(const server::TunnelLink&) const override { return false; }
  void linkEnded(const std::shared_ptr<server::TunnelLink>& link) override {
    endedLinks.push_back(link.get());
  }

  net::TaskGroup tasks;
  // The tunnel's public TCP port; nothing for a tunnel without one.
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::vector<const server::TunnelLink*> endedLinks;
  std::size_t accessRecords = 0;

 private:
  asio::any_io_executor executor_;
  server::ServerOptions options_;
  std::string domain_ = "localhost:7800";
  server::ServiceMetrics metrics_;
  server::BodyBudget bodyBudget_{1ull << 30};
  std::size_t exchangesInFlight_ = 0;
};

struct Frame {
  std::uint8_t type = 0;
  protocol::Bytes payload;
};

inline std::uint64_t requestIdOf(const Frame& frame) {
  auto request = protocol::decodeRequestPayload(frame.payload);
  if (!request) throw std::runtime_error("not a request: " + request.error().message);
  return request->requestId;
}
inline std::string pathOf(const Frame& frame) {
  auto request = protocol::decodeRequestPayload(frame.payload);
  if (!request) throw std::runtime_error("not a request: " + request.error().message);
  return std::string(request->path);
}

inline asio::awaitable<void> serveThenMark(std::shared_ptr<server::TunnelLink> link,
                                           std::shared_ptr<bool> served) {
  co_await link->run("{}");
  *served = true;
}

// How an exchange's task waits for its answer: at most `limit`, then the
// link gives it up.
inline asio::awaitable<void> awaitAnswer(std::shared_ptr<server::TunnelLink> link,
                                         std::shared_ptr<server::LinkExchange> exchange,
                                         std::chrono::milliseconds limit) {
  if (!exchange->hasAnswer()) {
    (void)co_await exchange->answerDue(limit);
    if (!exchange->hasAnswer()) link->answerTooLate(*exchange);
  }
}

inline asio::awaitable<void> awaitThenMark(std::shared_ptr<server::TunnelLink> link,
                                           std::shared_ptr<server::LinkExchange> exchange,
                                           std::chrono::milliseconds limit,
                                           std::shared_ptr<bool> done) {
  co_await awaitAnswer(link, exchange, limit);
  *done = true;
}

struct LinkSetup {
  bool streaming = false;  // the client takes the streaming extension up
  bool tcpPort = false;    // the tunnel has a public TCP port, on loopback
};

// One link, served from construction until the test ends; the destructor
// ends it and waits until every task it started has ended.
class PlayedLink {
 public:
  explicit PlayedLink(server::ServerOptions options = {}, LinkSetup setup = {})
      : host(ioc.get_executor(), std::move(options)),
        client(std::make_shared<PlayedPeer>(ioc.get_executor())),
        link(std::make_shared<server::TunnelLink>(host, client, server::Registration{})) {
    if (setup.tcpPort) {
      host.acceptor = std::make_shared<asio::ip::tcp::acceptor>(ioc);
      testing::listenOnLoopback(*host.acceptor);
      link->admitted("played", nullptr, host.acceptor->local_endpoint().port());
    }
    // Right after the reply, before anything else, as a client sends it.
    if (setup.streaming) {
      send(protocol::encodeFrame(protocol::kFrameTakeUp, protocol::asBytes(R"({"streaming":1})")));
    }
    host.spawn(serveThenMark(link, served), "link");
    if (setup.streaming) {
      EXPECT_TRUE(runUntil(ioc, [&] { return link->streaming().has_value(); }));
    }
  }
  ~PlayedLink() {
    link->end("the test is over");
    if (host.acceptor) host.acceptor->close();
    // From inside the context, as the service does: a cancellation emitted
    // from outside it is posted, and would reach a task that ended meanwhile.
    asio::post(ioc, [this] { host.tasks.cancelAll(); });
    EXPECT_TRUE(runUntil(ioc, [&] { return host.tasks.size() == 0; }))
        << "every task of the link ends";
    ioc.restart();
    ioc.poll();
  }
  PlayedLink(const PlayedLink&) = delete;
  PlayedLink& operator=(const PlayedLink&) = delete;

  // ---- The client's side ----

  void send(protocol::Bytes frame) { client->deliver(std::move(frame)); }
  void respond(std::uint64_t requestId, int status, std::string_view body,
               const protocol::HeaderMap& headers = {}) {
    send(*protocol::encodeResponseFrame(requestId, status, headers, protocol::asBytes(body)));
  }
  void respondHead(std::uint64_t requestId, int status, const protocol::HeaderMap& headers = {}) {
    send(*protocol::encodeResponseHeadFrame(requestId, status, headers));
  }
  void sendBody(std::uint64_t requestId, std::string_view data) {
    send(protocol::encodeBodyDataFrame(requestId, protocol::asBytes(data)));
  }
  // `bytes` of an answer's body, in pieces of at most a data frame each.
  void sendBodyBytes(std::uint64_t requestId, std::size_t bytes) {
    for (std::size_t piece = 0; bytes > 0; bytes -= piece) {
      piece = std::min<std::size_t>(bytes, protocol::kMaxDataFrame);
      sendBody(requestId, std::string(piece, 'b'));
    }
  }

  // The next frame the link wrote to its client (the registration reply
  // skipped); throws when none comes in time.
  Frame nextFrame(std::chrono::milliseconds limit = 2s) {
    for (;;) {
      if (!runUntil(
              ioc, [&] { return client->sent.size() > seen_; }, limit)) {
        throw std::runtime_error("the link wrote no frame in time");
      }
      const PlayedPeer::Sent& sent = client->sent[seen_++];
      if (sent.text) continue;
      auto frame = protocol::decodeFrame(sent.bytes);
      if (!frame) throw std::runtime_error("not a frame: " + frame.error().message);
      return Frame{frame->type, protocol::Bytes(frame->payload.begin(), frame->payload.end())};
    }
  }
  // Every frame of `type` the link wrote so far.
  std::vector<Frame> framesOf(std::uint8_t type) const {
    std::vector<Frame> found;
    for (const PlayedPeer::Sent& sent : client->sent) {
      auto frame = protocol::decodeFrame(sent.bytes);
      if (!sent.text && frame && frame->type == type) {
        found.push_back(
            {frame->type, protocol::Bytes(frame->payload.begin(), frame->payload.end())});
      }
    }
    return found;
  }
  // The cancels the link has queued so far, once written: frames leave in
  // the order they were queued, so they have been once a request queued
  // after them has.
  std::vector<std::uint64_t> cancelsQueued() {
    forward("/marker");
    Frame frame;
    do {
      frame = nextFrame();
    } while (frame.type != protocol::kFrameRequest || pathOf(frame) != "/marker");
    return cancelsSent();
  }
  std::vector<std::uint64_t> cancelsSent() const {
    std::vector<std::uint64_t> ids;
    for (const Frame& frame : framesOf(protocol::kFrameCancel)) {
      ids.push_back(*protocol::decodeCancelPayload(frame.payload));
    }
    return ids;
  }

  // ---- The public side ----

  struct Forwarded {
    std::shared_ptr<server::LinkExchange> exchange;
    server::AnswerFailure failure = server::AnswerFailure::refused;  // when it did not go
    std::shared_ptr<bool> answered = std::make_shared<bool>(false);
  };
  // Puts a public request on the link and waits for its answer in a task
  // of its own, for at most `limit`.
  Forwarded forward(std::string target, std::chrono::milliseconds limit = 2s,
                    protocol::Bytes body = {}, bool bodyFollows = false) {
    const server::PublicRequest request{"GET", std::move(target), {}, std::move(body)};
    server::TunnelLink::Opened opened = link->open(request, bodyFollows);
    Forwarded forwarded{opened.exchange, opened.failure};
    if (forwarded.exchange) {
      host.spawn(awaitThenMark(link, forwarded.exchange, limit, forwarded.answered), "exchange");
    }
    return forwarded;
  }
  // The exchange's answer, once its wait has ended; throws when it does not.
  server::LinkAnswer answer(const Forwarded& forwarded) {
    if (!forwarded.exchange) throw std::runtime_error("the request did not go");
    if (!runUntil(ioc, [&] { return *forwarded.answered; })) {
      throw std::runtime_error("the exchange's wait did not end");
    }
    return forwarded.exchange->takeAnswer();
  }

  asio::io_context ioc;
  TestHost host;
  std::shared_ptr<PlayedPeer> client;
  std::shared_ptr<server::TunnelLink> link;
  std::shared_ptr<bool> served = std::make_shared<bool>(false);  // run() returned

 private:
  std::size_t seen_ = 0;
};

// What the answer's body holds now, taken.
inline std::string takeBody(server::LinkExchange& exchange) {
  std::string taken;
  while (auto chunk = exchange.body().tryTake()) taken.append(protocol::asText(chunk->data));
  return taken;
}

}  // namespace brivvo::servertest
