// Forwarding on a streaming link: every request is an exchange of its own,
// answered under its request ID as soon as the local server has answered,
// so a slow response holds back no other. A short answer that is whole at
// once goes as one response frame, as without the extension; any other goes
// as a head, then its body in pieces, each sent once the service has given
// credit for it, then an end. A request whose body streams in hands it to
// the local server piece by piece, and grants each piece again once it has
// been written there.

#include <algorithm>
#include <charconv>

#include "protocol/payloads.h"
#include "protocol/streaming.h"
#include "tunnel/streamed_exchange.h"
#include "tunnel/link.h"
#include "tunnel/stream_tasks.h"
#include "util/ascii.h"

namespace brivvo::tunnel {

using boost::asio::awaitable;
using protocol::Bytes;
using protocol::ByteView;

namespace {

// The body's length as the request head names it; nothing when it does not
// (the local server then gets it in chunks).
std::optional<std::uint64_t> declaredLength(const protocol::HeaderMap& headers) {
  for (const auto& [name, values] : headers) {
    if (values.empty() || !equalsIgnoringCase(name, "Content-Length")) continue;
    const std::string& text = values.front();
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec == std::errc() && end == text.data() + text.size()) return length;
  }
  return std::nullopt;
}

}  // namespace

void Link::handleStreamedRequest(ByteView payload, const std::shared_ptr<const Bytes>& message,
                                 bool bodyFollows) {
  auto request = protocol::decodeRequestPayload(payload);
  // Without an ID there is nothing to answer under; the service never sends
  // such a frame.
  if (!request) return;
  const std::uint64_t requestId = request->requestId;
  if (exchanges_.count(requestId)) return;
  auto exchange = std::make_shared<StreamedExchange>(requestId);
  if (bodyFollows) {
    exchange->body = std::make_shared<StreamedRequestBody>(
        ioc_.get_executor(), *streaming_, &windowBudget_, [this, requestId](std::uint32_t bytes) {
          (void)post(protocol::encodeWindowFrame(protocol::FlowKind::exchange, requestId, bytes));
        });
  }
  // Past its bounds the client takes no more work from the link: the
  // request is answered busy at once, and the reader goes on.
  const bool busy = requestsOutstanding_ >= settings_->maxRequests;
  ++requestsOutstanding_;
  exchanges_.emplace(requestId, exchange);
  exchange->task =
      spawn(serveExchange(exchange, std::move(*request), payload, message, busy), "request");
}

void Link::handleBodyData(ByteView payload, const std::shared_ptr<const Bytes>& message) {
  auto data = protocol::decodeBodyDataPayload(payload);
  if (!data) return;
  auto found = exchanges_.find(data->requestId);
  if (found == exchanges_.end() || !found->second->body) return;
  (void)found->second->body->add({message, data->data, false});
}

void Link::handleBodyEnd(ByteView payload) {
  auto end = protocol::decodeBodyEndPayload(payload);
  if (!end) return;
  auto found = exchanges_.find(end->requestId);
  if (found == exchanges_.end() || !found->second->body) return;
  found->second->body->end(end->error);
}

void Link::handleCancel(ByteView payload) {
  auto requestId = protocol::decodeCancelPayload(payload);
  if (!requestId) return;
  auto found = exchanges_.find(*requestId);
  if (found == exchanges_.end()) return;
  std::shared_ptr<StreamedExchange> exchange = std::move(found->second);
  exchanges_.erase(found);
  exchange->cancel();
}

void Link::handleWindow(ByteView payload) {
  auto window = protocol::decodeWindowPayload(payload);
  if (!window) return;
  switch (window->kind) {
    case protocol::FlowKind::exchange: {
      auto found = exchanges_.find(window->flowId);
      if (found != exchanges_.end() && found->second->responseCredit) {
        found->second->responseCredit->grant(window->increment);
      }
      return;
    }
    case protocol::FlowKind::webSocket:
      return streamCredit<wsRelay>(*this, static_cast<std::uint32_t>(window->flowId),
                                   window->increment);
    case protocol::FlowKind::tcp:
      return streamCredit<tcpRelay>(*this, static_cast<std::uint32_t>(window->flowId),
                                    window->increment);
  }
}

