#pragma once
// The bounds on what a visitor or a client may make the service read or
// hold in one message.

#include <cstddef>
#include <cstdint>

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

// A registration is small; a larger first message on a link is refused
// unread.
inline constexpr std::size_t kMaxRegistrationMessage = 64 * 1024;

}  // namespace brivvo::server
