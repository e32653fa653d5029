#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "protocol/frame.h"

namespace brivvo::net {

// One frame on its way out: its bytes, and optionally a body built elsewhere
// (a response read from a local server) that completes the same message, so
// a large body is never copied into its frame.
struct OutFrame {
  protocol::Bytes bytes;
  protocol::Bytes tail;
  // Non-zero: the frame may be taken back with this key while it is still
  // queued (a request whose visitor was already answered).
  std::uint64_t withdrawKey = 0;

  OutFrame() = default;
  OutFrame(protocol::Bytes frame) : bytes(std::move(frame)) {}  // NOLINT: a plain frame
  OutFrame(protocol::Bytes head, protocol::Bytes body)
      : bytes(std::move(head)), tail(std::move(body)) {}

  std::size_t size() const { return bytes.size() + tail.size(); }
  friend bool operator==(const OutFrame&, const OutFrame&) = default;
};

}  // namespace brivvo::net
