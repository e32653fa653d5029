#pragma once
// Test servers listen on loopback only, at a port the system picks.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace brivvo::testing {

// Opens `acceptor` on 127.0.0.1 at a free port and starts listening.
inline void listenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor) {
  using boost::asio::ip::tcp;
  tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(loopback.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(loopback);
  acceptor.listen(tcp::acceptor::max_listen_connections);
}

}  // namespace brivvo::testing
