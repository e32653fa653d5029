#pragma once
// The client end of a WebSocket connection, over plain TCP or TLS: the server
// link to the tunnel service, and the relay's connections to the local server.
// All operations run on the executor given to dial, on one thread; one read
// and one write may be in flight together, and close() may come at any time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/proxy.h"
#include "protocol/frame.h"
#include "util/expected.h"

namespace brivvo::net {

inline constexpr std::chrono::milliseconds kDefaultDialTimeout{45'000};

struct DialOptions {
  // One limit over resolve, TCP connect, proxy, TLS and the upgrade together.
  std::chrono::milliseconds timeout = kDefaultDialTimeout;
  // Where proxy settings come from (the process environment by default).
  EnvLookup env = processEnvironment();
  // Tests only: a PEM file of extra trusted roots, added to the system's.
  std::string extraCaFile;
};

// One whole message. The bytes live in a buffer of their own, shared so a view
// into them can be handed to another task while the reader goes on.
struct Message {
  std::shared_ptr<const protocol::Bytes> data;
  bool text = false;

  protocol::ByteView bytes() const {
    return data ? protocol::ByteView(*data) : protocol::ByteView();
  }
};

// How a read ended when it did not give a message.
enum class ReadEnd {
  peerClosed,  // a close frame (any code), or the connection ended (EOF, TLS truncation)
  closedHere,  // close() was called on this end
  failed,      // anything else: reset, protocol violation (answered with close 1002), ...
};

class ReadResult {
 public:
  ReadResult(Message message) : message_(std::move(message)) {}  // NOLINT
  ReadResult(ReadEnd end, Error error) : end_(end), error_(std::move(error)) {}

  bool ok() const { return end_ == std::nullopt; }
  explicit operator bool() const { return ok(); }
  Message& message() { return message_; }
  ReadEnd end() const { return *end_; }
  const Error& error() const { return error_; }

 private:
  Message message_;
  std::optional<ReadEnd> end_;
  Error error_;
};

class WebSocketConnection {
 public:
  class Impl;
  explicit WebSocketConnection(std::unique_ptr<Impl> impl);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Reads one whole message of any size; pings and close frames are answered
  // on the way.
  boost::asio::awaitable<ReadResult> read();

  // Writes one whole message; messages over 4096 bytes leave as fragments.
  // `data` must stay valid until the write completes.
  boost::asio::awaitable<Expected<void>> write(protocol::ByteView data, bool text = false);

  // Ends the network connection beneath at once (no close frame, no TLS
  // shutdown); a pending read and write then fail. Idempotent.
  Expected<void> close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Dials a "ws://" or "wss://" URL. Nothing stays open on failure. A refused
// upgrade fails with "websocket: bad handshake".
boost::asio::awaitable<Expected<std::unique_ptr<WebSocketConnection>>> dial(
    boost::asio::any_io_executor executor, std::string url, DialOptions options = {});

// The User-Agent of every handshake: "brivvo/<version>".
const std::string& userAgent();

}  // namespace brivvo::net
