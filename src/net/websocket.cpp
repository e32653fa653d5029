#include "net/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstring>
#include <random>

#include "net/buffered_read_teardown.h"
#include "util/deadline.h"
#include "util/host_port.h"
#include "net/masked_frames.h"
#include "net/masked_read.h"
#include "net/wakeup.h"
#include "net/write_gathering.h"
#include "util/ascii.h"
#include "util/report_escaped.h"

#ifndef BRIVVO_VERSION
#define BRIVVO_VERSION "0.0.0"
#endif

namespace brivvo::net {
namespace {

// The unsent bytes a dialled connection's socket may hold before it stops
// taking more (TCP_NOTSENT_LOWAT).
constexpr int kUnsentLowWater = 128 * 1024;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using protocol::Bytes;
using protocol::ByteView;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Fragments of a long outgoing message; the size the link promises.
constexpr std::size_t kWriteBufferBytes = 4096;

std::string describe(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

struct Target {
  bool secure = false;
  std::string host;  // for resolving, SNI and certificate checks; no brackets
  std::uint16_t port = 0;
  std::string hostHeader;  // as written in the URL, port included when given
  std::string resource;    // path and query
  // From the dial's options: more fields for the upgrade, and where its
  // answer goes.
  std::vector<std::pair<std::string, std::string>> handshakeFields;
  std::shared_ptr<HandshakeAnswer> answer;
};

Expected<Target> parseTarget(const std::string& text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return Error{"invalid URL \"" + text + "\": " + url.error().message()};
  Target target;
  const std::string scheme = asciiLower(url->scheme());
  if (scheme == "wss") {
    target.secure = true;
  } else if (scheme != "ws") {
    return Error{"unsupported URL scheme \"" + scheme + "\""};
  }
  if (url->host_type() == boost::urls::host_type::ipv6) {
    target.host = url->host_ipv6_address().to_string();
  } else {
    target.host = url->host();
  }
  if (target.host.empty()) return Error{"invalid URL \"" + text + "\": no host"};
  target.port = target.secure ? 443 : 80;
  if (url->has_port()) {
    unsigned port = 0;
    auto digits = url->port();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return Error{"invalid URL \"" + text + "\": bad port"};
    }
    target.port = static_cast<std::uint16_t>(port);
  }
  target.hostHeader = url->encoded_host_and_port();
  target.resource = url->encoded_path();
  if (target.resource.empty()) target.resource = "/";
  if (url->has_query()) target.resource += "?" + std::string(url->encoded_query());
  return target;
}

Error ioError(std::string_view prefix, const error_code& ec) {
  if (ec == asio::error::eof) return Error{std::string(prefix) + "connection closed by peer"};
  return Error{std::string(prefix) + ec.message()};
}

awaitable<Expected<void>> httpConnect(tcp::socket& socket, const ProxyURL& proxy,
                                      const Target& target) {
  std::string request = buildConnectRequest(proxy, target.host, target.port);
  auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow);
  if (writeError) co_return ioError("proxy: ", writeError);
  std::string head;
  auto [readError, headSize] = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(head, 64 * 1024), "\r\n\r\n", kNoThrow);
  if (readError) co_return ioError("proxy: reading CONNECT response: ", readError);
  if (auto answer = checkConnectResponse(std::string_view(head).substr(0, headSize)); !answer) {
    co_return answer;
  }
  // Neither TLS nor the WebSocket upgrade lets the server speak first, so
  // anything here would be lost or misread.
  if (head.size() > headSize) co_return Error{"proxy: unexpected data after CONNECT response"};
  co_return Expected<void>{};
}

awaitable<Expected<Bytes>> readExactly(tcp::socket& socket, std::size_t size) {
  Bytes data(size);
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(data), kNoThrow);
  if (ec) co_return ioError("socks5: ", ec);
  co_return data;
}

awaitable<Expected<void>> writeAll(tcp::socket& socket, ByteView data) {
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), kNoThrow);
  if (ec) co_return ioError("socks5: ", ec);
  co_return Expected<void>{};
}

awaitable<Expected<void>> socks5Connect(tcp::socket& socket, const ProxyURL& proxy,
                                        const Target& target) {
  const bool withPassword = proxy.user.has_value();
  if (auto sent = co_await writeAll(socket, socks5Greeting(withPassword)); !sent) co_return sent;
  auto choice = co_await readExactly(socket, 2);
  if (!choice) co_return choice.error();
  auto method = parseSocks5Choice(*choice, withPassword);
  if (!method) co_return method.error();
  if (*method == 2) {
    auto login = socks5PasswordRequest(*proxy.user, proxy.password);
    if (!login) co_return login.error();
    if (auto sent = co_await writeAll(socket, *login); !sent) co_return sent;
    auto verdict = co_await readExactly(socket, 2);
    if (!verdict) co_return verdict.error();
    if (auto accepted = parseSocks5PasswordReply(*verdict); !accepted) co_return accepted;
  }
  auto request = socks5ConnectRequest(target.host, target.port);
  if (!request) co_return request.error();
  if (auto sent = co_await writeAll(socket, *request); !sent) co_return sent;
  auto head = co_await readExactly(socket, 5);
  if (!head) co_return head.error();
  auto remainder = socks5ConnectReplyRemainder(*head);
  if (!remainder) co_return remainder.error();
  // The bound address is of no use to us, but must be consumed.
  auto bound = co_await readExactly(socket, *remainder);
  if (!bound) co_return bound.error();
  co_return Expected<void>{};
}

bool endedByPeer(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

}  // namespace

