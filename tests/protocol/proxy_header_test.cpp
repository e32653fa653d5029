/*
 * Checks how a line of visitor address, visitor port, local address and local port becomes a
 * binary PROXY protocol version 2 header, and how that line travels in a TCP connect frame. The
 * header tests compare exact bytes for IPv4, IPv6 and mixed pairs. The frame test shows that the
 * line is optional and leaves the stream ID readable.
 */
#include "protocol/proxy_header.h"

#include <gtest/gtest.h>

#include "protocol/payloads.h"

namespace brivvo::protocol {
namespace {

const Bytes kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

Bytes join(Bytes head, std::initializer_list<std::uint8_t> rest) {
  head.insert(head.end(), rest);
  return head;
}

TEST(ProxyHeader, IPv4AndIPv6AddressBlocks) {
  // The 12 counts two four-byte addresses and two two-byte ports. Ports are big-endian: 51234 is
  // C8 22.
  EXPECT_EQ(proxyHeaderV2("192.0.2.7 51234 10.0.0.1 40001"),
            join(kSignature, {0x21, 0x11, 0x00, 12, 192, 0, 2, 7, 10, 0, 0, 1, 0xC8, 0x22, 0x9C,
                              0x41}));
  // An IPv4 visitor on a dual-stack socket is still IPv4.
  EXPECT_EQ(proxyHeaderV2("::ffff:192.0.2.7 1 10.0.0.1 2"),
            join(kSignature, {0x21, 0x11, 0x00, 12, 192, 0, 2, 7, 10, 0, 0, 1, 0, 1, 0, 2}));
  // Mixed families go as IPv6, the IPv4 one mapped.
  auto mixed = proxyHeaderV2("2001:db8::1 443 10.0.0.1 80");
  ASSERT_TRUE(mixed);
  // Sixteen fixed bytes, then two 16-byte addresses and two ports make 36.
  ASSERT_EQ(mixed->size(), 16u + 36u);
  EXPECT_EQ((*mixed)[13], 0x21);
  EXPECT_EQ((*mixed)[15], 36);
  EXPECT_EQ((*mixed)[16], 0x20);
  EXPECT_EQ((*mixed)[17], 0x01);
  const Bytes mappedTen = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  // The second address starts at 16 + 16 = 32.
  EXPECT_EQ(Bytes(mixed->begin() + 32, mixed->begin() + 48), mappedTen);
  EXPECT_EQ(Bytes(mixed->end() - 4, mixed->end()), (Bytes{0x01, 0xBB, 0x00, 0x50}));

  for (const char* bad : {"", "192.0.2.7", "192.0.2.7 1 10.0.0.1", "192.0.2.7 1 10.0.0.1 2 3",
                          "host 1 10.0.0.1 2", "192.0.2.7 65536 10.0.0.1 2", "192.0.2.7 -1 10.0.0.1 2"}) {
    EXPECT_FALSE(proxyHeaderV2(bad)) << bad;
  }
}

TEST(ProxyHeader, TheConnectFrameCarriesTheVisitorOnlyWhenGiven) {
  const Bytes plain = encodeTCPConnectFrame(7);
  const Bytes told = encodeTCPConnectFrame(7, "192.0.2.7 1 10.0.0.1 2");
  for (const Bytes* frame : {&plain, &told}) {
    auto decoded = decodeFrame(*frame);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decodeTCPConnectPayload(decoded->payload), 7u);
  }
  // The line is 22 characters and adds exactly that, so it has no length field and runs to the
  // payload's end.
  EXPECT_EQ(plain.size() + 22, told.size());
  EXPECT_EQ(tcpConnectVisitor(decodeFrame(plain)->payload), "");
  EXPECT_EQ(tcpConnectVisitor(decodeFrame(told)->payload), "192.0.2.7 1 10.0.0.1 2");
}

}  // namespace
}  // namespace brivvo::protocol
