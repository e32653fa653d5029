#pragma once
// The frame format of the server link: marker byte 0x01, type byte, payload
// length (u32 big-endian), payload. Shared by the client and the service.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace brivvo::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A buffer read into with room to spare, cut to the `used` bytes that came.
// One that came well short (under a quarter of its room) is copied into an
// exact buffer, so a piece kept for sending does not hold on to room it did
// not use.
inline void keepWhatCame(Bytes& buffer, std::size_t used) {
  if (used < buffer.size() / 4) {
    buffer = Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  } else {
    buffer.resize(used);
  }
}

inline constexpr std::uint8_t kFrameMarker = 0x01;
inline constexpr std::size_t kFrameHeaderSize = 6;

inline constexpr std::uint8_t kFrameRequest = 0x01;   // service -> client
inline constexpr std::uint8_t kFrameRegister = 0x01;  // client -> service
inline constexpr std::uint8_t kFrameResponse = 0x02;
inline constexpr std::uint8_t kFrameWSConnect = 0x10;
inline constexpr std::uint8_t kFrameWSData = 0x11;
inline constexpr std::uint8_t kFrameWSClose = 0x12;
// Extensions (see docs/link-protocol.md): a client's report of how its local
// server answered a WebSocket open, and the frame that takes extensions up.
inline constexpr std::uint8_t kFrameWSOpened = 0x13;  // client -> service
inline constexpr std::uint8_t kFrameTakeUp = 0x30;    // client -> service
// The extension "pools": a link asks to drain, and is told whether it may.
inline constexpr std::uint8_t kFrameDrain = 0x50;    // client -> service
inline constexpr std::uint8_t kFrameDrained = 0x51;  // service -> client
// On a pool's link, the header of the client's own 503 when it is too busy
// to take the request (its local server never saw it): the service tries
// another link of the pool, and takes the header out.
inline constexpr const char* kBusyHeader = "Brivvo-Busy";
inline constexpr std::uint8_t kFrameTCPConnect = 0x20;
inline constexpr std::uint8_t kFrameTCPData = 0x21;
inline constexpr std::uint8_t kFrameTCPClose = 0x22;
inline constexpr std::uint8_t kFrameError = 0xFF;

// The largest payload a frame header can describe.
inline constexpr std::uint64_t kMaxFramePayload = 0xFFFFFFFFull;

struct Frame {
  std::uint8_t type = 0;
  ByteView payload;  // a view into the decoded message
};

// Decodes one message. Fails with "frame too short" or "frame length
// mismatch"; bytes after the payload are ignored, the marker is not examined.
Expected<Frame> decodeFrame(ByteView message);

// Builds one frame in one buffer of exactly 6 + payload bytes. The caller
// guarantees payload.size() <= kMaxFramePayload (see fitsInFrame).
Bytes encodeFrame(std::uint8_t type, ByteView payload);

// Starts a frame whose payload the caller appends: reserves room for
// payloadSize bytes and writes the header. Saves a copy for large payloads.
Bytes beginFrame(std::uint8_t type, std::size_t payloadSize);
// The same with room for the first `headRoom` payload bytes only, for a
// frame whose data goes as a message part of its own.
Bytes beginFrameHead(std::uint8_t type, std::size_t payloadSize, std::size_t headRoom);

inline bool fitsInFrame(std::uint64_t payloadSize) { return payloadSize <= kMaxFramePayload; }

// The size of the whole frame whose first bytes `head` is: its header's
// length with the header, or head.size() while the header is incomplete.
std::uint64_t frameSize(ByteView head);

// Big-endian helpers for payload codecs.
inline void putU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void putU32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void putU64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void putBytes(Bytes& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
inline void putBytes(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

inline std::uint16_t getU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t getU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t getU64(const std::uint8_t* p) {
  return (std::uint64_t{getU32(p)} << 32) | getU32(p + 4);
}

inline std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace brivvo::protocol
