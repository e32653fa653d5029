#pragma once
// The inside of Tunnel, shared by the files of the tunnel engine (the link,
// dispatch and the relays) and by their tests. Everything here runs on
// `ioc`, on the one thread that calls Connect and Run, so no field needs a
// lock: a coroutine is never interrupted between two of its co_awaits.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/http_client.h"
#include "net/websocket.h"
#include "protocol/frame.h"
#include "protocol/header_map.h"
#include "tunnel/closable_queue.h"
#include "tunnel/tunnel.h"
#include "util/expected.h"
#include "util/report_escaped.h"

namespace brivvo::tunnel {

// The registration frame: a frameRegister frame around the JSON object
// {"api_key"?, "local_port", "project_id", "tcp"?}, all values strings.
protocol::Bytes registrationFrame(const std::string& projectID, std::int64_t localPort,
                                  const std::string& apiKey, bool tcpMode);

struct RegistrationReply {
  std::string publicURL;     // empty when "url" is absent or not a string
  std::int64_t tcpPort = 0;  // "tcp_port" truncated toward zero; 0 when absent or not a number
};

// Reads the first JSON value of the service's reply; bytes after it are
// ignored and null counts as an empty object. Fails on an empty message, on
// text that is not JSON and on a value other than an object.
Expected<RegistrationReply> parseRegistrationReply(protocol::ByteView message);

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

// Results on their way from the request tasks to the delivery loop.
inline constexpr std::size_t kResultQueueCapacity = 200;
using ResultQueue = ClosableQueue<reqResult>;

// Relay records of open streams; defined by the relays.
struct wsRelay;
struct tcpRelay;

struct Tunnel::Impl {
  Impl() = default;
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // First member, so it is destroyed last: every socket and timer below
  // (and the coroutines waiting on them) goes before it.
  boost::asio::io_context ioc;

  // Set before Connect; only read once Run has started.
  std::int64_t localPort = 0;
  std::string projectID;
  std::string serverURL;
  std::string apiKey;
  bool hostHeaderRewrite = false;
  bool devMode = false;
  bool tcpMode = false;
  std::int64_t tcpPort = 0;

  // The server link: read only by the reader, written only by the writer
  // (and by sendProjectID inside Connect, before either exists).
  std::unique_ptr<net::WebSocketConnection> conn;

  // Open relayed streams by stream ID.
  std::unordered_map<std::uint32_t, std::shared_ptr<wsRelay>> wsConns;
  std::unordered_map<std::uint32_t, std::shared_ptr<tcpRelay>> tcpConns;

  // What tests may change.
  struct Settings {
    net::DialOptions dial;
    // Called once Run listens for SIGINT and SIGTERM.
    std::function<void()> onServing;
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

  // Connect and Run, as coroutines.
  boost::asio::awaitable<Expected<std::string>> connect(std::string id);
  boost::asio::awaitable<Expected<void>> sendProjectID();
  boost::asio::awaitable<Expected<void>> serve();

  // Hands one whole frame to the link's writer and resumes once it has been
  // written; a failed write is dropped. Frames leave in the order of the
  // calls and never interleave.
  boost::asio::awaitable<void> send(protocol::Bytes frame);

  // The serving task: starts the reader, then delivers the HTTP results in
  // the order their requests arrived until the reader has ended.
  boost::asio::awaitable<void> proxyLoop();
  // Reads the link until it ends; each message that decodes as a frame goes
  // to onFrame, which runs on the reader before the next message is read.
  boost::asio::awaitable<void> readLoop();
  // `payload` is a view into `message`, which a task may keep alive.
  boost::asio::awaitable<void> onFrame(std::uint8_t type, protocol::ByteView payload,
                                       std::shared_ptr<const protocol::Bytes> message);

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
  boost::asio::awaitable<void> sendResponse(std::uint64_t reqID, std::int64_t statusCode,
                                            const protocol::HeaderMap& headers,
                                            protocol::ByteView body);
  boost::asio::awaitable<void> sendError(std::string_view errMsg);

  // Stream relays. The handlers run on the reader, one frame at a time, in
  // arrival order; the senders are used by the pumps.
  boost::asio::awaitable<void> handleWSConnect(protocol::ByteView payload);
  boost::asio::awaitable<void> handleWSData(protocol::ByteView payload);
  boost::asio::awaitable<void> handleWSClose(protocol::ByteView payload);
  boost::asio::awaitable<void> handleTCPConnect(protocol::ByteView payload);
  boost::asio::awaitable<void> handleTCPData(protocol::ByteView payload);
  boost::asio::awaitable<void> handleTCPClose(protocol::ByteView payload);
  boost::asio::awaitable<void> sendWSData(std::uint32_t streamID, std::uint8_t kind,
                                          protocol::ByteView data);
  boost::asio::awaitable<void> sendWSClose(std::uint32_t streamID, std::uint16_t code,
                                           std::string_view reason);
  boost::asio::awaitable<void> sendTCPData(std::uint32_t streamID, protocol::ByteView data);
  boost::asio::awaitable<void> sendTCPClose(std::uint32_t streamID);

  // Starts a task on ioc whose escape, if any, is logged.
  void spawn(boost::asio::awaitable<void> task, const char* name);

  // Runs one task on ioc from the calling thread until it completes.
  template <class T>
  T runToCompletion(boost::asio::awaitable<T> task);

 private:
  struct PendingWrite {
    protocol::Bytes frame;
    boost::asio::any_completion_handler<void()> written;
  };
  boost::asio::awaitable<void> writeLoop();
  void dropConnection();

  std::deque<PendingWrite> writeQueue_;
  // The writer while it waits for a frame; send() wakes it.
  std::optional<boost::asio::any_completion_handler<void()>> writerIdle_;
  bool writerStarted_ = false;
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
