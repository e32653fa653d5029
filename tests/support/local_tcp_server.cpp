/*
 * One io_context on one thread does the socket work: a coroutine accepts connections and starts a
 * read loop for each, which stores incoming bytes and finally marks the connection ended. The
 * test's thread sees these results under the mutex, waiting on a condition variable signalled
 * after each change. To write or close, it hands a task to the io_context and waits for a future.
 * Ended connections stay in the list, so an index remains valid for the server's lifetime.
 */
#include "support/local_tcp_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace brivvo::testing {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

// Errors come back as the first element of a tuple instead of being thrown, so the loops can end
// on a plain check.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;  // server thread only
  // Guarded by State::mu.
  std::string received;
  bool ended = false;
};

// An exception that leaves a coroutine is dropped here, so it ends that coroutine and not the
// server's thread.
void ignoreEscape(std::exception_ptr) {}

}  // namespace

struct LocalTcpServer::State {
  // First, so the sockets below go before it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Options options;
  std::thread thread;

  mutable std::mutex mu;
  // Shared by waits with different conditions, hence notify_all after a change.
  std::condition_variable changed;
  std::vector<std::shared_ptr<Connection>> connections;

  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      auto connection = std::make_shared<Connection>(std::move(socket));
      {
        std::lock_guard lock(mu);
        connections.push_back(connection);
      }
      changed.notify_all();
      asio::co_spawn(io, readLoop(connection), ignoreEscape);
    }
  }

  awaitable<void> readLoop(std::shared_ptr<Connection> connection) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await connection->socket.async_read_some(asio::buffer(buffer), kNoThrow);
      if (ec) break;
      {
        std::lock_guard lock(mu);
        // Stored before the echo, so the bytes count as received even when writing them back
        // fails.
        connection->received.append(buffer.data(), n);
      }
      changed.notify_all();
      if (options.echo) {
        // The next read reuses the buffer, so it must not start before this write has finished.
        auto [writeError, written] = co_await asio::async_write(
            connection->socket, asio::buffer(buffer.data(), n), kNoThrow);
        if (writeError) break;
      }
    }
    {
      std::lock_guard lock(mu);
      connection->ended = true;
    }
    // What it received stays readable; its descriptor goes, so a test that
    // opens thousands of connections does not run the process out of them.
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    changed.notify_all();
  }

  std::shared_ptr<Connection> at(std::size_t index) const {
    std::lock_guard lock(mu);
    // The returned pointer keeps the connection alive without the lock. With two connections,
    // index 2 gives null.
    return index < connections.size() ? connections[index] : nullptr;
  }

  // Waits, under the lock, until `done` holds or the wait is over.
  template <class Done>
  bool waitUntil(std::chrono::milliseconds wait, Done done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, wait, done);
  }
};

LocalTcpServer::LocalTcpServer() : LocalTcpServer(Options{}) {}

LocalTcpServer::LocalTcpServer(Options options) : state_(std::make_unique<State>()) {
  state_->options = options;
  // Listening starts before the thread does, so port() is valid once the constructor returns.
  listenOnLoopback(state_->acceptor);
  asio::co_spawn(state_->io, state_->acceptLoop(), ignoreEscape);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

LocalTcpServer::~LocalTcpServer() {
  state_->io.stop();
  // The join must come before State is destroyed, as the thread works on a bare pointer to it.
  state_->thread.join();
}

std::uint16_t LocalTcpServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::size_t LocalTcpServer::connectionsAccepted() const {
  std::lock_guard lock(state_->mu);
  return state_->connections.size();
}

bool LocalTcpServer::waitForConnections(std::size_t count, std::chrono::milliseconds wait) {
  return state_->waitUntil(wait, [&] { return state_->connections.size() >= count; });
}

bool LocalTcpServer::send(std::size_t index, std::string_view bytes) {
  auto connection = state_->at(index);
  if (!connection) return false;
  // Shared with the coroutine, which may finish after this call has given up waiting; the bytes
  // are copied for the same reason.
  auto done = std::make_shared<std::promise<bool>>();
  auto written = done->get_future();
  std::string copy(bytes);
  asio::co_spawn(
      state_->io,
      [connection, copy = std::move(copy), done]() -> awaitable<void> {
        auto [ec, n] = co_await asio::async_write(connection->socket, asio::buffer(copy), kNoThrow);
        done->set_value(!ec);
      },
      ignoreEscape);
  return written.wait_for(std::chrono::seconds(5)) == std::future_status::ready && written.get();
}

bool LocalTcpServer::close(std::size_t index) {
  auto connection = state_->at(index);
  if (!connection) return false;
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(state_->io, [connection, done] {
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    // Closing makes the pending read fail, and readLoop then marks the end. That may happen after
    // this method has returned, so waitForEnd is the way to see it.
    connection->socket.close(ignored);
    done->set_value();
  });
  return closed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

std::string LocalTcpServer::waitForBytes(std::size_t index, std::size_t size,
                                         std::chrono::milliseconds wait) {
  if (!waitForConnections(index + 1, wait)) return {};
  auto connection = state_->at(index);
  // The size counts from the start of the connection, since nothing is removed: after 5 bytes,
  // waiting for 5 more takes a size of 10. This wait starts afresh, so the call can last up to
  // twice `wait`.
  state_->waitUntil(wait, [&] { return connection->received.size() >= size || connection->ended; });
  std::lock_guard lock(state_->mu);
  return connection->received;
}

std::string LocalTcpServer::received(std::size_t index) const {
  auto connection = state_->at(index);
  if (!connection) return {};
  std::lock_guard lock(state_->mu);
  return connection->received;
}

bool LocalTcpServer::waitForEnd(std::size_t index, std::chrono::milliseconds wait) {
  if (!waitForConnections(index + 1, wait)) return false;
  auto connection = state_->at(index);
  return state_->waitUntil(wait, [&] { return connection->ended; });
}

}  // namespace brivvo::testing
