/*
 * Runs a WebSocket server on a loopback port, plain or over TLS, that plays the service side of a
 * tunnel so a test can script it. One background thread runs an io_context that accepts
 * connections, records each HTTP request it reads, and hands upgraded connections to a session
 * that records messages and sends answers. The test's thread takes the records from queues guarded
 * by one mutex and condition variable. In the other direction it posts an action to the server
 * thread and waits on a promise for the outcome, so sessions themselves need no lock.
 */
#include "support/fake_tunnel_service.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "support/loopback.h"
#include "support/tls_cert.h"

namespace brivvo::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using protocol::Bytes;
using protocol::ByteView;

// Makes awaited operations return their error as the first tuple element instead of throwing, so
// the coroutines can treat a lost connection as an ordinary result.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// One outgoing action of a session, done in the order queued.
struct Outgoing {
  enum class Kind { message, close, raw } kind = Kind::message;
  Bytes bytes;
  bool text = false;
  std::uint16_t closeCode = 0;
  std::shared_ptr<std::promise<bool>> done;  // may be empty
};

// Hides whether the stream below is plain TCP or TLS, so the state can hold either kind. Its
// methods must run on the server thread.
class Session {
 public:
  virtual ~Session() = default;
  // Queues an action for the session's writer.
  virtual void enqueue(Outgoing outgoing) = 0;
  virtual void reset() = 0;
  virtual void end() = 0;
};

}  // namespace

struct FakeTunnelService::State {
  // First, so the sockets below go before it.
  asio::io_context ioc;
  // The options and the TLS context are set before the thread starts and not changed afterwards,
  // so the server thread reads them without the lock.
  Options options;
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  std::thread thread;

  // Shared with the test's thread.
  mutable std::mutex mu;
  // Shared by waiters with different conditions, which is why changes wake everyone and each
  // waiter checks its own condition again.
  std::condition_variable changed;
  Reply reply = Reply::text(R"({"url":"https://demo.brivvo.test"})");
  int accepted = 0;
  // Counts finished WebSocket handshakes, whereas `accepted` counts TCP connections, including
  // those refused or left unanswered.
  int upgraded = 0;
  std::deque<UpgradeRequest> upgrades;
  std::deque<Bytes> registrations;
  std::deque<ReceivedMessage> messages;
  std::deque<ConnectionEnd> ends;

  // Server thread only.
  std::shared_ptr<Session> current;
  // Keeps unanswered connections open: destroying a socket would close it, and the client would
  // see an end instead of silence.
  std::vector<tcp::socket> idleSockets;

  // Removes the oldest item, so each record is handed out once. An empty result means nothing came
  // within `wait`.
  template <class T>
  std::optional<T> pop(std::deque<T>& queue, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    if (!changed.wait_for(lock, wait, [&] { return !queue.empty(); })) return std::nullopt;
    T item = std::move(queue.front());
    queue.pop_front();
    return item;
  }

  template <class T>
  void push(std::deque<T>& queue, T item) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(item));
    }
    changed.notify_all();
  }

  awaitable<void> acceptLoop();
  template <class Stream>
  awaitable<void> serveConnection(Stream stream);
};

namespace {

// Two coroutines share a session: run() reads and writeLoop() writes. Both run on the one server
// thread and switch only at a co_await, so the queue and the flags need no lock.
template <class Stream>
class WebSocketSession final : public Session,
                               public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  WebSocketSession(FakeTunnelService::State& state, websocket::stream<Stream> ws)
      : state_(state), ws_(std::move(ws)), wake_(ws_.get_executor()) {}

  // Once reading has ended a new action fails at once, as the writer may already have returned and
  // its promise would stay unset. Otherwise the cancel wakes a sleeping writer; a busy one finds
  // the action when it next looks at the queue.
  void enqueue(Outgoing outgoing) override {
    if (ended_) {
      if (outgoing.done) outgoing.done->set_value(false);
      return;
    }
    queue_.push_back(std::move(outgoing));
    wake_.cancel();
  }

