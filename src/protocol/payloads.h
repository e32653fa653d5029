#pragma once
// The payloads carried by frames: HTTP requests, responses and errors, and
// the WebSocket and TCP stream payloads, in both directions (the client
// decodes what the service sends and the service decodes what the client
// sends). Free of I/O.
//
// Decoders return views into the payload they were given, so a result is only
// valid while that payload's buffer lives. They never read past the payload's
// end. Stream decoders return nothing for a payload too short for its type;
// such frames are to be ignored.
//
// Senders use the *Frame encoders, which build the frame header and payload in
// one buffer of exact size. Encoders that return plain Bytes take inputs that
// always fit a frame in practice; handing them more than a frame can carry is
// a bug and throws std::length_error. Encoders whose inputs come from outside
// (header blocks, paths) return an error value instead.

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

// ---- HTTP request (frame type 0x01, service to client) ----

// The fixed part of a request payload: request ID, the three length fields.
inline constexpr std::size_t kRequestFixedSize = 16;

struct RequestPayload {
  std::uint64_t requestId = 0;
  std::string_view method;  // empty means GET
  std::string_view path;    // empty means "/"
  HeaderMap headers;        // read leniently; never fails the request
  ByteView body;            // the rest of the payload
};

// Fails with "payload too short", "payload too short for path" or "payload
// too short for headers". Each field is read only once its end has been found
// inside the payload.
Expected<RequestPayload> decodeRequestPayload(ByteView payload);

// The service's side. Method and path carry 16-bit lengths and the header
// block a 32-bit one; anything longer is refused rather than truncated.
Expected<Bytes> encodeRequestPayload(std::uint64_t requestId, std::string_view method,
                                     std::string_view path, const HeaderMap& headers,
                                     ByteView body);
Expected<Bytes> encodeRequestFrame(std::uint64_t requestId, std::string_view method,
                                   std::string_view path, const HeaderMap& headers, ByteView body);
// The same from header lines as they will be forwarded; the header block is
// written straight from them (see writeHeaderLines).
Expected<Bytes> encodeRequestFrame(std::uint64_t requestId, std::string_view method,
                                   std::string_view path, std::span<const HeaderLine> headers,
                                   ByteView body);

// ---- HTTP response (frame type 0x02, client to service) ----

inline constexpr std::size_t kResponseFixedSize = 12;
// The header block length field is 16 bits wide.
inline constexpr std::size_t kMaxResponseHeaderBlock = 0xFFFF;

// The payload: request ID, the low 16 bits of the status code, the header
// block's length and the header block (compact JSON, names in byte order),
// then the body. A header block over 65535 bytes or a payload over the frame
// limit cannot be sent faithfully and is refused with a message suited to an
// error frame in the response's place; so is a head past `bound`, the one
// the service announced.
Expected<Bytes> encodeResponsePayload(std::uint64_t requestId, int statusCode,
                                      const HeaderMap& headers, ByteView body);
// The same, framed with type 0x02; the body is copied once, straight into the
// frame.
Expected<Bytes> encodeResponseFrame(std::uint64_t requestId, int statusCode,
                                    const HeaderMap& headers, ByteView body);

// The frame's bytes up to its body, with the payload length counting
// bodySize bytes of body more: the sender hands the body to the link as the
// rest of the same message, so a large body is never copied into a frame.
Expected<Bytes> encodeResponseFrameHead(std::uint64_t requestId, int statusCode,
                                        const HeaderMap& headers, std::size_t bodySize,
                                        const HeaderBound& bound = {});

// The client's side: a response head whose header block (`blockBytes` long,
// written from `headers`) is within the bound the service announced. The
// error, "the response head is larger than the tunnel service accepts (1200
// header lines, at most 1000)", goes in the response's place.
Expected<void> checkResponseHead(std::size_t blockBytes, const HeaderMap& headers,
                                 const HeaderBound& bound);

struct ResponsePayload {
  std::uint64_t requestId = 0;
  std::uint16_t statusCode = 0;
  HeaderMap headers;  // read by the same lenient rules as a request's
  ByteView body;
  // Why the header block was refused (it passes the bound); headers is then
  // empty, and the rest of the payload still read.
  std::optional<std::string> headRefused;
};

// The service's side. Fails with "payload too short" below 12 bytes and
// "payload too short for headers" when the header block runs past the end.
// The header block is read within `bound` (see readHeaderBlock).
Expected<ResponsePayload> decodeResponsePayload(ByteView payload, const HeaderBound& bound = {});

// ---- Error (frame type 0xFF, client to service) ----

// {"error":"<message>"}
std::string encodeErrorPayload(std::string_view message);
Bytes encodeErrorFrame(std::string_view message);

