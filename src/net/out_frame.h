#pragma once

#include <cstddef>
#include <utility>

#include "protocol/frame.h"

namespace brivvo::net {

// One frame on its way out: its bytes, and optionally a body built elsewhere
// (a response read from a local server) that completes the same message, so
// a large body is never copied into its frame.
struct OutFrame {
  protocol::Bytes bytes;
  protocol::Bytes tail;

  OutFrame() = default;
  OutFrame(protocol::Bytes frame) : bytes(std::move(frame)) {}  // NOLINT: a plain frame
  OutFrame(protocol::Bytes head, protocol::Bytes body)
      : bytes(std::move(head)), tail(std::move(body)) {}

  std::size_t size() const { return bytes.size() + tail.size(); }
  friend bool operator==(const OutFrame&, const OutFrame&) = default;
};

}  // namespace brivvo::net
