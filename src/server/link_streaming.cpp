// The service's side of the streaming extension on a link: every public
// request is an exchange of its own, answered under its request ID in
// whatever order the answers come; a request's body may follow its head in
// pieces, each sent once the client has given credit for it, and an answer
// may come as a head whose body follows in pieces, granted again once they
// have been written to the visitor.

#include "protocol/payloads.h"
#include "protocol/streaming.h"
#include "server/forward_rules.h"
#include "server/service.h"

namespace brivvo::server {
namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

void TunnelLink::dispatchStreaming(std::uint8_t type, protocol::ByteView payload,
                                   const std::shared_ptr<const protocol::Bytes>& owner) {
  auto exchangeOf = [&](std::uint64_t requestId) -> std::shared_ptr<LinkExchange> {
    auto found = exchanges_.find(requestId);
    return found == exchanges_.end() ? nullptr : found->second;
  };
  switch (type) {
    case protocol::kFrameResponse: {
      auto response = protocol::decodeResponsePayload(payload, kResponseHeadBound);
      if (!response) return;
      auto exchange = exchangeOf(response->requestId);
      if (!exchange) return;  // given up already: a late answer is dropped
      exchanges_.erase(response->requestId);
      if (response->headRefused) {
        exchange->answered(std::make_shared<ForwardAnswer>(refusedHead(*response->headRefused)),
                           /*bodyFollows=*/false);
        return;
      }
      auto reply = std::make_shared<ForwardAnswer>();
      reply->status = response->statusCode;
      reply->headers = std::move(response->headers);
      reply->message = owner;
      reply->body = response->body;
      exchange->answered(std::move(reply), /*bodyFollows=*/false);
      return;
    }
    case protocol::kFrameResponseHead: {
      auto head = protocol::decodeResponseHeadPayload(payload, kResponseHeadBound);
      if (!head) return;
      auto exchange = exchangeOf(head->requestId);
      if (!exchange || exchange->answer()) return;
      if (head->headRefused) {
        // Its body is of no use now: the client is told to stop it, and
        // what of it is already on the way is dropped.
        exchange->answered(std::make_shared<ForwardAnswer>(refusedHead(*head->headRefused)),
                           /*bodyFollows=*/false);
        closeExchange(*exchange, /*cancel=*/true);
        return;
      }
      auto reply = std::make_shared<ForwardAnswer>();
      reply->status = head->statusCode;
      reply->headers = std::move(head->headers);
      exchange->answered(std::move(reply), /*bodyFollows=*/true);
      return;
    }
    case protocol::kFrameBodyData: {
      auto data = protocol::decodeBodyDataPayload(payload);
      if (!data) return;
      auto exchange = exchangeOf(data->requestId);
      if (!exchange || !exchange->bodyFollows()) return;
      if (!exchange->bodyPiece({owner, data->data, false})) {
        // Beyond its credit: this exchange ends, the link goes on.
        exchange->abort("the tunnel's client sent more than the exchange's window");
        closeExchange(*exchange, /*cancel=*/true);
      }
      return;
    }
    case protocol::kFrameBodyEnd: {
      auto end = protocol::decodeBodyEndPayload(payload);
      if (!end) return;
      auto exchange = exchangeOf(end->requestId);
      if (!exchange) return;
      exchanges_.erase(end->requestId);
      if (exchange->answer()) {
        exchange->bodyEnded(end->error);
        return;
      }
      // An end with no head: the request failed on the client's side.
      auto reply = std::make_shared<ForwardAnswer>();
      reply->kind = ForwardAnswer::Kind::clientError;
      reply->text = end->error.empty() ? std::string("no answer") : std::string(end->error);
      exchange->answered(std::move(reply), /*bodyFollows=*/false);
      return;
    }
    case protocol::kFrameWindow: {
      auto window = protocol::decodeWindowPayload(payload);
      if (!window) return;
      if (window->kind == protocol::FlowKind::exchange) {
        if (auto exchange = exchangeOf(window->flowId)) {
          exchange->grantRequest(window->increment);
        }
        return;
      }
      auto found = streams_.find(static_cast<std::uint32_t>(window->flowId));
      if (found == streams_.end()) return;
      if (found->second->isWebSocket() != (window->kind == protocol::FlowKind::webSocket)) return;
      found->second->creditFromClient(window->increment);
      return;
    }
    default:
      // An error frame names no request: on a link that answers by ID it
      // cannot be placed, and is dropped.
      return;
  }
}

TunnelLink::Opened TunnelLink::openExchange(const PublicRequest& request, bool bodyFollows) {
  Opened opened;
  if (ended_) {
    opened.refusal.kind = ForwardAnswer::Kind::linkEnded;
    opened.refusal.text = endReason_;
    return opened;
  }
  const std::uint64_t requestId = nextRequestId_++;
  auto lines = headerLinesOf(request.headers);
  auto frame = bodyFollows ? protocol::encodeRequestHeadFrame(requestId, request.method,
                                                              request.target, lines)
                           : protocol::encodeRequestFrame(requestId, request.method, request.target,
                                                          lines, request.body);
  if (!frame) {
    opened.refusal.kind = ForwardAnswer::Kind::refused;
    opened.refusal.text = frame.error().message;
    return opened;
  }
  const std::size_t backlog = writer_.heldBytes();
  if (backlog > 0 && backlog + frame->size() > service_->options().linkBacklog) {
    opened.refusal.kind = ForwardAnswer::Kind::busy;
    opened.refusal.text = "its client is not taking requests as fast as they come";
    return opened;
  }
  if (exchanges_.size() >= service_->options().maxUnanswered) {
    end("protocol violation: the client left " + std::to_string(exchanges_.size()) +
            " requests unanswered",
        kCloseProtocol);
    opened.refusal.kind = ForwardAnswer::Kind::linkEnded;
    opened.refusal.text = endReason_;
    return opened;
  }
  auto exchange =
      std::make_shared<LinkExchange>(service_->executor(), requestId, *streaming_, &windowBudget_,
                                     bodyFollows);
  exchanges_.emplace(requestId, exchange);
  net::OutFrame out(std::move(*frame));
  out.withdrawKey = requestId;
  out.flow = net::exchangeFlow(requestId);
  writer_.post(std::move(out));
  opened.exchange = std::move(exchange);
  return opened;
}

asio::awaitable<ForwardAnswer> TunnelLink::awaitAnswer(std::shared_ptr<LinkExchange> exchange,
                                                       std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  Service::InFlight counted(*service_);
  if (!exchange->answer() && !ended_) {
    exchange->answerTimer().expires_after(limit);
    co_await exchange->answerTimer().async_wait(kNoThrow);
  }
  // Each exchange's answer is awaited once: it is taken, not copied (the
  // exchange still reads as answered).
  if (exchange->answer()) co_return std::move(*exchange->answer());
  ForwardAnswer none;
  if (ended_) {
    none.kind = ForwardAnswer::Kind::linkEnded;
    none.text = endReason_;
    co_return none;
  }
  // Taken back when still queued, so the local server never sees a request
  // whose visitor was already told it failed; otherwise the client is told
  // to stop it.
  const bool withdrawn = writer_.withdraw(exchange->requestId());
  closeExchange(*exchange, /*cancel=*/!withdrawn);
  exchange->abort("timed out");
  none.kind = ForwardAnswer::Kind::timedOut;
  co_return none;
}

asio::awaitable<ForwardAnswer> TunnelLink::forwardWhole(const PublicRequest& request) {
  auto self = shared_from_this();
  Opened opened = openExchange(request, /*bodyFollows=*/false);
  if (!opened.exchange) co_return opened.refusal;
  std::shared_ptr<LinkExchange> exchange = opened.exchange;
  const auto limit = service_->options().requestTimeout;
  ForwardAnswer answer = co_await awaitAnswer(exchange, limit);
  if (answer.kind != ForwardAnswer::Kind::response || !exchange->bodyFollows()) co_return answer;
  // The body comes in pieces; the caller wants it whole, within the same
  // limits as an answer that came whole.
  bool late = false;
  asio::steady_timer guard(service_->executor(), limit);
  guard.async_wait([&late, exchange](error_code ec) {
    if (ec) return;
    late = true;
    exchange->abort("timed out");
  });
  protocol::Bytes body;
  std::optional<std::string> failure;
  for (;;) {
    std::optional<net::StreamInbox::Chunk> chunk = co_await exchange->body().take();
    if (!chunk) break;
    if (body.size() + chunk->data.size() > service_->options().maxResponse) {
      failure = "the response is larger than the service accepts (" +
                std::to_string(service_->options().maxResponse) + " bytes)";
      break;
    }
    body.insert(body.end(), chunk->data.begin(), chunk->data.end());
    answerWritten(*exchange, chunk->data.size());
  }
  guard.cancel();
  if (!failure && exchange->bodyError()) failure = *exchange->bodyError();
  closeExchange(*exchange, /*cancel=*/failure.has_value());
  if (late) {
    ForwardAnswer timedOut;
    timedOut.kind = ForwardAnswer::Kind::timedOut;
    co_return timedOut;
  }
  if (failure) {
    ForwardAnswer broken;
    broken.kind = ForwardAnswer::Kind::clientError;
    broken.text = *failure;
    co_return broken;
  }
  auto owned = std::make_shared<const protocol::Bytes>(std::move(body));
  answer.body = *owned;
  answer.message = std::move(owned);
  co_return answer;
}

asio::awaitable<Expected<void>> TunnelLink::sendBodyPiece(LinkExchange& exchange,
                                                          protocol::Bytes data) {
  auto self = shared_from_this();
  exchange.requestCredit().spend(data.size());
  co_return co_await writer_.send(net::bodyDataFrame(exchange.requestId(), std::move(data)));
}

void TunnelLink::endRequestBody(LinkExchange& exchange, std::string_view error) {
  if (ended_ || exchange.answer()) return;
  postFrame(net::inFlow(protocol::encodeBodyEndFrame(exchange.requestId(), error),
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
  auto found = exchanges_.find(exchange.requestId());
  const bool open = found != exchanges_.end() && found->second.get() == &exchange;
  if (open) exchanges_.erase(found);
  // A client that has sent the answer's end has nothing left to stop.
  if (cancel && open && !ended_) {
    postFrame(net::inFlow(protocol::encodeCancelFrame(exchange.requestId()),
                          net::exchangeFlow(exchange.requestId())));
  }
}

}  // namespace brivvo::server