awaitable<void> Link::serveExchange(std::shared_ptr<StreamedExchange> exchange,
                                    protocol::RequestPayload request, ByteView payload,
                                    std::shared_ptr<const Bytes> message, bool busy) {
  // However the task ends (a cancel from the service included), the
  // exchange leaves the table and the count.
  struct Done {
    Link& link;
    StreamedExchange& exchange;
    ~Done() {
      auto found = link.exchanges_.find(exchange.requestId);
      if (found != link.exchanges_.end() && found->second.get() == &exchange) {
        link.exchanges_.erase(found);
      }
      if (link.requestsOutstanding_ > 0) --link.requestsOutstanding_;
      if (exchange.responseCredit) exchange.responseCredit->close();
    }
  } done{*this, *exchange};
  const std::uint64_t requestId = exchange->requestId;
  const std::uint64_t flow = net::exchangeFlow(requestId);
  auto failed = [&](std::string text) {
    return send(net::inFlow(protocol::encodeBodyEndFrame(requestId, text), flow));
  };

  if (settings_->beforeRequest) settings_->beforeRequest(requestId);
  if (busy) {
    reqResult answer = busyResult(payload, "it has too many requests outstanding");
    if (pools_) answer.headers[protocol::kBusyHeader] = {"1"};
    local::HttpResponse response{static_cast<int>(answer.statusCode), std::move(answer.headers),
                                 std::move(answer.body)};
    co_await sendWhole(*exchange, response);
    co_return;
  }
  auto call = localCall(request);
  if (!call) {
    (void)co_await failed(call.error().message);
    co_return;
  }
  if (exchange->body) {
    call->bodySource = exchange->body;
    call->bodyLength = declaredLength(request.headers);
  }

  if (!httpClient_) httpClient_ = std::make_unique<local::HttpClient>(ioc_);
  local::HttpOptions options;
  options.timeout = settings_->forwardTimeout;
  // The visitor's own Accept-Encoding goes as it came, and the body comes
  // back as the local server encoded it: a stream is never inflated here.
  options.mayAskGzip = false;
  local::StreamedResult outcome =
      co_await httpClient_->Stream(std::move(*call), std::move(options), streaming_->maxFrame);
  // The request's bytes are no longer needed: its body has gone.
  message.reset();
  if (!outcome.head.ok()) {
    (void)co_await failed(stagePrefix(outcome.head.error->stage) + outcome.head.error->message);
    co_return;
  }
  local::HttpResponse& response = outcome.head.response;
  answeredLocally(response);
  if (!outcome.body) {
    co_await sendWhole(*exchange, response);
    co_return;
  }
  auto head = protocol::encodeResponseHeadFrame(requestId, response.status, response.headers,
                                                responseHead_);
  if (!head) {
    (void)co_await failed(head.error().message);
    co_return;
  }
  exchange->responseCredit.emplace(ioc_.get_executor(), streaming_->window);
  const Expected<void> sent = co_await send(net::inFlow(std::move(*head), flow));
  if (!sent) co_return;
  co_await sendInPieces(*exchange, *outcome.body);
}

awaitable<void> Link::sendWhole(StreamedExchange& exchange, local::HttpResponse& response) {
  const std::uint64_t requestId = exchange.requestId;
  const std::uint64_t flow = net::exchangeFlow(requestId);
  auto head = protocol::encodeResponseFrameHead(requestId, response.status, response.headers,
                                                response.body.size(), responseHead_);
  if (head) {
    net::OutFrame whole{std::move(*head), std::move(response.body)};
    whole.flow = flow;
    (void)co_await send(std::move(whole));
    co_return;
  }
  // A header block over 65535 bytes does not fit a response frame; a head
  // frame has room for it (within the service's bound), and the body follows
  // in data frames under the service's credit, as a streamed one does. Unlike
  // a streamed one, its end is known: once the last byte has gone, the end
  // goes without waiting for more credit. Everything stops at the first send
  // that fails.
  auto streamedHead = protocol::encodeResponseHeadFrame(requestId, response.status,
                                                        response.headers, responseHead_);
  if (!streamedHead) {
    (void)co_await send(
        net::inFlow(protocol::encodeBodyEndFrame(requestId, streamedHead.error().message), flow));
    co_return;
  }
  // Made before the head goes, so no grant the head brings is missed.
  net::SendCredit& credit =
      exchange.responseCredit.emplace(ioc_.get_executor(), streaming_->window);
  Expected<void> sent = co_await send(net::inFlow(std::move(*streamedHead), flow));
  const ByteView body(response.body);
  for (std::size_t at = 0; sent && at < body.size();) {
    const bool mayGo = co_await credit.available();
    if (!mayGo) co_return;
    const std::size_t n =
        std::min({credit.left(), std::size_t{streaming_->maxFrame}, body.size() - at});
    credit.spend(n);
    sent = co_await send(
        net::inFlow(protocol::encodeBodyDataFrame(requestId, body.subspan(at, n)), flow));
    at += n;
  }
  if (sent) (void)co_await send(net::inFlow(protocol::encodeBodyEndFrame(requestId), flow));
}

awaitable<void> Link::sendInPieces(StreamedExchange& exchange, local::ResponseBody& body) {
  const std::uint64_t requestId = exchange.requestId;
  const std::uint64_t flow = net::exchangeFlow(requestId);
  net::SendCredit& credit = *exchange.responseCredit;
  for (;;) {
    // Nothing is read from the local server while the service has no room:
    // a visitor that reads slowly slows the local server, not this client's
    // memory.
    const bool mayRead = co_await credit.available();
    if (!mayRead) co_return;
    const std::size_t most = std::min<std::size_t>(credit.left(), streaming_->maxFrame);
    local::ResponseBody::Piece piece = co_await body.read(most, settings_->forwardTimeout);
    if (piece.failure) {
      (void)co_await send(net::inFlow(
          protocol::encodeBodyEndFrame(requestId, "read body: " + *piece.failure), flow));
      co_return;
    }
    if (piece.end) {
      (void)co_await send(net::inFlow(protocol::encodeBodyEndFrame(requestId), flow));
      co_return;
    }
    credit.spend(piece.data.size());
    net::OutFrame frame =
        piece.owned.empty()
            ? net::inFlow(protocol::encodeBodyDataFrame(requestId, piece.data), flow)
            : net::bodyDataFrame(requestId, std::move(piece.owned));
    const Expected<void> sent = co_await send(std::move(frame));
    if (!sent) co_return;
  }
}

}  // namespace brivvo::tunnel
