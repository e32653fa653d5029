/*
 * Senders put frames into one queue and wake run(), the only task that writes them to the
 * endpoint, batch by batch. A sender that takes the queue over its budget parks there. Written
 * batches, withdrawn frames and close() move parked senders to a released list, which
 * resumeReleased() must then empty to resume them.
 */
#include "net/link_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/websocket.h"

namespace brivvo::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}

LinkWriter::LinkWriter(asio::any_io_executor executor, std::size_t budget)
    : executor_(std::move(executor)), queue_(budget), wake_(executor_) {}

LinkWriter::~LinkWriter() {
  // No sender is left behind parked on a writer that is gone.
  close(Error{"link writer gone"});
}

bool LinkWriter::post(OutFrame frame) {
  if (queue_.push(std::move(frame)) == OutboundQueue<Resume>::Admission::closed) return false;
  wake_.notify();
  return true;
}

void LinkWriter::sendControl(OutFrame frame) {
  if (queue_.pushControl(std::move(frame))) wake_.notify();
}

bool LinkWriter::withdraw(std::uint64_t key) {
  if (!queue_.withdraw(key)) return false;
  resumeReleased();
  return true;
}

asio::awaitable<Expected<void>> LinkWriter::send(OutFrame frame) {
  using Admission = OutboundQueue<Resume>::Admission;
  const Admission admitted = queue_.push(std::move(frame));
  if (admitted == Admission::closed) co_return queue_.closeReason();
  wake_.notify();
  // With a budget of 4194304 bytes, a frame that brings the held bytes to exactly that goes on;
  // one byte more parks.
  if (admitted == Admission::go) co_return Expected<void>{};

  auto [ec] = co_await asio::async_initiate<decltype(kNoThrow), void(error_code)>(
      [this](auto handler) {
        const auto ticket = queue_.park(Resume(std::move(handler)));
        if (Resume* parked = queue_.parkedWaiter(ticket)) {
          // Cancellation looks the waiter up by ticket, so one already released is not resumed
          // twice.
          parked->onCancel([this, ticket] {
            if (auto waiter = queue_.unpark(ticket)) {
              std::move(*waiter).resumeFromSlot(executor_, asio::error::operation_aborted);
            }
          });
        }
        resumeReleased();
      },
      kNoThrow);
  // Checked before ec, because close() resumes parked senders with an empty error code.
  if (queue_.closed()) co_return queue_.closeReason();
  // A cancelled sender gets an error, yet its frame stays queued and may still be written.
  if (ec) co_return Error{ec.message()};
  co_return Expected<void>{};
}

void LinkWriter::resumeReleased() {
  for (auto& waiter : queue_.released()) std::move(waiter).resume(executor_, error_code{});
}

asio::awaitable<Error> LinkWriter::run(WebSocketEndpoint& endpoint) {
  // For as long as this task writes to the endpoint, and not a moment
  // longer: once it has ended, the endpoint writes its control frames itself.
  endpoint.routeControlFrames([this](OutFrame frame) { sendControl(std::move(frame)); });
  struct Unroute {
    WebSocketEndpoint& endpoint;
    ~Unroute() { endpoint.routeControlFrames({}); }
  } unroute{endpoint};
  for (;;) {
    while (!queue_.ready()) {
      if (queue_.closed()) co_return queue_.closeReason();
      const error_code ec = co_await wake_.wait();
      if (ec) {
        close(Error{"link writer stopped"});
        co_return queue_.closeReason();
      }
    }
    // The size is tested before each frame is added: two 200 KiB frames leave together as 400 KiB.
    std::vector<OutFrame> batch = queue_.takeBatch(kBatchBytes);
    auto written = co_await endpoint.writeBatch(batch);
    if (!written) close(std::move(written.error()).wrap("write: "));
    // Needed after a failed write too: close() keeps the in-flight bytes counted until here.
    queue_.written();
    resumeReleased();
  }
}

void LinkWriter::close(Error reason) {
  if (queue_.closed()) return;
  queue_.close(std::move(reason));
  resumeReleased();
  // Wakes an idle run() so that it can return the reason.
  wake_.notify();
}

}  // namespace brivvo::net
