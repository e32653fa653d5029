#pragma once
// WebSocket frames (RFC 6455, section 5) read without the WebSocket layer:
// a frame's head, and its payload unmasked a word at a time while it is
// copied to where it goes. A client's frames are masked, a server's are not.
// Free of I/O; an endpoint's own reader (websocket.cpp) drives it. Unmasking
// is masking again (masked_frames.h).

#include <array>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/masked_frames.h"

namespace brivvo::net {

inline constexpr std::uint8_t kOpContinuation = 0x0;
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpClose = 0x8;
inline constexpr std::uint8_t kOpPing = 0x9;
inline constexpr std::uint8_t kOpPong = 0xA;
// The longest frame head: two bytes, a 64-bit length, the mask key.
inline constexpr std::size_t kLongestFrameHead = 14;

struct MaskedHead {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;       // of the payload
  std::array<std::uint8_t, 4> key{};
  std::size_t size = 0;           // of the head itself
  bool control() const { return (opcode & 0x8) != 0; }
};

enum class HeadRead { complete, incomplete, invalid };

// Reads the head at the start of `bytes` (`size` of them) into `head`, the
// head of a client's frame when `masked`, else of a server's (its key left
// zero). Incomplete when more bytes are needed; invalid (with `error` set)
// for a head that peer may not send: reserved bits (no extension is
// negotiated), a mask where none belongs or none where one does, an unknown
// opcode, a fragmented or long control frame, a length beyond 63 bits.
inline HeadRead readMaskedHead(const std::uint8_t* bytes, std::size_t size, MaskedHead& head,
                               boost::system::error_code& error, bool masked = true) {
  namespace websocket = boost::beast::websocket;
  if (size < 2) return HeadRead::incomplete;
  const std::uint8_t first = bytes[0];
  const std::uint8_t second = bytes[1];
  head.fin = (first & 0x80) != 0;
  head.opcode = first & 0x0F;
  if ((first & 0x70) != 0) {
    error = websocket::error::bad_reserved_bits;
    return HeadRead::invalid;
  }
  if (((second & 0x80) != 0) != masked) {
    error = masked ? websocket::error::bad_unmasked_frame : websocket::error::bad_masked_frame;
    return HeadRead::invalid;
  }
  const bool known = head.opcode <= kOpBinary || (head.opcode >= kOpClose && head.opcode <= kOpPong);
  if (!known) {
    error = websocket::error::bad_opcode;
    return HeadRead::invalid;
  }
  const std::uint8_t shortLength = second & 0x7F;
  if (head.control() && !head.fin) {
    error = websocket::error::bad_control_fragment;
    return HeadRead::invalid;
  }
  if (head.control() && shortLength > 125) {
    error = websocket::error::bad_control_size;
    return HeadRead::invalid;
  }
  const std::size_t lengthBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
  head.size = 2 + lengthBytes + (masked ? 4 : 0);
  if (size < head.size) return HeadRead::incomplete;
  if (lengthBytes == 0) {
    head.length = shortLength;
  } else {
    head.length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) head.length = (head.length << 8) | bytes[2 + i];
    if ((head.length >> 63) != 0) {
      error = websocket::error::bad_size;
      return HeadRead::invalid;
    }
  }
  if (masked) {
    std::memcpy(head.key.data(), bytes + 2 + lengthBytes, 4);
  } else {
    head.key = {};
  }
  return HeadRead::complete;
}

// How much room the next read from a link's connection gets. A read that
// filled its room left more waiting, so the next takes twice as much, up to
// `most`: a bulk transfer then costs a few large reads. One that came well
// short of the first size means the burst is over, and the reads go back to
// that size, so a quiet link holds no more than a small buffer. Free of I/O.
class ReadRoom {
 public:
  constexpr ReadRoom(std::size_t first, std::size_t most)
      : first_(first), most_(most), next_(first) {}

  constexpr std::size_t next() const { return next_; }
  constexpr bool atFirst() const { return next_ == first_; }

  // A read of next() bytes of room gave `got` bytes.
  constexpr void after(std::size_t got) {
    if (got >= next_) {
      next_ = next_ > most_ / 2 ? most_ : next_ * 2;
    } else if (got < first_ / 2) {
      next_ = first_;
    }
  }

 private:
  std::size_t first_;
  std::size_t most_;
  std::size_t next_;
};

// Copies `n` payload bytes from `in` to `out` (which may be the same place)
// unmasked, `offset` being how far into its frame's payload `in` starts.
inline void unmaskCopy(std::uint8_t* out, const std::uint8_t* in, std::size_t n,
                       const std::array<std::uint8_t, 4>& key, std::uint64_t offset) {
  if (key == std::array<std::uint8_t, 4>{}) {
    // Nothing to unmask: a server's frame (or a client's zero key).
    if (n > 0 && out != in) std::memmove(out, in, n);
    return;
  }
  (void)copyMasked(out, in, n, key.data(), static_cast<std::size_t>(offset % 4));
}

}  // namespace brivvo::net
