#include "protocol/payloads.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <stdexcept>

#include "protocol/header_block.h"
#include "protocol/json_writer.h"

namespace brivvo::protocol {
namespace {

constexpr std::size_t kMaxU16 = 0xFFFF;
constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFull;
constexpr std::size_t kStreamIdSize = 4;
// The bytes in front of the variable part: connect has the stream ID (4) and path length (2), data
// has the ID and the kind (1), close has the ID and the code (2).
constexpr std::size_t kWSConnectFixedSize = 6;
constexpr std::size_t kWSDataFixedSize = 5;
constexpr std::size_t kWSCloseFixedSize = 6;

// Starts the one buffer a payload is built in: with the frame header in front
// when a frame type is given, bare otherwise. The caller has checked that
// payloadSize fits a frame.
Bytes startBuffer(std::optional<std::uint8_t> frameType, std::size_t payloadSize) {
  if (frameType) return beginFrame(*frameType, payloadSize);
  Bytes out;
  out.reserve(payloadSize);
  return out;
}

// For encoders whose callers guarantee a size that fits; see the header.
void requireFrameFits(std::uint64_t payloadSize) {
  if (!fitsInFrame(payloadSize)) {
    throw std::length_error("payload of " + std::to_string(payloadSize) +
                            " bytes does not fit a frame");
  }
}

// Bytes after the first four are accepted and ignored, so a longer payload still yields its stream
// ID.
std::optional<std::uint32_t> decodeStreamId(ByteView payload) {
  if (payload.size() < kStreamIdSize) return std::nullopt;
  return getU32(payload.data());
}

Bytes encodeStreamIdFrame(std::uint8_t type, std::uint32_t streamId) {
  Bytes frame = beginFrame(type, kStreamIdSize);
  putU32(frame, streamId);
  return frame;
}

Expected<Bytes> buildRequest(std::optional<std::uint8_t> frameType, std::uint64_t requestId,
                             std::string_view method, std::string_view path,
                             const std::string& block, ByteView body) {
  // The limits are those of the length fields written below. Without these checks the casts would
  // wrap: a method of 65536 bytes would announce length 0, and the decoder would take the method's
  // first bytes for the path length.
  if (method.size() > kMaxU16) {
    return Error{"request method too long: " + std::to_string(method.size()) +
                 " bytes (limit 65535)"};
  }
  if (path.size() > kMaxU16) {
    return Error{"request path too long: " + std::to_string(path.size()) + " bytes (limit 65535)"};
  }
  if (block.size() > kMaxU32) {
    return Error{"request header block too large: " + std::to_string(block.size()) + " bytes"};
  }
  // Summed in 64 bits so that the total cannot wrap before it is compared with the frame limit.
  // "GET", "/a", the block {} and a body of 5 bytes give 16 + 3 + 2 + 2 + 5 = 28.
  std::uint64_t payloadSize =
      std::uint64_t{kRequestFixedSize} + method.size() + path.size() + block.size() + body.size();
  if (!fitsInFrame(payloadSize)) {
    return Error{"request too large for one frame: " + std::to_string(payloadSize) + " bytes"};
  }
  Bytes out = startBuffer(frameType, static_cast<std::size_t>(payloadSize));
  // With M and P the lengths of method and path, the ID is at 0, the method length at 8, the
  // method at 10, the path length at 10 + M, the path at 12 + M, the block length at 12 + M + P
  // and the block at 16 + M + P. decodeRequestPayload computes the same offsets, so both must
  // change together. The body needs no length: it runs to the payload's end.
  putU64(out, requestId);
  putU16(out, static_cast<std::uint16_t>(method.size()));
  putBytes(out, method);
  putU16(out, static_cast<std::uint16_t>(path.size()));
  putBytes(out, path);
  putU32(out, static_cast<std::uint32_t>(block.size()));
  putBytes(out, block);
  putBytes(out, body);
  return out;
}

// Everything up to the body; the payload length counts bodySize more bytes,
// which the caller appends or sends right after.
Expected<Bytes> buildResponseHead(std::optional<std::uint8_t> frameType, std::uint64_t requestId,
                                  int statusCode, const HeaderMap& headers, std::size_t bodySize,
                                  std::size_t reserve, const HeaderBound& bound) {
  std::string block = writeHeaderMap(headers);
  // A longer block would go out with a truncated length field, and the
  // service would split the payload in the wrong place.
  if (block.size() > kMaxResponseHeaderBlock) {
    return Error{"response header block too large: " + std::to_string(block.size()) +
                 " bytes (limit 65535)"};
  }
  if (auto within = checkResponseHead(block.size(), headers, bound); !within) {
    return within.error();
  }
  std::uint64_t payloadSize = std::uint64_t{kResponseFixedSize} + block.size() + bodySize;
  if (!fitsInFrame(payloadSize)) {
    return Error{"response too large for one frame: " + std::to_string(payloadSize) + " bytes"};
  }
  Bytes out;
  out.reserve(kFrameHeaderSize + kResponseFixedSize + block.size() + reserve);
  if (frameType) {
    out.push_back(kFrameMarker);
    out.push_back(*frameType);
    putU32(out, static_cast<std::uint32_t>(payloadSize));
  }
  putU64(out, requestId);
  putU16(out, static_cast<std::uint16_t>(statusCode));
  putU16(out, static_cast<std::uint16_t>(block.size()));
  putBytes(out, block);
  return out;
}

Expected<Bytes> buildResponse(std::optional<std::uint8_t> frameType, std::uint64_t requestId,
                              int statusCode, const HeaderMap& headers, ByteView body) {
  auto out = buildResponseHead(frameType, requestId, statusCode, headers, body.size(), body.size(),
                               HeaderBound{});
  if (out) putBytes(*out, body);
  return out;
}

}  // namespace

// ---- HTTP request ----

Expected<RequestPayload> decodeRequestPayload(ByteView payload) {
  const std::uint8_t* p = payload.data();
  const std::size_t size = payload.size();
  // The ID (8) and the two 16-bit lengths (4) are the least that must be there even when method
  // and path are empty. It also covers the read of the method length at offset 8.
  if (size < 12) return Error{"payload too short"};
  RequestPayload request;
  request.requestId = getU64(p);
  // For "GET" the payload must have at least 15 bytes, as the path length then sits at offsets 13
  // and 14.
  const std::size_t methodLength = getU16(p + 8);
  // The path length field ends at 12 + M.
  if (size < 12 + methodLength) return Error{"payload too short for path"};
  request.method = asText(payload.subspan(10, methodLength));
  const std::size_t pathLength = getU16(p + 10 + methodLength);
  // The header block length field ends at 16 + M + P.
  const std::size_t blockStart = 16 + methodLength + pathLength;
  if (size < blockStart) return Error{"payload too short for headers"};
  request.path = asText(payload.subspan(12 + methodLength, pathLength));
  const std::size_t blockLength = getU32(p + blockStart - 4);
  // The block length comes from the wire and can be close to 2^32, so it is compared with what is
  // left instead of being added to an offset, which could wrap where size_t has 32 bits. The check
  // above keeps the subtraction from going below zero.
  if (size - blockStart < blockLength) return Error{"payload too short for headers"};
  request.headers = readHeaderBlock(asText(payload.subspan(blockStart, blockLength)));
  request.body = payload.subspan(blockStart + blockLength);
  return request;
}

Expected<Bytes> encodeRequestPayload(std::uint64_t requestId, std::string_view method,
                                     std::string_view path, const HeaderMap& headers,
                                     ByteView body) {
  return buildRequest(std::nullopt, requestId, method, path, writeHeaderMap(headers), body);
}

Expected<Bytes> encodeRequestFrame(std::uint64_t requestId, std::string_view method,
                                   std::string_view path, const HeaderMap& headers, ByteView body) {
  return buildRequest(kFrameRequest, requestId, method, path, writeHeaderMap(headers), body);
}

Expected<Bytes> encodeRequestFrame(std::uint64_t requestId, std::string_view method,
                                   std::string_view path, std::span<const HeaderLine> headers,
                                   ByteView body) {
  return buildRequest(kFrameRequest, requestId, method, path, writeHeaderLines(headers), body);
}

// ---- HTTP response ----

Expected<Bytes> encodeResponsePayload(std::uint64_t requestId, int statusCode,
                                      const HeaderMap& headers, ByteView body) {
  return buildResponse(std::nullopt, requestId, statusCode, headers, body);
}

Expected<Bytes> encodeResponseFrame(std::uint64_t requestId, int statusCode,
                                    const HeaderMap& headers, ByteView body) {
  return buildResponse(kFrameResponse, requestId, statusCode, headers, body);
}

Expected<Bytes> encodeResponseFrameHead(std::uint64_t requestId, int statusCode,
                                        const HeaderMap& headers, std::size_t bodySize,
                                        const HeaderBound& bound) {
  return buildResponseHead(kFrameResponse, requestId, statusCode, headers, bodySize, 0, bound);
}

Expected<void> checkResponseHead(std::size_t blockBytes, const HeaderMap& headers,
                                 const HeaderBound& bound) {
  auto within = checkHeaderBound(blockBytes, headerLineCount(headers), bound);
  if (!within) {
    return Error{"the response head is larger than the tunnel service accepts (" +
                 within.error().message + ")"};
  }
  return within;
}

Expected<ResponsePayload> decodeResponsePayload(ByteView payload, const HeaderBound& bound) {
  if (payload.size() < kResponseFixedSize) return Error{"payload too short"};
  const std::uint8_t* p = payload.data();
  ResponsePayload response;
  response.requestId = getU64(p);
  response.statusCode = getU16(p + 8);
  const std::size_t blockLength = getU16(p + 10);
  if (payload.size() - kResponseFixedSize < blockLength) {
    return Error{"payload too short for headers"};
  }
  auto headers = readHeaderBlock(asText(payload.subspan(kResponseFixedSize, blockLength)), bound);
  if (headers) {
    response.headers = std::move(*headers);
  } else {
    response.headRefused = std::move(headers.error().message);
  }
  response.body = payload.subspan(kResponseFixedSize + blockLength);
  return response;
}

// ---- Error ----

std::string encodeErrorPayload(std::string_view message) { return writeErrorObject(message); }

Bytes encodeErrorFrame(std::string_view message) {
  std::string payload = writeErrorObject(message);
  // Measured after writing, because JSON escaping can make the payload longer than the message.
  requireFrameFits(payload.size());
  return encodeFrame(kFrameError, asBytes(payload));
}

std::string decodeErrorPayload(ByteView payload) {
  std::string_view text = asText(payload);
  boost::json::parse_options options;
  // A stray byte in the message would otherwise fail the whole parse, and the caller would get the
  // raw JSON text instead of the message.
  options.allow_invalid_utf8 = true;
  boost::json::error_code ec;
  boost::json::value parsed =
      boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, options);
  if (!ec && parsed.is_object()) {
    // if_contains gives null for a missing member, so both {} and {"error":5} fall through and
    // come back as their own text.
    if (const boost::json::value* error = parsed.get_object().if_contains("error");
        error && error->is_string()) {
      return std::string(error->get_string());
    }
  }
  return std::string(text);
}

