#pragma once
// The frames of the streaming extension (see docs/link-protocol.md): HTTP
// bodies that cross the link piece by piece instead of whole, and the
// credit every streamed body and, on a streaming link, every WebSocket and
// TCP stream is sent under. Free of I/O.
//
// Request IDs name an exchange in both directions: the service sends a
// request's head and its body's pieces under the ID, the client the
// response's head and pieces under the same ID. A data frame's bytes count
// against the sender's credit for that flow; the receiver grants more with
// window frames once it has passed bytes on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/header_block.h"
#include "protocol/header_map.h"
#include "protocol/json_writer.h"
#include "util/expected.h"

namespace brivvo::protocol {

// The frame types, 0x40 to 0x45.
inline constexpr std::uint8_t kFrameRequestHead = 0x40;   // service -> client
inline constexpr std::uint8_t kFrameResponseHead = 0x41;  // client -> service
inline constexpr std::uint8_t kFrameBodyData = 0x42;      // both
inline constexpr std::uint8_t kFrameBodyEnd = 0x43;       // both
inline constexpr std::uint8_t kFrameCancel = 0x44;        // service -> client
inline constexpr std::uint8_t kFrameWindow = 0x45;        // both

// The version this code speaks, and the parameters a service offers unless
// told otherwise: each flow's first credit, and the most data bytes one data
// frame carries.
inline constexpr std::uint32_t kStreamingVersion = 1;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
inline constexpr std::uint32_t kMaxDataFrame = 64 * 1024;
// How far a flow's window may grow, and the credit a receiver keeps for all
// of a link's flows together beyond their first windows (each end the same).
inline constexpr std::uint32_t kMaxWindow = 16 * 1024 * 1024;
inline constexpr std::uint64_t kLinkWindowBudget = 64ull << 20;

// A request head (0x40) has the layout of a request payload (0x01) whose
// body is empty; its body follows as data frames and ends with a body end.
// Decoded with decodeRequestPayload; bytes after the header block are not
// part of it.
Expected<Bytes> encodeRequestHeadFrame(std::uint64_t requestId, std::string_view method,
                                       std::string_view path, std::span<const HeaderLine> headers);

// A response head (0x41): request ID (64 bits), status (16 bits), header
// block length (32 bits), header block. Its body follows as data frames and
// ends with a body end.
struct ResponseHeadPayload {
  std::uint64_t requestId = 0;
  std::uint16_t statusCode = 0;
  HeaderMap headers;
  // Why the header block was refused (it passes the bound); headers is then
  // empty.
  std::optional<std::string> headRefused;
};
// Refused, with the message to answer in the response's place, past the
// bound the service announced.
Expected<Bytes> encodeResponseHeadFrame(std::uint64_t requestId, int statusCode,
                                        const HeaderMap& headers, const HeaderBound& bound = {});
// Nothing below 14 bytes or when the header block runs past the end. The
// header block is read within `bound` (see readHeaderBlock): one past it is
// refused unread, or as soon as the line past it is read.
std::optional<ResponseHeadPayload> decodeResponseHeadPayload(ByteView payload,
                                                             const HeaderBound& bound = {});

// Body data (0x42): request ID (64 bits), then the bytes.
struct BodyDataPayload {
  std::uint64_t requestId = 0;
  ByteView data;
};
// The frame's bytes up to its data, counting `dataSize` more: the caller
// appends the data or sends it as the rest of the same message.
Bytes encodeBodyDataHead(std::uint64_t requestId, std::size_t dataSize);
Bytes encodeBodyDataFrame(std::uint64_t requestId, ByteView data);
std::optional<BodyDataPayload> decodeBodyDataPayload(ByteView payload);

// Body end (0x43): request ID (64 bits), then an error text (UTF-8) up to
// the payload's end, empty when the body ended whole. From the client
// without a response head before it, the request failed and the text says
// why, as an error frame would.
struct BodyEndPayload {
  std::uint64_t requestId = 0;
  std::string_view error;
};
Bytes encodeBodyEndFrame(std::uint64_t requestId, std::string_view error = {});
std::optional<BodyEndPayload> decodeBodyEndPayload(ByteView payload);

// Cancel (0x44): request ID (64 bits). The visitor went away, or the
// service gave up on the exchange: the client ends it and sends nothing
// more for it.
Bytes encodeCancelFrame(std::uint64_t requestId);
std::optional<std::uint64_t> decodeCancelPayload(ByteView payload);

// Window (0x45): flow kind (8 bits), flow ID (64 bits: a request ID, or a
// stream ID in the low 32 bits), increment (32 bits): the sender of the
// frame may be sent this many more data bytes on that flow.
enum class FlowKind : std::uint8_t { exchange = 1, webSocket = 2, tcp = 3 };
struct WindowPayload {
  FlowKind kind = FlowKind::exchange;
  std::uint64_t flowId = 0;
  std::uint32_t increment = 0;
};
Bytes encodeWindowFrame(FlowKind kind, std::uint64_t flowId, std::uint32_t increment);
// Nothing below 13 bytes or for a kind other than the three.
std::optional<WindowPayload> decodeWindowPayload(ByteView payload);

// What a service offers in the reply's "extensions", and what a client
// reads of it: {"max_frame":N,"version":N,"window":N}.
struct StreamingOffer {
  std::uint32_t version = kStreamingVersion;
  std::uint32_t window = kInitialWindow;
  std::uint32_t maxFrame = kMaxDataFrame;
};
std::string streamingOfferJson(const StreamingOffer& offer);

}  // namespace brivvo::protocol
