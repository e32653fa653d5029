/*
 * Each accepted socket gets a coroutine that reads the HTTP upgrade request, completes the
 * WebSocket handshake, lists the connection and then reads messages until the end. Messages, pongs
 * and the end are stored under a mutex, and a condition variable wakes the test's thread, which
 * takes messages and pongs out in order. Sends, pings and closes go the other way: act() runs them
 * as coroutines on the server's thread and waits for the result. The end is recorded either by the
 * read loop or by close(), with the `closing` flag deciding which.
 */
#include "support/local_ws_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace brivvo::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;

// Results arrive as a tuple led by the error code, and nothing is thrown for a failed operation.
// Operations that yield only an error give a tuple of one, hence `auto [ec]` in places.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Connection {
  explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<tcp::socket> ws;  // server thread only
  UpgradeRequest upgrade;             // set before the connection is listed
  // Needs no lock, because close() sets it and serve() reads it on the same thread.
  bool closing = false;               // server thread only: close() has begun
  // Guarded by State::mu.
  std::deque<LocalWsMessage> messages;
  std::deque<std::string> pongs;
  // Empty while the connection is open. Written by serve() when the client ends it or the
  // connection breaks, and by close() when the server does.
  std::optional<LocalWsEnd> end;
};

void ignoreEscape(std::exception_ptr) {}

}  // namespace

struct LocalWsServer::State {
  // First, so the sockets below go before it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Options options;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Connection>> connections;

  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      // The connection is not listed yet. If its handshake fails, serve() returns, the last
      // pointer goes and the test never sees it.
      asio::co_spawn(io, serve(std::make_shared<Connection>(std::move(socket))), ignoreEscape);
    }
  }

  // Runs the change with the mutex held and wakes the waiters after releasing it. The change must
  // not lock `mu` itself, since the mutex is not recursive.
  void changeUnderLock(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    changed.notify_all();
  }

  awaitable<void> serve(std::shared_ptr<Connection> connection) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read here, not by the WebSocket stream, so its target and headers can be
    // recorded. It is handed to async_accept afterwards.
    auto [readError, n] =
        co_await http::async_read(connection->ws.next_layer(), buffer, request, kNoThrow);
    if (readError) co_return;
    connection->upgrade.target = std::string(request.target());
    for (const auto& field : request) {
      connection->upgrade.headers.emplace_back(std::string(field.name_string()),
                                               std::string(field.value()));
    }
    // The callback is stored inside the connection's own stream. A shared pointer in it would form
    // a cycle and the connection would never be freed.
    std::weak_ptr<Connection> weak = connection;
    connection->ws.control_callback(
        [this, weak](websocket::frame_type kind, beast::string_view payload) {
          auto self = weak.lock();
          // The callback also fires for pings and close frames, which are not recorded. It runs
          // only while a read is in progress, so pongs arrive thanks to the loop below.
          if (!self || kind != websocket::frame_type::pong) return;
          changeUnderLock([&] { self->pongs.emplace_back(payload); });
        });
    auto [acceptError] = co_await connection->ws.async_accept(request, kNoThrow);
    if (acceptError) co_return;
    // Listing under the lock publishes the upgrade request written above, which is why
    // upgradeRequest() can read it without locking. Indexes follow the order in which handshakes
    // finish.
    changeUnderLock([&] { connections.push_back(connection); });

    for (;;) {
      // A fresh buffer for each message, since async_read appends to what the buffer already
      // holds.
      beast::flat_buffer message;
      auto [ec, size] = co_await connection->ws.async_read(message, kNoThrow);
      if (ec) {
        // A read pending during our own close ends without the answer; the
        // close records it.
        if (connection->closing) co_return;
        LocalWsEnd end;
        // This error means a closing handshake took place, so the client's code is available: a
        // close with 1000 gives closeCode 1000. After a reset or a bare end of stream the defaults
        // stay, false and 0.
        if (ec == websocket::error::closed) {
          end.closeFrameReceived = true;
          end.closeCode = connection->ws.reason().code;
        }
        changeUnderLock([&] { connection->end = end; });
        co_return;
      }
      LocalWsMessage received{beast::buffers_to_string(message.data()), connection->ws.got_text()};
      changeUnderLock([&] { connection->messages.push_back(received); });
      if (options.echo) {
        // The kind is a setting of the stream that lasts until changed, so it is set for each
        // message; otherwise a binary message after a text one would go back as text.
        connection->ws.text(received.text);
        auto [writeError, written] = co_await connection->ws.async_write(message.data(), kNoThrow);
        if (writeError) continue;  // the read that follows sees the end
      }
    }
  }

  std::shared_ptr<Connection> at(std::size_t index) const {
    std::lock_guard lock(mu);
    return index < connections.size() ? connections[index] : nullptr;
  }

  template <class Done>
  bool waitUntil(std::chrono::milliseconds wait, Done done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, wait, done);
  }

  // Runs one write-side operation on the server's thread and waits for it.
  bool act(std::size_t index,
           std::function<awaitable<boost::system::error_code>(Connection&)> operation) {
    auto connection = at(index);
    if (!connection) return false;
    // This function and the coroutine both hold the promise. The coroutine can thus finish after a
    // timeout, and an operation that throws leaves the future unready, which gives false once the
    // wait is over.
    auto done = std::make_shared<std::promise<bool>>();
    auto finished = done->get_future();
    asio::co_spawn(
        io,
        [connection, operation = std::move(operation), done]() -> awaitable<void> {
          // The operation's captures, such as the payload to send, live in this lambda's closure,
          // which co_spawn keeps until the coroutine is done.
          auto ec = co_await operation(*connection);
          done->set_value(!ec);
        },
        ignoreEscape);
    return finished.wait_for(kFixtureWait) == std::future_status::ready && finished.get();
  }
};

