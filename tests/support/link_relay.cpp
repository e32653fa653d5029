/*
 * Relays TCP bytes between accepted clients and a target port, using Asio coroutines that a single
 * thread runs. An accept loop dials the target for each client, stores both sockets as a pair and
 * spawns one pump per direction. The target, the stall flag and the pair list have no lock: once
 * the thread runs they are touched only on it, so the control methods post their change there and
 * wait until it has been made.
 */
#include "support/link_relay.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <list>
#include <thread>

namespace brivvo::testing {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

struct LinkRelay::State {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t target = 0;
  asio::ip::address targetAddress = asio::ip::make_address("127.0.0.1");
  bool stalled = false;
  std::atomic<int> accepted{0};
  struct Pair {
    Pair(asio::io_context& io) : client(io), service(io) {}
    tcp::socket client;
    tcp::socket service;
  };
  std::list<std::shared_ptr<Pair>> pairs;
  std::thread thread;

  void closeAll() {
    for (auto& pair : pairs) {
      boost::system::error_code ignored;
      pair->client.close(ignored);
      pair->service.close(ignored);
    }
    pairs.clear();
  }

  // Call on the relay's thread and wait.
  template <class F>
  void onThread(F f) {
    // The wait keeps `f` and `done` alive while the posted handler uses them by reference. Calling
    // this on the relay's own thread, or once io has stopped, would block forever.
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

namespace {

awaitable<void> pump(LinkRelay::State* state, std::shared_ptr<LinkRelay::State::Pair> pair,
                     bool fromClient) {
  tcp::socket& from = fromClient ? pair->client : pair->service;
  tcp::socket& to = fromClient ? pair->service : pair->client;
  char buffer[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await from.async_read_some(asio::buffer(buffer),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Stalled: what arrives is swallowed; both sockets stay open.
    if (state->stalled) continue;
    co_await asio::async_write(to, asio::buffer(buffer, n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // When one side ends during a stall, both sockets are left open so that the other side learns
  // nothing of it. They stay in `pairs` until closeAll closes them.
  if (state->stalled) co_return;
  boost::system::error_code ignored;
  pair->client.close(ignored);
  pair->service.close(ignored);
}

awaitable<void> acceptLoop(LinkRelay::State* state) {
  for (;;) {
    boost::system::error_code ec;
    auto pair = std::make_shared<LinkRelay::State::Pair>(state->io);
    co_await state->acceptor.async_accept(pair->client,
                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++state->accepted;
    co_await pair->service.async_connect({state->targetAddress, state->target},
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // The client loses its link when the target cannot be reached, yet it already counts as
      // accepted, and the loop goes on to the next one.
      pair->client.close(ec);
      continue;
    }
    pair->client.set_option(tcp::no_delay(true));
    pair->service.set_option(tcp::no_delay(true));
    // The list lets closeAll reach the sockets. Each pump holds its own shared_ptr, so clearing
    // the list never destroys a socket under a suspended read or write.
    state->pairs.push_back(pair);
    asio::co_spawn(state->io, pump(state, pair, true), asio::detached);
    asio::co_spawn(state->io, pump(state, pair, false), asio::detached);
  }
}

}  // namespace

LinkRelay::LinkRelay(std::uint16_t targetPort) : state_(std::make_shared<State>()) {
  state_->target = targetPort;
  asio::co_spawn(state_->io, acceptLoop(state_.get()), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

LinkRelay::~LinkRelay() {
  // This must come before stop(), because a stopped io would never run the posted handler. The
  // join then ensures that the thread is done with State before it is freed.
  state_->onThread([state = state_.get()] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    state->closeAll();
  });
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t LinkRelay::port() const { return state_->acceptor.local_endpoint().port(); }
int LinkRelay::accepted() const { return state_->accepted.load(); }

void LinkRelay::cut() {
  state_->onThread([state = state_.get()] {
    state->closeAll();
    // A cut also lifts a stall, so connections made afterwards pass bytes again.
    state->stalled = false;
  });
}

void LinkRelay::stall() {
  state_->onThread([state = state_.get()] { state->stalled = true; });
}

void LinkRelay::retarget(std::uint16_t targetPort, const std::string& address) {
  state_->onThread([state = state_.get(), targetPort, address] {
    state->target = targetPort;
    state->targetAddress = asio::ip::make_address(address);
  });
}

}  // namespace brivvo::testing