const std::string& userAgent() {
  static const std::string agent = std::string("brivvo/") + BRIVVO_VERSION;
  return agent;
}

namespace {

// The WebSocket layer reads a frame header in a small fixed buffer and then
// the rest of the frame, so a message that arrives as many fragments, or many
// small messages, would cost a read (and a trip through the reactor) each. A
// read buffer beneath it takes whatever has arrived in one read instead.
constexpr std::size_t kAcceptedReadBufferBytes = 64 * 1024;
// A message buffer that grew past this for one large message is given back
// once the message has been handed on.
constexpr std::size_t kKeptMessageBuffer = 4 * 1024 * 1024;
// Unmasked messages at least this long go to the connection as they are,
// without a copy into the gathered write.
constexpr std::size_t kDirectWriteBytes = 64 * 1024;
// How much of a message one read takes when reads watch the limit themselves.
constexpr std::size_t kSkipReadPiece = 1024 * 1024;
// The own reader: how much room a message's head may have reserved before
// its bytes back it up (reserved, not touched: a head that lies costs no
// memory), the room a read from the connection starts with and the most it
// grows to while a burst lasts, and the most of a message's start a head is
// read from.
constexpr std::size_t kTrustedLength = 64 * 1024 * 1024;
constexpr std::size_t kOwnReadBytes = 64 * 1024;
constexpr std::size_t kMostOwnReadBytes = 256 * 1024;
constexpr std::size_t kLongestMessageHead = 16;

void cutLowest(tcp::socket& socket, error_code& ec) { socket.close(ec); }
void cutLowest(beast::tcp_stream& stream, error_code&) { stream.close(); }
void cancelLowest(tcp::socket& socket) {
  error_code ignored;
  socket.cancel(ignored);
}
void cancelLowest(beast::tcp_stream& stream) { stream.cancel(); }

template <class NextLayer>
class Endpoint final : public WebSocketEndpoint {
 public:
  using Layers = WriteGathering<beast::buffered_read_stream<NextLayer, beast::flat_buffer>>;

  template <class... Args>
  explicit Endpoint(std::size_t readBufferBytes, std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    auto& buffered = ws_.next_layer().next_layer();
    buffered.capacity(readBufferBytes);
    // Reads are sized by the room the buffer already has.
    buffered.buffer().reserve(readBufferBytes);
  }

  websocket::stream<Layers>& ws() { return ws_; }
  auto& lowest() { return beast::get_lowest_layer(ws_); }
  NextLayer& transport() { return ws_.next_layer().next_layer().next_layer(); }

  // Bytes that arrived behind the upgrade request belong to the WebSocket.
  void takePending(beast::flat_buffer& pending) {
    auto& buffered = ws_.next_layer().next_layer();
    const std::size_t size = pending.size();
    buffered.buffer().commit(asio::buffer_copy(buffered.buffer().prepare(size), pending.data()));
    pending.consume(size);
  }

  // A client masks what it sends through a small write buffer, so a long
  // message goes out in fragments; a server sends every message whole.
  void asClient() {
    masked_ = true;
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(kWriteBufferBytes);
  }

  ~Endpoint() override {
    if (keepAlive_) keepAlive_->stopped = true;
  }

  ReadResult failedRead(const error_code& ec) {
    if (keepAlive_ && keepAlive_->timedOut) return ReadResult(ReadEnd::failed, beast::error::timeout);
    ReadEnd end = aborted_ || closing_ ? ReadEnd::closedHere
                  : endedByPeer(ec)    ? ReadEnd::peerClosed
                                       : ReadEnd::failed;
    std::string reason;
    if (ec == websocket::error::closed) reason = std::string(ws_.reason().reason.c_str());
    return ReadResult(end, ec, std::move(reason));
  }

  awaitable<ReadResult> read() override {
    // Read into a buffer kept for the connection's life, then copy the whole
    // message out once: a vector as the read buffer would be zero-filled up
    // to its capacity for every fragment of a large message.
    incoming_.clear();
    if (own_) co_return co_await readOwn();
    if (skipOversized_ && readLimit_ > 0) co_return co_await readSkippingOversized();
    auto [ec, n] = co_await ws_.async_read(incoming_, kNoThrow);
    if (ec) co_return failedRead(ec);
    co_return takeMessage();
  }

  // The limit is kept here, not by the WebSocket layer (which would fail the
  // connection): past it the rest of the message is read and dropped.
  awaitable<ReadResult> readSkippingOversized() {
    std::optional<Bytes> prefix;
    do {
      auto [ec, n] = co_await ws_.async_read_some(incoming_, kSkipReadPiece, kNoThrow);
      if (ec) co_return failedRead(ec);
      if (!prefix && incoming_.size() > readLimit_) {
        // A limit below the prefix's length leaves fewer bytes than that.
        const auto* bytes = static_cast<const std::uint8_t*>(incoming_.data().data());
        prefix.emplace(bytes, bytes + std::min(incoming_.size(), kOversizedPrefix));
        incoming_ = beast::flat_buffer();
      } else if (prefix) {
        incoming_.clear();
      }
    } while (!ws_.is_message_done());
    if (!prefix) co_return takeMessage();
    Message dropped{std::make_shared<Bytes>(std::move(*prefix)), ws_.got_text()};
    dropped.oversized = true;
    co_return dropped;
  }

  // ---- The own reader (see AcceptOptions::ownReader) ----

