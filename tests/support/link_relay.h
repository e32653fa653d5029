#pragma once
// A TCP relay on 127.0.0.1 between a client and a service, for link-loss
// tests: it forwards bytes both ways until told to cut every connection (the
// network failed) or to stall (the network went silent: the connections stay
// open, nothing passes either way). After a cut it accepts and relays new
// connections as before. Runs on a thread of its own; every method may be
// called from the test's thread. The destructor cuts everything and stops.

#include <cstdint>
#include <memory>
#include <string>

namespace brivvo::testing {

class LinkRelay {
 public:
  explicit LinkRelay(std::uint16_t targetPort);
  ~LinkRelay();
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  std::uint16_t port() const;
  // Connections accepted so far.
  int accepted() const;
  // Ends every relayed connection at once, both sides.
  void cut();
  // From now on nothing passes on the open connections; they stay open.
  void stall();
  // Points new connections at another port (a restarted service), or at
  // another loopback address (another node of a cluster).
  void retarget(std::uint16_t targetPort, const std::string& address = "127.0.0.1");

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brivvo::testing
