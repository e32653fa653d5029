// The frames of the streaming extension, on both ends of a link (the first
// byte picks the decoder), and the receive window driven by what a peer
// sends. What decodes must stay inside the payload and encode back to the
// same parts; the window must never let a flow hold more than it granted.

#include "protocol/streaming.h"

#include <algorithm>

#include "fuzz_check.h"
#include "net/credit.h"
#include "protocol/payloads.h"

using namespace brivvo;
using namespace brivvo::protocol;

namespace {

bool inside(ByteView part, ByteView whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

ByteView payloadOf(const Bytes& frame) { return ByteView(frame).subspan(kFrameHeaderSize); }

// Steps of a flow as a peer drives it: each pair of bytes says how much
// arrives and how much is passed on, and the second's low bit whether the
// step came quickly after the one before. The grants must add up so that
// what the sender may have in flight never exceeds the window.
void driveWindow(ByteView steps) {
  net::WindowBudget budget(1 << 20);
  net::ReceiveWindow window(4096, 1 << 16, &budget);
  std::uint64_t granted = 4096, arrived = 0, held = 0;
  auto now = net::ReceiveWindow::Clock::now();
  for (std::size_t i = 0; i + 1 < steps.size(); i += 2) {
    const std::size_t in = std::size_t{steps[i]} * 64;
    if (window.received(in)) {
      arrived += in;
      held += in;
    }
    const std::size_t out = std::min<std::size_t>(std::size_t{steps[i + 1]} * 64, held);
    held -= out;
    now += (steps[i + 1] & 1) != 0 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(50);
    granted += window.consumed(out, now);
    FUZZ_CHECK(held == window.held());
    FUZZ_CHECK(granted - arrived <= window.window());
    FUZZ_CHECK(window.window() <= (1 << 16));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView payload(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto head = decodeResponseHeadPayload(payload);
      if (!head) return 0;
      auto again = encodeResponseHeadFrame(head->requestId, head->statusCode, head->headers);
      FUZZ_CHECK(again.ok());
      auto decoded = decodeResponseHeadPayload(payloadOf(*again));
      // Headers are read leniently and written canonically (invalid UTF-8
      // replaced), so only what was read back once must survive a second
      // round trip unchanged.
      FUZZ_CHECK(decoded && decoded->requestId == head->requestId &&
                 decoded->statusCode == head->statusCode);
      auto twice = encodeResponseHeadFrame(decoded->requestId, decoded->statusCode, decoded->headers);
      FUZZ_CHECK(twice.ok());
      auto settled = decodeResponseHeadPayload(payloadOf(*twice));
      FUZZ_CHECK(settled && settled->headers == decoded->headers);
      return 0;
    }
    case 1: {
      auto body = decodeBodyDataPayload(payload);
      if (!body) return 0;
      FUZZ_CHECK(inside(body->data, payload));
      const Bytes again = encodeBodyDataFrame(body->requestId, body->data);
      auto decoded = decodeBodyDataPayload(payloadOf(again));
      FUZZ_CHECK(decoded && std::ranges::equal(decoded->data, body->data));
      return 0;
    }
    case 2: {
      auto end = decodeBodyEndPayload(payload);
      if (!end) return 0;
      FUZZ_CHECK(inside(asBytes(end->error), payload));
      const Bytes again = encodeBodyEndFrame(end->requestId, end->error);
      auto decoded = decodeBodyEndPayload(payloadOf(again));
      FUZZ_CHECK(decoded && decoded->requestId == end->requestId && decoded->error == end->error);
      return 0;
    }
    case 3: {
      auto window = decodeWindowPayload(payload);
      if (!window) return 0;
      const Bytes again = encodeWindowFrame(window->kind, window->flowId, window->increment);
      auto decoded = decodeWindowPayload(payloadOf(again));
      FUZZ_CHECK(decoded && decoded->kind == window->kind && decoded->flowId == window->flowId &&
                 decoded->increment == window->increment);
      return 0;
    }
    case 4:
      if (auto id = decodeCancelPayload(payload)) {
        const Bytes again = encodeCancelFrame(*id);
        FUZZ_CHECK(decodeCancelPayload(payloadOf(again)) == id);
      }
      return 0;
    default:
      driveWindow(payload);
      return 0;
  }
}