  // Its keep-alive: its next look at the silence is a deadline whose
  // expiry holds it weakly, and touches the endpoint only while the
  // keep-alive is not stopped (the endpoint stops it before it goes).
  struct KeepAlive {
    using Clock = std::chrono::steady_clock;
    explicit KeepAlive(std::chrono::milliseconds limit) : idle(limit) {}
    std::chrono::milliseconds idle;
    Clock::time_point heard;
    bool stopped = false;
    bool timedOut = false;
    std::optional<Deadline> look;
  };

  // The pings and pongs the WebSocket layer writes for the own reader (see
  // sendControl): shared with the handlers of those writes, which may
  // outlive the endpoint.
  struct LayerControl {
    explicit LayerControl(const asio::any_io_executor& executor) : written(executor) {}
    bool writing = false;
    Wakeup written;  // told when such a write ends
  };

  void routeControlFrames(ControlSink sink) override { controlSink_ = std::move(sink); }

  // A ping or pong of the own reader's or its keep-alive's, never awaited:
  // the reader waits for nothing but the peer.
  //
  // While the owner's writer writes here it goes to that writer, which puts
  // it between whole frames of its next batch: the batches are written
  // around the WebSocket layer, and a frame the layer wrote beside them
  // could wait for room while a batch's first bytes went down ahead of it
  // without waiting, and so land inside a frame.
  //
  // Without a writer the layer writes it. The owner then writes through the
  // layer too (write(), close()), whose lock keeps control frames between
  // whole messages, and writeBatch waits for a frame the layer is still
  // writing before it writes around the layer. One such write at a time: a
  // frame that finds one under way is dropped (the keep-alive looks again,
  // the peer pings again).
  void sendControl(OutFrame::Kind kind, ByteView payload) {
    if (controlSink_) {
      controlSink_(controlFrame(kind, payload));
      return;
    }
    if (layerControl_->writing) return;
    layerControl_->writing = true;
    auto written = [control = layerControl_](const error_code&) {
      control->writing = false;
      control->written.notify();
    };
    websocket::ping_data data;
    data.assign(reinterpret_cast<const char*>(payload.data()),
                std::min<std::size_t>(payload.size(), data.max_size()));
    if (kind == OutFrame::Kind::ping) {
      ws_.async_ping(data, std::move(written));
    } else {
      ws_.async_pong(data, std::move(written));
    }
  }

