#pragma once
// The records of relayed streams, kept in Tunnel::Impl's wsConns and tcpConns.
// Each record owns its stream's local connection: it is shared by the table
// entry, the stream's pump and a handler using it at the moment, and the
// connection closes when the last of them lets go. Only tasks on the tunnel's
// io_context touch a record.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/websocket.h"
#include "util/expected.h"

namespace brivvo::tunnel {

// Bytes a TCP pump reads at most at once, and so the most data one
// frameTCPData from the client carries.
inline constexpr std::size_t kTCPReadBufferBytes = 32768;

// The local end of a WebSocket stream: "ws://localhost:<port><path>". The
// path must be empty (the root) or begin with "/", so the text after the port
// can name nothing but a path and query and the host is always localhost.
Expected<std::string> localWebSocketURL(std::int64_t localPort, std::string_view path);

struct wsRelay {
  explicit wsRelay(std::unique_ptr<net::WebSocketConnection> connection)
      : conn(std::move(connection)) {}

  std::unique_ptr<net::WebSocketConnection> conn;
  // Set when the service opened a new stream under the same ID while this one
  // was still open: the service has given this stream up, and a close frame
  // from its pump would be taken for the close of the newer stream.
  bool superseded = false;
};

struct tcpRelay {
  explicit tcpRelay(boost::asio::ip::tcp::socket socket) : conn(std::move(socket)) {}

  boost::asio::ip::tcp::socket conn;
  bool superseded = false;  // as in wsRelay
};

}  // namespace brivvo::tunnel
