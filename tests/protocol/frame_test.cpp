/*
 * Checks frame coding in both directions: decodeFrame on hand-written bytes, encodeFrame against
 * exact output, then one through the other on a large payload. In these bytes the type is at index
 * 1, a big-endian 32-bit length at 2 to 5, and the payload from 6. A decoded payload points into
 * the message, which must therefore outlive it.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

namespace brivvo::protocol {
namespace {

TEST(DecodeFrame, Table) {
  struct Case {
    const char* name;
    Bytes message;
    const char* error;  // nullptr when decoding succeeds
    std::uint8_t type;
    Bytes payload;
  };
  // The declared length may fall short of what follows but not exceed it: 10 with 8 bytes present
  // fails, 3 with 8 yields the first three. For 0xffffffff, adding the 6 header bytes in 32 bits
  // would wrap to 5 and seem to fit.
  const Case cases[] = {
      {"five bytes", {1, 2, 0, 0, 0}, "frame too short", 0, {}},
      {"empty payload", {1, 0x22, 0, 0, 0, 0}, nullptr, 0x22, {}},
      {"length beyond message",
       {1, 2, 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8},
       "frame length mismatch",
       0,
       {}},
      {"bytes after payload ignored",
       {1, 2, 0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8},
       nullptr,
       2,
       {1, 2, 3}},
      {"marker 0x00", {0x00, 0x11, 0, 0, 0, 1, 9}, nullptr, 0x11, {9}},
      {"marker 0x7f", {0x7F, 0x11, 0, 0, 0, 1, 9}, nullptr, 0x11, {9}},
      {"length 0xffffffff", {1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0}, "frame length mismatch", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decodeFrame(c.message);
    if (c.error) {
      ASSERT_FALSE(frame.ok());
      EXPECT_EQ(frame.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(frame.ok()) << frame.error().message;
    EXPECT_EQ(frame->type, c.type);
    EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.end()), c.payload);
    // A view, not a copy.
    if (!c.payload.empty()) {
      EXPECT_EQ(frame->payload.data(), c.message.data() + 6);
    }
  }
}

TEST(EncodeFrame, TcpCloseIsTenBytes) {
  Bytes payload = {0, 0, 0, 7};
  EXPECT_EQ(encodeFrame(kFrameTCPClose, payload), (Bytes{1, 0x22, 0, 0, 0, 4, 0, 0, 0, 7}));
}

TEST(EncodeFrame, RoundTripsLargePayload) {
  Bytes payload(70000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  Bytes frame = encodeFrame(kFrameResponse, payload);
  ASSERT_EQ(frame.size(), 70006u);
  // 70000 is 0x00011170, so three length bytes are non-zero and a wrong byte order shows.
  EXPECT_EQ(frame[2], 0x00);
  EXPECT_EQ(frame[3], 0x01);
  EXPECT_EQ(frame[4], 0x11);
  EXPECT_EQ(frame[5], 0x70);
  auto decoded = decodeFrame(frame);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), decoded->payload.begin()));
}

}  // namespace
}  // namespace brivvo::protocol