// ---- WebSocket streams ----

std::optional<WSConnectPayload> decodeWSConnectPayload(ByteView payload) {
  if (payload.size() < kWSConnectFixedSize) return std::nullopt;
  const std::size_t pathLength = getU16(payload.data() + 4);
  // Compared with what is left after the fixed part: a path length of 10 needs a payload of at
  // least 16 bytes.
  if (payload.size() - kWSConnectFixedSize < pathLength) return std::nullopt;
  return WSConnectPayload{getU32(payload.data()),
                          asText(payload.subspan(kWSConnectFixedSize, pathLength)),
                          payload.subspan(kWSConnectFixedSize + pathLength)};
}

Expected<Bytes> encodeWSConnectFrame(std::uint32_t streamId, std::string_view path,
                                     const HeaderMap& handshake) {
  // The two-argument overload checks the path length and lays out stream ID and path; its error is
  // passed on as it is.
  auto frame = encodeWSConnectFrame(streamId, path);
  if (!frame) return frame;
  const std::string block = writeHeaderMap(handshake);
  // The frame header is dropped and written anew below, because its payload length was fixed
  // before the handshake fields were added and does not count them.
  Bytes payload(frame->begin() + kFrameHeaderSize, frame->end());
  putU32(payload, static_cast<std::uint32_t>(block.size()));
  putBytes(payload, block);
  // Checked once everything is appended, so that the ID, the path, the length field and the block
  // all count.
  if (!fitsInFrame(payload.size())) return Error{"websocket handshake fields too large"};
  return encodeFrame(kFrameWSConnect, payload);
}