  // Ends once no ping or pong the layer writes is on its way.
  awaitable<error_code> layerControlWritten() {
    const std::shared_ptr<LayerControl> control = layerControl_;
    while (control && control->writing) {
      const error_code ec = co_await control->written.wait();
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // From now on messages are read here; the WebSocket layer's time limits
  // give way to the endpoint's own keep-alive.
  void startOwnReader(AcceptOptions::OwnReader reader, std::chrono::milliseconds idle) {
    reader.headBytes = std::min(reader.headBytes, kLongestMessageHead);
    own_ = reader;
    layerControl_ = std::make_shared<LayerControl>(ws_.get_executor());
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    if (idle.count() <= 0) return;
    keepAlive_ = std::make_shared<KeepAlive>(idle);
    keepAlive_->heard = KeepAlive::Clock::now();
    lookAt(keepAlive_, keepAlive_->heard + idle / 2);
  }

  // Pinged after half the idle limit without a byte from the peer, cut
  // after the whole of it. Each look is timed from the last byte heard, not
  // at a fixed period: a period drifts against the peer's answers, and a
  // look just short of half the limit would put the ping off until the
  // silence had nearly reached the whole of it, cutting a peer that answers
  // every ping.
  void lookAt(const std::shared_ptr<KeepAlive>& state, KeepAlive::Clock::time_point at) {
    state->look.emplace(ws_.get_executor(), at - KeepAlive::Clock::now(),
                        [this, weak = std::weak_ptr<KeepAlive>(state)] {
                          auto alive = weak.lock();
                          if (alive && !alive->stopped) lookAtSilence(alive);
                        });
  }

  void lookAtSilence(const std::shared_ptr<KeepAlive>& state) {
    const auto silent = KeepAlive::Clock::now() - state->heard;
    if (silent >= state->idle) {
      state->timedOut = true;
      error_code ignored;
      cutLowest(lowest(), ignored);
      return;
    }
    if (silent < state->idle / 2) {
      lookAt(state, state->heard + state->idle / 2);  // heard from since
      return;
    }
    sendControl(OutFrame::Kind::ping, {});
    // The peer has the rest of the limit to answer.
    lookAt(state, state->heard + state->idle);
  }

  // One more read from the connection into the read buffer.
  awaitable<error_code> fillRaw() {
    auto& raw = ws_.next_layer().next_layer().buffer();
    // A buffer that grew for a burst is given back once the burst is over
    // and nothing is left in it.
    if (raw.size() == 0 && readRoom_.atFirst() && raw.capacity() > 2 * kOwnReadBytes) {
      raw.shrink_to_fit();
      raw.reserve(kOwnReadBytes);
    }
    auto [ec, n] = co_await transport().async_read_some(raw.prepare(readRoom_.next()), kNoThrow);
    if (ec) co_return ec;
    raw.commit(n);
    readRoom_.after(n);
    if (keepAlive_) keepAlive_->heard = KeepAlive::Clock::now();
    co_return error_code{};
  }

  const std::uint8_t* rawBytes() {
    return static_cast<const std::uint8_t*>(ws_.next_layer().next_layer().buffer().data().data());
  }

  // A message on its way in through the own reader.
  struct OwnMessage {
    std::shared_ptr<Bytes> data;
    std::size_t kept = 0;     // bytes held in `data`
    std::uint64_t total = 0;  // bytes read, held or not
    std::uint64_t keptMost = 0;
    bool text = false;
    bool refused = false;  // by the hold: read for its first bytes alone
  };

  // One message, its frames taken from the read buffer: each frame's
  // payload unmasked as it is copied into the message's own buffer, sized by
  // the message's head. Pings are answered, pongs dropped; a close frame is
  // left to the WebSocket layer, which reads it, answers it and ends the
  // connection. What is in the read buffer already is taken without a
  // coroutine of its own: a small message costs none but this one.
  awaitable<ReadResult> readOwn() {
    ownReading_ = true;
    struct Reading {
      bool& flag;
      ~Reading() { flag = false; }
    } reading{ownReading_};
    const bool skipping = skipOversized_ && readLimit_ > 0;
    // The buffer never holds more than a byte past the limit, or the start
    // kept of an oversized message.
    const std::uint64_t most =
        readLimit_ > 0
            ? std::max<std::uint64_t>(readLimit_ + 1, skipping ? kOversizedPrefix : 0)
            : UINT64_MAX;
    OwnMessage message;
    message.keptMost = most;
    for (;;) {
      MaskedHead head;
      if (!bufferedDataHead(head)) {
        std::optional<ReadResult> ended = co_await nextFrameHead(head);
        if (ended) co_return std::move(*ended);
      }
      if (head.control()) {
        const error_code failed = co_await answerControl(head);
        if (failed) co_return failedRead(failed);
        continue;
      }
      const bool continuation = head.opcode == kOpContinuation;
      if (continuation != (message.data != nullptr)) {
        co_return ReadResult(ReadEnd::failed, continuation ? websocket::error::bad_continuation
                                                           : websocket::error::bad_data_frame);
      }
      if (!skipping && readLimit_ > 0 && head.length > readLimit_ - message.total) {
        co_return ReadResult(ReadEnd::failed, websocket::error::message_too_big);
      }
      if (!message.data) {
        const error_code failed = co_await fillTo(head.size + messageHeadBytes(head));
        if (failed) co_return failedRead(failed);
        startMessage(message, head, most);
      }
      ws_.next_layer().next_layer().buffer().consume(head.size);
      std::uint64_t taken = takeBuffered(head, message, 0);
      if (taken < head.length) {
        const error_code failed = co_await takeRest(head, message, taken);
        if (failed) co_return failedRead(failed);
      }
      message.total += head.length;
      if (head.fin) break;
    }
    co_return ownMessage(message);
  }

  // The message read whole, as it is handed on: dropped (its first bytes
  // alone) when past the read limit, refused by the hold, or longer than
  // the hold counted (its head said less than came).
  ReadResult ownMessage(OwnMessage& m) const {
    const bool skipping = skipOversized_ && readLimit_ > 0;
    if ((skipping && m.total > readLimit_) || m.refused || m.total > m.kept) {
      const std::size_t prefix = std::min(m.kept, kOversizedPrefix);
      Message dropped{std::make_shared<Bytes>(m.data->begin(), m.data->begin() + prefix), m.text};
      dropped.oversized = true;
      return dropped;
    }
    // A head that said far more than came leaves no large buffer behind.
    if (m.data->capacity() - m.kept > kOwnReadBytes) m.data->shrink_to_fit();
    return Message{std::move(m.data), m.text};
  }

  // Reads until the read buffer holds `bytes`.
  awaitable<error_code> fillTo(std::size_t bytes) {
    while (ws_.next_layer().next_layer().buffer().size() < bytes) {
      const error_code ec = co_await fillRaw();
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // The next frame's head when the read buffer holds it whole and it is a
  // sound head of a frame other than a close; anything else is for
  // nextFrameHead().
  bool bufferedDataHead(MaskedHead& head) {
    error_code invalid;
    const HeadRead got = readMaskedHead(rawBytes(), ws_.next_layer().next_layer().buffer().size(),
                                        head, invalid, /*peerMasks=*/!masked_);
    return got == HeadRead::complete && head.opcode != kOpClose;
  }

  // The next frame's head, read whole into the read buffer; or how the read
  // ends: a broken head, or a close frame, which the WebSocket layer reads
  // and answers.
  awaitable<std::optional<ReadResult>> nextFrameHead(MaskedHead& head) {
    auto& raw = ws_.next_layer().next_layer().buffer();
    error_code invalid;
    HeadRead got;
    // A client masks what it sends and reads a server's unmasked frames.
    const bool peerMasks = !masked_;
    while ((got = readMaskedHead(rawBytes(), raw.size(), head, invalid, peerMasks)) ==
           HeadRead::incomplete) {
      const error_code ec = co_await fillRaw();
      if (ec) co_return failedRead(ec);
    }
    if (got == HeadRead::invalid) {
      if (!masked_) co_return ReadResult(ReadEnd::failed, invalid);
      // A client leaves the frame to the WebSocket layer, which refuses it
      // the same way and tells the server why (close 1002) before ending.
      ownReading_ = false;
      auto [ec, n] = co_await ws_.async_read_some(incoming_, kSkipReadPiece, kNoThrow);
      co_return failedRead(ec ? ec : invalid);
    }
    if (head.opcode != kOpClose) co_return std::nullopt;
    // The layer answers the close, perhaps while the owner's writer writes a
    // batch: the answer then joins the gathered write between whole frames,
    // or goes down alone between two batches; either way it is the last
    // frame out, since a batch writes nothing once the layer is closing. The
    // same holds for a refusal above.
    ownReading_ = false;
    auto [ec, n] = co_await ws_.async_read_some(incoming_, kSkipReadPiece, kNoThrow);
    // Nothing but the close can follow it: a read that gave data is as good
    // as closed.
    error_code ended = websocket::error::closed;
    if (ec) ended = ec;
    co_return failedRead(ended);
  }

  // A ping or pong: a ping is answered through whoever writes control
  // frames, a pong dropped.
  awaitable<error_code> answerControl(const MaskedHead& head) {
    const error_code ec = co_await fillTo(head.size + head.length);
    if (ec) co_return ec;
    std::array<std::uint8_t, 125> payload;
    unmaskCopy(payload.data(), rawBytes() + head.size, head.length, head.key, 0);
    ws_.next_layer().next_layer().buffer().consume(head.size + head.length);
    if (head.opcode == kOpPing) {
      sendControl(OutFrame::Kind::pong,
                  ByteView(payload.data(), static_cast<std::size_t>(head.length)));
    }
    co_return error_code{};
  }

  // Of a data frame's payload (its head taken from the read buffer), from
  // `offset` on: what the read buffer holds, unmasked into the message's
  // buffer as far as the message may keep, the rest passed over. Gives the
  // offset reached.
  std::uint64_t takeBuffered(const MaskedHead& head, OwnMessage& message, std::uint64_t offset) {
    auto& raw = ws_.next_layer().next_layer().buffer();
    Bytes& data = *message.data;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(head.length - offset, raw.size()));
    // Grown by what arrives, within the room reserved (more room, doubling,
    // only when the head said less than came).
    const std::uint64_t most = message.keptMost;
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(n, most - std::min<std::uint64_t>(message.kept, most)));
    if (message.kept + room > data.capacity()) {
      data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(data.capacity() * 2, message.kept + room), most)));
    }
    data.resize(message.kept + room);
    unmaskCopy(data.data() + message.kept, rawBytes(), room, head.key, offset);
    message.kept += room;
    raw.consume(n);
    return offset + n;
  }

