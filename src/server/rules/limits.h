#pragma once
// The bounds on what a visitor or a client may make the service read or
// hold in one message.

#include <cstddef>
#include <cstdint>

#include "protocol/header_block.h"

namespace brivvo::server {

// A public request's head: beyond this many bytes, or header lines, the
// request gets 431.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 200;

// The largest request frame the service sends: a body of `maxBody`, a head
// within kMaxHeaderBytes, and what forwarding adds to the head.
inline std::uint64_t requestFrameLimit(std::uint64_t maxBody) {
  return maxBody + 2 * kMaxHeaderBytes + 4096;
}

// The bound on a response's head (the header block of a response frame or
// of a streamed response head), announced to the client. A block's length is
// checked before any of it is read and its lines as they are read, so one
// head costs the service's thread and memory no more than the bound allows,
// whatever --max-response lets a message hold. 256 KiB is as much as the
// client reads of a local server's head, room for large Set-Cookie and
// Content-Security-Policy lines; 1000 lines are five times what a public
// request may have, and far more than real responses send.
inline constexpr protocol::HeaderBound kResponseHeadBound{256 * 1024, 1000};

// A registration is small; a larger first message on a link is refused
// unread.
inline constexpr std::size_t kMaxRegistrationMessage = 64 * 1024;

}  // namespace brivvo::server
