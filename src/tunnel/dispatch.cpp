// Frame dispatch and ordered delivery: the reader hands each request frame
// to a task of its own and each stream frame to its relay; the delivery loop
// sends the HTTP results back in the order their requests arrived.

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "protocol/streaming.h"
#include "tunnel/delivery_order.h"
#include "tunnel/link.h"
#include "util/log.h"
#include "util/report_escaped.h"

namespace brivvo::tunnel {

namespace asio = boost::asio;
using asio::awaitable;
using protocol::Bytes;
using protocol::ByteView;

namespace {

void logPanic(std::uint64_t seq, std::string_view failure) {
  log::Printf("req " + std::to_string(seq) + " panicked: " + std::string(failure));
}

// However the reader ends, the delivery loop must learn that no more results
// will come.
awaitable<void> readThenClose(std::shared_ptr<ResultQueue> results, awaitable<void> reading) {
  struct CloseOnExit {
    ResultQueue& queue;
    ~CloseOnExit() { queue.close(); }
  } closeOnExit{*results};
  co_await std::move(reading);
}

}  // namespace

awaitable<void> Link::proxyLoop() {
  requestSeq_ = 0;
  requestsOutstanding_ = 0;
  responseBudget_ = ResponseBudget(settings_->responseBudget);
  nextToDeliver_ = 1;
  auto queue = std::make_shared<ResultQueue>(ioc_.get_executor(), kResultQueueCapacity);
  results_ = queue;
  spawn(readThenClose(queue, readLoop()), "reader");
  co_await deliverResults(*queue);
}

void Link::onFrame(std::uint8_t type, ByteView payload,
                   const std::shared_ptr<const Bytes>& message) {
  switch (type) {
    case protocol::kFrameRequest: {
      if (!results_) return;  // not serving yet
      if (streaming_) return handleStreamedRequest(payload, message, /*bodyFollows=*/false);
      // Only request frames use sequence numbers: the delivery loop needs
      // exactly one result for each.
      const std::uint64_t seq = ++requestSeq_;
      // Past its bounds the client takes no more work from the link: the
      // request is answered busy at once, in its turn, and the reader goes on.
      const bool busy = requestsOutstanding_ >= settings_->maxRequests || responseBudget_.full();
      ++requestsOutstanding_;
      spawn(serveRequest(seq, payload, message, results_, busy), "request");
      return;
    }
    // Stream frames go to their stream's own task, in arrival order.
    case protocol::kFrameWSConnect:
      return handleWSConnect(payload);
    case protocol::kFrameWSData:
      return handleWSData(payload, message);
    case protocol::kFrameWSClose:
      return handleWSClose(payload);
    case protocol::kFrameTCPConnect:
      return handleTCPConnect(payload);
    case protocol::kFrameTCPData:
      return handleTCPData(payload, message);
    case protocol::kFrameTCPClose:
      return handleTCPClose(payload);
    // The streaming extension: frames a service sends only to a client that
    // took it up.
    case protocol::kFrameRequestHead:
      if (!streaming_ || !results_) return;
      return handleStreamedRequest(payload, message, /*bodyFollows=*/true);
    case protocol::kFrameBodyData:
      if (streaming_) handleBodyData(payload, message);
      return;
    case protocol::kFrameBodyEnd:
      if (streaming_) handleBodyEnd(payload);
      return;
    case protocol::kFrameCancel:
      if (streaming_) handleCancel(payload);
      return;
    case protocol::kFrameWindow:
      if (streaming_) handleWindow(payload);
      return;
    case protocol::kFrameDrained:
      if (pools_ && payload.size() == 1) drainAnswer_ = payload[0] == 1;
      return;
    default:
      return;  // responses, errors and unknown types are not ours to read
  }
}

awaitable<void> Link::serveRequest(std::uint64_t seq, ByteView payload,
                                   std::shared_ptr<const Bytes> message,
                                   std::shared_ptr<ResultQueue> queue, bool busy) {
  reqResult result;
  std::exception_ptr failure;
  try {
    if (settings_->beforeRequest) settings_->beforeRequest(seq);
    if (busy) {
      result = busyResult(payload, "it has too many requests outstanding");
      if (pools_) result.headers[protocol::kBusyHeader] = {"1"};
    } else {
      result = co_await handleRequest(payload, seq);
    }
  } catch (const boost::system::system_error& error) {
    // The link is stopping and cancelled this task: no result is wanted.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string text = describeFailure(failure);
    logPanic(seq, text);
    // Every later result waits for this sequence number: hand in an error
    // in its place rather than nothing.
    result = reqResult{};
    result.errMsg = "internal error: " + text;
  }
  result.seq = seq;
  // The request's bytes are no longer needed while the result waits its turn.
  message.reset();

  const bool handedIn = co_await queue->push(std::move(result));
  if (!handedIn) logPanic(seq, "result queue closed");
}

awaitable<void> Link::deliverResults(ResultQueue& queue) {
  DeliveryOrder<reqResult> order;
  for (;;) {
    std::optional<reqResult> arrived = co_await queue.pop();
    if (!arrived) break;
    // Results that came meanwhile are taken at once: a pop that waited for
    // each would let the writer wake between them, and every response
    // would cost a write of its own on the link.
    do {
      order.add(std::move(*arrived));
    } while ((arrived = queue.tryPop()));
    while (auto ready = order.takeNext()) {
      nextToDeliver_ = order.next();
      if (!ready->errMsg.empty()) {
        co_await sendError(ready->errMsg);
      } else {
        co_await sendResponse(*ready);
      }
      // The body now belongs to the link's queue, which has a bound of its own.
      responseBudget_.release(ready->seq);
      if (requestsOutstanding_ > 0) --requestsOutstanding_;
    }
  }
  // Results still waiting for an earlier one are dropped with the link.
}

}  // namespace brivvo::tunnel