  // The rest of a data frame's payload, as it arrives.
  awaitable<error_code> takeRest(const MaskedHead& head, OwnMessage& message,
                                 std::uint64_t offset) {
    while (offset < head.length) {
      const error_code ec = co_await fillRaw();
      if (ec) co_return ec;
      offset = takeBuffered(head, message, offset);
    }
    co_return error_code{};
  }

  // Bytes of a message's first frame (its head `head` not yet taken from
  // the read buffer) that startMessage() looks at: the message's own head,
  // when its size or its hold asks for it.
  std::size_t messageHeadBytes(const MaskedHead& head) const {
    if (!own_->size && !hold_) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(own_->headBytes, head.length));
  }

  // The (empty) buffer for a message whose first frame's head is `head`,
  // the message's own head in the read buffer: room for the frame when it
  // is the whole message, else for what the message's own head says; never
  // more than kTrustedLength or `most` before bytes come. With a hold
  // (holdMessages), the buffer shares its holder's life, and the message
  // keeps no more than its holder counts, or is refused (read for its first
  // bytes alone).
  void startMessage(OwnMessage& message, const MaskedHead& head, std::uint64_t most) {
    std::uint64_t expected = head.length;
    const std::size_t wanted = messageHeadBytes(head);
    std::array<std::uint8_t, kLongestMessageHead> first{};
    if (wanted > 0) {
      unmaskCopy(first.data(), rawBytes() + head.size, wanted, head.key, 0);
      if (!head.fin && own_->size && wanted == own_->headBytes) {
        expected = std::max(expected, own_->size(ByteView(first.data(), wanted)));
      }
    }
    message.text = head.opcode == kOpText;
    std::shared_ptr<void> holder;
    // A message past the read limit is dropped in any case: nothing is held
    // for it.
    if (hold_ && !(skipOversized_ && readLimit_ > 0 && expected > readLimit_)) {
      holder = hold_(ByteView(first.data(), wanted), expected);
      if (!holder) message.refused = true;
    }
    if (holder && holder.use_count() > 0) {
      struct Held {
        Bytes bytes;
        std::shared_ptr<void> holder;
      };
      auto held = std::make_shared<Held>(Held{{}, std::move(holder)});
      message.data = std::shared_ptr<Bytes>(held, &held->bytes);
      message.keptMost = expected;
    } else {
      message.data = std::make_shared<Bytes>();
    }
    if (message.refused) message.keptMost = kOversizedPrefix;
    const std::uint64_t room = message.refused ? kOversizedPrefix : expected;
    message.data->reserve(static_cast<std::size_t>(
        std::min({room, static_cast<std::uint64_t>(kTrustedLength), most})));
  }

  Message takeMessage() {
    const auto* bytes = static_cast<const std::uint8_t*>(incoming_.data().data());
    auto data = std::make_shared<Bytes>(bytes, bytes + incoming_.size());
    if (incoming_.capacity() > kKeptMessageBuffer) incoming_ = beast::flat_buffer();
    return Message{std::move(data), ws_.got_text()};
  }

  awaitable<Expected<void>> write(ByteView data, bool text) override {
    ws_.text(text);
    // A long message masked a buffer at a time reaches the socket in a few
    // gathered writes instead of one per buffer.
    const bool gathered = masked_ && data.size() > kWriteBufferBytes;
    if (gathered) ws_.next_layer().gather();
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kNoThrow);
    if (gathered) {
      error_code flushed = co_await ws_.next_layer().flush();
      if (!ec) ec = flushed;
    }
    if (ec) co_return Error{ec.message()};
    co_return Expected<void>{};
  }

  awaitable<Expected<void>> writeBatch(std::span<const OutFrame> messages) override {
    // A ping or pong the layer still writes (sent before the writer took
    // them over) goes down first: a write around the layer would overtake
    // it.
    const error_code pending = co_await layerControlWritten();
    if (pending) co_return Error{pending.message()};
    if (masked_) co_return co_await writeMaskedBatch(messages);
    ws_.binary(true);
    auto& gathered = ws_.next_layer();
    error_code ec;
    bool gathering = false;
    for (const OutFrame& message : messages) {
      if (!ws_.is_open()) {
        ec = websocket::error::closed;
        break;
      }
      const bool control = message.kind != OutFrame::Kind::message;
      const bool direct = !control && message.size() >= kDirectWriteBytes;
      if (direct && gathering) {
        ec = co_await gathered.flush();
        gathering = false;
        if (ec) break;
      }
      if (!direct) {
        // A short message, a ping or a pong goes into the gathered write as
        // a whole frame.
        if (!gathering) {
          gathered.gather();
          gathering = true;
        }
        if (control) {
          gatherControl(message, nullptr);
          continue;
        }
        std::uint8_t* out = gathered.prepare(kMaxUnmaskedHead + message.size());
        gathered.commit(writeUnmaskedMessage(out, message.bytes, message.tail));
        if (gathered.gatheredBytes() >= Layers::kGatherBytes) {
          ec = co_await gathered.flush();
          gathering = false;
          if (ec) break;
        }
        continue;
      }
      const std::array<asio::const_buffer, 2> parts{asio::buffer(message.bytes),
                                                    asio::buffer(message.tail)};
      auto [writeError, n] = co_await ws_.async_write(parts, kNoThrow);
      ec = writeError;
      if (ec) break;
    }
    if (gathering) {
      error_code flushed = co_await ws_.next_layer().flush();
      if (!ec) ec = flushed;
    }
    if (ec) co_return Error{ec.message()};
    co_return Expected<void>{};
  }

  // A client's batch: every message masked in one pass straight into the
  // gathered write, a fragment at a time, and written down in large pieces.
  awaitable<Expected<void>> writeMaskedBatch(std::span<const OutFrame> messages) {
    auto& gathered = ws_.next_layer();
    gathered.gather();
    error_code ec;
    for (const OutFrame& message : messages) {
      if (!ws_.is_open()) {
        ec = websocket::error::closed;
        break;
      }
      if (message.kind != OutFrame::Kind::message) {
        gatherControl(message, nextMaskKey().data());
        continue;
      }
      MaskedMessage frames(message.bytes, message.tail, kWriteBufferBytes);
      do {
        const std::array<std::uint8_t, 4> key = nextMaskKey();
        std::uint8_t* out = gathered.prepare(frames.nextFrameBytes());
        gathered.commit(frames.writeNext(out, key.data()));
        if (gathered.gatheredBytes() >= Layers::kGatherBytes) {
          ec = co_await gathered.flush();
          gathered.gather();
        }
      } while (!ec && !frames.done());
      if (ec) break;
    }
    error_code flushed = co_await gathered.flush();
    if (!ec) ec = flushed;
    if (ec) co_return Error{ec.message()};
    co_return Expected<void>{};
  }

  std::array<std::uint8_t, 4> nextMaskKey() {
    const std::uint64_t random = maskKeys_();
    std::array<std::uint8_t, 4> key;
    std::memcpy(key.data(), &random, 4);
    return key;
  }

  // A batch's ping or pong, whole, into the gathered write: masked with
  // `key`, or as it is when that is null.
  void gatherControl(const OutFrame& frame, const std::uint8_t* key) {
    auto& gathered = ws_.next_layer();
    const std::uint8_t opcode = frame.kind == OutFrame::Kind::ping ? kOpPing : kOpPong;
    gathered.commit(
        writeControlFrame(gathered.prepare(kMaxControlFrame), opcode, frame.bytes, key));
  }

  awaitable<Expected<void>> close(std::uint16_t code, std::string_view reason) override {
    if (aborted_) co_return Error{"connection already cut"};
    if (keepAlive_) {
      keepAlive_->stopped = true;
      keepAlive_->look.reset();
    }
    if (ownReading_) {
      // The closing handshake reads the peer's answer through the WebSocket
      // layer: the own reader's read gives way.
      closing_ = true;
      cancelLowest(lowest());
    }
    websocket::close_reason why;
    why.code = code;
    why.reason.assign(reason.data(), reason.size());
    auto [ec] = co_await ws_.async_close(why, kNoThrow);
    if (ec) co_return Error{ec.message()};
    co_return Expected<void>{};
  }

  Expected<void> abort() override {
    if (aborted_) return {};
    aborted_ = true;
    if (keepAlive_) {
      keepAlive_->stopped = true;
      keepAlive_->look.reset();
    }
    error_code ec;
    cutLowest(lowest(), ec);
    if (ec) return Error{ec.message()};
    return {};
  }

  void setReadLimit(std::uint64_t bytes) override {
    readLimit_ = bytes;
    ws_.read_message_max(skipOversized_ ? 0 : bytes);
  }

  void skipOversized() override {
    skipOversized_ = true;
    ws_.read_message_max(0);
  }

  void holdMessages(MessageHold hold) override { hold_ = std::move(hold); }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that refers to it
  websocket::stream<Layers> ws_;
  beast::flat_buffer incoming_;
  std::optional<AcceptOptions::OwnReader> own_;
  std::shared_ptr<KeepAlive> keepAlive_;
  std::shared_ptr<LayerControl> layerControl_;
  // Set while the owner's writer writes here (see sendControl).
  ControlSink controlSink_;
  bool ownReading_ = false;
  bool closing_ = false;
  ReadRoom readRoom_{kOwnReadBytes, kMostOwnReadBytes};
  std::uint64_t readLimit_ = 0;
  bool skipOversized_ = false;
  MessageHold hold_;
  bool masked_ = false;
  bool aborted_ = false;
  // Keys for the frames a client masks itself.
  std::mt19937_64 maskKeys_{std::random_device{}()};
};

