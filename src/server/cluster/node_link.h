#pragma once
// How one node of a cluster hands a public connection to the node that
// holds the tunnel: a connection to that node's listener, opened with a
// greeting that proves the cluster secret and names the tunnel, the
// visitor's address and the scheme the visitor used; then plain HTTP/1.1
// (and, after an upgrade, the bytes of the WebSocket) as the visitor sent
// it. The node that holds the tunnel serves such a connection as its own
// public connection, and never forwards it again.
//
//   listener: "BRIVVO-NODE 1 <nonce: 32 hex digits>\r\n"
//   dialer:   "<HMAC-SHA256(secret, nonce \n tunnel \n scheme \n visitor),
//              64 hex digits> <tunnel> <scheme> <visitor>\r\n"
//   listener: "LIVE\r\n" (its link is here), "HELD\r\n" (between links
//             here) or "NOT-HERE\r\n", then HTTP; a wrong proof is closed
//             unanswered.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace brivvo::server {

struct NodeGreeting {
  std::string tunnel;   // a name, or "tcp:<port>" for a public TCP port
  std::string scheme;   // "http", "https", or "tcp"
  std::string visitor;  // the public client's address
};

// The greeting's tunnel for a public TCP port, and back.
std::string tcpPortTunnel(std::uint16_t port);
std::optional<std::uint16_t> tcpPortOf(std::string_view tunnel);

enum class NodeAnswer { live, held, notHere };

// A connection to another node, greeted and answered.
struct NodeConnection {
  std::string tunnel;
  std::string address;
  std::unique_ptr<boost::beast::tcp_stream> stream;
  boost::beast::flat_buffer buffer;
  NodeAnswer answer = NodeAnswer::notHere;
};

// Dials a node ("host:port") and greets it.
boost::asio::awaitable<Expected<std::unique_ptr<NodeConnection>>> dialNode(
    const boost::asio::any_io_executor& executor, const std::string& address,
    const std::string& secret, const NodeGreeting& greeting);

// A dialer's greeting line (without its CRLF) taken apart, its proof not
// yet checked: four printable parts of at most 128 bytes with one space
// between them, a proof of 64 characters (the HMAC in hex), a scheme the listener serves.
// Nothing for a line of any other shape.
struct GreetingLine {
  std::string proof;
  NodeGreeting greeting;
};
std::optional<GreetingLine> parseGreetingLine(std::string_view line);

// The listener's side: the greeting of a connection that proved the secret;
// nothing (the connection is to be dropped) for anything else.
boost::asio::awaitable<std::optional<NodeGreeting>> readGreeting(boost::beast::tcp_stream& stream,
                                                                 const std::string& secret);
boost::asio::awaitable<bool> answerGreeting(boost::beast::tcp_stream& stream, NodeAnswer answer);

// Bytes both ways between two sockets; one side's end is passed on as a
// half close, and the splice ends when both directions have.
boost::asio::awaitable<void> spliceSockets(boost::asio::ip::tcp::socket& a,
                                           boost::asio::ip::tcp::socket& b);

}  // namespace brivvo::server
