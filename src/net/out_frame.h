#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "protocol/frame.h"
#include "protocol/streaming.h"

namespace brivvo::net {

// One frame on its way out: its bytes, and optionally a body built elsewhere
// (a response read from a local server) that completes the same message, so
// a large body is never copied into its frame.
struct OutFrame {
  // A message (one link frame), or a WebSocket ping or pong the endpoint
  // sends of its own accord, its payload (at most 125 bytes) in `bytes`.
  enum class Kind : std::uint8_t { message, ping, pong };

  protocol::Bytes bytes;
  protocol::Bytes tail;
  // Non-zero: the frame may be taken back with this key while it is still
  // queued (a request whose visitor was already answered).
  std::uint64_t withdrawKey = 0;
  // The stream or exchange the frame belongs to (see streamFlow and
  // exchangeFlow); 0 for the rest. The frames of one flow leave in the order
  // they were handed in; different flows take turns.
  std::uint64_t flow = 0;
  Kind kind = Kind::message;

  OutFrame() = default;
  OutFrame(protocol::Bytes frame) : bytes(std::move(frame)) {}  // NOLINT: a plain frame
  OutFrame(protocol::Bytes head, protocol::Bytes body)
      : bytes(std::move(head)), tail(std::move(body)) {}

  std::size_t size() const { return bytes.size() + tail.size(); }
  friend bool operator==(const OutFrame&, const OutFrame&) = default;
};

// A ping or pong; a payload past 125 bytes, which no control frame may
// carry, is cut there.
inline OutFrame controlFrame(OutFrame::Kind kind, protocol::ByteView payload) {
  OutFrame out(protocol::Bytes(payload.begin(),
                               payload.begin() + std::min<std::size_t>(payload.size(), 125)));
  out.kind = kind;
  return out;
}

// Flow keys: a relayed stream's frames (its open, data and close), and a
// streamed exchange's (request or response head, data, end).
inline std::uint64_t streamFlow(std::uint32_t streamId) { return (1ull << 60) | streamId; }
inline std::uint64_t exchangeFlow(std::uint64_t requestId) {
  return (2ull << 60) | (requestId & ((1ull << 60) - 1));
}

// A frame of a flow.
inline OutFrame inFlow(protocol::Bytes frame, std::uint64_t flow) {
  OutFrame out(std::move(frame));
  out.flow = flow;
  return out;
}

// A streamed exchange's body data frame around bytes read on their own: they
// go as the frame's second part, uncopied. The head is made before the bytes
// move, so it counts them.
inline OutFrame bodyDataFrame(std::uint64_t requestId, protocol::Bytes data) {
  protocol::Bytes head = protocol::encodeBodyDataHead(requestId, data.size());
  OutFrame out(std::move(head), std::move(data));
  out.flow = exchangeFlow(requestId);
  return out;
}

}  // namespace brivvo::net