HeaderMap readWSHandshake(ByteView rest) {
  // A connect frame built without handshake fields leaves nothing after the path and ends here
  // with an empty map.
  if (rest.size() < 4) return {};
  const std::size_t length = getU32(rest.data());
  // The 32-bit length is compared with what remains rather than added to 4, so a huge value cannot
  // wrap. Bytes after the block are ignored.
  if (rest.size() - 4 < length) return {};
  return readHeaderBlock(asText(rest.subspan(4, length)));
}

Bytes encodeWSOpenedFrame(std::uint32_t streamId, std::uint16_t status, std::string_view text) {
  // This encoder has no error to return, so a text too long for its 16-bit length field is cut to
  // 65535 bytes. The cut must come before the frame is begun, since the frame's size depends on
  // it.
  if (text.size() > kMaxU16) text = text.substr(0, kMaxU16);
  Bytes frame = beginFrame(kFrameWSOpened, 8 + text.size());
  putU32(frame, streamId);
  putU16(frame, status);
  putU16(frame, static_cast<std::uint16_t>(text.size()));
  putBytes(frame, text);
  return frame;
}

std::optional<WSOpenedPayload> decodeWSOpenedPayload(ByteView payload) {
  if (payload.size() < 8) return std::nullopt;
  // The text length follows the stream ID (4) and the status (2). A text of 4 bytes needs a
  // payload of at least 12.
  const std::size_t length = getU16(payload.data() + 6);
  if (payload.size() - 8 < length) return std::nullopt;
  return WSOpenedPayload{getU32(payload.data()), getU16(payload.data() + 4),
                         asText(payload.subspan(8, length))};
}

