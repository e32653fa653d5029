// Control frames on a busy link: while the link's writer writes batch after
// batch to a peer that reads slowly (so writes keep meeting a full socket),
// the keep-alive's pings and the answers to the peer's own pings must leave
// between whole frames. The peer, on a thread of its own, parses every frame
// strictly and checks every message byte for byte; one control frame's bytes
// inside a data frame break both.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/link_writer.h"
#include "net/websocket.h"
#include "support/fake_tunnel_service.h"

namespace brivvo::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using protocol::Bytes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The message that tells the peer nothing more comes.
constexpr std::uint64_t kLastMessage = ~0ull;

// Message `seq`: its number, then bytes that depend on both; sizes vary
// below the size a batch writes around the gathered write.
std::size_t sizeOf(std::uint64_t seq) { return 8 + (seq * 7919) % 30011; }
std::uint8_t byteOf(std::uint64_t seq, std::size_t at) {
  return static_cast<std::uint8_t>(seq * 31 + at * 7 + at / 509);
}
OutFrame messageOf(std::uint64_t seq) {
  Bytes head(8);
  std::memcpy(head.data(), &seq, 8);
  const std::size_t size = seq == kLastMessage ? 8 : sizeOf(seq);
  Bytes body(size - 8);
  for (std::size_t at = 8; at < size; ++at) body[at - 8] = byteOf(seq, at);
  return OutFrame(std::move(head), std::move(body));
}

// What the peer does and what it saw.
struct PeerPlan {
  bool framesMasked = false;  // what it reads: a client's frames are masked
  std::size_t readPiece = 1024;
  std::chrono::microseconds pause{50};  // between two reads
  bool pings = false;                   // sends a ping before each read
};
struct PeerReport {
  std::string failure;  // empty while every frame is well formed and every message intact
  std::uint64_t messages = 0;
  std::uint64_t pingsAnswered = 0;
  std::uint64_t pongs = 0;
  bool finished = false;  // the last message came
};

// The peer's side of the connection once the upgrade is done: reads frames a
// piece at a time, answers pings, sends pings of its own when planned.
class StrictPeer {
 public:
  StrictPeer(tcp::socket& socket, const PeerPlan& plan, PeerReport& report)
      : socket_(socket), plan_(plan), report_(report) {}

  void run(Clock::time_point deadline) {
    std::vector<std::uint8_t> piece(plan_.readPiece);
    while (report_.failure.empty() && !report_.finished) {
      if (Clock::now() > deadline) return fail("no last message in time");
      if (plan_.pings) sendPing();
      beast::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(piece), ec);
      if (ec) return fail("link dropped: " + ec.message());
      in_.insert(in_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      parse();
      std::this_thread::sleep_for(plan_.pause);
    }
  }

 private:
  void fail(std::string why) {
    if (report_.failure.empty()) report_.failure = std::move(why);
  }