  // Drops the connection without a closing handshake. The pending read then fails, and that is how
  // run() ends and the end gets reported.
  void reset() override {
    auto& socket = beast::get_lowest_layer(ws_);
    error_code ignored;
    // Lingering for zero seconds makes the close send a TCP reset rather than an orderly end.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // Ends the TCP stream in order, but with neither a WebSocket close frame nor a TLS closing alert
  // before it.
  void end() override {
    auto& socket = beast::get_lowest_layer(ws_);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  awaitable<void> run() {
    auto self = this->shared_from_this();
    // The completion handler holds `self`, so the session outlives its writer even when run()
    // returns first.
    asio::co_spawn(ws_.get_executor(), writeLoop(), [self](std::exception_ptr) {});
    bool first = true;
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, kNoThrow);
      if (ec) {
        // Set before the wake-up: the writer drains what is queued, then sees the flag and
        // returns. Without the cancel it would sleep on.
        ended_ = true;
        wake_.cancel();
        // A close this side started is reported by the close itself, which
        // is the one to see the client's answer.
        if (!closeSent_) reportEnd(ec == websocket::error::closed, ec);
        co_return;
      }
      auto data = static_cast<const std::uint8_t*>(buffer.data().data());
      Bytes bytes(data, data + buffer.size());
      if (first) {
        first = false;
        FakeTunnelService::Reply reply;
        {
          // The reply is copied before the registration is published, so a setReply() made after
          // registration() has returned comes too late for this connection.
          std::lock_guard lock(state_.mu);
          reply = state_.reply;
        }
        state_.push(state_.registrations, std::move(bytes));
        if (reply.kind != FakeTunnelService::Reply::Kind::none) {
          enqueue(Outgoing{Outgoing::Kind::message, std::move(reply.bytes),
                           reply.kind == FakeTunnelService::Reply::Kind::text, 0, nullptr});
        }
        continue;
      }
      // Messages after the first are stored as they came; nothing answers them unless the test
      // sends something.
      state_.push(state_.messages, ReceivedMessage{std::move(bytes), ws_.got_text()});
    }
  }

 private:
  // Performs one action at a time. Beast allows a single write in flight per stream, and raw bytes
  // must not land in the middle of a frame.
  awaitable<void> writeLoop() {
    for (;;) {
      while (queue_.empty()) {
        if (ended_) co_return;
        // The timer serves as a signal, not a clock: with the latest possible expiry, only
        // enqueue() or the end of reading wakes the writer, by cancelling it.
        wake_.expires_at(asio::steady_timer::time_point::max());
        (void)co_await wake_.async_wait(kNoThrow);
      }
      Outgoing next = std::move(queue_.front());
      queue_.pop_front();
      error_code ec;
      if (next.kind == Outgoing::Kind::close) {
        // Set before waiting, because the reader may fail while the close is under way and must
        // then leave the report to this coroutine.
        closeSent_ = true;
        std::tie(ec) = co_await ws_.async_close(websocket::close_reason(next.closeCode), kNoThrow);
        reportEnd(!ec, ec);
      } else if (next.kind == Outgoing::Kind::raw) {
        // Writes below the WebSocket layer, so the bytes go out without a frame header; under TLS
        // they are still encrypted.
        std::tie(ec, std::ignore) = co_await asio::async_write(
            ws_.next_layer(), asio::buffer(next.bytes.data(), next.bytes.size()), kNoThrow);
      } else {
        // The setting sticks to the stream, so it is renewed for each message.
        ws_.text(next.text);
        std::tie(ec, std::ignore) =
            co_await ws_.async_write(asio::buffer(next.bytes.data(), next.bytes.size()), kNoThrow);
      }
      // For a message or raw bytes, true means the write finished here, not that the client has
      // read it.
      if (next.done) next.done->set_value(!ec);
    }
  }

  // Reader and writer can both get here for the same connection; the first report wins, so a
  // connection yields one end at most.
  void reportEnd(bool closeFrameReceived, const error_code& ec) {
    if (endReported_) return;
    endReported_ = true;
    ConnectionEnd end;
    end.closeFrameReceived = closeFrameReceived;
    if (closeFrameReceived) end.closeCode = static_cast<std::uint16_t>(ws_.reason().code);
    end.error = ec ? ec.message() : "closed by the service";
    state_.push(state_.ends, std::move(end));
  }

  FakeTunnelService::State& state_;
  websocket::stream<Stream> ws_;
  asio::steady_timer wake_;
  std::deque<Outgoing> queue_;
  bool ended_ = false;
  bool closeSent_ = false;
  bool endReported_ = false;
};

