#pragma once
// The one writer of a link: every task that sends on the link hands whole
// frames to it, and it writes all the frames queued at each wake-up in one go
// (one gathered write where the WebSocket layer allows), so under load the
// link costs far fewer system calls than frames. Frames leave in the order
// they were handed in and never interleave.
//
// The endpoint's own pings and pongs come here too while the writer writes to
// it (see WebSocketEndpoint::routeControlFrames), and lead the next batch.
//
// A sender goes on at once while the queue holds at most the byte budget, and
// waits for room beyond it, so a sender cannot outrun the link. Once the link
// is closed (by close(), or by a failed write) every waiting and later sender
// learns why, and nothing more is written. Runs on one executor, one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

#include "net/outbound_queue.h"
#include "net/parked.h"
#include "net/wakeup.h"
#include "protocol/frame.h"
#include "util/expected.h"

namespace brivvo::net {

class WebSocketEndpoint;

inline constexpr std::size_t kLinkBudgetBytes = 4 * 1024 * 1024;
// What one write takes at most (once it has a frame): a frame of one flow
// waits behind at most this much of the others.
inline constexpr std::size_t kBatchBytes = 256 * 1024;

class LinkWriter {
 public:
  LinkWriter(boost::asio::any_io_executor executor, std::size_t budget = kLinkBudgetBytes);
  LinkWriter(const LinkWriter&) = delete;
  LinkWriter& operator=(const LinkWriter&) = delete;
  ~LinkWriter();

  // Queues the frame and waits while the link is backed up. Fails once the
  // link is closed, with the reason it closed.
  boost::asio::awaitable<Expected<void>> send(OutFrame frame);
  // Queues the frame without waiting, for callers that cannot wait; false
  // once the link is closed.
  bool post(OutFrame frame);

  // Takes back a queued frame posted with this withdraw key; false when it
  // has been written already (or is being written), or the link is closed.
  bool withdraw(std::uint64_t key);

  // Queues a ping or pong of the endpoint's, written ahead of the queued
  // frames at the next batch; dropped once the link is closed.
  void sendControl(OutFrame frame);

  // The writer task: writes to `endpoint` until the link is closed or a write
  // fails, and gives the reason. Meanwhile the endpoint's control frames
  // come here. The endpoint is not cut here: its owner decides how the
  // connection ends.
  boost::asio::awaitable<Error> run(WebSocketEndpoint& endpoint);

  // Closes the link for senders: queued frames are dropped (a batch being
  // written finishes), every waiting and later sender fails with `reason`.
  // The first reason stays. Idempotent.
  void close(Error reason);

  bool closed() const { return queue_.closed(); }
  const Error& closeReason() const { return queue_.closeReason(); }
  std::size_t heldBytes() const { return queue_.heldBytes(); }

 private:
  // A sender waiting for room.
  using Resume = Parked<void(boost::system::error_code)>;

  void resumeReleased();

  boost::asio::any_io_executor executor_;
  OutboundQueue<Resume> queue_;
  Wakeup wake_;
};

}  // namespace brivvo::net