// The service's side, tolerant: the "error" member when the payload is a JSON
// object holding it as a string, otherwise the payload's own text, so that a
// malformed error still says something.
std::string decodeErrorPayload(ByteView payload);

// ---- WebSocket streams (frame types 0x10, 0x11, 0x12) ----

// Message kinds, the RFC 6455 opcodes.
inline constexpr std::uint8_t kWSKindText = 1;
inline constexpr std::uint8_t kWSKindBinary = 2;

// Close codes the client sends.
inline constexpr std::uint16_t kWSCloseGoingAway = 1001;      // local connection ended
inline constexpr std::uint16_t kWSCloseInternalError = 1011;  // local dial failed
inline constexpr std::string_view kWSLocalClosedReason = "local closed";

struct WSConnectPayload {
  std::uint32_t streamId = 0;
  std::string_view path;  // taken byte for byte; empty means "/"
  ByteView rest;          // what follows the path (see readWSHandshake)
};

// Nothing below 6 bytes or below 6 + the announced path length; bytes after
// the path are ignored.
std::optional<WSConnectPayload> decodeWSConnectPayload(ByteView payload);
// The service's side; a path over 65535 bytes is refused. With the
// WebSocket-handshake extension taken up, the public request's handshake
// fields follow the path: a 32-bit length and a header block.
Expected<Bytes> encodeWSConnectFrame(std::uint32_t streamId, std::string_view path);
Expected<Bytes> encodeWSConnectFrame(std::uint32_t streamId, std::string_view path,
                                     const HeaderMap& handshake);
// The handshake fields after the path; empty when none are there or they do
// not decode.
HeaderMap readWSHandshake(ByteView rest);

// How the local server answered a WebSocket open (client to service, with
// the handshake extension): the stream ID, the status (101 when it opened, the
// local server's status when it refused, 0 when it could not be reached),
// and a text: the subprotocol it chose, else the reason or the cause.
struct WSOpenedPayload {
  std::uint32_t streamId = 0;
  std::uint16_t status = 0;
  std::string_view text;
};
Bytes encodeWSOpenedFrame(std::uint32_t streamId, std::uint16_t status, std::string_view text);
// Nothing below 8 bytes or when the text runs past the end.
std::optional<WSOpenedPayload> decodeWSOpenedPayload(ByteView payload);

struct WSDataPayload {
  std::uint32_t streamId = 0;
  std::uint8_t kind = 0;  // not checked here: the receiver ignores kinds other than 1 and 2
  ByteView data;
};

// Nothing below 5 bytes.
std::optional<WSDataPayload> decodeWSDataPayload(ByteView payload);
Bytes encodeWSDataFrame(std::uint32_t streamId, std::uint8_t kind, ByteView data);

// Client to service: stream ID, close code, reason up to the payload's end.
Bytes encodeWSCloseFrame(std::uint32_t streamId, std::uint16_t code, std::string_view reason);

struct WSClosePayload {
  std::uint32_t streamId = 0;
  std::uint16_t code = 0;  // 0 when the payload stops before the code
  std::string_view reason;
};

// The service's reading of the client's close: nothing below 4 bytes; code
// and reason when present.
std::optional<WSClosePayload> decodeWSCloseWithReason(ByteView payload);

// Service to client: the stream ID alone. The client reads only the first 4
// bytes and ignores a shorter payload.
Bytes encodeWSCloseFrame(std::uint32_t streamId);
std::optional<std::uint32_t> decodeWSClosePayload(ByteView payload);

// ---- TCP streams (frame types 0x20, 0x21, 0x22) ----

struct TCPDataPayload {
  std::uint32_t streamId = 0;
  ByteView data;  // may be empty
};

// Each decoder returns nothing below 4 bytes; connect and close read only the
// stream ID and ignore what follows it.
std::optional<std::uint32_t> decodeTCPConnectPayload(ByteView payload);
std::optional<TCPDataPayload> decodeTCPDataPayload(ByteView payload);
std::optional<std::uint32_t> decodeTCPClosePayload(ByteView payload);

// The service's side. `visitor`, "<src addr> <src port> <dst addr> <dst
// port>", follows the stream ID only for a client that asked for it (the
// extension "proxy_protocol"); other clients read only the ID.
Bytes encodeTCPConnectFrame(std::uint32_t streamId, std::string_view visitor = {});
// What follows the stream ID of a connect frame; empty when nothing does.
std::string_view tcpConnectVisitor(ByteView payload);
Bytes encodeTCPDataFrame(std::uint32_t streamId, ByteView data);
// The head of a TCP data frame alone, counting `dataSize` bytes that follow
// as a message part of their own.
Bytes encodeTCPDataHead(std::uint32_t streamId, std::size_t dataSize);
Bytes encodeTCPCloseFrame(std::uint32_t streamId);  // always 10 bytes

}  // namespace brivvo::protocol
