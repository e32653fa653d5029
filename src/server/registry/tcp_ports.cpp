#include "server/registry/tcp_ports.h"

#include <random>

#include "net/listen.h"

namespace brivvo::server {

std::shared_ptr<TcpPorts::Acceptor> TcpPorts::listen(std::uint16_t port) const {
  auto listening = net::listen(executor_, boost::asio::ip::tcp::endpoint(bind_, port));
  return listening ? std::move(*listening) : nullptr;
}

std::optional<std::uint16_t> TcpPorts::open(std::optional<std::uint16_t> wanted) {
  if (wanted) closeMirror(*wanted);
  const PortRange range = wanted ? PortRange{*wanted, *wanted} : range_;
  // Starting at a random place spreads tunnels over the range, so a port
  // just freed is not handed out again at once.
  std::uniform_int_distribution<std::uint32_t> pick(0, range.size() - 1);
  std::random_device seed;
  const std::uint32_t start = pick(seed);
  for (std::uint32_t i = 0; i < range.size(); ++i) {
    auto port = static_cast<std::uint16_t>(range.first + (start + i) % range.size());
    if (own_.count(port)) continue;
    std::shared_ptr<Acceptor> acceptor = listen(port);
    if (!acceptor) continue;
    own_.emplace(port, std::move(acceptor));
    return port;
  }
  return std::nullopt;
}

void TcpPorts::close(std::uint16_t port) {
  auto found = own_.find(port);
  if (found == own_.end()) return;
  boost::system::error_code ignored;
  found->second->close(ignored);
  own_.erase(found);
}

std::shared_ptr<TcpPorts::Acceptor> TcpPorts::acceptor(std::uint16_t port) const {
  auto found = own_.find(port);
  return found == own_.end() ? nullptr : found->second;
}

void TcpPorts::closeAll() {
  while (!own_.empty()) close(own_.begin()->first);
}

std::shared_ptr<TcpPorts::Acceptor> TcpPorts::mirror(std::uint16_t port) {
  if (listensOn(port)) return nullptr;
  std::shared_ptr<Acceptor> acceptor = listen(port);
  if (acceptor) mirrors_.emplace(port, acceptor);
  return acceptor;
}

void TcpPorts::closeMirror(std::uint16_t port) {
  auto found = mirrors_.find(port);
  if (found == mirrors_.end()) return;
  boost::system::error_code ignored;
  found->second->close(ignored);
  mirrors_.erase(found);
}

std::vector<std::uint16_t> TcpPorts::mirroredPorts() const {
  std::vector<std::uint16_t> ports;
  for (const auto& [port, acceptor] : mirrors_) ports.push_back(port);
  return ports;
}

}  // namespace brivvo::server
