// Frame dispatch and ordered delivery: the reader hands each request frame
// to a task of its own and each stream frame to its relay; the delivery loop
// sends the HTTP results back in the order their requests arrived.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <new>

#include "tunnel/delivery_order.h"
#include "tunnel/tunnel_impl.h"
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

}  // namespace

awaitable<void> Tunnel::Impl::proxyLoop() {
  requestSeq = 0;
  requestsOutstanding = 0;
  auto queue = std::make_shared<ResultQueue>(ioc.get_executor(), kResultQueueCapacity);
  results = queue;
  auto reader = [](Impl& self, std::shared_ptr<ResultQueue> handedIn) -> awaitable<void> {
    // However the reader ends, the delivery loop must learn that no more
    // results will come.
    struct CloseOnExit {
      ResultQueue& queue;
      ~CloseOnExit() { queue.close(); }
    } closeOnExit{*handedIn};
    co_await self.readLoop();
  };
  spawn(reader(*this, queue), "reader");
  co_await deliverResults(*queue);
}

void Tunnel::Impl::onFrame(std::uint8_t type, ByteView payload,
                           const std::shared_ptr<const Bytes>& message) {
  switch (type) {
    case protocol::kFrameRequest: {
      if (!results) return;  // not serving yet
      // Only request frames use sequence numbers: the delivery loop needs
      // exactly one result for each.
      std::uint64_t seq = ++requestSeq;
      ++requestsOutstanding;
      spawn(serveRequest(seq, payload, message, results), "request");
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
    default:
      return;  // responses, errors and unknown types are not ours to read
  }
}

awaitable<void> Tunnel::Impl::serveRequest(std::uint64_t seq, ByteView payload,
                                           std::shared_ptr<const Bytes> message,
                                           std::shared_ptr<ResultQueue> queue) {
  reqResult result;
  std::exception_ptr failure;
  try {
    if (forwarding.beforeRequest) forwarding.beforeRequest(seq);
    result = co_await handleRequest(payload);
  } catch (const boost::system::system_error& error) {
    // The tunnel is stopping and cancelled this task: no result is wanted.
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

  bool handedIn = co_await queue->push(std::move(result));
  if (!handedIn) logPanic(seq, "result queue closed");
}

awaitable<void> Tunnel::Impl::deliverResults(ResultQueue& queue) {
  DeliveryOrder<reqResult> order;
  for (;;) {
    std::optional<reqResult> arrived = co_await queue.pop();
    if (!arrived) break;
    order.add(std::move(*arrived));
    while (auto ready = order.takeNext()) {
      if (!ready->errMsg.empty()) {
        co_await sendError(ready->errMsg);
      } else {
        co_await sendResponse(*ready);
      }
      if (requestsOutstanding > 0) --requestsOutstanding;
      requestAnswered.notify();
    }
  }
  // Results still waiting for an earlier one are dropped with the link.
}

}  // namespace brivvo::tunnel
