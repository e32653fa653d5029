#pragma once
// Binary WebSocket messages written as frames straight into an output
// buffer, each payload byte read once and written once: a client's masked,
// in fragments; a server's unmasked and whole. The WebSocket layer would mask
// each fragment into its own small buffer and hand it down as a separate
// write, and complete each message through the scheduler: a copy and a trip
// through the scheduler per fragment or message.
//
// A client's frames are the ones the WebSocket layer writes for a client with
// automatic fragmentation: a message longer than the fragment size goes as
// fragments of exactly that size (the last one shorter), the first with the
// binary opcode and the rest as continuations, FIN on the last; a message up
// to the fragment size, the empty one included, is one frame. Free of I/O.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/frame.h"

namespace brivvo::net {

// A frame's head: the first byte (FIN and opcode), then the payload length
// in its shortest form, then the masking key when there is one. Returns the
// bytes written, at most 14.
inline std::size_t writeFrameHead(std::uint8_t* out, std::uint8_t first, std::uint64_t n,
                                  const std::uint8_t* key) {
  const std::uint8_t maskBit = key != nullptr ? 0x80 : 0;
  std::size_t at = 0;
  out[at++] = first;
  if (n <= 125) {
    out[at++] = static_cast<std::uint8_t>(maskBit | n);
  } else if (n <= 0xFFFF) {
    out[at++] = maskBit | 126;
    out[at++] = static_cast<std::uint8_t>(n >> 8);
    out[at++] = static_cast<std::uint8_t>(n);
  } else {
    out[at++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<std::uint8_t>(n >> shift);
  }
  if (key != nullptr) {
    std::memcpy(out + at, key, 4);
    at += 4;
  }
  return at;
}

// A server's binary message as one unmasked frame: two parts (a frame's head
// and its body) behind one head. `out` has room for kMaxUnmaskedHead bytes
// and both parts; returns the bytes written.
constexpr std::size_t kMaxUnmaskedHead = 10;
inline std::size_t writeUnmaskedMessage(std::uint8_t* out, protocol::ByteView first,
                                        protocol::ByteView second) {
  std::size_t at = writeFrameHead(out, 0x82, first.size() + second.size(), nullptr);
  if (!first.empty()) std::memcpy(out + at, first.data(), first.size());
  at += first.size();
  if (!second.empty()) std::memcpy(out + at, second.data(), second.size());
  return at + second.size();
}

// Copies n bytes from `in` to `out`, XORed with the 4-byte key starting at
// key byte `phase`; returns the phase after the last byte. Sixteen bytes at
// a time (the key's pattern repeats every four), four blocks a round: every
// byte of a client's link passes through here.
inline std::size_t copyMasked(std::uint8_t* out, const std::uint8_t* in, std::size_t n,
                              const std::uint8_t key[4], std::size_t phase) {
  using Block = std::uint8_t __attribute__((vector_size(16)));
  std::uint8_t pattern[16];
  for (std::size_t i = 0; i < 16; ++i) pattern[i] = key[(phase + i) % 4];
  Block word;
  std::memcpy(&word, pattern, 16);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    Block a, b, c, d;
    std::memcpy(&a, in + i, 16);
    std::memcpy(&b, in + i + 16, 16);
    std::memcpy(&c, in + i + 32, 16);
    std::memcpy(&d, in + i + 48, 16);
    a ^= word;
    b ^= word;
    c ^= word;
    d ^= word;
    std::memcpy(out + i, &a, 16);
    std::memcpy(out + i + 16, &b, 16);
    std::memcpy(out + i + 32, &c, 16);
    std::memcpy(out + i + 48, &d, 16);
  }
  for (; i + 16 <= n; i += 16) {
    Block block;
    std::memcpy(&block, in + i, 16);
    block ^= word;
    std::memcpy(out + i, &block, 16);
  }
  for (std::size_t j = 0; i < n; ++i, ++j) out[i] = in[i] ^ pattern[j];
  return (phase + n) % 4;
}

// A ping or pong as one frame, FIN set, its payload (at most 125 bytes)
// masked with `key` when there is one (a client's) and as it is when `key`
// is null (a server's). `out` has room for kMaxControlFrame bytes; returns
// the bytes written.
constexpr std::size_t kMaxControlFrame = 2 + 4 + 125;
inline std::size_t writeControlFrame(std::uint8_t* out, std::uint8_t opcode,
                                     protocol::ByteView payload, const std::uint8_t* key) {
  const std::size_t n = payload.size() < 125 ? payload.size() : 125;
  const std::size_t at = writeFrameHead(out, static_cast<std::uint8_t>(0x80 | opcode), n, key);
  if (key != nullptr) {
    copyMasked(out + at, payload.data(), n, key, 0);
  } else if (n > 0) {
    std::memcpy(out + at, payload.data(), n);
  }
  return at + n;
}

// One message, the concatenation of two parts (a frame's head and its body),
// taken a fragment at a time.
class MaskedMessage {
 public:
  // The longest frame header: two bytes, a 64-bit length, the key.
  static constexpr std::size_t kMaxFrameHeader = 14;

  MaskedMessage(protocol::ByteView first, protocol::ByteView second, std::size_t fragmentBytes)
      : first_(first), second_(second), fragmentBytes_(fragmentBytes) {}

  bool done() const { return started_ && sent_ == size(); }

  // The bytes the next fragment takes in the output, header included.
  std::size_t nextFrameBytes() const { return kMaxFrameHeader + nextPayload(); }

  // Writes the next fragment, masked with `key`, at `out` (room for
  // nextFrameBytes()); returns the bytes written.
  std::size_t writeNext(std::uint8_t* out, const std::uint8_t key[4]) {
    const std::size_t n = nextPayload();
    const bool first = !started_;
    started_ = true;
    const bool fin = sent_ + n == size();
    std::size_t at = writeFrameHead(
        out, static_cast<std::uint8_t>((fin ? 0x80 : 0) | (first ? 0x2 : 0x0)), n, key);
    std::size_t phase = 0;
    std::size_t left = n;
    while (left > 0) {
      const bool inFirst = sent_ < first_.size();
      const std::uint8_t* from =
          inFirst ? first_.data() + sent_ : second_.data() + (sent_ - first_.size());
      const std::size_t available = inFirst ? first_.size() - sent_ : size() - sent_;
      const std::size_t take = left < available ? left : available;
      phase = copyMasked(out + at, from, take, key, phase);
      at += take;
      sent_ += take;
      left -= take;
    }
    return at;
  }

 private:
  std::size_t size() const { return first_.size() + second_.size(); }
  std::size_t nextPayload() const {
    // A message that fits one fragment goes whole; a longer one in full
    // fragments and a shorter last one.
    const std::size_t left = size() - sent_;
    return left < fragmentBytes_ ? left : fragmentBytes_;
  }

  protocol::ByteView first_;
  protocol::ByteView second_;
  std::size_t fragmentBytes_;
  std::size_t sent_ = 0;
  bool started_ = false;
};

}  // namespace brivvo::net