using PlainEndpoint = Endpoint<tcp::socket>;
using TlsEndpoint = Endpoint<ssl::stream<tcp::socket>>;

Expected<std::shared_ptr<ssl::context>> makeTlsContext(const DialOptions& options) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return Error{"load system trust store: " + ec.message()};
  if (!options.extraCaFile.empty()) {
    context->load_verify_file(options.extraCaFile, ec);
    if (ec) return Error{"load CA file: " + ec.message()};
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

awaitable<Expected<void>> tlsHandshake(ssl::stream<tcp::socket>& stream, const Target& target) {
  SSL* handle = stream.native_handle();
  if (isIPLiteral(target.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str());
  } else {
    // Server name for the certificate check and for SNI.
    SSL_set1_host(handle, target.host.c_str());
    SSL_set_tlsext_host_name(handle, target.host.c_str());
  }
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
  if (ec) {
    std::string message = "tls handshake: " + ec.message();
    if (long verdict = SSL_get_verify_result(handle); verdict != X509_V_OK) {
      message += ": ";
      message += X509_verify_cert_error_string(verdict);
    }
    co_return Error{std::move(message)};
  }
  co_return Expected<void>{};
}

template <class NextLayer>
awaitable<Expected<void>> upgrade(websocket::stream<NextLayer>& ws, const Target& target) {
  // The link has no time limits once open; the dial's own deadline covers
  // the handshake.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(
      [fields = target.handshakeFields](websocket::request_type& request) {
        request.set(beast::http::field::user_agent, userAgent());
        for (const auto& [name, value] : fields) request.set(name, value);
      }));
  ws.read_message_max(0);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, target.hostHeader, target.resource, kNoThrow);
  // A response came when the upgrade succeeded or was refused; not after an
  // I/O error.
  if (target.answer && (!ec || ec == websocket::condition::handshake_failed)) {
    target.answer->status = response.result_int();
    target.answer->reason = std::string(response.reason());
    target.answer->subprotocol = std::string(response[beast::http::field::sec_websocket_protocol]);
  }
  if (ec) {
    if (ec == websocket::condition::handshake_failed) co_return Error{"websocket: bad handshake"};
    co_return ioError("websocket handshake: ", ec);
  }
  co_return Expected<void>{};
}