LocalWsServer::LocalWsServer() : LocalWsServer(Options{}) {}

LocalWsServer::LocalWsServer(Options options) : state_(std::make_unique<State>()) {
  state_->options = options;
  listenOnLoopback(state_->acceptor);
  asio::co_spawn(state_->io, state_->acceptLoop(), ignoreEscape);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

LocalWsServer::~LocalWsServer() {
  state_->io.stop();
  // After stop() the thread leaves run(); joining it first ensures nothing uses State while it is
  // destroyed.
  state_->thread.join();
}

std::uint16_t LocalWsServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::size_t LocalWsServer::connectionsAccepted() const {
  std::lock_guard lock(state_->mu);
  return state_->connections.size();
}

bool LocalWsServer::waitForConnections(std::size_t count, std::chrono::milliseconds wait) {
  return state_->waitUntil(wait, [&] { return state_->connections.size() >= count; });
}

std::optional<UpgradeRequest> LocalWsServer::upgradeRequest(std::size_t index) const {
  auto connection = state_->at(index);
  if (!connection) return std::nullopt;
  return connection->upgrade;
}

std::optional<LocalWsMessage> LocalWsServer::nextMessage(std::size_t index,
                                                         std::chrono::milliseconds wait) {
  if (!waitForConnections(index + 1, wait)) return std::nullopt;
  auto connection = state_->at(index);
  // The same lock covers the wait and the removal, so the message found is the one taken. Messages
  // that came before the end can still be fetched after it.
  std::unique_lock lock(state_->mu);
  if (!state_->changed.wait_for(lock, wait, [&] { return !connection->messages.empty(); })) {
    return std::nullopt;
  }
  LocalWsMessage message = std::move(connection->messages.front());
  connection->messages.pop_front();
  return message;
}

bool LocalWsServer::send(std::size_t index, std::string_view data, bool text) {
  return state_->act(index,
                     [payload = std::string(data),
                      text](Connection& connection) -> awaitable<boost::system::error_code> {
                       connection.ws.text(text);
                       auto [ec, n] =
                           co_await connection.ws.async_write(asio::buffer(payload), kNoThrow);
                       co_return ec;
                     });
}

bool LocalWsServer::ping(std::size_t index, std::string_view payload) {
  return state_->act(index,
                     [data = std::string(payload)](
                         Connection& connection) -> awaitable<boost::system::error_code> {
                       // True means the ping was written, not answered; nextPong() shows the
                       // answer. A control frame carries at most 125 bytes of payload.
                       auto [ec] =
                           co_await connection.ws.async_ping(websocket::ping_data(data), kNoThrow);
                       co_return ec;
                     });
}

bool LocalWsServer::close(std::size_t index, std::uint16_t code) {
  State* state = state_.get();
  return state->act(
      index, [state, code](Connection& connection) -> awaitable<boost::system::error_code> {
        // Set before the first suspension, so that a read failing during the handshake already
        // finds it and leaves the end to this coroutine.
        connection.closing = true;
        auto [ec] = co_await connection.ws.async_close(websocket::close_reason(code), kNoThrow);
        LocalWsEnd end;
        if (!ec) {
          end.closeFrameReceived = true;
          end.closeCode = connection.ws.reason().code;
        }
        // Recorded on failure too, with false and 0, so waitForEnd() does not wait in vain.
        state->changeUnderLock([&] { connection.end = end; });
        co_return ec;
      });
}

std::optional<std::string> LocalWsServer::nextPong(std::size_t index,
                                                   std::chrono::milliseconds wait) {
  // Unlike nextMessage(), this does not wait for the connection: an index not yet listed gives
  // nothing at once.
  auto connection = state_->at(index);
  if (!connection) return std::nullopt;
  std::unique_lock lock(state_->mu);
  if (!state_->changed.wait_for(lock, wait, [&] { return !connection->pongs.empty(); })) {
    return std::nullopt;
  }
  std::string pong = std::move(connection->pongs.front());
  connection->pongs.pop_front();
  return pong;
}

std::optional<LocalWsEnd> LocalWsServer::waitForEnd(std::size_t index,
                                                    std::chrono::milliseconds wait) {
  if (!waitForConnections(index + 1, wait)) return std::nullopt;
  auto connection = state_->at(index);
  std::unique_lock lock(state_->mu);
  if (!state_->changed.wait_for(lock, wait, [&] { return connection->end.has_value(); })) {
    return std::nullopt;
  }
  // The end is copied and stays in place, so repeated calls give the same answer.
  return connection->end;
}

}  // namespace brivvo::testing
