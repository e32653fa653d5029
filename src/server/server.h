#pragma once
// The tunnel service on one listener: tunnel links at /ws/tunnel, the
// service's pages on the base domain, and each tunnel's public traffic on
// <name>.<domain>. Runs on the io_context it is given, on that context's one
// thread; every member is called from that thread.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>
#include <optional>
#include <string>

#include "server/rules/options.h"
#include "server/rules/registration.h"

namespace boost::asio {
class io_context;
}

namespace brivvo::server {

class Server {
 public:
  // Binds the listener and loads the TLS certificate. Start-up failures
  // (address in use, unreadable certificate) throw std::runtime_error with a
  // message fit for the user.
  Server(boost::asio::io_context& ioc, ServerOptions options, std::optional<ApiKeys> apiKeys);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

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
  // Resumes once everything the service ran has ended.
  boost::asio::awaitable<void> stopped();
  // Stops accepting, lets requests in flight finish (at most the stop
  // grace), then stops; resumes once everything has ended.
  boost::asio::awaitable<void> stopGracefully();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brivvo::server
