#pragma once
// The public TCP ports this node listens on: those of its own tunnels,
// bound from the configured range (or the one port a tunnel must have
// back), and in a cluster those of other nodes' tunnels, listened on here
// too and carried to their owners (mirrors). One thread touches it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "server/rules/options.h"

namespace brivvo::server {

class TcpPorts {
 public:
  using Acceptor = boost::asio::ip::tcp::acceptor;

  TcpPorts(boost::asio::any_io_executor executor, boost::asio::ip::address bind, PortRange range)
      : executor_(std::move(executor)), bind_(bind), range_(range) {}

  // A port of the range nobody here listens on, bound now; or `wanted`, when
  // it can be bound (a mirror of it goes: the port is this node's now).
  // Nothing when none can be.
  std::optional<std::uint16_t> open(std::optional<std::uint16_t> wanted = std::nullopt);
  void close(std::uint16_t port);
  // The listener of one of this node's own ports; nothing when it has none.
  std::shared_ptr<Acceptor> acceptor(std::uint16_t port) const;
  // Closes every port of this node's own.
  void closeAll();

  // Listens on another node's port; nothing when it cannot be bound.
  std::shared_ptr<Acceptor> mirror(std::uint16_t port);
  void closeMirror(std::uint16_t port);
  bool listensOn(std::uint16_t port) const { return own_.count(port) || mirrors_.count(port); }
  std::vector<std::uint16_t> mirroredPorts() const;
  bool inRange(std::uint16_t port) const { return port >= range_.first && port <= range_.last; }

 private:
  std::shared_ptr<Acceptor> listen(std::uint16_t port) const;

  boost::asio::any_io_executor executor_;
  boost::asio::ip::address bind_;
  PortRange range_;
  std::map<std::uint16_t, std::shared_ptr<Acceptor>> own_;
  std::map<std::uint16_t, std::shared_ptr<Acceptor>> mirrors_;
};

}  // namespace brivvo::server
