#pragma once
// One link to the tunnel service, from its dial to its end: the connection
// and its one writer, the reader, the delivery of HTTP results in the order
// their requests arrived, the relayed streams, and every task that serves
// them. Open gives a link that is dialled and registered; serve() runs it
// once, until it ends or its caller is cancelled, and leaves nothing behind.
// A lost link is never reused: the tunnel opens a new one.
//
// Everything runs on the tunnel's io_context, on one thread, so nothing
// takes a lock: a coroutine is never interrupted between two of its
// co_awaits. Every task belongs to the link's task group; serve() cancels
// them and waits until each has ended before it returns.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/credit.h"
#include "net/link_writer.h"
#include "net/task_group.h"
#include "net/wakeup.h"
#include "net/websocket.h"
#include "protocol/frame.h"
#include "protocol/header_block.h"
#include "protocol/header_map.h"
#include "protocol/payloads.h"
#include "protocol/streaming.h"
#include "tunnel/closable_queue.h"
#include "tunnel/local/http_client.h"
#include "tunnel/local/local_resolver.h"
#include "tunnel/notice_limiter.h"
#include "tunnel/relays.h"
#include "tunnel/response_budget.h"
#include "tunnel/settings.h"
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

// The answer to a request the client is too busy to take: 503 with
// Retry-After, saying why, or an error frame when the payload does not even
// name its request.
reqResult busyResult(protocol::ByteView payload, std::string_view why);

// The prefix of a failed forward's message, by where it failed: "create
// request: ", "proxy request: " or "read body: ".
const char* stagePrefix(local::HttpStage stage);

// The largest message read from a service that does not announce its own
// bound: far beyond an honest request, yet a bound on what a hostile
// service can make this process allocate.
inline constexpr std::uint64_t kUnannouncedRequestLimit = 1ull << 30;

// The largest frame there is: its header and the largest payload.
inline constexpr std::uint64_t kLargestFrame =
    protocol::kFrameHeaderSize + protocol::kMaxFramePayload;

// Results on their way from the request tasks to the delivery loop.
inline constexpr std::size_t kResultQueueCapacity = 200;
using ResultQueue = ClosableQueue<reqResult>;


struct StreamedExchange;

class Link : public std::enable_shared_from_this<Link> {
 public:
  // Dials the service, sends the registration (with the resume secret when
  // there is one) and reads the reply; takes up the extensions this client
  // knows. Nothing stays open on failure.
  static boost::asio::awaitable<Expected<std::shared_ptr<Link>>> Open(
      boost::asio::io_context& ioc, std::shared_ptr<TunnelSettings> settings, std::string projectID,
      std::string resumeSecret);

  Link(boost::asio::io_context& ioc, std::shared_ptr<TunnelSettings> settings);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // What the service gave at registration.
  const std::string& publicURL() const { return publicURL_; }
  std::int64_t tcpPort() const { return tcpPort_; }
  // The secret to come back to this tunnel with; empty when the service
  // offers no resuming.
  const std::string& resumeSecret() const { return resumeSecret_; }

  // Serves the link until it ends, then ends every task that served it.
  // Gives why the link ended, in words for the user, or nothing when the
  // awaiting task was cancelled (a stop): the connection is then cut, with
  // no close frame. Called once.
  boost::asio::awaitable<std::optional<std::string>> serve();
  // See Tunnel::drain.
  boost::asio::awaitable<bool> drain(std::chrono::milliseconds limit);

  // ---- What the engine's parts use: dispatch, forwarding, the relays. ----

  TunnelSettings& settings() { return *settings_; }
  boost::asio::io_context& context() { return ioc_; }
  // The local server's addresses, for the relays' dials.
  local::LocalResolver& localResolver() { return localResolver_; }
  // The service reports WebSocket opens' outcomes (the handshake extension,
  // offered and taken up).
  bool wsHandshake() const { return wsHandshake_; }
  // The streaming extension's parameters, once offered and taken up: each
  // request is then answered as soon as its answer is ready, bodies cross
  // in pieces, and every stream runs under credit.
  const std::optional<protocol::StreamingOffer>& streaming() const { return streaming_; }
  // What the link's flows may hold together beyond their first windows.
  net::WindowBudget& windowBudget() { return windowBudget_; }

