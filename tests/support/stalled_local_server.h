#pragma once
// A local service that stops reading: for the tests that show a stalled
// stream holds up nothing else. On 127.0.0.1 at a free port, on a thread of
// its own. A connection whose first bytes are an HTTP GET is answered "ok"
// for every request on it; any other connection is read once and then never
// again, so whatever is written to it piles up until the sender gives up.
// The destructor cuts every connection and stops the thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace brivvo::testing {

class StalledLocalServer {
 public:
  StalledLocalServer();
  ~StalledLocalServer();
  StalledLocalServer(const StalledLocalServer&) = delete;
  StalledLocalServer& operator=(const StalledLocalServer&) = delete;

  std::uint16_t port() const;
  // Connections that were read once and then left alone.
  std::size_t stalledConnections() const;
  // True once `count` of them exist.
  bool waitForStalled(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brivvo::testing
