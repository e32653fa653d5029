#pragma once
// The records of relayed streams, kept in their link's wsConns and tcpConns.
//
// The stream's own task dials the local server; once the dial has succeeded,
// the pump reads the local connection and sends what it reads, and a drain
// task writes the frames the service sends, in order, from the stream's
// inbox. The drain task runs only while the inbox holds something, so an
// idle stream costs its pump's parked read and little more. The reader only
// hands frames to the inbox, so a slow dial or a local server that does not
// read holds up no other stream and no request. The record is shared by its
// table entry and its tasks, and owns the local connection. Only tasks on the
// tunnel's io_context touch it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/stream_flow.h"
#include "net/stream_inbox.h"
#include "net/stream_pumps.h"
#include "util/expected.h"

namespace brivvo::tunnel {

// Bytes a TCP pump reads at most at once, and so the most data one
// frameTCPData from the client carries.
inline constexpr std::size_t kTCPReadBufferBytes = net::kTcpReadBytes;

// The local end of a WebSocket stream: "ws://localhost:<port>" and the
// path's local target, as for an HTTP request (localTarget). The path must
// be empty (the root) or begin with "/", so the text after the port can name
// nothing but a path and query and the host is always localhost.
Expected<std::string> localWebSocketURL(std::int64_t localPort, std::string_view path);

template <class Connection>
struct StreamRelay {
  using ConnectionType = Connection;

  StreamRelay(boost::asio::any_io_executor executor, std::size_t inboxBytes)
      : inbox(std::move(executor), inboxBytes) {}
  // On a streaming link: the stream is sent and received under credit.
  StreamRelay(boost::asio::any_io_executor executor, const protocol::StreamingOffer& offer,
              net::WindowBudget* budget)
      : inbox(executor, net::kFlowInboxBytes),
        flow(std::make_unique<net::StreamFlow>(executor, offer, budget)) {}

  // Ends the stream from this side at once: the dial is given up, waiting
  // frames are dropped and the local connection is cut, so both tasks end.
  void stop() {
    if (stopped) return;
    stopped = true;
    dialing.emit(boost::asio::cancellation_type::terminal);
    inbox.abort();
    if (flow) flow->credit.close();
    if (conn) conn->cut();
  }

  // Whether a drain task should be started now for what the inbox holds: the
  // connection is open and none runs. Marks one as running.
  bool startDrain() {
    if (!conn || draining || stopped) return false;
    draining = true;
    return true;
  }

  net::StreamInbox inbox;
  std::unique_ptr<net::StreamFlow> flow;  // none without the streaming extension
  std::unique_ptr<Connection> conn;       // set once the dial has succeeded
  bool draining = false;                  // a drain task runs
  boost::asio::cancellation_signal dialing;
  bool stopped = false;
  // Set when the service opened a new stream under the same ID while this one
  // was still open: the service has given this stream up, and a close frame
  // from it would be taken for the close of the newer stream.
  bool superseded = false;
  // The stream's one close frame has been sent.
  bool closeSent = false;
  // Why the client ends the stream itself (it fell too far behind); the
  // service hears it with the close.
  std::optional<std::string> failure;
};

struct wsRelay : StreamRelay<net::WebSocketConnection> {
  using StreamRelay::StreamRelay;
  // Messages are never split, so one may overdraw the credit left.
  static constexpr bool kWholeMessages = true;
};

struct tcpRelay : StreamRelay<net::TcpConnection> {
  using StreamRelay::StreamRelay;
  static constexpr bool kWholeMessages = false;
};

// Why a stream that falls behind its local connection is ended.
inline constexpr std::string_view kStreamFellBehind =
    "the local connection does not keep up with the stream";
// Why a stream whose service sent beyond its credit is ended.
inline constexpr std::string_view kStreamOverran = "the service sent more than the stream's window";

}  // namespace brivvo::tunnel
