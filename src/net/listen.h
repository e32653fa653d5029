#pragma once
// The one way a listener is opened: bound to the endpoint (the address may
// be reused at once after a restart), listening with the system's largest
// backlog. The error says what the system said.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "util/expected.h"

namespace brivvo::net {

inline Expected<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listen(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint) {
  auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(executor);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{ec.message()};
  return acceptor;
}

}  // namespace brivvo::net