  // Hands one whole frame to the link's writer; waits while the link is
  // backed up. Fails once the link is gone. Frames leave in the order of the
  // calls and never interleave.
  boost::asio::awaitable<Expected<void>> send(net::OutFrame frame);
  // The same for a caller that cannot wait (the reader); false once the
  // link is gone.
  bool post(net::OutFrame frame);
  // Starts a task of the link; the handle ends that one task.
  net::TaskGroup::Handle spawn(boost::asio::awaitable<void> task, const char* name);
  // A local stream that failed to open is told on standard error, once a
  // minute per path.
  void tellStreamFailed(std::string_view what, std::string_view cause);

  // Open relayed streams by stream ID.
  std::unordered_map<std::uint32_t, std::shared_ptr<wsRelay>> wsConns;
  std::unordered_map<std::uint32_t, std::shared_ptr<tcpRelay>> tcpConns;
  std::size_t openStreams() const { return wsConns.size() + tcpConns.size(); }

  // Requests read and not yet answered on the link, and the bytes their
  // responses hold.
  std::size_t requestsOutstanding() const { return requestsOutstanding_; }
  const ResponseBudget& responseBudget() const { return responseBudget_; }

  // The serving task: starts the reader, then delivers the HTTP results in
  // the order their requests arrived until the reader has ended.
  boost::asio::awaitable<void> proxyLoop();

 private:
  boost::asio::awaitable<Expected<void>> connect(std::string projectID);
  boost::asio::awaitable<Expected<void>> sendProjectID(const std::string& projectID);
  // Ends everything that serves the link: the connection is cut (no close
  // frame), senders fail, every stream and task is stopped; resumes once the
  // last task has ended, also when the caller is cancelled again meanwhile.
  boost::asio::awaitable<void> shutdown();
  // Why the link ended, in words for the user.
  std::string linkLossText(const net::ReadResult& ended) const;

  // Reads the link until it ends; each message that decodes as a frame goes
  // to onFrame. Nothing here waits for anything but the link.
  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> writeLoop();
  // Once the link has carried nothing for a while after a burst, the memory
  // the burst left free goes back to the system.
  boost::asio::awaitable<void> releaseMemoryWhenIdle();
  // `payload` is a view into `message`, which a task may keep alive.
  void onFrame(std::uint8_t type, protocol::ByteView payload,
               const std::shared_ptr<const protocol::Bytes>& message);
  // The link has ended: senders fail, the streams stop and close their local
  // connections. Requests in flight finish on their own.
  void linkEnded(const Error& why);

  // HTTP forwarding. handleRequest never fails: every fault ends in errMsg.
  // `payload` must stay valid until it completes.
  boost::asio::awaitable<reqResult> handleRequest(protocol::ByteView payload, std::uint64_t seq);
  // One request frame's task: forward (unless the client is too busy), then
  // hand the result in.
  boost::asio::awaitable<void> serveRequest(std::uint64_t seq, protocol::ByteView payload,
                                            std::shared_ptr<const protocol::Bytes> message,
                                            std::shared_ptr<ResultQueue> queue, bool busy);
  // Sends the results strictly by sequence number until the queue is closed
  // and drained.
  boost::asio::awaitable<void> deliverResults(ResultQueue& queue);
  // Sends the result's response; its body moves into the link's queue.
  boost::asio::awaitable<void> sendResponse(reqResult& result);
  boost::asio::awaitable<void> sendError(std::string_view errMsg);
  boost::asio::awaitable<void> reprobeDevServer();

  // Stream frames from the service. The handlers run on the reader and never
  // wait: each stream's frames go to its own task, which dials and then
  // writes them in the stream's order.
  void handleWSConnect(protocol::ByteView payload);
  void handleWSData(protocol::ByteView payload,
                    const std::shared_ptr<const protocol::Bytes>& message);
  void handleWSClose(protocol::ByteView payload);
  void handleTCPConnect(protocol::ByteView payload);
  void handleTCPData(protocol::ByteView payload,
                     const std::shared_ptr<const protocol::Bytes>& message);
  void handleTCPClose(protocol::ByteView payload);
  // Stops every open stream and empties the tables.
  void stopStreams();

