/*
 * The first bytes of a connection decide how it is treated: one that starts with "GET " has its
 * requests answered with a fixed 200, and one that starts otherwise is never read again but kept
 * open, so its sender gets stuck. The coroutines run on one server thread. The number of stalled
 * connections is shared with the test's thread through a mutex and a condition variable.
 */
#include "support/stalled_local_server.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace brivvo::testing {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct StalledLocalServer::State {
  // Declared first, so it is destroyed last, after the acceptor and sockets that depend on it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Nothing is removed before the server goes. This is what keeps a stalled socket open after its
  // coroutine has returned.
  std::vector<std::shared_ptr<tcp::socket>> sockets;  // server thread only

  mutable std::mutex mu;
  std::condition_variable changed;
  std::size_t stalled = 0;  // guarded by mu

  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      auto held = std::make_shared<tcp::socket>(std::move(socket));
      sockets.push_back(held);
      asio::co_spawn(io, serve(held), asio::detached);
    }
  }

  awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    std::string buffer;
    char chunk[4096];
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) co_return;
    buffer.append(chunk, n);
    // Judged on the first read alone: "POST /" stalls, and so would a lone "GE" whose rest came
    // later.
    if (!buffer.starts_with("GET ")) co_return co_await stall(socket);
    for (;;) {
      // Requests without bodies: each ends with a blank line.
      for (auto end = buffer.find("\r\n\r\n"); end != std::string::npos;
           end = buffer.find("\r\n\r\n")) {
        // Drops one request with its four-byte blank line. Two requests in one read get two
        // answers, while an incomplete one stays in the buffer until later reads complete it.
        buffer.erase(0, end + 4);
        static const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        auto [writeError, written] =
            co_await asio::async_write(*socket, asio::buffer(kOk), kNoThrow);
        if (writeError) co_return;
      }
      auto [readError, more] = co_await socket->async_read_some(asio::buffer(chunk), kNoThrow);
      if (readError) co_return;
      buffer.append(chunk, more);
    }
  }

  // Never reads again; the socket stays open until the server goes.
  awaitable<void> stall(std::shared_ptr<tcp::socket> socket) {
    // A small receive buffer, so what is sent piles up at the sender.
    int small = 4096;
    ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    {
      // Counted after the buffer has been shrunk, so a test woken by waitForStalled() can start
      // sending at once.
      std::lock_guard lock(mu);
      ++stalled;
    }
    changed.notify_all();
    co_return;
  }
};

StalledLocalServer::StalledLocalServer() : state_(std::make_unique<State>()) {
  listenOnLoopback(state_->acceptor);
  asio::co_spawn(state_->io, state_->acceptLoop(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

StalledLocalServer::~StalledLocalServer() {
  state_->io.stop();
  // The stalled sockets are closed only after this, when State is destroyed.
  state_->thread.join();
}

std::uint16_t StalledLocalServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::size_t StalledLocalServer::stalledConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->stalled;
}

bool StalledLocalServer::waitForStalled(std::size_t count, std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mu);
  // The count never goes down, so it includes stalled connections whose client has since left.
  return state_->changed.wait_for(lock, wait, [&] { return state_->stalled >= count; });
}

}  // namespace brivvo::testing