  void sendFrame(std::uint8_t opcode, const std::string& payload) {
    Bytes frame{static_cast<std::uint8_t>(0x80 | opcode)};
    // The peer masks what it sends when the frames it reads are a server's.
    const bool masks = !plan_.framesMasked;
    frame.push_back(static_cast<std::uint8_t>((masks ? 0x80 : 0) | payload.size()));
    const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masks) frame.insert(frame.end(), key, key + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      frame.push_back(static_cast<std::uint8_t>(payload[i]) ^ (masks ? key[i % 4] : 0));
    }
    beast::error_code ec;
    asio::write(socket_, asio::buffer(frame), ec);
    if (ec) fail("write: " + ec.message());
  }

  void sendPing() {
    std::string payload = "ping " + std::to_string(++pingsSent_);
    payload.resize(125, '.');
    sendFrame(0x9, payload);
    // Pings are sent without waiting for answers; the endpoint may answer
    // only the latest of several.
    pingsOut_.push_back(payload);
    if (pingsOut_.size() > 100'000) pingsOut_.pop_front();
  }

  void parse() {
    std::size_t at = 0;
    while (report_.failure.empty()) {
      const std::size_t left = in_.size() - at;
      const std::uint8_t* p = in_.data() + at;
      if (left < 2) break;
      const bool fin = (p[0] & 0x80) != 0;
      const std::uint8_t opcode = p[0] & 0x0F;
      if ((p[0] & 0x70) != 0) return fail("reserved bits set");
      if (((p[1] & 0x80) != 0) != plan_.framesMasked) return fail("wrong mask bit");
      std::uint64_t length = p[1] & 0x7F;
      std::size_t head = 2;
      if (length == 126) {
        if (left < 4) break;
        length = (std::uint64_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (length == 127) {
        if (left < 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
        head = 10;
      }
      std::uint8_t key[4] = {0, 0, 0, 0};
      if (plan_.framesMasked) {
        if (left < head + 4) break;
        std::memcpy(key, p + head, 4);
        head += 4;
      }
      if (length > (1u << 20)) return fail("frame of " + std::to_string(length) + " bytes");
      if (left < head + length) break;
      std::vector<std::uint8_t> payload(p + head, p + head + length);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
      at += head + static_cast<std::size_t>(length);
      frame(fin, opcode, std::move(payload));
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void frame(bool fin, std::uint8_t opcode, std::vector<std::uint8_t> payload) {
    if (opcode >= 0x8) {
      if (!fin || payload.size() > 125) return fail("bad control frame");
      const std::string text(payload.begin(), payload.end());
      if (opcode == 0x9) {
        ++report_.pingsAnswered;
        sendFrame(0xA, text);
      } else if (opcode == 0xA) {
        auto answered = std::find(pingsOut_.begin(), pingsOut_.end(), text);
        if (answered == pingsOut_.end()) return fail("a pong for no ping: " + text);
        ++report_.pongs;
        pingsOut_.erase(pingsOut_.begin(), answered + 1);
      } else {
        fail("opcode " + std::to_string(opcode) + " amid the messages");
      }
      return;
    }
    if (opcode == 0x0) {
      if (!inMessage_) return fail("a continuation with nothing to continue");
    } else if (opcode == 0x2) {
      if (inMessage_)
        return fail("a new message inside message " + std::to_string(report_.messages));
      message_.clear();
    } else {
      return fail("opcode " + std::to_string(opcode));
    }
    message_.insert(message_.end(), payload.begin(), payload.end());
    inMessage_ = !fin;
    if (fin) check();
  }

  void check() {
    const std::uint64_t expected = report_.messages;
    std::uint64_t seq = 0;
    if (message_.size() >= 8) std::memcpy(&seq, message_.data(), 8);
    if (message_.size() == 8 && seq == kLastMessage) {
      report_.finished = true;
      return;
    }
    if (seq != expected || message_.size() != sizeOf(seq)) {
      return fail("message " + std::to_string(expected) + " arrived as " +
                  std::to_string(message_.size()) + " bytes numbered " + std::to_string(seq));
    }
    for (std::size_t i = 8; i < message_.size(); ++i) {
      if (message_[i] != byteOf(seq, i)) {
        return fail("message " + std::to_string(seq) + " differs at byte " + std::to_string(i));
      }
    }
    ++report_.messages;
  }

  tcp::socket& socket_;
  const PeerPlan& plan_;
  PeerReport& report_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> message_;
  bool inMessage_ = false;
  std::uint64_t pingsSent_ = 0;
  std::deque<std::string> pingsOut_;
};

// A link's two ends: the endpoint on the test's io_context, the strict peer
// on a thread of its own.
struct Case {
  const char* name;
  bool dialled;  // the client's end of a link (masks, in fragments), else the service's
  std::chrono::milliseconds keepAlive;  // pinged after this long of silence
  bool peerPings;
};

class ControlFrames : public ::testing::TestWithParam<Case> {
 protected:
  ~ControlFrames() override {
    if (endpoint) (void)endpoint->abort();
    if (peer_.joinable()) peer_.join();
  }

  // The accepted end, over a Unix stream socket: its writes fail with
  // EAGAIN whenever its buffer is full, however few bytes they carry, and it
  // reports room only once three quarters of the buffer are free, so a
  // writer that writes as soon as there is room keeps meeting a full
  // socket. (A TCP socket takes a few bytes into its last segment nearly
  // always.) The peer is a client.
  void openAccepted(const PeerPlan& plan, std::chrono::milliseconds idle) {
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const int sendBuffer = kEndpointWriteBuffer;
    ASSERT_EQ(::setsockopt(sockets[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    const int peerSocket = sockets[1];
    peer_ = std::thread([this, peerSocket, &plan] {
      asio::io_context io;
      websocket::stream<tcp::socket> ws(io);
      ws.next_layer().assign(tcp::v4(), peerSocket);
      beast::error_code ec;
      ws.handshake("127.0.0.1", "/", ec);
      // The endpoint's writer starts once this has come: nothing it sends
      // can be left in the handshake's buffer.
      if (!ec) ws.write(asio::buffer(std::string("ready")), ec);
      if (ec) {
        report.failure = "peer's upgrade: " + ec.message();
      } else {
        StrictPeer(ws.next_layer(), plan, report).run(Clock::now() + 20s);
      }
      peerDone_ = true;
    });
    AcceptOptions options;
    options.idleTimeout = idle;
    options.ownReader = AcceptOptions::OwnReader{protocol::kFrameHeaderSize, protocol::frameSize};
    tcp::socket socket(ioc);
    socket.assign(tcp::v4(), sockets[0]);
    watched_ = sockets[0];
    socklen_t length = sizeof watchedRoom_;
    ASSERT_EQ(::getsockopt(watched_, SOL_SOCKET, SO_SNDBUF, &watchedRoom_, &length), 0);
    auto accepted = testing::runAwaitable(
        ioc, [&]() -> asio::awaitable<Expected<std::unique_ptr<WebSocketEndpoint>>> {
          beast::tcp_stream stream(std::move(socket));
          beast::flat_buffer pending;
          beast::http::request<beast::http::empty_body> request;
          auto [readError, n] =
              co_await beast::http::async_read(stream, pending, request, kNoThrow);
          if (readError) co_return Error{readError.message()};
          co_return co_await accept(std::move(stream), pending, request, options);
        }());
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    endpoint = std::move(*accepted);
    ReadResult ready = testing::runAwaitable(ioc, endpoint->read());
    ASSERT_TRUE(ready.ok()) << ready.error().message;
  }

  // The dialled end, over TCP (the dial makes its own socket): the peer is a
  // server whose receive buffer is small.
  void openDialled(const PeerPlan& plan, std::chrono::milliseconds keepAlive) {
    tcp::acceptor acceptor(ioc);
    acceptor.open(tcp::v4());
    acceptor.set_option(asio::socket_base::receive_buffer_size(kPeerReadBuffer));
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    const std::uint16_t port = acceptor.local_endpoint().port();
    // Accepted on the peer's own io_context, off the test's.
    const int listener = acceptor.release();
    peer_ = std::thread([this, listener, &plan] {
      asio::io_context io;
      websocket::stream<tcp::socket> ws(io);
      beast::error_code ec;
      tcp::acceptor listening(io, tcp::v4(), listener);
      listening.accept(ws.next_layer(), ec);
      if (!ec) ws.accept(ec);
      if (ec) {
        report.failure = "peer's upgrade: " + ec.message();
      } else {
        StrictPeer(ws.next_layer(), plan, report).run(Clock::now() + 20s);
      }
      peerDone_ = true;
    });
    DialOptions options;
    options.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    options.ownReader = true;
    options.keepAlive = keepAlive;
    auto dialed = testing::runAwaitable(
        ioc, dial(ioc.get_executor(), "ws://127.0.0.1:" + std::to_string(port) + "/", options));
    ASSERT_TRUE(dialed.ok()) << dialed.error().message;
    endpoint = std::move(*dialed);
  }

  // Writes messages through a link writer for `length`, each once the one
  // before it is written and the socket takes bytes again (or after a pause
  // that varies, where the socket is not watched), then the last message;
  // reads meanwhile, as a link's reader does, answering the peer's pings.
  // Returns once the peer is done.
  void writeMessages(std::chrono::milliseconds length) {
    LinkWriter writer(ioc.get_executor());
    bool writerDone = false;
    bool readerDone = false;
    bool senderDone = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          (void)co_await writer.run(*endpoint);
          writerDone = true;
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            const auto message = co_await endpoint->read();
            if (!message.ok()) break;
          }
          readerDone = true;
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          const auto until = Clock::now() + length;
          asio::steady_timer pause(ioc);
          for (std::uint64_t seq = 0; Clock::now() < until && !writer.closed(); ++seq) {
            (void)co_await writer.send(messageOf(seq));
            sent = seq + 1;
            while (writer.heldBytes() > 0 && !writer.closed()) {
              co_await asio::post(ioc, asio::use_awaitable);
            }
            if (watched_ >= 0) {
              // Written as soon as the socket takes bytes again, well before
              // it says it has room.
              while (unsentBytes() >= watchedRoom_ && !writer.closed()) {
                co_await asio::post(ioc, asio::use_awaitable);
              }
            } else {
              pause.expires_after(std::chrono::microseconds(500 * (seq % 9)));
              co_await pause.async_wait(kNoThrow);
            }
          }
          (void)co_await writer.send(messageOf(kLastMessage));
          senderDone = true;
        },
        asio::detached);
    const auto deadline = Clock::now() + length + 10s;
    while (!(senderDone && peerDone_) && Clock::now() < deadline) {
      ioc.restart();
      ioc.run_one_for(10ms);
    }
    // Cut first: a peer still reading then stops.
    writer.close(Error{"test over"});
    (void)endpoint->abort();
    if (peer_.joinable()) peer_.join();
    while (!(writerDone && readerDone && senderDone) && Clock::now() < deadline + 2s) {
      ioc.restart();
      ioc.run_one_for(10ms);
    }
  }

  int unsentBytes() const {
    int unsent = 0;
    ::ioctl(watched_, TIOCOUTQ, &unsent);
    return unsent;
  }

  static constexpr int kPeerReadBuffer = 16 * 1024;
  static constexpr int kEndpointWriteBuffer = 4096;

  asio::io_context ioc;
  std::unique_ptr<WebSocketEndpoint> endpoint;
  // The peer's, read once it is done.
  PeerReport report;
  std::atomic<bool> peerDone_{false};
  std::uint64_t sent = 0;
  // The accepted end's socket, watched (never read or written) by the
  // sender, and the bytes it holds once it takes no more.
  int watched_ = -1;
  int watchedRoom_ = 0;

 private:
  std::thread peer_;
};

TEST_P(ControlFrames, LeaveBetweenWholeFramesOfABusyLink) {
  const Case& c = GetParam();
  PeerPlan plan;
  plan.framesMasked = c.dialled;
  plan.pings = c.peerPings;
  if (c.dialled) {
    openDialled(plan, c.keepAlive);
  } else {
    openAccepted(plan, c.keepAlive * 2);
  }
  ASSERT_TRUE(endpoint);
  writeMessages(1500ms);
  EXPECT_EQ(report.failure, "");
  EXPECT_TRUE(report.finished);
  EXPECT_EQ(report.messages, sent);
  // The control frames the check is about did go out.
  if (c.peerPings) {
    EXPECT_GT(report.pongs, 0u);
  } else {
    EXPECT_GT(report.pingsAnswered, 0u);
  }
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Pinged after `keepAlive` of silence: pings come only while the peer sends
// nothing but its answers.
INSTANTIATE_TEST_SUITE_P(Links, ControlFrames,
                         ::testing::Values(Case{"ServicePings", false, 50ms, false},
                                           Case{"ServicePongs", false, 10s, true},
                                           Case{"ClientPings", true, 100ms, false},
                                           Case{"ClientPongs", true, 10s, true}),
                         caseName);

}  // namespace
}  // namespace brivvo::net
