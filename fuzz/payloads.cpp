// The payload decoders of every frame type, on both ends of a link; the
// first byte picks the decoder. What decodes must stay inside the payload,
// and a request or response that decodes encodes back to a payload that
// decodes to the same parts.

#include "protocol/payloads.h"

#include <algorithm>

#include "fuzz_check.h"

using namespace brivvo::protocol;

namespace {

// An empty part passes wherever it points, since an empty view need not point into the payload at
// all. Otherwise both ends are compared, and a part may end exactly where the payload does.
bool inside(ByteView part, ByteView whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool inside(std::string_view part, ByteView whole) { return inside(asBytes(part), whole); }

}  // namespace

// The selector byte is cut off before decoding, so the payload starts at the second byte;
// payloadSeed in seeds.cpp lays its inputs out the same way.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView payload(data + 1, size - 1);
  // The remainder lets any first byte pick a decoder: 0 and 8 both pick the request.
  switch (data[0] % 8) {
    case 0: {
      auto request = decodeRequestPayload(payload);
      if (!request) return 0;
      FUZZ_CHECK(inside(request->method, payload) && inside(request->path, payload));
      FUZZ_CHECK(inside(request->body, payload));
      auto again = encodeRequestPayload(request->requestId, request->method, request->path,
                                        request->headers, request->body);
      if (!again) return 0;  // headers that no block can carry
      auto decoded = decodeRequestPayload(*again);
      FUZZ_CHECK(decoded.ok());
      // The ID, method, path and body are compared after the round trip; the headers are passed
      // through but not compared.
      FUZZ_CHECK(decoded->requestId == request->requestId);
      FUZZ_CHECK(decoded->method == request->method && decoded->path == request->path);
      // Compared by content, because the second body lies in the newly encoded buffer and not in
      // the input.
      FUZZ_CHECK(std::ranges::equal(decoded->body, request->body));
      return 0;
    }
    case 1: {
      auto response = decodeResponsePayload(payload);
      if (!response) return 0;
      FUZZ_CHECK(inside(response->body, payload));
      auto again = encodeResponsePayload(response->requestId, response->statusCode,
                                         response->headers, response->body);
      // As with requests, an encoder that refuses the headers ends the run without a failure.
      if (!again) return 0;
      auto decoded = decodeResponsePayload(*again);
      FUZZ_CHECK(decoded.ok());
      FUZZ_CHECK(decoded->requestId == response->requestId);
      FUZZ_CHECK(decoded->statusCode == response->statusCode);
      FUZZ_CHECK(std::ranges::equal(decoded->body, response->body));
      return 0;
    }
    case 2:
      (void)decodeErrorPayload(payload);
      return 0;
    case 3:
      if (auto open = decodeWSConnectPayload(payload)) FUZZ_CHECK(inside(open->path, payload));
      return 0;
    case 4:
      if (auto message = decodeWSDataPayload(payload)) FUZZ_CHECK(inside(message->data, payload));
      return 0;
    case 5:
      // Both close decoders get the same payload, and the second runs whether or not the first
      // succeeded.
      if (auto close = decodeWSCloseWithReason(payload)) {
        FUZZ_CHECK(inside(close->reason, payload));
      }
      (void)decodeWSClosePayload(payload);
      return 0;
    case 6:
      if (auto tcp = decodeTCPDataPayload(payload)) FUZZ_CHECK(inside(tcp->data, payload));
      return 0;
    // Only remainder 7 gets here, and it serves the TCP connect and close decoders together.
    default:
      (void)decodeTCPConnectPayload(payload);
      (void)decodeTCPClosePayload(payload);
      return 0;
  }
}
