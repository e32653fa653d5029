#pragma once
// A scriptable stand-in for the tunnel service: a WebSocket server on
// 127.0.0.1 at a free port, optionally over TLS, running on a thread of its
// own. It accepts the link at "/ws/tunnel" (any other path gets 404, so the
// client sees a refused upgrade), records the upgrade request, takes the
// first message as the registration and answers it with the scripted reply,
// then queues every later message for the test. Every method may be called
// from the test's thread; every wait is bounded.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/frame.h"

namespace brivvo::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kFixtureWait = 5s;

struct UpgradeRequest {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order

  // First value of the header, the name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ReceivedMessage {
  protocol::Bytes bytes;
  bool text = false;
};

struct ReceivedFrame {
  std::uint8_t type = 0;
  protocol::Bytes payload;
  bool text = false;  // carried in a text message
};

struct ConnectionEnd {
  bool closeFrameReceived = false;  // the client sent a close frame before the end
  std::uint16_t closeCode = 0;      // its code, when it sent one
  std::string error;                // how the server's read ended
};

class FakeTunnelService {
 public:
  enum class Mode {
    serve,          // the tunnel service
    refuseUpgrade,  // answers every upgrade with 403
    neverAnswer,    // accepts TCP, then never reads or writes
  };
  struct Options {
    bool tls = false;
    Mode mode = Mode::serve;
  };

  // The reply to a registration: a text or binary message, or nothing.
  struct Reply {
    enum class Kind { none, text, binary } kind = Kind::text;
    protocol::Bytes bytes;

    static Reply text(std::string_view json);
    static Reply binary(protocol::ByteView bytes);
    static Reply frame(std::uint8_t type, protocol::ByteView payload);
    static Reply none();
  };
  // {"url":"https://demo.brivvo.test"} as a text message.
  static constexpr std::string_view kDefaultPublicURL = "https://demo.brivvo.test";

  FakeTunnelService();
  explicit FakeTunnelService(Options options);
  ~FakeTunnelService();
  FakeTunnelService(const FakeTunnelService&) = delete;
  FakeTunnelService& operator=(const FakeTunnelService&) = delete;

  std::string address() const;  // "127.0.0.1:<port>"
  std::uint16_t port() const;
  // In TLS mode, the certificate a client must trust.
  std::string caFile() const;

  // Applies to registrations that arrive from now on.
  void setReply(Reply reply);

  // Number of TCP connections accepted so far.
  int connectionsAccepted() const;

  // The next event of each kind, in arrival order over all connections;
  // nothing when none comes in time.
  std::optional<UpgradeRequest> upgradeRequest(std::chrono::milliseconds wait = kFixtureWait);
  std::optional<protocol::Bytes> registration(std::chrono::milliseconds wait = kFixtureWait);
  std::optional<ReceivedMessage> nextMessage(std::chrono::milliseconds wait = kFixtureWait);
  // nextMessage decoded as a frame; a message that is no frame fails the test.
  std::optional<ReceivedFrame> nextFrame(std::chrono::milliseconds wait = kFixtureWait);
  std::optional<ConnectionEnd> connectionEnd(std::chrono::milliseconds wait = kFixtureWait);

  // Act on the newest upgraded connection, waiting for one if none is there
  // yet. Each returns once done; false when it failed or took too long.
  bool sendMessage(protocol::ByteView bytes, bool text = false);
  bool sendFrame(std::uint8_t type, protocol::ByteView payload, bool asText = false);
  bool sendClose(std::uint16_t code);
  // Bytes straight onto the connection beneath the WebSocket layer, e.g. a
  // hand-made WebSocket frame that breaks the protocol.
  bool sendRaw(protocol::ByteView bytes);
  // Ends the TCP connection with a reset (SO_LINGER 0, then close).
  bool resetConnection();
  // Ends the TCP connection in order (FIN), without a WebSocket close frame.
  bool endConnection();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Runs a coroutine on ioc from the test's thread until it completes; throws
// if it takes longer than `limit` (the test then fails instead of hanging).
template <class T>
T runAwaitable(boost::asio::io_context& ioc, boost::asio::awaitable<T> task,
               std::chrono::milliseconds limit = 10s) {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
        } else {
          result.emplace(co_await std::move(task));
        }
      },
      [&](std::exception_ptr escaped) {
        failure = escaped;
        finished = true;
      });
  auto deadline = std::chrono::steady_clock::now() + limit;
  ioc.restart();
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    ioc.run_one_until(deadline);
  }
  if (!finished) throw std::runtime_error("coroutine did not finish in time");
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace brivvo::testing