Expected<Bytes> encodeWSConnectFrame(std::uint32_t streamId, std::string_view path) {
  if (path.size() > kMaxU16) {
    return Error{"websocket path too long: " + std::to_string(path.size()) +
                 " bytes (limit 65535)"};
  }
  // The path limit above caps this payload at 65541 bytes; "/ws" makes it 9.
  Bytes frame = beginFrame(kFrameWSConnect, kWSConnectFixedSize + path.size());
  putU32(frame, streamId);
  putU16(frame, static_cast<std::uint16_t>(path.size()));
  putBytes(frame, path);
  return frame;
}

std::optional<WSDataPayload> decodeWSDataPayload(ByteView payload) {
  if (payload.size() < kWSDataFixedSize) return std::nullopt;
  // The kind is the single byte at offset 4 and the data starts at 5, so a payload of exactly 5
  // bytes is a message with empty data.
  return WSDataPayload{getU32(payload.data()), payload[4], payload.subspan(kWSDataFixedSize)};
}

Bytes encodeWSDataFrame(std::uint32_t streamId, std::uint8_t kind, ByteView data) {
  // Checked before the frame is begun, so a payload that does not fit throws without a buffer
  // having been built for it.
  requireFrameFits(std::uint64_t{kWSDataFixedSize} + data.size());
  Bytes frame = beginFrame(kFrameWSData, kWSDataFixedSize + data.size());
  putU32(frame, streamId);
  frame.push_back(kind);
  putBytes(frame, data);
  return frame;
}