// The sizes are compared first because strncasecmp looks at a.size() characters only: "Host" would
// otherwise match "Host-Extra" over its four.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Reads the HTTP request itself before any WebSocket handshake, so that refused requests are
// recorded too and can get a plain HTTP answer.
template <class Stream>
awaitable<void> FakeTunnelService::State::serveConnection(Stream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [readError, n] = co_await http::async_read(stream, buffer, request, kNoThrow);
  if (readError) co_return;

  UpgradeRequest seen;
  seen.target = std::string(request.target());
  for (const auto& field : request) {
    seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  push(upgrades, std::move(seen));

  // Captures by reference, which holds because it is awaited right here. It must not be used once
  // `stream` has been moved into the WebSocket below.
  auto refuse = [&](http::status status) -> awaitable<void> {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::connection, "close");
    response.body() = "no tunnel here\n";
    response.prepare_payload();
    (void)co_await http::async_write(stream, response, kNoThrow);
  };
  if (options.mode == Mode::refuseUpgrade) {
    co_await refuse(http::status::forbidden);
    co_return;
  }
  // The whole target is compared, so "/ws/tunnel?x=1" gets a 404 as well.
  if (request.target() != "/ws/tunnel" || !websocket::is_upgrade(request)) {
    co_await refuse(http::status::not_found);
    co_return;
  }

  websocket::stream<Stream> ws(std::move(stream));
  // No handshake or idle timeout and no keep-alive pings, so a connection the test leaves quiet is
  // not ended from this side.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  // Zero lifts Beast's limit on the size of an incoming message.
  ws.read_message_max(0);
  auto [acceptError] = co_await ws.async_accept(request, kNoThrow);
  if (acceptError) co_return;

  auto session = std::make_shared<WebSocketSession<Stream>>(*this, std::move(ws));
  // Set before `upgraded` rises, so a test woken by the count finds a session. A newer connection
  // replaces the older one here, while a session that has ended stays until then.
  current = session;
  {
    std::lock_guard lock(mu);
    ++upgraded;
  }
  changed.notify_all();
  co_await session->run();
}

awaitable<void> FakeTunnelService::State::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    {
      std::lock_guard lock(mu);
      ++accepted;
    }
    changed.notify_all();
    if (options.mode == Mode::neverAnswer) {
      idleSockets.push_back(std::move(socket));
      continue;
    }
    // An exception leaving a connection's coroutine would otherwise vanish; this turns it into a
    // test failure.
    auto report = [](std::exception_ptr failure) {
      if (failure) ADD_FAILURE() << "fake tunnel service connection task threw";
    };
    if (tls) {
      // The TLS handshake runs in the connection's own coroutine, so a client slow to finish it
      // does not hold up the accept loop.
      asio::co_spawn(
          ioc,
          [this, socket = std::move(socket)]() mutable -> awaitable<void> {
            ssl::stream<tcp::socket> stream(std::move(socket), *tls);
            auto [handshakeError] =
                co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
            if (handshakeError) co_return;
            co_await serveConnection(std::move(stream));
          },
          report);
    } else {
      asio::co_spawn(ioc, serveConnection(std::move(socket)), report);
    }
  }
}

FakeTunnelService::Reply FakeTunnelService::Reply::text(std::string_view json) {
  return Reply{Kind::text, Bytes(json.begin(), json.end())};
}
FakeTunnelService::Reply FakeTunnelService::Reply::binary(ByteView bytes) {
  return Reply{Kind::binary, Bytes(bytes.begin(), bytes.end())};
}
FakeTunnelService::Reply FakeTunnelService::Reply::frame(std::uint8_t type, ByteView payload) {
  return Reply{Kind::binary, protocol::encodeFrame(type, payload)};
}
FakeTunnelService::Reply FakeTunnelService::Reply::none() { return Reply{Kind::none, {}}; }

// Ignores case in the name and returns the first match when a header is repeated.
std::optional<std::string> UpgradeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

FakeTunnelService::FakeTunnelService() : FakeTunnelService(Options{}) {}

FakeTunnelService::FakeTunnelService(Options options) : state_(std::make_unique<State>()) {
  state_->options = options;
  if (options.tls) {
    const auto& certificate = testCertificate();
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(certificate.certFile);
    state_->tls->use_private_key_file(certificate.keyFile, ssl::context::pem);
  }
  // Listening starts before the constructor returns, so port() is valid and clients can connect
  // right away. The accept loop spawned next does not run until the thread does.
  listenOnLoopback(state_->acceptor);
  asio::co_spawn(state_->ioc, state_->acceptLoop(), [](std::exception_ptr failure) {
    if (failure) ADD_FAILURE() << "fake tunnel service accept loop threw";
  });
  state_->thread = std::thread([state = state_.get()] { state->ioc.run(); });
}