template <class Connection>
awaitable<Expected<void>> connectSteps(tcp::resolver& resolver, Connection& connection,
                                       const Target& target, const std::optional<ProxyURL>& proxy) {
  const std::string& hopHost = proxy ? proxy->host : target.host;
  const std::uint16_t hopPort = proxy ? proxy->port : target.port;
  const std::string hop = (proxy ? "proxy " : "") + joinHostPort(hopHost, hopPort);

  auto [resolveError, endpoints] =
      co_await resolver.async_resolve(hopHost, std::to_string(hopPort), kNoThrow);
  if (resolveError) co_return Error{"resolve " + hopHost + ": " + resolveError.message()};
  auto [connectError, endpoint] =
      co_await asio::async_connect(connection.lowest(), endpoints, kNoThrow);
  if (connectError) co_return Error{"dial " + hop + ": " + connectError.message()};
  connection.lowest().set_option(tcp::no_delay(true));
  // What a link sends waits in its own queue, where streams take turns,
  // rather than in the kernel's, where a bulk transfer's backlog would go
  // first: the socket takes more only once little of what it holds is
  // still unsent.
  const int lowWater = kUnsentLowWater;
  (void)::setsockopt(connection.lowest().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
                     &lowWater, sizeof lowWater);

  if (proxy) {
    // Plain if/else: GCC 12 mis-destroys temporaries of co_await inside ?:.
    Expected<void> tunnel;
    if (proxy->kind == ProxyKind::socks5) {
      tunnel = co_await socks5Connect(connection.lowest(), *proxy, target);
    } else {
      tunnel = co_await httpConnect(connection.lowest(), *proxy, target);
    }
    if (!tunnel) co_return tunnel;
  }
  if constexpr (std::is_same_v<Connection, TlsEndpoint>) {
    if (auto secured = co_await tlsHandshake(connection.transport(), target); !secured) {
      co_return secured;
    }
  }
  co_return co_await upgrade(connection.ws(), target);
}