  // The streaming extension (streamed.cpp). A request, whole or a head
  // whose body follows, becomes an exchange of its own: its task answers it
  // as soon as the answer is ready, under its request ID, a large or open
  // ended body in pieces under the service's credit.
  void handleStreamedRequest(protocol::ByteView payload,
                             const std::shared_ptr<const protocol::Bytes>& message,
                             bool bodyFollows);
  void handleBodyData(protocol::ByteView payload,
                      const std::shared_ptr<const protocol::Bytes>& message);
  void handleBodyEnd(protocol::ByteView payload);
  void handleCancel(protocol::ByteView payload);
  void handleWindow(protocol::ByteView payload);
  // `request` is decoded from `payload`, whose bytes `message` holds.
  boost::asio::awaitable<void> serveExchange(std::shared_ptr<StreamedExchange> exchange,
                                             protocol::RequestPayload request,
                                             protocol::ByteView payload,
                                             std::shared_ptr<const protocol::Bytes> message,
                                             bool busy);
  // Sends a response that came whole: one frame, or a head and its body in
  // pieces when one frame cannot carry its header block.
  boost::asio::awaitable<void> sendWhole(StreamedExchange& exchange, local::HttpResponse& response);
  boost::asio::awaitable<void> sendInPieces(StreamedExchange& exchange, local::ResponseBody& body);

  // What forwarding a request to the local server shares, whole or streamed:
  // the call (or why none can be made), and what is done to the answer's
  // head before it goes back.
  Expected<local::HttpRequest> localCall(const protocol::RequestPayload& request) const;
  void answeredLocally(local::HttpResponse& response);

  boost::asio::io_context& ioc_;
  std::shared_ptr<TunnelSettings> settings_;

  // Read only by the reader, written only through `writer_` (and by
  // sendProjectID inside Open, before any task exists).
  std::unique_ptr<net::WebSocketEndpoint> conn_;
  net::LinkWriter writer_;

  // From the registration reply.
  std::string publicURL_;
  std::int64_t tcpPort_ = 0;
  std::string resumeSecret_;
  bool wsHandshake_ = false;
  // The largest response frame the service takes: what it announced, else
  // the largest frame there is. A local response beyond it is read no
  // further, and its request gets an error frame in its turn.
  std::uint64_t responseLimit_ = kLargestFrame;
  // The largest response head the service takes, as it announced: a local
  // response past it is answered with an error in its place.
  protocol::HeaderBound responseHead_;

  // Calls the local server; made on the first request, shared by all.
  std::unique_ptr<local::HttpClient> httpClient_;
  local::LocalResolver localResolver_;
  // The reader's sequence counter and the queue it hands results into. Only
  // the reader touches the counter.
  std::uint64_t requestSeq_ = 0;
  std::shared_ptr<ResultQueue> results_;
  std::size_t requestsOutstanding_ = 0;
  ResponseBudget responseBudget_;
  // The sequence number whose result leaves next.
  std::uint64_t nextToDeliver_ = 1;

  // The streaming extension, when taken up, and its exchanges by request ID.
  std::optional<protocol::StreamingOffer> streaming_;
  std::unordered_map<std::uint64_t, std::shared_ptr<StreamedExchange>> exchanges_;
  net::WindowBudget windowBudget_{protocol::kLinkWindowBudget};

  NoticeLimiter streamFailureNotices_;
  // Frames read and sent so far: how releaseMemoryWhenIdle sees activity.
  std::uint64_t linkActivity_ = 0;

  bool served_ = false;
  bool ended_ = false;
  // The extension "pools": offered, and the service's answer to a drain
  // (true: other links serve; false: this is the last).
  bool pools_ = false;
  std::optional<bool> drainAnswer_;
  // Why the link ended, once it has (not for a stop of our own).
  std::optional<std::string> loss_;
  net::Wakeup servingDone_;

  // Every task that serves the link. Declared after everything the tasks
  // use, so it is the first of them to go.
  net::TaskGroup tasks_;
};

}  // namespace brivvo::tunnel
