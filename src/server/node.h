#pragma once
// One node of the tunnel service (alone, or one of a cluster): its public
// listener with tunnel links at /ws/tunnel, the service's pages on the base
// domain and each tunnel's traffic on <name>.<domain>; in a cluster also its
// node listener and its part in the shared registry. Runs on the io_context
// it is given, on that context's one thread; every member is called from
// that thread.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/rules/options.h"
#include "server/rules/registration.h"

namespace boost::asio {
class io_context;
}

namespace brivvo::server {

class Node {
 public:
  // Binds the listeners and loads the TLS certificate. Start-up failures
  // (address in use, unreadable certificate) throw std::runtime_error with a
  // message fit for the user.
  Node(boost::asio::io_context& ioc, ServerOptions options, std::optional<ApiKeys> apiKeys);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The bound address, "127.0.0.1:7800".
  std::string listenAddress() const;
  // The base domain in use ("localhost:7800" unless --domain named one).
  std::string domain() const;
  std::string publicScheme() const;

  // Starts accepting connections.
  void start();
  // Applies settings read again; returns the options that changed and wait
  // for a restart (see Service::reload).
  std::vector<std::string> reload(const ServerOptions& options, std::optional<ApiKeys> apiKeys);
  // Stops accepting, ends every link (their waiting requests get 502; each
  // client gets a close frame) and cancels every other task.
  void stop();
  // Resumes once everything the node ran has ended.
  boost::asio::awaitable<void> stopped();
  // Stops accepting, lets requests in flight finish (at most the stop
  // grace), then stops; resumes once everything has ended.
  boost::asio::awaitable<void> stopGracefully();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace brivvo::server
