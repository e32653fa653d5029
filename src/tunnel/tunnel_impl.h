#pragma once
// The inside of Tunnel, shared by the files of the tunnel engine (the link,
// dispatch and the relays) and by their tests. Everything here runs on
// `ioc`, on the one thread that calls Connect and Run, so no field needs a
// lock: a coroutine is never interrupted between two of its co_awaits.
//
// Every task of the engine belongs to `tasks`. Stopping cancels them and
// waits until each has ended, so nothing is left parked in `ioc` when the
// tunnel goes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/http_client.h"
#include "net/link_writer.h"
#include "net/stream_inbox.h"
#include "net/task_group.h"
#include "net/wakeup.h"
#include "net/websocket.h"
#include "protocol/frame.h"
#include "protocol/header_map.h"
#include "tunnel/closable_queue.h"
#include "tunnel/notice_limiter.h"
#include "tunnel/registration.h"
#include "tunnel/tunnel.h"
#include "util/expected.h"

namespace brivvo::tunnel {

// The outcome of one forwarded HTTP request. handleRequest fills everything
// but `seq`; the request task adds it. When errMsg is not empty the request
// failed and only errMsg is sent, as an error frame.
struct reqResult {
  std::uint64_t seq = 0;
  std::uint64_t reqID = 0;  // 0 when the payload did not decode
  std::int64_t statusCode = 0;
  protocol::HeaderMap headers;
  protocol::Bytes body;
  std::string errMsg;
};

// WebSocket and TCP streams open at once, at most: a service that opens more
// would otherwise exhaust the client's descriptors.
inline constexpr std::size_t kMaxOpenStreams = 8192;

// Requests read from the link and not yet answered, at most: far beyond
// what a browser or a test run keeps in flight through one tunnel.
inline constexpr std::size_t kMaxOutstandingRequests = 1024;

// The largest message read from a service that does not announce its own
// bound: far beyond an honest request, yet a bound on what a hostile
// service can make this process allocate.
inline constexpr std::uint64_t kUnannouncedRequestLimit = 1ull << 30;

// The largest frame there is: its header and the largest payload.
inline constexpr std::uint64_t kLargestFrame = protocol::kFrameHeaderSize + protocol::kMaxFramePayload;

// Results on their way from the request tasks to the delivery loop.
inline constexpr std::size_t kResultQueueCapacity = 200;
using ResultQueue = ClosableQueue<reqResult>;

// Relay records of open streams; defined by the relays.
struct wsRelay;
struct tcpRelay;

struct Tunnel::Impl {
  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // First member, so it is destroyed last: every socket and timer below
  // goes before it.
  // Run by one thread only, which spares the scheduler some of its
  // cross-thread work.
  boost::asio::io_context ioc{1};

  // Set before Connect; only read once Run has started.
  std::int64_t localPort = 0;
  std::string projectID;
  std::string serverURL;
  std::string apiKey;
  bool hostHeaderRewrite = false;
  bool devMode = false;
  // The service reports WebSocket opens' outcomes (the handshake extension,
  // offered and taken up).
  bool wsHandshake = false;
  // Set when the local server is to be probed again once a page comes back.
  std::function<void(DevServer)> devReprobe;
  boost::asio::awaitable<void> reprobeDevServer();
  bool tcpMode = false;
  std::int64_t tcpPort = 0;
  // The tunnel's public URL, as the service gave it at registration.
  std::string publicURL;
  // Sent with the registration when set (a resume); after Connect, the
  // secret the service gave for resuming this tunnel, or empty.
  std::string resumeSecret;
  // The largest response frame the service takes: what it announced, else
  // the largest frame there is. A local response beyond it is read no
  // further, and its request gets an error frame in its turn.
  std::uint64_t responseLimit = kLargestFrame;

  // The server link: read only by the reader, written only through `writer`
  // (and by sendProjectID inside Connect, before any task exists).
  std::unique_ptr<net::WebSocketEndpoint> conn;
  net::LinkWriter writer{ioc.get_executor()};

  // Open relayed streams by stream ID.
  std::unordered_map<std::uint32_t, std::shared_ptr<wsRelay>> wsConns;
  std::unordered_map<std::uint32_t, std::shared_ptr<tcpRelay>> tcpConns;

  // What tests may change.
  struct Settings {
    net::DialOptions dial;
    // Called once Run listens for SIGINT and SIGTERM.
    std::function<void()> onServing;
    // A link that carries nothing from the service for this long is pinged;
    // for twice as long, it is counted lost. Zero: never.
    std::chrono::milliseconds keepAlive{kDefaultKeepAlive};
    // How far one relayed stream may fall behind its local connection.
    std::size_t streamInboxBytes = net::kStreamInboxBytes;
    // Open streams at most (each holds a local connection); an open beyond
    // it is answered with a close at once.
    std::size_t maxStreams = kMaxOpenStreams;
    // Requests read and not yet answered, at most.
    std::size_t maxRequests = kMaxOutstandingRequests;
  } settings;

  // What tests may change in HTTP forwarding.
  struct ForwardSettings {
    // One limit over each forwarded exchange, redirects and body included.
    std::chrono::milliseconds timeout{30'000};
    // Called in each request task before its request is forwarded; a test
    // throws from it to stand in for an unexpected failure.
    std::function<void(std::uint64_t seq)> beforeRequest;
  } forwarding;

