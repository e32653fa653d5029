// The chunked body decoder on the table's bodies, fed whole, split at every
// byte, a byte at a time and in pieces of one byte of data: every way gives
// the same data, and the same end or error.

#include "tunnel/local/chunked_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/local/chunked_cases.h"

namespace brivvo::local {
namespace {

using chunkedtest::ChunkedCase;

struct Decoded {
  std::string data;
  ChunkedCase::Outcome outcome = ChunkedCase::kMore;
  std::optional<ChunkedError> error;
  std::size_t rest = 0;  // bytes of the input not taken
};

// Feeds `pieces` in turn, each until it is used up or the body is done.
Decoded decode(const std::vector<std::string_view>& pieces, std::size_t most = SIZE_MAX) {
  ChunkedDecoder decoder;
  Decoded out;
  std::size_t left = 0;
  for (std::string_view piece : pieces) left += piece.size();
  for (std::string_view piece : pieces) {
    while (!piece.empty() && out.outcome == ChunkedCase::kMore) {
      const ChunkedDecoder::Step step = decoder.feed(piece, most);
      EXPECT_LE(step.used, piece.size());
      EXPECT_LE(step.data.size(), most);
      // Framing before a piece of data comes with it; nothing else is left
      // half taken.
      if (step.data.empty() && !step.end && !step.error) {
        EXPECT_EQ(step.used, piece.size());
      }
      out.data += step.data;
      piece.remove_prefix(step.used);
      left -= step.used;
      if (step.end) out.outcome = ChunkedCase::kEnds;
      if (step.error) {
        out.outcome = ChunkedCase::kFails;
        out.error = step.error;
      }
    }
  }
  out.rest = left;
  if (out.outcome == ChunkedCase::kEnds) {
    // Done is done: nothing more is taken.
    const ChunkedDecoder::Step again = decoder.feed("0\r\n\r\n");
    EXPECT_TRUE(again.end);
    EXPECT_EQ(again.used, 0u);
    EXPECT_TRUE(decoder.ended());
  }
  if (out.outcome == ChunkedCase::kFails) {
    const ChunkedDecoder::Step again = decoder.feed("0\r\n\r\n");
    EXPECT_EQ(again.error, out.error);
    EXPECT_EQ(again.used, 0u);
  }
  return out;
}

void expectCase(const ChunkedCase& c, const Decoded& got, const std::string& how) {
  SCOPED_TRACE(c.name + ", " + how);
  EXPECT_EQ(got.data, c.data);
  EXPECT_EQ(got.outcome, c.outcome);
  EXPECT_EQ(got.error, c.error);
  if (c.outcome == ChunkedCase::kEnds) {
    EXPECT_EQ(got.rest, c.rest);
  }
}

TEST(ChunkedDecoder, TheTableHoldsHoweverTheBytesArrive) {
  for (const ChunkedCase& c : chunkedtest::chunkedCases()) {
    const std::string_view input = c.input;
    expectCase(c, decode({input}), "whole");
    expectCase(c, decode({input}, 1), "one byte of data a step");
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
    expectCase(c, decode(bytes), "a byte at a time");
    if (input.size() > 1000) continue;  // the long ones: linear ways only
    for (std::size_t at = 0; at <= input.size(); ++at) {
      expectCase(c, decode({input.substr(0, at), input.substr(at)}),
                 "split at " + std::to_string(at));
    }
  }
}

TEST(ChunkedDecoder, DataLeftCountsDownTheChunk) {
  ChunkedDecoder decoder;
  EXPECT_EQ(decoder.dataLeft(), 0u);
  ChunkedDecoder::Step step = decoder.feed("A\r\n0123");
  EXPECT_EQ(step.data, "0123");
  EXPECT_EQ(step.used, 7u);
  EXPECT_EQ(decoder.dataLeft(), 6u);
  // The rest of the chunk fed from elsewhere (a buffer of the caller's own)
  // is data, whole.
  step = decoder.feed("456789");
  EXPECT_EQ(step.data, "456789");
  EXPECT_EQ(decoder.dataLeft(), 0u);
  step = decoder.feed("\r\n0\r\n\r\n");
  EXPECT_TRUE(step.end);
  EXPECT_EQ(step.used, 7u);
}

}  // namespace
}  // namespace brivvo::local
