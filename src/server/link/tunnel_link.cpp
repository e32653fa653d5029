// The service's side of a tunnel link: its writer and reader, the exchanges
// it carries, the stream table and the tunnel's public TCP port.

#include "server/link/tunnel_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/accept_loop.h"
#include "protocol/payloads.h"
#include "protocol/streaming.h"
#include "server/link/close_codes.h"
#include "server/link/public_streams.h"
#include "server/record/metrics.h"
#include "server/record/recording.h"
#include "server/rules/body_budget.h"
#include "server/rules/limits.h"
#include "server/rules/options.h"
#include "util/deadline.h"
#include "util/log.h"

namespace brivvo::server {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

std::string readEndText(const net::ReadResult& ended) {
  if (ended.end() == net::ReadEnd::peerClosed) return "the client closed the connection";
  return ended.error().message;
}

}  // namespace

// A WebSocket open waiting for the client's report.
struct TunnelLink::OpenWait {
  explicit OpenWait(const asio::any_io_executor& executor) : arrived(executor) {}
  net::Wakeup arrived;
  std::optional<WSOpened> report;
};

TunnelLink::TunnelLink(LinkHost& host, std::shared_ptr<net::WebSocketEndpoint> peer,
                       Registration registration)
    : host_(host),
      peer_(std::move(peer)),
      registration_(std::move(registration)),
      writer_(host_.executor()) {}

void TunnelLink::admitted(std::string name, std::shared_ptr<TunnelRecord> record,
                          std::optional<std::uint16_t> tcpPort) {
  name_ = std::move(name);
  publicHost_ = tunnelHost(name_, host_.domain());
  record_ = std::move(record);
  tcpPort_ = tcpPort;
  if (record_) number_ = record_->linkJoined(client_);
  admittedAt_ = std::chrono::steady_clock::now();
}

bool TunnelLink::settled() const {
  if (!settledForGood_) {
    settledForGood_ =
        tookUp_ || ended_ || std::chrono::steady_clock::now() - admittedAt_ >= kTakeUpWait;
  }
  return settledForGood_;
}