  // Calls the local server; made on the first request, shared by all.
  std::unique_ptr<net::HttpClient> httpClient;
  // The reader's sequence counter and the queue it hands results into; set
  // by proxyLoop. Only the reader touches the counter.
  std::uint64_t requestSeq = 0;
  std::shared_ptr<ResultQueue> results;
  // Requests read from the link and not yet answered on it; at the bound the
  // reader reads no further until one is answered, so the service cannot
  // make this process hold without end.
  std::size_t requestsOutstanding = 0;
  // Local streams that failed to open are told on standard error, once a
  // minute per path.
  NoticeLimiter streamFailureNotices;
  void tellStreamFailed(std::string_view what, std::string_view cause);
  net::Wakeup requestAnswered{ioc.get_executor()};
  // Frames read and sent so far: how releaseMemoryWhenIdle sees activity.
  std::uint64_t linkActivity = 0;

  // Every task that serves the link. Declared after everything the tasks
  // use, so it is the first of them to go.
  net::TaskGroup tasks{ioc.get_executor()};

  // Connect and Run, as coroutines.
  boost::asio::awaitable<Expected<std::string>> connect(std::string id);
  boost::asio::awaitable<Expected<void>> sendProjectID();
  boost::asio::awaitable<Expected<std::optional<std::string>>> serve();
  // Why the link ended, in words for the user.
  std::string linkLossText(const net::ReadResult& ended) const;

  // Starts serving the registered link: the writer, the reader and the
  // delivery loop.
  void startServing();
  // Ends everything that serves the link: the connection is cut (no close
  // frame), senders fail, every stream and task is stopped; resumes once the
  // last task has ended. Gives the error of cutting the connection.
  boost::asio::awaitable<Expected<void>> shutdown();

  // Hands one whole frame to the link's writer; waits while the link is
  // backed up. Fails once the link is gone. Frames leave in the order of the
  // calls and never interleave.
  boost::asio::awaitable<Expected<void>> send(net::OutFrame frame);

  // The serving task: starts the reader, then delivers the HTTP results in
  // the order their requests arrived until the reader has ended.
  boost::asio::awaitable<void> proxyLoop();
  // Reads the link until it ends; each message that decodes as a frame goes
  // to onFrame. Nothing here waits for anything but the link.
  boost::asio::awaitable<void> readLoop();
  // Once the link has carried nothing for a while after a burst, the memory
  // the burst left free goes back to the system.
  boost::asio::awaitable<void> releaseMemoryWhenIdle();
  // `payload` is a view into `message`, which a task may keep alive.
  void onFrame(std::uint8_t type, protocol::ByteView payload,
               const std::shared_ptr<const protocol::Bytes>& message);
  // The link has ended: senders fail, the streams stop and close their
  // local connections. Requests in flight finish on their own.
  void linkEnded(const Error& why);

  // HTTP forwarding. handleRequest never fails: every fault ends in errMsg.
  // `payload` must stay valid until it completes.
  boost::asio::awaitable<reqResult> handleRequest(protocol::ByteView payload);
  // One request frame's task: forward, then hand the result in.
  boost::asio::awaitable<void> serveRequest(std::uint64_t seq, protocol::ByteView payload,
                                            std::shared_ptr<const protocol::Bytes> message,
                                            std::shared_ptr<ResultQueue> queue);
  // Sends the results strictly by sequence number until the queue is closed
  // and drained.
  boost::asio::awaitable<void> deliverResults(ResultQueue& queue);
  // Sends the result's response; its body moves into the link's queue.
  boost::asio::awaitable<void> sendResponse(reqResult& result);
  boost::asio::awaitable<void> sendError(std::string_view errMsg);

  // Stream relays. The handlers run on the reader and never wait: each
  // stream's frames go to its own task, which dials and then writes them in
  // the stream's order.
  void handleWSConnect(protocol::ByteView payload);
  void handleWSData(protocol::ByteView payload,
                    const std::shared_ptr<const protocol::Bytes>& message);
  void handleWSClose(protocol::ByteView payload);
  void handleTCPConnect(protocol::ByteView payload);
  void handleTCPData(protocol::ByteView payload,
                     const std::shared_ptr<const protocol::Bytes>& message);
  void handleTCPClose(protocol::ByteView payload);
  boost::asio::awaitable<Expected<void>> sendWSData(std::uint32_t streamID, std::uint8_t kind,
                                                    protocol::ByteView data);
  boost::asio::awaitable<Expected<void>> sendWSClose(std::uint32_t streamID, std::uint16_t code,
                                                     std::string_view reason);
  boost::asio::awaitable<Expected<void>> sendTCPData(std::uint32_t streamID,
                                                     protocol::ByteView data);
  boost::asio::awaitable<Expected<void>> sendTCPClose(std::uint32_t streamID);
  // Stops every open stream and empties the tables.
  void stopStreams();

  // Starts a task of the link.
  void spawn(boost::asio::awaitable<void> task, const char* name);

  // Runs one task on ioc from the calling thread until it completes.
  template <class T>
  T runToCompletion(boost::asio::awaitable<T> task);

 private:
  bool writerStarted_ = false;
  bool linkEnded_ = false;
  // Serving ends on a stop signal or when the link ends (why, for the user).
  bool stopSignalled_ = false;
  std::optional<std::string> linkLoss_;
  net::Wakeup servingDone_{ioc.get_executor()};
};

template <class T>
T Tunnel::Impl::runToCompletion(boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr escaped) {
        failure = escaped;
        finished = true;
      });
  ioc.restart();
  while (!finished && ioc.run_one() > 0) {
  }
  // Only a bug throws; let the command layer's top-level handler see it.
  if (failure) std::rethrow_exception(failure);
  if (!finished) throw std::logic_error("tunnel task stalled with no work left");
  return std::move(*result);
}

}  // namespace brivvo::tunnel
