/*
 * Checks the frames that carry streamed requests and responses, in both directions. The encoders
 * build whole frames, which are compared with hex text or stripped of their header and handed to
 * the matching payload decoder. Malformed payloads written by hand must come back empty. A
 * response head past its bound is a separate case: the encoder returns an error, while the decoder
 * still returns a head that names its request and the reason for refusal.
 */
#include "protocol/streaming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/payloads.h"

namespace brivvo::protocol {
namespace {

// Digits must come in whole pairs with spaces only between pairs, because the second digit is read
// unchecked. "4f" gives 4 * 16 + 15 = 79.
Bytes hex(std::string_view text) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    // Together with the loop's own step this moves past both digits of the pair.
    ++i;
  }
  return out;
}

// The result is a view into the frame, so the frame must outlive it. A temporary passed here lasts
// only to the end of the full expression.
ByteView payloadOf(const Bytes& frame) { return ByteView(frame).subspan(kFrameHeaderSize); }

// The frames byte for byte, as docs/link-protocol.md shows them.
TEST(StreamingFrames, AreWrittenByteForByte) {
  struct Case {
    const char* name;
    Bytes frame;
    const char* expected;
  };
  // The third field counts the bytes after it. For the response head that is 8 of ID, 2 of status,
  // 4 of header length and 38 (0x26) of JSON: 52, or 0x34.
  const std::vector<Case> cases = {
      {"response head",
       *encodeResponseHeadFrame(7, 200, HeaderMap{{"Content-Type", {"text/event-stream"}}}),
       "01 41 00000034 0000000000000007 00c8 00000026"
       " 7b22436f6e74656e742d54797065223a5b22746578742f6576656e742d73747265616d225d7d"},
      {"body data", encodeBodyDataFrame(7, asBytes("data: hi\n\n")),
       "01 42 00000012 0000000000000007 646174613a2068690a0a"},
      {"body end, whole", encodeBodyEndFrame(7), "01 43 00000008 0000000000000007"},
      {"body end, broken off", encodeBodyEndFrame(7, "EOF"),
       "01 43 0000000b 0000000000000007 454f46"},
      {"cancel", encodeCancelFrame(7), "01 44 00000008 0000000000000007"},
      {"window", encodeWindowFrame(FlowKind::tcp, 5, 0x20000),
       "01 45 0000000d 03 0000000000000005 00020000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.frame, hex(c.expected)) << c.name;
}

TEST(StreamingFrames, RequestHeadIsARequestPayloadWithoutBody) {
  const std::vector<HeaderLine> lines = {{"Content-Length", "5"}};
  Bytes frame = *encodeRequestHeadFrame(9, "PUT", "/up", lines);
  EXPECT_EQ(frame[1], kFrameRequestHead);
  // The decoder for request payloads reads the streamed head as well, so the two layouts must stay
  // the same.
  auto request = decodeRequestPayload(payloadOf(frame));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->requestId, 9u);
  EXPECT_EQ(request->method, "PUT");
  EXPECT_EQ(request->path, "/up");
  EXPECT_EQ(request->headers.at("Content-Length"), protocol::HeaderValues{"5"});
  EXPECT_TRUE(request->body.empty());
}

TEST(StreamingFrames, DecodeWhatWasEncodedAndRefuseWhatIsShort) {
  auto head = decodeResponseHeadPayload(
      payloadOf(*encodeResponseHeadFrame(3, 404, HeaderMap{{"X", {"a", "b"}}})));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->requestId, 3u);
  EXPECT_EQ(head->statusCode, 404);
  EXPECT_EQ(head->headers.at("X"), (protocol::HeaderValues{"a", "b"}));

  // A head sent apart from its data makes the same frame as the whole one.
  Bytes apart = encodeBodyDataHead(3, 5);
  const ByteView body = asBytes("hello");
  // The length given to encodeBodyDataHead has to match what is appended, here the 5 bytes of
  // "hello"; it is written before the data is seen.
  apart.insert(apart.end(), body.begin(), body.end());
  EXPECT_EQ(apart, encodeBodyDataFrame(3, body));

  auto data = decodeBodyDataPayload(payloadOf(encodeBodyDataFrame(3, {})));
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->data.empty());
  // Kept in a variable so that the view given to the decoder stays valid while the result is read.
  const Bytes endFrame = encodeBodyEndFrame(3, "cut");
  auto end = decodeBodyEndPayload(payloadOf(endFrame));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error, "cut");
  auto window = decodeWindowPayload(payloadOf(encodeWindowFrame(FlowKind::webSocket, 1, 9)));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->kind, FlowKind::webSocket);
  EXPECT_EQ(window->increment, 9u);

  // A header block that runs past the end, short IDs, an unknown flow kind.
  EXPECT_FALSE(decodeResponseHeadPayload(hex("0000000000000003 00c8 00000010 7b7d")));
  // Here the header length itself is cut to two of its four bytes.
  EXPECT_FALSE(decodeResponseHeadPayload(hex("0000000000000003 00c8 0000")));
  EXPECT_FALSE(decodeBodyDataPayload(hex("00000000000000")));
  EXPECT_FALSE(decodeBodyEndPayload(hex("00")));
  EXPECT_EQ(decodeCancelPayload(hex("0000000000000009")), 9u);
  EXPECT_FALSE(decodeCancelPayload(hex("00000000000009")));
  EXPECT_FALSE(decodeWindowPayload(hex("04 0000000000000001 00000001")));
  // The kind is known this time, but the increment has three bytes instead of four.
  EXPECT_FALSE(decodeWindowPayload(hex("01 0000000000000001 000000")));
}

// A streamed head has a 32-bit length: the bound, not the frame, keeps it
// small. Past it, the client refuses to write it and the service to read it.
TEST(StreamingFrames, AResponseHeadPastTheBoundIsRefusedAtBothEnds) {
  // Each value counts as a line, so one name with four cookies breaks the limit of 3, while its 40
  // bytes of JSON stay well under 256.
  const HeaderBound bound{256, 3};
  const HeaderMap four{{"Set-Cookie", {"a=1", "b=2", "c=3", "d=4"}}};
  auto written = encodeResponseHeadFrame(5, 200, four, bound);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message,
            "the response head is larger than the tunnel service accepts (4 header lines, at "
            "most 3)");

  const Bytes frame = *encodeResponseHeadFrame(5, 200, four);
  auto refused = decodeResponseHeadPayload(payloadOf(frame), bound);
  ASSERT_TRUE(refused);
  // The ID survives the refusal, so the reader can still tell which request the head belonged to.
  EXPECT_EQ(refused->requestId, 5u);
  EXPECT_EQ(refused->headRefused, "more than 3 header lines");
  EXPECT_TRUE(refused->headers.empty());
  auto tooLong = decodeResponseHeadPayload(payloadOf(frame), HeaderBound{39, 1000});
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong->headRefused, "40 bytes of headers, at most 39");
  // Both limits are inclusive: exactly 40 bytes and 4 lines pass, where 39 bytes failed above.
  auto read = decodeResponseHeadPayload(payloadOf(frame), HeaderBound{40, 4});
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->headRefused);
  EXPECT_EQ(read->headers, four);
}

TEST(StreamingFrames, OfferIsCompactWithSortedMembers) {
  EXPECT_EQ(streamingOfferJson(StreamingOffer{}),
            R"({"max_frame":65536,"version":1,"window":262144})");
}

}  // namespace
}  // namespace brivvo::protocol
