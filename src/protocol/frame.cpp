#include "protocol/frame.h"

namespace brivvo::protocol {

Expected<Frame> decodeFrame(ByteView message) {
  if (message.size() < kFrameHeaderSize) return Error{"frame too short"};
  std::uint32_t length = getU32(message.data() + 2);
  // The size check above keeps this subtraction from wrapping below zero.
  if (length > message.size() - kFrameHeaderSize) return Error{"frame length mismatch"};
  return Frame{message[1], message.subspan(kFrameHeaderSize, length)};
}

std::uint64_t frameSize(ByteView head) {
  if (head.size() < kFrameHeaderSize) return head.size();
  // Added in 64 bits, so a length of 0xFFFFFFFF gives 4294967301 instead of wrapping to 5.
  return kFrameHeaderSize + std::uint64_t{getU32(head.data() + 2)};
}

Bytes beginFrame(std::uint8_t type, std::size_t payloadSize) {
  return beginFrameHead(type, payloadSize, payloadSize);
}

Bytes beginFrameHead(std::uint8_t type, std::size_t payloadSize, std::size_t headRoom) {
  Bytes frame;
  frame.reserve(kFrameHeaderSize + headRoom);
  frame.push_back(kFrameMarker);
  frame.push_back(type);
  putU32(frame, static_cast<std::uint32_t>(payloadSize));
  return frame;
}

Bytes encodeFrame(std::uint8_t type, ByteView payload) {
  Bytes frame = beginFrame(type, payload.size());
  putBytes(frame, payload);
  return frame;
}

}  // namespace brivvo::protocol
