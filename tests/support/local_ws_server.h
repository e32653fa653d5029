#pragma once
// A scriptable WebSocket server standing in for the user's local service in
// relay tests: listens on 127.0.0.1 at a free port and serves on a thread of
// its own. Connections are numbered from 0 in accept order; each records its
// upgrade request, the messages and pongs it receives and how it ended, and
// can be told to send a message, a ping or a close. In echo mode every message
// goes back with its kind; then the test sends nothing itself, since a
// WebSocket allows one write at a time. Every method may be called from the
// test's thread and every wait is bounded. The destructor cuts every
// connection and stops the thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_tunnel_service.h"

namespace brivvo::testing {

struct LocalWsMessage {
  std::string data;
  bool text = false;
};

struct LocalWsEnd {
  // The client sent a close frame (it answered ours, or began the closing
  // handshake itself), and its code.
  bool closeFrameReceived = false;
  std::uint16_t closeCode = 0;
};

class LocalWsServer {
 public:
  struct Options {
    bool echo = false;
  };

  LocalWsServer();
  explicit LocalWsServer(Options options);
  ~LocalWsServer();
  LocalWsServer(const LocalWsServer&) = delete;
  LocalWsServer& operator=(const LocalWsServer&) = delete;

  std::uint16_t port() const;
  // Connections whose upgrade was accepted.
  std::size_t connectionsAccepted() const;
  bool waitForConnections(std::size_t count, std::chrono::milliseconds wait = kFixtureWait);

  // The upgrade request of an accepted connection.
  std::optional<UpgradeRequest> upgradeRequest(std::size_t connection) const;

  // The connection's next message in arrival order; nothing when none comes
  // in time.
  std::optional<LocalWsMessage> nextMessage(std::size_t connection,
                                            std::chrono::milliseconds wait = kFixtureWait);
  // Each returns once written; false when it failed or took too long.
  bool send(std::size_t connection, std::string_view data, bool text);
  bool ping(std::size_t connection, std::string_view payload);
  // Runs the closing handshake with this code; true once the client has
  // answered (its code shows in waitForEnd).
  bool close(std::size_t connection, std::uint16_t code);

  // The payload of the connection's next pong; nothing when none comes in
  // time.
  std::optional<std::string> nextPong(std::size_t connection,
                                      std::chrono::milliseconds wait = kFixtureWait);
  // How the connection ended, once it has.
  std::optional<LocalWsEnd> waitForEnd(std::size_t connection,
                                       std::chrono::milliseconds wait = kFixtureWait);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brivvo::testing
