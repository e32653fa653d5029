#include "protocol/streaming.h"

#include "protocol/header_block.h"
#include "protocol/payloads.h"

namespace brivvo::protocol {
namespace {

constexpr std::size_t kIdSize = 8;
// Request ID 8, status 2 and block length 4 bytes make 14.
constexpr std::size_t kResponseHeadFixedSize = 14;
constexpr std::size_t kWindowSize = 13;

Bytes encodeIdFrame(std::uint8_t type, std::uint64_t requestId, std::string_view rest) {
  Bytes frame = beginFrame(type, kIdSize + rest.size());
  putU64(frame, requestId);
  putBytes(frame, rest);
  return frame;
}

}  // namespace

Expected<Bytes> encodeRequestHeadFrame(std::uint64_t requestId, std::string_view method,
                                       std::string_view path, std::span<const HeaderLine> headers) {
  auto frame = encodeRequestFrame(requestId, method, path, headers, {});
  // The layout is that of a request with an empty body, so only the type, at index 1 of the frame,
  // is replaced. An error passes through.
  if (frame) (*frame)[1] = kFrameRequestHead;
  return frame;
}

Expected<Bytes> encodeResponseHeadFrame(std::uint64_t requestId, int statusCode,
                                        const HeaderMap& headers, const HeaderBound& bound) {
  const std::string block = writeHeaderMap(headers);
  const std::uint64_t payloadSize = kResponseHeadFixedSize + std::uint64_t{block.size()};
  if (!fitsInFrame(payloadSize)) {
    return Error{"response header block too large: " + std::to_string(block.size()) + " bytes"};
  }
  if (auto within = checkResponseHead(block.size(), headers, bound); !within) {
    return within.error();
  }
  Bytes frame = beginFrame(kFrameResponseHead, static_cast<std::size_t>(payloadSize));
  putU64(frame, requestId);
  putU16(frame, static_cast<std::uint16_t>(statusCode));
  putU32(frame, static_cast<std::uint32_t>(block.size()));
  putBytes(frame, block);
  return frame;
}

std::optional<ResponseHeadPayload> decodeResponseHeadPayload(ByteView payload,
                                                             const HeaderBound& bound) {
  if (payload.size() < kResponseHeadFixedSize) return std::nullopt;
  const std::uint8_t* p = payload.data();
  const std::size_t blockLength = getU32(p + 10);
  if (payload.size() - kResponseHeadFixedSize < blockLength) return std::nullopt;
  ResponseHeadPayload head;
  head.requestId = getU64(p);
  head.statusCode = getU16(p + 8);
  auto headers =
      readHeaderBlock(asText(payload.subspan(kResponseHeadFixedSize, blockLength)), bound);
  if (headers) {
    head.headers = std::move(*headers);
  } else {
    head.headRefused = std::move(headers.error().message);
  }
  return head;
}

Bytes encodeBodyDataHead(std::uint64_t requestId, std::size_t dataSize) {
  // Room for the head alone: the data mostly goes as a message part of its own.
  Bytes frame = beginFrameHead(kFrameBodyData, kIdSize + dataSize, kIdSize);
  putU64(frame, requestId);
  return frame;
}

Bytes encodeBodyDataFrame(std::uint64_t requestId, ByteView data) {
  Bytes frame = beginFrame(kFrameBodyData, kIdSize + data.size());
  putU64(frame, requestId);
  putBytes(frame, data);
  return frame;
}

std::optional<BodyDataPayload> decodeBodyDataPayload(ByteView payload) {
  if (payload.size() < kIdSize) return std::nullopt;
  return BodyDataPayload{getU64(payload.data()), payload.subspan(kIdSize)};
}

Bytes encodeBodyEndFrame(std::uint64_t requestId, std::string_view error) {
  return encodeIdFrame(kFrameBodyEnd, requestId, error);
}

std::optional<BodyEndPayload> decodeBodyEndPayload(ByteView payload) {
  if (payload.size() < kIdSize) return std::nullopt;
  return BodyEndPayload{getU64(payload.data()), asText(payload.subspan(kIdSize))};
}

Bytes encodeCancelFrame(std::uint64_t requestId) {
  return encodeIdFrame(kFrameCancel, requestId, {});
}

std::optional<std::uint64_t> decodeCancelPayload(ByteView payload) {
  if (payload.size() < kIdSize) return std::nullopt;
  return getU64(payload.data());
}

Bytes encodeWindowFrame(FlowKind kind, std::uint64_t flowId, std::uint32_t increment) {
  Bytes frame = beginFrame(kFrameWindow, kWindowSize);
  frame.push_back(static_cast<std::uint8_t>(kind));
  putU64(frame, flowId);
  putU32(frame, increment);
  return frame;
}

std::optional<WindowPayload> decodeWindowPayload(ByteView payload) {
  if (payload.size() < kWindowSize) return std::nullopt;
  const std::uint8_t kind = payload[0];
  // Checked before the cast, so the result holds a named kind: 0 and 4 are refused.
  if (kind < 1 || kind > 3) return std::nullopt;
  return WindowPayload{static_cast<FlowKind>(kind), getU64(payload.data() + 1),
                       getU32(payload.data() + 9)};
}

std::string streamingOfferJson(const StreamingOffer& offer) {
  return "{\"max_frame\":" + std::to_string(offer.maxFrame) +
         ",\"version\":" + std::to_string(offer.version) +
         ",\"window\":" + std::to_string(offer.window) + "}";
}

}  // namespace brivvo::protocol
