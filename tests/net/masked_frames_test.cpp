// Messages written straight into the output, a client's masked and a server's
// not: read back by an independent decoder, every message arrives whole (a
// client's in fragments of exactly the link's size), with the opcodes and FIN
// bits a WebSocket peer expects.

#include "net/masked_frames.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/masked_read.h"

namespace brivvo::net {
namespace {

using protocol::Bytes;

struct Decoded {
  std::vector<std::size_t> fragmentSizes;
  std::vector<int> opcodes;
  std::vector<bool> fins;
  Bytes payload;
};

// Reads the frames in `wire` the way a peer does, unmasking each when the
// sender is a client.
Decoded decode(const Bytes& wire, bool masked = true) {
  Decoded out;
  std::size_t at = 0;
  while (at < wire.size()) {
    const std::uint8_t b0 = wire[at++];
    const std::uint8_t b1 = wire[at++];
    EXPECT_EQ((b1 & 0x80) != 0, masked) << "a client's frames are masked, a server's not";
    std::uint64_t length = b1 & 0x7F;
    if (length == 126) {
      length = (std::uint64_t{wire[at]} << 8) | wire[at + 1];
      at += 2;
      EXPECT_GE(length, 126u) << "shortest length form";
    } else if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | wire[at++];
      EXPECT_GT(length, 0xFFFFu) << "shortest length form";
    }
    const std::uint8_t noKey[4] = {0, 0, 0, 0};
    const std::uint8_t* key = masked ? &wire[at] : noKey;
    if (masked) at += 4;
    for (std::uint64_t i = 0; i < length; ++i) out.payload.push_back(wire[at + i] ^ key[i % 4]);
    at += length;
    out.fragmentSizes.push_back(length);
    out.opcodes.push_back(b0 & 0x0F);
    out.fins.push_back((b0 & 0x80) != 0);
    EXPECT_EQ(b0 & 0x70, 0) << "no reserved bits";
  }
  EXPECT_EQ(at, wire.size());
  return out;
}

Bytes pattern(std::size_t size, int seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

TEST(MaskedMessage, FramesReadBackWholeInFragmentsOfTheLinkSize) {
  struct Case {
    std::size_t head, tail, fragment;
    std::vector<std::size_t> fragments;
  };
  const std::vector<Case> cases = {
      {0, 0, 4096, {0}},
      {1, 0, 4096, {1}},
      {125, 0, 4096, {125}},
      {100, 26, 4096, {126}},
      {4096, 0, 4096, {4096}},
      {3, 4094, 4096, {4096, 1}},
      {7, 8185, 4096, {4096, 4096}},
      {20, 70000, 4096, {}},         // 17 full fragments and the rest
      {5, 99995, 100000, {100000}},  // one frame with a 64-bit length
      {70000, 0, 1 << 20, {70000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.head) + "+" + std::to_string(c.tail));
    const Bytes head = pattern(c.head, 1);
    const Bytes tail = pattern(c.tail, 2);
    MaskedMessage message(head, tail, c.fragment);
    Bytes wire;
    std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    do {
      const std::size_t at = wire.size();
      wire.resize(at + message.nextFrameBytes());
      key[0]++;  // a fresh key each fragment
      wire.resize(at + message.writeNext(wire.data() + at, key));
    } while (!message.done());

    Decoded decoded = decode(wire);
    Bytes whole = head;
    whole.insert(whole.end(), tail.begin(), tail.end());
    EXPECT_TRUE(decoded.payload == whole);
    std::vector<std::size_t> expected = c.fragments;
    if (expected.empty()) {
      for (std::size_t left = whole.size(); left > 0; left -= std::min(left, c.fragment)) {
        expected.push_back(std::min(left, c.fragment));
      }
    }
    EXPECT_EQ(decoded.fragmentSizes, expected);
    for (std::size_t i = 0; i < decoded.opcodes.size(); ++i) {
      EXPECT_EQ(decoded.opcodes[i], i == 0 ? 2 : 0) << "binary, then continuations";
      EXPECT_EQ(decoded.fins[i], i + 1 == decoded.opcodes.size()) << "FIN on the last only";
    }
  }
}

TEST(UnmaskedMessage, ReadsBackWholeAsOneFrameWithTheShortestLength) {
  // Both parts, either empty, across each length form's edges.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 0}, {1, 0}, {0, 1}, {100, 25}, {100, 26}, {3, 65532}, {65535, 1}, {20, 200000}};
  for (const auto& [headSize, tailSize] : cases) {
    SCOPED_TRACE(std::to_string(headSize) + "+" + std::to_string(tailSize));
    const Bytes head = pattern(headSize, 3);
    const Bytes tail = pattern(tailSize, 4);
    Bytes wire(kMaxUnmaskedHead + headSize + tailSize);
    wire.resize(writeUnmaskedMessage(wire.data(), head, tail));

    Decoded decoded = decode(wire, false);
    Bytes whole = head;
    whole.insert(whole.end(), tail.begin(), tail.end());
    EXPECT_TRUE(decoded.payload == whole);
    EXPECT_EQ(decoded.fragmentSizes, std::vector<std::size_t>{whole.size()});
    EXPECT_EQ(decoded.opcodes, std::vector<int>{2});
    EXPECT_EQ(decoded.fins, std::vector<bool>{true});
  }
}

// A ping or pong, a client's masked and a server's not, is one frame with
// FIN set, read back by the same decoder and by the own reader's head
// parser; a payload past what a control frame may carry is cut at 125.
TEST(ControlFrame, ReadsBackAsOneFinalFrameOfItsKind) {
  const std::uint8_t key[4] = {0xA1, 0x02, 0x7F, 0x33};
  for (const std::size_t length : {0u, 1u, 125u, 126u}) {
    for (const bool masked : {false, true}) {
      for (const std::uint8_t opcode : {kOpPing, kOpPong}) {
        SCOPED_TRACE(std::to_string(length) + (masked ? " masked" : " unmasked") +
                     (opcode == kOpPing ? " ping" : " pong"));
        const Bytes payload = pattern(length, 9);
        Bytes wire(kMaxControlFrame);
        wire.resize(writeControlFrame(wire.data(), opcode, payload, masked ? key : nullptr));
        const std::size_t kept = std::min<std::size_t>(length, 125);
        Decoded decoded = decode(wire, masked);
        EXPECT_TRUE(decoded.payload == Bytes(payload.begin(), payload.begin() + kept));
        EXPECT_EQ(decoded.opcodes, std::vector<int>{opcode});
        EXPECT_EQ(decoded.fins, std::vector<bool>{true});
        MaskedHead head;
        boost::system::error_code error;
        EXPECT_EQ(readMaskedHead(wire.data(), wire.size(), head, error, masked), HeadRead::complete)
            << error.message();
      }
    }
  }
}

// The own reader's head parser for either peer: what one side writes, the
// other reads back, and a frame with a mask where none belongs (or none
// where one does) is refused.
TEST(FrameHead, EachPeerReadsTheOthersFramesAndRefusesTheWrongMasking) {
  for (const std::size_t length : {0u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(length);
    const Bytes payload = pattern(length, 5);
    Bytes server(kMaxUnmaskedHead + length);
    server.resize(writeUnmaskedMessage(server.data(), payload, {}));
    Bytes client(MaskedMessage::kMaxFrameHeader + length);
    MaskedMessage message(payload, {}, length + 1);
    const std::uint8_t key[4] = {1, 2, 3, 4};
    client.resize(message.writeNext(client.data(), key));

    for (const bool masked : {false, true}) {
      const Bytes& wire = masked ? client : server;
      MaskedHead head;
      boost::system::error_code error;
      ASSERT_EQ(readMaskedHead(wire.data(), wire.size(), head, error, masked), HeadRead::complete);
      EXPECT_EQ(head.length, length);
      EXPECT_EQ(head.size, wire.size() - length);
      EXPECT_TRUE(head.fin);
      EXPECT_EQ(head.opcode, kOpBinary);
      Bytes read(length);
      unmaskCopy(read.data(), wire.data() + head.size, length, head.key, 0);
      EXPECT_TRUE(read == payload);
      // Short by a byte of the head: more is needed.
      EXPECT_EQ(readMaskedHead(wire.data(), head.size - 1, head, error, masked),
                HeadRead::incomplete);

      const Bytes& other = masked ? server : client;
      EXPECT_EQ(readMaskedHead(other.data(), other.size(), head, error, masked), HeadRead::invalid);
      EXPECT_EQ(error, masked ? boost::beast::websocket::error::bad_unmasked_frame
                              : boost::beast::websocket::error::bad_masked_frame);
    }
  }
}

// Masking, block-wise, against the definition byte by byte: every length
// around the block sizes, every starting phase, misaligned ends, and the
// phase it hands on to the next part.
TEST(CopyMasked, MatchesTheKeyAppliedByteByByte) {
  const std::uint8_t key[4] = {0x12, 0x9A, 0xC3, 0x5F};
  const Bytes source = pattern(1200, 7);
  for (const std::size_t n :
       {0u, 1u, 3u, 15u, 16u, 17u, 63u, 64u, 65u, 79u, 128u, 131u, 1024u, 1199u}) {
    for (std::size_t phase = 0; phase < 4; ++phase) {
      for (const std::size_t shift : {0u, 1u}) {
        Bytes out(n + 2, 0xEE);
        const std::size_t next =
            copyMasked(out.data() + shift, source.data() + shift, n, key, phase);
        EXPECT_EQ(next, (phase + n) % 4);
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_EQ(out[shift + i], source[shift + i] ^ key[(phase + i) % 4])
              << "byte " << i << " of " << n << ", phase " << phase;
        }
        // Nothing written past the end.
        EXPECT_EQ(out[shift + n], 0xEE);
      }
    }
  }
}

// The room of a link's reads: doubled after each read that filled it, never
// past the most, kept through reads that came a little short, and back to
// the first size once one came well short.
TEST(ReadRoom, GrowsWhileReadsFillItAndFallsBackWhenTheBurstEnds) {
  ReadRoom room(64, 256);
  struct Step {
    std::size_t got;
    std::size_t next;
  };
  const Step steps[] = {
      {64, 128},   // filled: more is waiting
      {128, 256},  // filled again
      {256, 256},  // at the most
      {200, 256},  // short, but not by much: the burst goes on
      {40, 256},   // short of the room, above half the first size
      {31, 64},    // well short: back to the first size
      {10, 64},    // quiet
      {64, 128},   // a new burst
  };
  EXPECT_TRUE(room.atFirst());
  for (const Step& step : steps) {
    room.after(step.got);
    EXPECT_EQ(room.next(), step.next) << "after a read of " << step.got;
    EXPECT_EQ(room.atFirst(), step.next == 64);
  }
  // A most that is not a power-of-two multiple of the first is still the cap.
  ReadRoom odd(64, 200);
  odd.after(64);
  odd.after(128);
  EXPECT_EQ(odd.next(), 200u);
}

}  // namespace
}  // namespace brivvo::net
