#pragma once
// One WebSocket endpoint on Beast for every WebSocket this system holds: the
// client's link to the tunnel service and its connections to a local server
// (made by dialling, through proxies and TLS), the service's end of each link
// and each public WebSocket (made by accepting an upgrade).
//
// All operations run on the endpoint's executor, on one thread; one read and
// one write (or close) may be in flight together, and abort() may come at any
// time. Pings and close frames are answered inside reads. An endpoint with its
// own reader also sends keep-alive pings; while the owner's writer writes to
// it, its pings and pongs go to that writer (routeControlFrames).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/out_frame.h"
#include "net/proxy.h"
#include "protocol/frame.h"
#include "util/expected.h"

namespace brivvo::net {

inline constexpr std::chrono::milliseconds kDefaultDialTimeout{45'000};

// How a server answered a dial's upgrade request: 101 and the subprotocol
// it chose, or the status and reason it refused with. Status 0: no answer
// came (the connection failed first).
struct HandshakeAnswer {
  unsigned status = 0;
  std::string reason;
  std::string subprotocol;
};

struct DialOptions {
  // One limit over resolve, TCP connect, proxy, TLS and the upgrade together.
  std::chrono::milliseconds timeout = kDefaultDialTimeout;
  // Where proxy settings come from (the process environment by default).
  EnvLookup env = processEnvironment();
  // Tests only: a PEM file of extra trusted roots, added to the system's.
  std::string extraCaFile;
  // What one read from the connection takes at most; a busy link reads many
  // frames at once, an idle connection needs little.
  std::size_t readBufferBytes = 64 * 1024;
  // Once open: pinged after this long without anything from the peer, and
  // given up (a read fails with a timeout) after twice as long. Zero: never.
  std::chrono::milliseconds keepAlive{0};
  // Messages read straight from the read buffer rather than through the
  // WebSocket layer: fewer copies and no trip through the scheduler for
  // each. Only for a peer that sends nothing before it is spoken to (the
  // tunnel service, which answers the registration): bytes that arrive with
  // the upgrade's answer stay with the layer.
  bool ownReader = false;
  // Fields the upgrade request carries besides its own (a subprotocol, an
  // Origin, a Cookie); a "Host" entry takes the place of the URL's.
  std::vector<std::pair<std::string, std::string>> handshakeFields;
  // When set, filled with the server's answer to the upgrade, whether or not
  // the dial succeeds.
  std::shared_ptr<HandshakeAnswer> answer;
};

struct AcceptOptions {
  // Limits of the accepting side: the handshake, and how long a connection
  // may stay silent (it is pinged after half of that).
  std::chrono::seconds handshakeTimeout{30};
  std::chrono::milliseconds idleTimeout{120'000};
  // The largest message a read takes; 0 for no limit.
  std::uint64_t readLimit = 0;
  // Adds fields to the 101 response.
  std::function<void(boost::beast::websocket::response_type&)> decorate;
  // When set, the endpoint reads what the client sends with a frame reader
  // of its own instead of the WebSocket layer's: each message is unmasked a
  // word at a time straight into the buffer it is handed on in, sized by
  // what `size` makes of its first `headBytes` bytes (believed for the first
  // MiB; a message that turns out otherwise is still read whole). The
  // endpoint then keeps the pings and the idle limit itself.
  struct OwnReader {
    std::size_t headBytes = 0;
    std::uint64_t (*size)(protocol::ByteView head) = nullptr;
  };
  std::optional<OwnReader> ownReader;
};

// One whole message. The bytes live in a buffer of their own, shared so a view
// into them can be handed to another task while the reader goes on.
struct Message {
  std::shared_ptr<const protocol::Bytes> data;
  bool text = false;
  // Read to its end without being kept: longer than the read limit (see
  // skipOversized), or refused by the owner's hold (see holdMessages).
  // `data` holds only its first kOversizedPrefix bytes.
  bool oversized = false;

  protocol::ByteView bytes() const {
    return data ? protocol::ByteView(*data) : protocol::ByteView();
  }
};

// How a read ended when it did not give a message.
enum class ReadEnd {
  peerClosed,  // a close frame (any code), or the connection ended (EOF, TLS truncation)
  closedHere,  // abort() was called on this end
  failed,      // anything else: reset, protocol violation (answered with close 1002), ...
};

class ReadResult {
 public:
  ReadResult(Message message) : message_(std::move(message)) {}  // NOLINT
  ReadResult(ReadEnd end, boost::system::error_code code, std::string closeReason = {})
      : end_(end), code_(code), error_{code.message()}, closeReason_(std::move(closeReason)) {}

  bool ok() const { return end_ == std::nullopt; }
  explicit operator bool() const { return ok(); }
  Message& message() { return message_; }
  ReadEnd end() const { return *end_; }
  const boost::system::error_code& code() const { return code_; }
  const Error& error() const { return error_; }
  // The reason the peer gave in its close frame, if it sent one.
  bool closedWithFrame() const;
  const std::string& closeReason() const { return closeReason_; }

 private:
  Message message_;
  std::optional<ReadEnd> end_;
  boost::system::error_code code_;
  Error error_;
  std::string closeReason_;
};

class WebSocketEndpoint {
 public:
  virtual ~WebSocketEndpoint() = default;

  // Reads one whole message, up to the read limit.
  virtual boost::asio::awaitable<ReadResult> read() = 0;

  // Writes one whole message. `data` must stay valid until the write
  // completes.
  virtual boost::asio::awaitable<Expected<void>> write(protocol::ByteView data, bool text) = 0;

  // Writes several binary messages, in order (each frame's bytes and tail
  // as one message, a ping or pong as that control frame), with as few
  // writes to the connection as the layers beneath allow: around the
  // WebSocket layer, so only for an endpoint with its own reader, whose
  // control frames the owner's writer takes (routeControlFrames).
  virtual boost::asio::awaitable<Expected<void>> writeBatch(std::span<const OutFrame> messages) = 0;

  // Where the pings and pongs an endpoint with its own reader sends of its
  // own accord go while `sink` is set: handed to the owner's one writer, to
  // leave in one of its batches, rather than written beside them. Set by
  // the writer for the time it writes here, and cleared (empty) after, when
  // the endpoint writes them itself again; meanwhile the owner writes only
  // through writeBatch. The sink is called at once and never waits.
  using ControlSink = std::function<void(OutFrame)>;
  virtual void routeControlFrames(ControlSink sink) { (void)sink; }

  // The closing handshake: sends a close frame with this code and reason (at
  // most 123 bytes) and waits for the peer's. Not after abort().
  virtual boost::asio::awaitable<Expected<void>> close(std::uint16_t code,
                                                       std::string_view reason) = 0;

  // Ends the network connection beneath at once (no close frame, no TLS
  // shutdown); a pending read and write then fail. Idempotent.
  virtual Expected<void> abort() = 0;

  // The largest message a read takes from now on; 0 for no limit.
  virtual void setReadLimit(std::uint64_t bytes) = 0;

  // From now on a message over the read limit does not end the connection:
  // it is read to its end and dropped, and the read gives its first bytes
  // marked oversized, so the reader can tell its peer what was lost.
  virtual void skipOversized() = 0;

  // What holds a message's bytes while it lives, asked before each message
  // is read (by an endpoint with its own reader; others never ask): given
  // the message's first bytes (as many as the reader's head takes, fewer for
  // a shorter message) and the length its head announces, it gives a holder
  // (released once the message's last view has gone), and the message is
  // kept, at most that long; or none, and the message is read to its end and
  // dropped, handed on as oversized with its first bytes. So bytes a budget
  // does not allow are never held.
  using MessageHold =
      std::function<std::shared_ptr<void>(protocol::ByteView head, std::uint64_t length)>;
  virtual void holdMessages(MessageHold hold) { (void)hold; }
};

inline constexpr std::size_t kOversizedPrefix = 64;

// Dials a "ws://" or "wss://" URL as a client: no subprotocol, no extension,
// one binary or text message per write, sent through a 4096-byte write buffer
// (so a longer message leaves as several fragments), no size limit on reads,
// no time limits once open. Nothing stays open on failure. A refused upgrade
// fails with "websocket: bad handshake".
boost::asio::awaitable<Expected<std::unique_ptr<WebSocketEndpoint>>> dial(
    boost::asio::any_io_executor executor, std::string url, DialOptions options = {});

// The same dial, given up with "dial cancelled" as soon as `stop` is
// emitted: how the owner of one stream ends its dial without ending the task
// that waits for it.
boost::asio::awaitable<Expected<std::unique_ptr<WebSocketEndpoint>>> dial(
    boost::asio::any_io_executor executor, std::string url, DialOptions options,
    boost::asio::cancellation_slot stop);

// Accepts the upgrade `request` read from `stream`, taking over the stream and
// the bytes in `pending` read past the request. Each message leaves as one
// frame.
boost::asio::awaitable<Expected<std::unique_ptr<WebSocketEndpoint>>> accept(
    boost::beast::tcp_stream stream, boost::beast::flat_buffer& pending,
    const boost::beast::http::request<boost::beast::http::empty_body>& request,
    AcceptOptions options);
boost::asio::awaitable<Expected<std::unique_ptr<WebSocketEndpoint>>> accept(
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream, boost::beast::flat_buffer& pending,
    const boost::beast::http::request<boost::beast::http::empty_body>& request,
    AcceptOptions options);

// The User-Agent of every handshake: "brivvo/<version>".
const std::string& userAgent();

}  // namespace brivvo::net