// Stops the thread first; then the coroutines still waiting are torn down
// with the io_context, which the state destroys last.
FakeTunnelService::~FakeTunnelService() {
  state_->ioc.stop();
  // The thread uses the state through a raw pointer, so it must be finished before the state is
  // destroyed.
  state_->thread.join();
}

std::uint16_t FakeTunnelService::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeTunnelService::address() const { return "127.0.0.1:" + std::to_string(port()); }

// The certificate the server presents under TLS doubles as the CA file for a client to trust.
std::string FakeTunnelService::caFile() const { return testCertificate().certFile; }

// Applies to first messages read from now on, on later connections too, until it is set again.
void FakeTunnelService::setReply(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->reply = std::move(reply);
}

int FakeTunnelService::connectionsAccepted() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

std::optional<UpgradeRequest> FakeTunnelService::upgradeRequest(std::chrono::milliseconds wait) {
  return state_->pop(state_->upgrades, wait);
}

std::optional<Bytes> FakeTunnelService::registration(std::chrono::milliseconds wait) {
  return state_->pop(state_->registrations, wait);
}

std::optional<ReceivedMessage> FakeTunnelService::nextMessage(std::chrono::milliseconds wait) {
  return state_->pop(state_->messages, wait);
}

// Takes the message off the queue even when it does not decode; that case fails the test, while a
// mere timeout just returns empty.
std::optional<ReceivedFrame> FakeTunnelService::nextFrame(std::chrono::milliseconds wait) {
  auto message = nextMessage(wait);
  if (!message) return std::nullopt;
  auto frame = protocol::decodeFrame(message->bytes);
  if (!frame) {
    ADD_FAILURE() << "the client sent a message that is no frame: " << frame.error().message;
    return std::nullopt;
  }
  return ReceivedFrame{frame->type, Bytes(frame->payload.begin(), frame->payload.end()),
                       message->text};
}

// Connections refused before the upgrade leave no entry here.
std::optional<ConnectionEnd> FakeTunnelService::connectionEnd(std::chrono::milliseconds wait) {
  return state_->pop(state_->ends, wait);
}

namespace {

// Runs `action` with the newest session on the server thread and waits for
// the promise it is given; false when there is no session in time or the
// action does not finish in time.
template <class Action>
bool withSession(FakeTunnelService::State& state, Action action) {
  {
    std::unique_lock lock(state.mu);
    // The count does not go down, so after a reconnect this passes at once; wait for the new
    // registration first to be sure of reaching the new session.
    if (!state.changed.wait_for(lock, kFixtureWait, [&] { return state.upgraded > 0; })) {
      return false;
    }
  }
  // Shared with the posted action, which may still set it after this function has timed out and
  // returned.
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  asio::post(state.ioc, [&state, action, done]() mutable {
    if (!state.current) {
      done->set_value(false);
      return;
    }
    action(*state.current, done);
  });
  if (result.wait_for(kFixtureWait) != std::future_status::ready) return false;
  return result.get();
}

}  // namespace

bool FakeTunnelService::sendMessage(ByteView bytes, bool text) {
  // The action owns its bytes, since it can outlive this call when the wait times out.
  Bytes copy(bytes.begin(), bytes.end());
  return withSession(*state_, [copy, text](Session& session, auto done) {
    session.enqueue(Outgoing{Outgoing::Kind::message, copy, text, 0, done});
  });
}

bool FakeTunnelService::sendFrame(std::uint8_t type, ByteView payload, bool asText) {
  return sendMessage(protocol::encodeFrame(type, payload), asText);
}

// True means the closing handshake completed without an error, so a client that does not answer
// the close makes this false.
bool FakeTunnelService::sendClose(std::uint16_t code) {
  return withSession(*state_, [code](Session& session, auto done) {
    session.enqueue(Outgoing{Outgoing::Kind::close, {}, false, code, done});
  });
}

bool FakeTunnelService::sendRaw(ByteView bytes) {
  Bytes copy(bytes.begin(), bytes.end());
  return withSession(*state_, [copy](Session& session, auto done) {
    session.enqueue(Outgoing{Outgoing::Kind::raw, copy, false, 0, done});
  });
}

// Bypasses the session's queue and acts at once, even with writes still waiting; true says the
// socket was closed here, not that the client has noticed.
bool FakeTunnelService::resetConnection() {
  return withSession(*state_, [](Session& session, auto done) {
    session.reset();
    done->set_value(true);
  });
}

bool FakeTunnelService::endConnection() {
  return withSession(*state_, [](Session& session, auto done) {
    session.end();
    done->set_value(true);
  });
}

}  // namespace brivvo::testing