Bytes encodeWSCloseFrame(std::uint32_t streamId, std::uint16_t code, std::string_view reason) {
  requireFrameFits(std::uint64_t{kWSCloseFixedSize} + reason.size());
  Bytes frame = beginFrame(kFrameWSClose, kWSCloseFixedSize + reason.size());
  putU32(frame, streamId);
  putU16(frame, code);
  // The reason has no length field and runs to the payload's end, so it must stay the last field.
  putBytes(frame, reason);
  return frame;
}

std::optional<WSClosePayload> decodeWSCloseWithReason(ByteView payload) {
  if (payload.size() < kStreamIdSize) return std::nullopt;
  WSClosePayload close;
  close.streamId = getU32(payload.data());
  // A payload of 4 or 5 bytes holds no whole code: it still closes the stream, with code 0 and an
  // empty reason. At 6 bytes the code is read and the reason is empty.
  if (payload.size() >= kWSCloseFixedSize) {
    close.code = getU16(payload.data() + 4);
    close.reason = asText(payload.subspan(kWSCloseFixedSize));
  }
  return close;
}

// decodeWSCloseWithReason accepts this short form too and reports code 0.
Bytes encodeWSCloseFrame(std::uint32_t streamId) {
  return encodeStreamIdFrame(kFrameWSClose, streamId);
}

std::optional<std::uint32_t> decodeWSClosePayload(ByteView payload) {
  return decodeStreamId(payload);
}

// ---- TCP streams ----

std::optional<std::uint32_t> decodeTCPConnectPayload(ByteView payload) {
  return decodeStreamId(payload);
}

std::optional<TCPDataPayload> decodeTCPDataPayload(ByteView payload) {
  if (payload.size() < kStreamIdSize) return std::nullopt;
  // A payload of just the stream ID is valid and gives an empty view.
  return TCPDataPayload{getU32(payload.data()), payload.subspan(kStreamIdSize)};
}

std::optional<std::uint32_t> decodeTCPClosePayload(ByteView payload) {
  return decodeStreamId(payload);
}

Bytes encodeTCPConnectFrame(std::uint32_t streamId, std::string_view visitor) {
  Bytes frame = beginFrame(kFrameTCPConnect, kStreamIdSize + visitor.size());
  // The ID goes first, so decodeTCPConnectPayload reads it the same way with or without a visitor.
  // An empty visitor leaves a payload of 4 bytes.
  putU32(frame, streamId);
  putBytes(frame, asBytes(visitor));
  return frame;
}

std::string_view tcpConnectVisitor(ByteView payload) {
  // Covers both a payload too short for an ID and one that ends right after it, so empty does not
  // tell the two apart.
  if (payload.size() <= kStreamIdSize) return {};
  return asText(payload.subspan(kStreamIdSize));
}

Bytes encodeTCPDataFrame(std::uint32_t streamId, ByteView data) {
  requireFrameFits(std::uint64_t{kStreamIdSize} + data.size());
  Bytes frame = beginFrame(kFrameTCPData, kStreamIdSize + data.size());
  putU32(frame, streamId);
  putBytes(frame, data);
  return frame;
}

Bytes encodeTCPDataHead(std::uint32_t streamId, std::size_t dataSize) {
  requireFrameFits(std::uint64_t{kStreamIdSize} + dataSize);
  Bytes head = beginFrameHead(kFrameTCPData, kStreamIdSize + dataSize, kStreamIdSize);
  putU32(head, streamId);
  return head;
}

Bytes encodeTCPCloseFrame(std::uint32_t streamId) {
  return encodeStreamIdFrame(kFrameTCPClose, streamId);
}

}  // namespace brivvo::protocol