asio::awaitable<void> TunnelLink::awaitSettled() {
  if (settled()) co_return;
  auto self = shared_from_this();
  if (!settling_) {
    settling_.emplace(host_.executor());
    settling_->expires_at(admittedAt_ + kTakeUpWait);
  }
  (void)co_await settling_->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> TunnelLink::run(std::string reply) {
  auto self = shared_from_this();
  // The reply goes out before any frame: the client reads it as the first
  // message after its registration.
  const Expected<void> replied = co_await peer_->write(protocol::asBytes(reply), /*text=*/true);
  if (!replied) end("write registration reply: " + replied.error().message);
  if (ended_) {
    // Ended before the writer existed (say, the service stopped meanwhile):
    // nobody else will cut the connection.
    (void)peer_->abort();
  } else {
    host_.spawnCloser(writeLoop(), "link writer");
    if (tcpPort_) host_.spawn(acceptTcpLoop(), "tcp acceptor");
    // Every byte of a whole answer counts against the service's budget
    // before it is read (the reader holds nothing past it); the link lives
    // as long as its reader, which alone asks.
    peer_->holdMessages([this](protocol::ByteView head, std::uint64_t length) {
      return holdMessage(head, length);
    });
    co_await readLoop();
    peer_->holdMessages(nullptr);
  }
  log::Printf("tunnel " + name_ + " ended: " + endReason_);
}

asio::awaitable<void> TunnelLink::writeLoop() {
  auto self = shared_from_this();
  const Error stoppedBy = co_await writer_.run(*peer_);
  // A failed write ended the writer; the link goes with it.
  end(stoppedBy.message);
  // The writer alone closes, so a close frame never cuts into a frame.
  if (closeWith_) {
    Deadline limit = cutWhenLate(host_.executor(), host_.closeLimit(), peer_);
    (void)co_await peer_->close(closeWith_->first, closeWith_->second);
  }
  (void)peer_->abort();
}

asio::awaitable<void> TunnelLink::readLoop() {
  // Only decodes and hands over: nothing here waits for anything but the
  // link, so one slow public connection holds up no other request or stream.
  while (!ended_) {
    net::ReadResult message = co_await peer_->read();
    if (!message) {
      end(readEndText(message));
      break;
    }
    const std::shared_ptr<const protocol::Bytes>& owner = message.message().data;
    if (message.message().oversized) {
      dropOversized(*owner);
      continue;
    }
    auto frame = protocol::decodeFrame(*owner);
    if (!frame) continue;  // not a frame: dropped
    dispatch(frame->type, frame->payload, owner);
  }
}

void TunnelLink::dispatch(std::uint8_t type, protocol::ByteView payload,
                          const std::shared_ptr<const protocol::Bytes>& owner) {
  switch (type) {
    case protocol::kFrameResponse:
    case protocol::kFrameError:
    case protocol::kFrameResponseHead:
    case protocol::kFrameBodyData:
    case protocol::kFrameBodyEnd:
    case protocol::kFrameWindow:
      if (streaming_) return dispatchStreaming(type, payload, owner);
      break;
    case protocol::kFrameWSData:
    case protocol::kFrameTCPData:
    case protocol::kFrameWSClose:
    case protocol::kFrameTCPClose:
      return dispatchStream(type, payload, owner);
    case protocol::kFrameWSOpened:
      return wsOpened(payload);
    case protocol::kFrameTakeUp:
      return takeUp(payload);
    case protocol::kFrameDrain:
      return drainAsked();
    default:
      return;  // not a frame the client sends: dropped
  }
  if (type == protocol::kFrameResponse) {
    auto response = protocol::decodeResponsePayload(payload, kResponseHeadBound);
    if (!response) return;  // malformed: dropped
    answerInOrder(response->requestId, answerOf(*response, owner));
  } else if (type == protocol::kFrameError) {
    answerInOrder(std::nullopt, LinkAnswer::failed(AnswerFailure::clientError,
                                                   protocol::decodeErrorPayload(payload)));
  }
}

void TunnelLink::dispatchStream(std::uint8_t type, protocol::ByteView payload,
                                const std::shared_ptr<const protocol::Bytes>& owner) {
  const bool webSocket = type == protocol::kFrameWSData || type == protocol::kFrameWSClose;
  if (type == protocol::kFrameWSData || type == protocol::kFrameTCPData) {
    // Both data payloads begin with the stream ID.
    if (payload.size() < 4) return;
    auto found = streams_.find(protocol::getU32(payload.data()));
    if (found == streams_.end() || found->second->isWebSocket() != webSocket) return;
    countStreamBytes(0, streamPayloadDataBytes(type, payload));
    found->second->fromClient(payload, owner);
    return;
  }
  std::uint16_t code = 0;
  std::string_view reason;
  std::optional<std::uint32_t> streamId;
  if (webSocket) {
    if (auto close = protocol::decodeWSCloseWithReason(payload)) {
      streamId = close->streamId;
      code = close->code;
      reason = close->reason;
    }
  } else {
    streamId = protocol::decodeTCPClosePayload(payload);
  }
  if (!streamId) return;
  auto found = streams_.find(*streamId);
  if (found == streams_.end() || found->second->isWebSocket() != webSocket) return;
  auto stream = std::move(found->second);
  streams_.erase(found);
  countStream(*stream, false);
  stream->closedByClient(code, reason);
}

void TunnelLink::wsOpened(protocol::ByteView payload) {
  auto opened = protocol::decodeWSOpenedPayload(payload);
  if (!opened) return;
  auto waiting = opening_.find(opened->streamId);
  if (waiting == opening_.end()) return;  // given up already
  std::shared_ptr<OpenWait> wait = std::move(waiting->second);
  opening_.erase(waiting);
  WSOpened report{opened->status, std::string(opened->text)};
  if (report.status != 101) {
    if (auto found = streams_.find(opened->streamId); found != streams_.end()) {
      found->second->openRefused(report.publicStatus(), report.refusal());
    }
  }
  wait->report = std::move(report);
  wait->arrived.notify();
}

void TunnelLink::takeUp(protocol::ByteView payload) {
  // Only what this service offered can be taken up; the client sends it
  // right after the reply, and streaming counts only before the first
  // request or stream, which would otherwise have gone without it.
  const TakeUp taken = parseTakeUp(payload);
  tookUp_ = true;
  if (settling_) settling_->cancel();
  if (taken.wsHandshake) wsHandshake_ = true;
  if (taken.streaming && host_.options().streaming && nextRequestId_ == 1 && nextStreamId_ == 1) {
    streaming_ = protocol::StreamingOffer{};
  }
}

void TunnelLink::drainAsked() {
  // Told once; the answer is one byte: 1, the others take over and this
  // link gets nothing new; 0, it is the last and serves on until it ends.
  if (draining_) return;
  const bool others = host_.othersServe(*this);
  draining_ = others;
  if (others && record_) record_->linkDraining(number_);
  const std::uint8_t answer = others ? 1 : 0;
  postFrame(protocol::encodeFrame(protocol::kFrameDrained, protocol::ByteView(&answer, 1)));
}

void TunnelLink::takeTcp(asio::ip::tcp::socket socket) {
  if (ended_ || !roomForStream()) return;
  host_.spawn(relayTcp(shared_from_this(), std::move(socket)), "tcp stream");
}

std::shared_ptr<LinkExchange> TunnelLink::exchangeById(std::uint64_t requestId) const {
  auto found = exchanges_.find(requestId);
  return found == exchanges_.end() ? nullptr : found->second;
}

void TunnelLink::dispatchStreaming(std::uint8_t type, protocol::ByteView payload,
                                   const std::shared_ptr<const protocol::Bytes>& owner) {
  switch (type) {
    case protocol::kFrameResponse:
      return responseById(payload, owner);
    case protocol::kFrameResponseHead:
      return responseHeadById(payload);
    case protocol::kFrameBodyData: {
      auto data = protocol::decodeBodyDataPayload(payload);
      if (!data) return;
      auto exchange = exchangeById(data->requestId);
      if (!exchange || !exchange->bodyFollows()) return;
      if (!exchange->bodyPiece({owner, data->data, false})) {
        // Beyond its credit: this exchange ends, the link goes on.
        exchange->abort(AnswerFailure::clientError,
                        "the tunnel's client sent more than the exchange's window");
        closeExchange(*exchange, /*cancel=*/true);
      }
      return;
    }
    case protocol::kFrameBodyEnd:
      return bodyEndById(payload);
    case protocol::kFrameWindow:
      return window(payload);
    default:
      // An error frame names no request: on a link that answers by ID it
      // cannot be placed, and is dropped.
      return;
  }
}

void TunnelLink::responseById(protocol::ByteView payload,
                              const std::shared_ptr<const protocol::Bytes>& owner) {
  auto response = protocol::decodeResponsePayload(payload, kResponseHeadBound);
  if (!response) return;
  auto exchange = exchangeById(response->requestId);
  // Given up already: a late answer is dropped; so is a second answer to an
  // exchange whose head came, which goes on with its body.
  if (!exchange || exchange->hasAnswer()) return;
  exchanges_.erase(response->requestId);
  exchange->answered(answerOf(*response, owner));
}

LinkAnswer TunnelLink::answerOf(protocol::ResponsePayload& response,
                                const std::shared_ptr<const protocol::Bytes>& owner) {
  if (response.headRefused) return refusedHead(*response.headRefused);
  LinkAnswer reply;
  reply.status = response.statusCode;
  reply.headers = std::move(response.headers);
  reply.message = owner;
  reply.body = response.body;
  return reply;
}

void TunnelLink::responseHeadById(protocol::ByteView payload) {
  auto head = protocol::decodeResponseHeadPayload(payload, kResponseHeadBound);
  if (!head) return;
  auto exchange = exchangeById(head->requestId);
  if (!exchange || exchange->hasAnswer()) return;
  if (head->headRefused) {
    // Its body is of no use now: the client is told to stop it, and what of
    // it is already on the way is dropped.
    exchange->answered(refusedHead(*head->headRefused));
    closeExchange(*exchange, /*cancel=*/true);
    return;
  }
  LinkAnswer reply;
  reply.status = head->statusCode;
  reply.headers = std::move(head->headers);
  reply.bodyFollows = true;
  exchange->answered(std::move(reply));
}

void TunnelLink::bodyEndById(protocol::ByteView payload) {
  auto ended = protocol::decodeBodyEndPayload(payload);
  if (!ended) return;
  auto exchange = exchangeById(ended->requestId);
  if (!exchange) return;
  exchanges_.erase(ended->requestId);
  if (exchange->hasAnswer()) {
    exchange->bodyEnded(ended->error);
    return;
  }
  // An end with no head: the request failed on the client's side.
  exchange->answered(LinkAnswer::failed(
      AnswerFailure::clientError,
      ended->error.empty() ? std::string("no answer") : std::string(ended->error)));
}

void TunnelLink::window(protocol::ByteView payload) {
  auto window = protocol::decodeWindowPayload(payload);
  if (!window) return;
  if (window->kind == protocol::FlowKind::exchange) {
    if (auto exchange = exchangeById(window->flowId)) exchange->grantRequest(window->increment);
    return;
  }
  auto found = streams_.find(static_cast<std::uint32_t>(window->flowId));
  if (found == streams_.end()) return;
  if (found->second->isWebSocket() != (window->kind == protocol::FlowKind::webSocket)) return;
  found->second->creditFromClient(window->increment);
}

std::shared_ptr<void> TunnelLink::holdMessage(protocol::ByteView head, std::uint64_t length) {
  // What no budget counts: its holder holds nothing.
  static int uncounted = 0;
  static const std::shared_ptr<void> kUncounted(std::shared_ptr<void>(), &uncounted);
  if (head.size() < protocol::kFrameHeaderSize || head[0] != protocol::kFrameMarker ||
      head[1] != protocol::kFrameResponse) {
    return kUncounted;
  }
  // A streaming link's client sends a response whole only when its body
  // fits one data frame; a larger one would be held whole against the
  // credit every other body of the link flows under.
  if (streaming_) {
    constexpr std::uint64_t kMostWholeHead = protocol::kFrameHeaderSize + 12 + 0xFFFF;
    if (length > kMostWholeHead + streaming_->maxFrame) {
      dropped_ = LinkAnswer::failed(
          AnswerFailure::clientError,
          "the tunnel's client sent a whole response larger than a data frame (" +
              std::to_string(streaming_->maxFrame) + " bytes of body)");
      log::Printf("tunnel " + name_ + ": dropped a whole response larger than a data frame");
      return nullptr;
    }
  }
  auto claim = std::make_shared<BodyClaim>(host_.bodyBudget());
  if (!claim->growTo(length)) {
    dropped_ =
        LinkAnswer::failed(AnswerFailure::busy, "the service holds as many answers as it may");
    return nullptr;
  }
  return claim;
}

void TunnelLink::dropOversized(protocol::ByteView prefix) {
  // One response dropped costs its own request, not the tunnel: it was read
  // to its end, and its request is answered in its turn, with why: the
  // reader's hold refused it, or it was past the limit on a message.
  LinkAnswer why;
  if (dropped_) {
    why = std::move(*dropped_);
    dropped_.reset();
  } else {
    const std::string limit = std::to_string(host_.options().maxResponse);
    why =
        LinkAnswer::failed(AnswerFailure::clientError,
                           "the response is larger than the service accepts (" + limit + " bytes)");
    log::Printf("tunnel " + name_ + ": dropped a message over the limit of " + limit + " bytes");
  }
  constexpr std::size_t kHeadWithId = protocol::kFrameHeaderSize + 8;
  if (prefix.size() < kHeadWithId || prefix[0] != protocol::kFrameMarker ||
      prefix[1] != protocol::kFrameResponse) {
    return;
  }
  const std::uint64_t requestId = protocol::getU64(prefix.data() + protocol::kFrameHeaderSize);
  if (!streaming_) return answerInOrder(requestId, std::move(why));
  if (auto exchange = exchangeById(requestId)) {
    exchanges_.erase(requestId);
    exchange->answered(std::move(why));
  }
}

LinkAnswer TunnelLink::refusedHead(const std::string& why) {
  // Like a response over the limit, it costs its own request, not the link.
  log::Printf("tunnel " + name_ + ": refused a response head: " + why);
  return LinkAnswer::failed(AnswerFailure::clientError,
                            "the response head is larger than the service accepts (" + why + ")");
}

void TunnelLink::answerInOrder(std::optional<std::uint64_t> requestId, LinkAnswer answer) {
  auto due = order_.take(requestId);
  if (!due) {
    // Answering anything now could give a response to the wrong request.
    end("protocol violation: " + due.error().message, kCloseProtocol);
    return;
  }
  if (*due) (*due)(std::move(answer));
}

// ---- Exchanges ----

std::optional<std::pair<AnswerFailure, std::string>> TunnelLink::refuseRequest(
    std::size_t frameBytes, std::size_t unanswered) {
  if (ended_) return std::pair(AnswerFailure::linkEnded, endReason_);
  // A client that reads slowly (or not at all) must not make the service
  // hold every request sent its way: past the backlog, new ones get 503.
  const std::size_t backlog = writer_.heldBytes();
  if (backlog > 0 && backlog + frameBytes > host_.options().linkBacklog) {
    return std::pair(AnswerFailure::busy,
                     std::string("its client is not taking requests as fast as they come"));
  }
  // Every request the client read stays outstanding until it answers; one
  // that never answers would make the link hold more with each public
  // request.
  if (unanswered >= host_.options().maxUnanswered) {
    end("protocol violation: the client left " + std::to_string(unanswered) +
            " requests unanswered",
        kCloseProtocol);
    return std::pair(AnswerFailure::linkEnded, endReason_);
  }
  return std::nullopt;
}

TunnelLink::Opened TunnelLink::open(const PublicRequest& request, bool bodyFollows) {
  Opened opened;
  if (ended_) {
    opened.failure = AnswerFailure::linkEnded;
    opened.text = endReason_;
    return opened;
  }
  // Only a request that goes out takes its ID: the order finds an entry by
  // its distance from the oldest, so the IDs it holds must have no gaps.
  const std::uint64_t requestId = nextRequestId_;
  auto lines = headerLinesOf(request.headers);
  auto frame = bodyFollows ? protocol::encodeRequestHeadFrame(requestId, request.method,
                                                              request.target, lines)
                           : protocol::encodeRequestFrame(requestId, request.method, request.target,
                                                          lines, request.body);
  if (!frame) {
    opened.failure = AnswerFailure::refused;
    opened.text = frame.error().message;
    return opened;
  }
  if (auto refused = refuseRequest(frame->size(), streaming_ ? exchanges_.size() : order_.size())) {
    opened.failure = refused->first;
    opened.text = std::move(refused->second);
    return opened;
  }
  ++nextRequestId_;
  auto exchange = std::make_shared<LinkExchange>(host_.executor(), requestId, streaming_,
                                                 &windowBudget_, bodyFollows && streaming_);
  net::OutFrame out(std::move(*frame));
  out.withdrawKey = requestId;
  if (streaming_) {
    exchanges_.emplace(requestId, exchange);
    out.flow = net::exchangeFlow(requestId);
  } else {
    // The order entry and the frame are queued in one step, with no
    // suspension between them, so the order matches the frames on the link.
    order_.push(requestId, [weak = std::weak_ptr<LinkExchange>(exchange)](LinkAnswer answer) {
      if (auto waiting = weak.lock()) waiting->answered(std::move(answer));
    });
  }
  writer_.post(std::move(out));
  opened.exchange = std::move(exchange);
  return opened;
}

void TunnelLink::answerTooLate(LinkExchange& exchange) {
  if (exchange.hasAnswer()) return;
  // The visitor gets 504 now. A request still queued is taken back, so it
  // never reaches the local server after its visitor was told it failed (a
  // retry would otherwise do it twice); one already sent is stopped on a
  // streaming link, and answered in its turn (the answer dropped) on one
  // that answers in order.
  const bool withdrawn = writer_.withdraw(exchange.requestId());
  if (streaming_) {
    closeExchange(exchange, /*cancel=*/!withdrawn);
  } else if (withdrawn) {
    order_.remove(exchange.requestId());
  } else {
    order_.abandon(exchange.requestId());
  }
  exchange.abort(AnswerFailure::timedOut, "timed out");
}

asio::awaitable<Expected<void>> TunnelLink::sendBodyPiece(LinkExchange& exchange,
                                                          protocol::Bytes data) {
  auto self = shared_from_this();
  exchange.spendRequestCredit(data.size());
  co_return co_await writer_.send(net::bodyDataFrame(exchange.requestId(), std::move(data)));
}

void TunnelLink::endRequestBody(LinkExchange& exchange) {
  if (ended_ || exchange.hasAnswer()) return;
  postFrame(net::inFlow(protocol::encodeBodyEndFrame(exchange.requestId(), {}),
                        net::exchangeFlow(exchange.requestId())));
}

void TunnelLink::answerWritten(LinkExchange& exchange, std::size_t bytes) {
  const std::uint32_t grant = exchange.written(bytes);
  if (grant > 0 && !ended_) {
    postFrame(
        protocol::encodeWindowFrame(protocol::FlowKind::exchange, exchange.requestId(), grant));
  }
}

void TunnelLink::closeExchange(LinkExchange& exchange, bool cancel) {
  if (!exchange.byId()) return;  // answered in its turn, whatever the public side does
  auto found = exchanges_.find(exchange.requestId());
  const bool open = found != exchanges_.end() && found->second.get() == &exchange;
  if (open) exchanges_.erase(found);
  // A client that has sent the answer's end has nothing left to stop.
  if (cancel && open && !ended_) {
    postFrame(net::inFlow(protocol::encodeCancelFrame(exchange.requestId()),
                          net::exchangeFlow(exchange.requestId())));
  }
}

// ---- WebSockets opened through the client ----

int TunnelLink::WSOpened::publicStatus() const {
  return status >= 400 && status <= 599 ? status : 502;
}

std::string TunnelLink::WSOpened::refusal() const {
  if (status >= 400 && status <= 599) return "refused by the local server";
  return text.empty() ? std::string("not opened") : "not opened: " + text;
}

asio::awaitable<TunnelLink::WSOpened> TunnelLink::awaitOpened(std::uint32_t streamId,
                                                              std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  if (ended_) co_return WSOpened{0, "the tunnel ended"};
  auto wait = std::make_shared<OpenWait>(host_.executor());
  opening_.insert_or_assign(streamId, wait);
  Deadline late(host_.executor(), limit, [weak = std::weak_ptr<OpenWait>(wait)] {
    if (auto waiting = weak.lock()) waiting->arrived.notify();
  });
  while (!wait->report && !late.expired()) {
    const error_code ec = co_await wait->arrived.wait();
    if (ec) break;
  }
  if (wait->report) co_return std::move(*wait->report);
  if (auto found = opening_.find(streamId); found != opening_.end() && found->second == wait) {
    opening_.erase(found);
  }
  co_return WSOpened{
      0, "no answer from the tunnel's client within " + std::to_string(limit.count()) + " ms"};
}

// ---- Streams ----

std::optional<std::uint32_t> TunnelLink::attachStream(std::shared_ptr<RelayedStream> stream) {
  // end() has emptied the table already and would never tell a stream added
  // now that the tunnel is gone.
  if (ended_) return std::nullopt;
  // IDs wrap after 2^32 streams; one still open is skipped, as is 0.
  while (nextStreamId_ == 0 || streams_.count(nextStreamId_)) ++nextStreamId_;
  std::uint32_t streamId = nextStreamId_++;
  countStream(*stream, true);
  streams_.emplace(streamId, std::move(stream));
  return streamId;
}

void TunnelLink::detachStream(std::uint32_t streamId, const RelayedStream* stream) {
  auto found = streams_.find(streamId);
  if (found != streams_.end() && found->second.get() == stream) {
    countStream(*stream, false);
    streams_.erase(found);
  }
}

bool TunnelLink::roomForStream() const {
  return streams_.size() < host_.options().maxStreamsPerTunnel;
}

void TunnelLink::postFrame(net::OutFrame frame) { (void)writer_.post(std::move(frame)); }

asio::awaitable<Expected<void>> TunnelLink::send(net::OutFrame frame) {
  auto self = shared_from_this();
  countStreamBytes(streamDataBytes(frame.bytes, frame.tail.size()), 0);
  co_return co_await writer_.send(std::move(frame));
}

void TunnelLink::countStream(const RelayedStream& stream, bool opened) {
  const bool webSocket = stream.isWebSocket();
  ServiceMetrics& metrics = host_.metrics();
  if (opened) {
    metrics.streamOpened(webSocket);
    if (record_) record_->streamOpened(webSocket);
  } else {
    metrics.streamClosed(webSocket);
    if (record_) record_->streamClosed(webSocket);
  }
}

void TunnelLink::countStreamBytes(std::uint64_t in, std::uint64_t out) {
  if (in == 0 && out == 0) return;
  host_.metrics().countBytes(in, out);
  if (record_) record_->countStreamBytes(in, out);
}

void TunnelLink::end(std::string reason, std::optional<std::uint16_t> closeCode) {
  if (ended_) return;
  ended_ = true;
  endReason_ = std::move(reason);
  if (settling_) settling_->cancel();
  if (record_) {
    // The tunnel is offline once its last link (of a pool, its last
    // member) has gone.
    record_->linkLeft(number_);
    if (record_->links().empty()) record_->wentOffline(WallClock::now());
  }
  if (closeCode) closeWith_.emplace(*closeCode, closeReason(endReason_));
  // Frames not yet written are of no use now; the writer wakes, sends the
  // close frame if there is one, and cuts the connection.
  writer_.close(Error{endReason_});
  if (!closeCode) (void)peer_->abort();
  host_.linkEnded(shared_from_this());
  const LinkAnswer gone = LinkAnswer::failed(AnswerFailure::linkEnded, endReason_);
  for (auto& deliver : order_.drain()) deliver(gone);
  auto exchanges = std::move(exchanges_);
  exchanges_.clear();
  for (auto& [requestId, exchange] : exchanges) {
    exchange->abort(AnswerFailure::linkEnded, "the tunnel's link ended");
  }
  auto opening = std::move(opening_);
  opening_.clear();
  for (auto& [streamId, wait] : opening) {
    wait->report = WSOpened{0, "the tunnel ended"};
    wait->arrived.notify();
  }
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [streamId, stream] : streams) {
    countStream(*stream, false);
    stream->linkEnded();
  }
}

asio::awaitable<void> TunnelLink::acceptTcpLoop() {
  auto self = shared_from_this();
  // Connections wait in the backlog meanwhile.
  co_await awaitSettled();
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor = host_.tcpAcceptor(*tcpPort_);
  if (!acceptor) co_return;
  // The handler is built apart from the co_await: GCC 12 destroys what a
  // lambda captures by copy twice when it is made in a co_await's statement.
  const std::string what = "tunnel " + name_ + " tcp port";
  auto accepted = [this, self](asio::ip::tcp::socket socket) {
    if (ended_) {
      // Another link of the pool serves the port on: the connection is its.
      if (auto other = host_.linkFor(name_); other && other.get() != this) {
        other->takeTcp(std::move(socket));
      }
      return false;
    }
    if (draining_ && host_.othersServe(*this)) {
      if (auto other = host_.linkFor(name_); other && other.get() != this) {
        other->takeTcp(std::move(socket));
        return true;
      }
    }
    // As many streams as the tunnel may have: this connection is refused.
    if (roomForStream()) host_.spawn(relayTcp(self, std::move(socket)), "tcp stream");
    return true;
  };
  co_await net::acceptConnections(acceptor, what, accepted);
}

}  // namespace brivvo::server
