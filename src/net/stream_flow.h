#pragma once
// The credit of one relayed stream on a streaming link, the same at both
// ends: what this end may still send to the other (SendCredit, granted by
// the other end's window frames), and its own account of what the other end
// sends it (ReceiveWindow, granting more as the stream's connection takes
// the bytes). Without the streaming extension a stream has none of this and
// is bounded by its inbox alone.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/credit.h"
#include "protocol/streaming.h"

namespace brivvo::net {

struct StreamFlow {
  StreamFlow(boost::asio::any_io_executor executor, const protocol::StreamingOffer& offer,
             WindowBudget* budget)
      : credit(std::move(executor), offer.window),
        window(offer.window, protocol::kMaxWindow, budget) {}

  SendCredit credit;
  ReceiveWindow window;
};

// The inbox bound of a stream under credit: its window can grow this far,
// and one whole WebSocket message may come on top of it; the window, not
// the inbox, is what the sender keeps to.
inline constexpr std::size_t kFlowInboxBytes = std::size_t{protocol::kMaxWindow} * 4;

}  // namespace brivvo::net