template <class Connection>
awaitable<Expected<std::unique_ptr<WebSocketEndpoint>>> dialWith(
    asio::any_io_executor executor, std::unique_ptr<Connection> connection, const Target& target,
    const std::optional<ProxyURL>& proxy, std::chrono::milliseconds limit,
    std::chrono::milliseconds keepAlive, bool ownReader) {
  connection->asClient();
  tcp::resolver resolver(executor);
  Expected<void> done;
  {
    // Closes what the dial is using once the limit passes, so every step of
    // the dial fails at the same moment whatever it is waiting for.
    Deadline deadline(executor, limit, [&resolver, &connection] {
      resolver.cancel();
      (void)connection->abort();
    });
    done = co_await connectSteps(resolver, *connection, target, proxy);
    if (deadline.expired()) done = Error{"timed out after " + describe(limit)};
  }
  if (!done) co_return done.error();
  // Pinged after keepAlive without anything from the peer, given up after
  // twice that: a connection that died without a word is noticed.
  if (ownReader) {
    connection->startOwnReader(AcceptOptions::OwnReader{}, keepAlive * 2);
  } else if (keepAlive.count() > 0) {
    websocket::stream_base::timeout limits{websocket::stream_base::none(), keepAlive * 2, true};
    connection->ws().set_option(limits);
  }
  co_return std::unique_ptr<WebSocketEndpoint>(std::move(connection));
}

void neverExpire(tcp::socket&) {}
void neverExpire(beast::tcp_stream& stream) { stream.expires_never(); }

template <class NextLayer, class Stream>
awaitable<Expected<std::unique_ptr<WebSocketEndpoint>>> acceptWith(
    Stream stream, beast::flat_buffer& pending,
    const beast::http::request<beast::http::empty_body>& request, AcceptOptions options) {
  auto endpoint =
      std::make_unique<Endpoint<NextLayer>>(kAcceptedReadBufferBytes, nullptr, std::move(stream));
  endpoint->takePending(pending);
  // The WebSocket keeps its own time limits; a limit on the stream beneath
  // would cut an idle but healthy connection.
  neverExpire(endpoint->lowest());
  auto& ws = endpoint->ws();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = options.handshakeTimeout;
  limits.idle_timeout = options.idleTimeout;
  limits.keep_alive_pings = true;
  ws.set_option(limits);
  ws.set_option(websocket::stream_base::decorator(
      [decorate = std::move(options.decorate)](websocket::response_type& response) {
        if (decorate) decorate(response);
      }));
  ws.auto_fragment(false);
  ws.read_message_max(options.readLimit);
  auto [ec] = co_await ws.async_accept(request, kNoThrow);
  if (ec) co_return Error{"websocket handshake: " + ec.message()};
  if (options.ownReader) endpoint->startOwnReader(*options.ownReader, options.idleTimeout);
  co_return std::unique_ptr<WebSocketEndpoint>(std::move(endpoint));
}

}  // namespace

awaitable<Expected<std::unique_ptr<WebSocketEndpoint>>> dial(asio::any_io_executor executor,
                                                             std::string url, DialOptions options) {
  auto target = parseTarget(url);
  if (!target) co_return target.error();
  target->handshakeFields = options.handshakeFields;
  target->answer = options.answer;
  auto proxy = selectProxy(target->secure, target->host, target->port, options.env);
  if (!proxy) co_return proxy.error();
  if (!target->secure) {
    co_return co_await dialWith(
        executor, std::make_unique<PlainEndpoint>(options.readBufferBytes, nullptr, executor),
        *target, *proxy, options.timeout, options.keepAlive, options.ownReader);
  }
  auto tls = makeTlsContext(options);
  if (!tls) co_return tls.error();
  auto connection = std::make_unique<TlsEndpoint>(options.readBufferBytes, *tls, executor, **tls);
  co_return co_await dialWith(executor, std::move(connection), *target, *proxy, options.timeout,
                              options.keepAlive, options.ownReader);
}

namespace {

// The result of a dial as a task of its own: wrapped in an optional, which a
// task that ends by an exception leaves empty.
using DialTaskResult = std::optional<Expected<std::unique_ptr<WebSocketEndpoint>>>;

awaitable<DialTaskResult> dialTask(asio::any_io_executor executor, std::string url,
                                   DialOptions options) {
  co_return co_await dial(executor, url, options);
}

}  // namespace

awaitable<Expected<std::unique_ptr<WebSocketEndpoint>>> dial(asio::any_io_executor executor,
                                                             std::string url, DialOptions options,
                                                             asio::cancellation_slot stop) {
  // The dial runs as a task of its own, bound to `stop`: a cancellation
  // reaches whatever step it is in. No lambda with captures is spawned:
  // made in the statement of a co_await, GCC 12 destroys its captured copies
  // twice.
  auto [failure, dialed] = co_await asio::co_spawn(executor, dialTask(executor, url, options),
                                                   asio::bind_cancellation_slot(stop, kNoThrow));
  // Only a stop is a cancelled dial; anything else that escaped is a fault
  // and goes on up as one rather than hiding behind a word the user would
  // read as their own doing.
  if (failure && !isCancellation(failure)) std::rethrow_exception(failure);
  if (failure || !dialed) co_return Error{"dial cancelled"};
  co_return std::move(*dialed);
}

awaitable<Expected<std::unique_ptr<WebSocketEndpoint>>> accept(
    beast::tcp_stream stream, beast::flat_buffer& pending,
    const beast::http::request<beast::http::empty_body>& request, AcceptOptions options) {
  return acceptWith<tcp::socket>(stream.release_socket(), pending, request, std::move(options));
}

awaitable<Expected<std::unique_ptr<WebSocketEndpoint>>> accept(
    beast::ssl_stream<beast::tcp_stream> stream, beast::flat_buffer& pending,
    const beast::http::request<beast::http::empty_body>& request, AcceptOptions options) {
  return acceptWith<beast::ssl_stream<beast::tcp_stream>>(std::move(stream), pending, request,
                                                          std::move(options));
}

bool ReadResult::closedWithFrame() const {
  return end_ == ReadEnd::peerClosed && code_ == websocket::error::closed;
}

}  // namespace brivvo::net
