#pragma once
// A scriptable TCP server standing in for the user's local service in relay
// tests: listens on 127.0.0.1 at a free port and serves on a thread of its
// own. Connections are numbered from 0 in accept order; each records what it
// receives and can be told to send bytes or to end, and in echo mode writes
// back whatever it reads. Every method may be called from the test's thread
// and every wait is bounded. The destructor cuts every connection and stops
// the thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brivvo::testing {

class LocalTcpServer {
 public:
  struct Options {
    bool echo = false;
  };

  LocalTcpServer();
  explicit LocalTcpServer(Options options);
  ~LocalTcpServer();
  LocalTcpServer(const LocalTcpServer&) = delete;
  LocalTcpServer& operator=(const LocalTcpServer&) = delete;

  std::uint16_t port() const;
  std::size_t connectionsAccepted() const;
  // True once `count` connections have been accepted.
  bool waitForConnections(std::size_t count,
                          std::chrono::milliseconds wait = std::chrono::seconds(5));

  // Writes all of `bytes` on a connection; false when it failed or took too
  // long (or there is no such connection).
  bool send(std::size_t connection, std::string_view bytes);
  // Ends a connection in order (FIN), both ways.
  bool close(std::size_t connection);

  // Waits until the connection has received `size` bytes in all, or its peer
  // has ended it, or the wait is over; returns what it received so far.
  std::string waitForBytes(std::size_t connection, std::size_t size,
                           std::chrono::milliseconds wait = std::chrono::seconds(5));
  std::string received(std::size_t connection) const;
  // True once the connection has ended: by its peer (end of stream or
  // reset) or by close().
  bool waitForEnd(std::size_t connection, std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brivvo::testing
