// Compressed bodies decoded for the dashboard: every encoding it knows, cut
// recordings, bombs held to the limit, and data that is not what its header
// claims.

#include "server/record/body_decoding.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace brivvo::server {
namespace {

// Compresses known text with zlib and brotli, hands it to decodeContent with a header value and an
// output limit, and checks what comes back. Three outcomes are told apart: a whole body, a partial
// one with complete false, and no value at all. Wrap picks the framing around the same deflate
// data: gzip, zlib or none.
enum class Wrap { gzip, zlib, raw };

protocol::Bytes deflated(std::string_view text, Wrap wrap) {
  z_stream stream{};
  // zlib picks the framing from the window bits: with MAX_WBITS at 15, 31 writes gzip, 15 writes
  // zlib and -15 writes bare deflate.
  const int bits = wrap == Wrap::gzip   ? 16 + MAX_WBITS
                   : wrap == Wrap::zlib ? MAX_WBITS
                                        : -MAX_WBITS;
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound leaves room for the whole output, so the single Z_FINISH call below can reach
  // Z_STREAM_END; a short buffer would make it stop early.
  protocol::Bytes out(deflateBound(&stream, text.size()) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

protocol::Bytes brotli(protocol::ByteView in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 64;
  protocol::Bytes out(size);
  // size goes in as the buffer's capacity and comes back as the length written, which the resize
  // then trims to.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    in.data(), &size, out.data()));
  out.resize(size);
  return out;
}

std::string textOf(const DecodedBody& body) { return std::string(protocol::asText(body.bytes)); }

TEST(BodyDecoding, EveryKnownEncodingWholeAndCut) {
  const std::string page = "<!doctype html><p>" + std::string(5000, 'x') + "</p>\n";
  const protocol::Bytes gzip = deflated(page, Wrap::gzip);
  const protocol::Bytes br = brotli(protocol::asBytes(page));
  // A gzip body may hold several members back to back, so decoding has to go on after the first
  // one ends.
  protocol::Bytes twoMembers = deflated("first, ", Wrap::gzip);
  const protocol::Bytes second = deflated("second", Wrap::gzip);
  twoMembers.insert(twoMembers.end(), second.begin(), second.end());
  // gzip inside, br outside: "gzip, br" was applied in that order.
  const protocol::Bytes layered = brotli(gzip);

  struct Case {
    const char* name;
    protocol::Bytes body;
    std::string encoding;
    std::string expected;
  };
  const Case cases[] = {
      {"gzip", gzip, "gzip", page},
      {"x-gzip, any case", gzip, " X-GZip ", page},
      {"deflate with its zlib wrapper", deflated(page, Wrap::zlib), "deflate", page},
      {"deflate sent bare", deflated(page, Wrap::raw), "deflate", page},
      {"br", br, "br", page},
      {"gzip members one after another", twoMembers, "gzip", "first, second"},
      {"two codings, the last applied first", layered, "gzip, br", page},
      {"identity is skipped", gzip, "identity, gzip", page},
  };
  for (const auto& c : cases) {
    // The 1 MiB limit is far above the 5023-byte page, so it plays no part in whether a body is
    // complete.
    auto decoded = decodeContent(c.body, c.encoding, 1 << 20);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(textOf(*decoded), c.expected) << c.name;
    EXPECT_TRUE(decoded->complete) << c.name;
  }

  // The recording kept only the first bytes: decoded as far as they go.
  for (const auto& [name, body, encoding] :
       {std::tuple{"gzip", gzip, "gzip"}, std::tuple{"br", br, "br"}}) {
    const protocol::ByteView head(body.data(), body.size() / 2);
    auto decoded = decodeContent(head, encoding, 1 << 20);
    ASSERT_TRUE(decoded) << name;
    EXPECT_FALSE(decoded->complete) << name;
    EXPECT_LT(decoded->bytes.size(), page.size()) << name;
    // How much comes out of half the input depends on the decoder, so only a strict prefix of the
    // page is asked for.
    EXPECT_EQ(textOf(*decoded), page.substr(0, decoded->bytes.size())) << name;
  }
}

TEST(BodyDecoding, ABombStopsAtTheLimit) {
  const std::string zeros(32 << 20, '\0');
  const protocol::Bytes gzip = deflated(zeros, Wrap::gzip);
  const protocol::Bytes br = brotli(protocol::asBytes(zeros));
  // The compressed input is itself smaller than the limit used below, so only the growth of the
  // output can reach it.
  ASSERT_LT(gzip.size(), 64u * 1024);
  for (const auto& [body, encoding] : {std::pair{gzip, "gzip"}, std::pair{br, "br"}}) {
    auto decoded = decodeContent(body, encoding, 64 * 1024);
    ASSERT_TRUE(decoded) << encoding;
    EXPECT_EQ(decoded->bytes.size(), 64u * 1024) << encoding;
    EXPECT_FALSE(decoded->complete) << encoding;
  }
  // Exactly at the limit is still whole.
  auto exact = decodeContent(deflated("12345678", Wrap::gzip), "gzip", 8);
  // Output that is exactly full does not by itself mean a cut body: 8 bytes fit a limit of 8.
  ASSERT_TRUE(exact);
  EXPECT_EQ(textOf(*exact), "12345678");
  EXPECT_TRUE(exact->complete);
}

TEST(BodyDecoding, NothingForWhatItCannotOrNeedNotDecode) {
  const protocol::Bytes gzip = deflated("hello", Wrap::gzip);
  const protocol::ByteView notCompressed =
      protocol::asBytes("plain text, whatever the header says");
  EXPECT_FALSE(decodeContent(gzip, "", 1024));
  EXPECT_FALSE(decodeContent(gzip, "identity", 1024));
  EXPECT_FALSE(decodeContent(gzip, "zstd", 1024));
  EXPECT_FALSE(decodeContent(gzip, "gzip, gzip, gzip", 1024));  // more layers than worth a guess
  EXPECT_FALSE(decodeContent(notCompressed, "gzip", 1024));
  // Fails in both framings: 'p' is no zlib header, and read as bare deflate it opens a stored
  // block whose length bytes "la" do not match their complement "in".
  EXPECT_FALSE(decodeContent(notCompressed, "deflate", 1024));
  EXPECT_FALSE(decodeContent(notCompressed, "br", 1024));
}

}  // namespace
}  // namespace brivvo::server
