/*
 * Checks the binary payloads of requests, responses, errors, WebSocket streams and TCP streams in
 * both directions. Expected bytes are put together by hand from hex, bytesOf and join; encoders
 * must reproduce them exactly, and decoders must read them back or refuse them when they are cut.
 * Frame encoders are checked against encodeFrame or against literal bytes that include the 6-byte
 * frame header. Decoded requests and stream messages hold views into the payload, so the tests
 * keep each buffer alive as long as its result is used.
 */
#include "protocol/payloads.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

namespace brivvo::protocol {
namespace {

// "01 11 00 07" -> bytes; whitespace between pairs is ignored.
Bytes hex(std::string_view text) {
  Bytes out;
  // Setting bit 0x20 turns an upper-case letter into lower case, so both F and f give 'f' - 'a' +
  // 10 = 15. Other characters are not rejected.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    // Reads two characters at once, so digits must come in complete pairs: "f4" gives 15 * 16 + 4
    // = 244. A single digit at the end would read past the text.
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    ++i;
  }
  return out;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Copies the viewed bytes so that they can be compared by content with an expected Bytes value.
Bytes copyOf(ByteView view) { return Bytes(view.begin(), view.end()); }

// A readable range larger than any frame can carry, made of untouched zero
// pages, so size limits can be checked without filling 4 GiB.
class HugeRange {
 public:
  // A 32-bit length field ends at 2^32 - 1, so this size is past it by 17 bytes. The shift is done
  // on std::size_t because shifting a 32-bit int by 32 is undefined.
  static constexpr std::size_t kSize = (std::size_t{1} << 32) + 16;
  HugeRange() {
    // Anonymous pages read as zero and take no memory until touched, and MAP_NORESERVE asks for no
    // swap to be set aside. Code that really walked the range would fault in all 4 GiB.
    void* p = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // On failure the pointer stays null; ok() reports that, and the destructor then has nothing to
    // unmap.
    if (p != MAP_FAILED) data_ = static_cast<const std::uint8_t*>(p);
  }
  ~HugeRange() {
    if (data_) munmap(const_cast<std::uint8_t*>(data_), kSize);
  }
  // A copy would hold the same pointer, and the range would be unmapped twice.
  HugeRange(const HugeRange&) = delete;
  HugeRange& operator=(const HugeRange&) = delete;
  bool ok() const { return data_ != nullptr; }
  ByteView view() const { return {data_, kSize}; }

 private:
  const std::uint8_t* data_ = nullptr;
};

// ---- Request payload ----

// POST /a?b=1 with one header and a body, request ID 0x0102030405060708.
const Bytes kRequest =
    join({hex("01 02 03 04 05 06 07 08"), hex("00 04"), bytesOf("POST"), hex("00 06"),
          bytesOf("/a?b=1"), hex("00 00 00 0f"), bytesOf(R"({"A":["x","y"]})"), bytesOf("hello")});
// The 16 counts the fixed fields: 8 bytes of request ID, 2 of method length, 2 of path length and
// 4 of header block length. With the method, path and block this makes 41, the offset where the
// body starts.
constexpr std::size_t kRequestBlockEnd = 16 + 4 + 6 + 15;

TEST(DecodeRequestPayload, ReadsEveryField) {
  auto request = decodeRequestPayload(kRequest);
  ASSERT_TRUE(request.ok()) << request.error().message;
  EXPECT_EQ(request->requestId, 0x0102030405060708u);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path, "/a?b=1");
  EXPECT_EQ(request->headers, (HeaderMap{{"A", {"x", "y"}}}));
  EXPECT_EQ(copyOf(request->body), bytesOf("hello"));
  // Views into the payload, not copies.
  EXPECT_EQ(request->body.data(), kRequest.data() + kRequestBlockEnd);
  // The method follows the 8-byte ID and its own 2-byte length, hence offset 10. The cast lets a
  // char pointer be compared with a byte pointer as a plain address.
  EXPECT_EQ(static_cast<const void*>(request->method.data()), kRequest.data() + 10);
}

TEST(DecodeRequestPayload, Table) {
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;  // nullptr when decoding succeeds
  };
  // The message names the field that could not be reached, not always the one that is wrong: a
  // method running past the end is reported as too short for the path. Twelve zero bytes hold the
  // ID and two zero lengths, so what they lack is the header block length.
  const Case cases[] = {
      {"smallest: all lengths zero", Bytes(16, 0), nullptr},
      {"empty", {}, "payload too short"},
      {"eleven bytes", Bytes(11, 0), "payload too short"},
      {"twelve bytes", Bytes(12, 0), "payload too short for headers"},
      {"method past the end", join({Bytes(8, 0), hex("00 05"), bytesOf("GET"), hex("00")}),
       "payload too short for path"},
      {"method fits, path length cut", join({Bytes(8, 0), hex("00 03"), bytesOf("GET"), hex("00")}),
       "payload too short for path"},
      {"method length 0xffff", join({Bytes(8, 0), hex("ff ff"), Bytes(20, 0)}),
       "payload too short for path"},
      {"path past the end",
       join({Bytes(8, 0), hex("00 00"), hex("00 09"), bytesOf("/abc"), hex("00 00 00 00")}),
       "payload too short for headers"},
      {"header block past the end",
       join({Bytes(8, 0), hex("00 00 00 00"), hex("00 00 00 03"), bytesOf("{}")}),
       "payload too short for headers"},
      {"header block length 0xffffffff",
       join({Bytes(8, 0), hex("00 00 00 00"), hex("ff ff ff ff"), bytesOf("{}")}),
       "payload too short for headers"},
      {"malformed header block is no error",
       join({Bytes(8, 0), hex("00 00 00 00"), hex("00 00 00 02"), bytesOf("{\""), bytesOf("b")}),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = decodeRequestPayload(c.payload);
    if (c.error) {
      ASSERT_FALSE(request.ok());
      EXPECT_EQ(request.error().message, c.error);
    } else {
      ASSERT_TRUE(request.ok()) << request.error().message;
      // Holds for both accepted cases: the block of length zero and the malformed one, whose
      // request is still decoded with an empty map.
      EXPECT_TRUE(request->headers.empty());
    }
  }
}

// Each cut is decoded from a buffer of exactly its own size, so a read past
// the end shows up under the address sanitizer.
TEST(DecodeRequestPayload, EveryTruncation) {
  // Includes both ends: n = 0 is an empty buffer and n = 46 the whole payload.
  for (std::size_t n = 0; n <= kRequest.size(); ++n) {
    SCOPED_TRACE(n);
    auto cut = std::make_unique<std::uint8_t[]>(n);
    std::copy_n(kRequest.begin(), n, cut.get());
    auto request = decodeRequestPayload(ByteView(cut.get(), n));
    // The body has no length field and simply takes what remains, so a cut inside it cannot be
    // noticed here. All sizes from 41 to 46 decode.
    ASSERT_EQ(request.ok(), n >= kRequestBlockEnd);
    if (n < 12) {
      EXPECT_EQ(request.error().message, "payload too short");
    } else if (n < 12 + 4) {
      // The ID, the method length, the 4 bytes of POST and the path length end at 8 + 2 + 4 + 2 =
      // 16, so sizes 12 to 15 fail here.
      EXPECT_EQ(request.error().message, "payload too short for path");
    } else if (n < kRequestBlockEnd) {
      // Sizes 16 to 40 share one message, whether the path, the block length or the block itself
      // is cut.
      EXPECT_EQ(request.error().message, "payload too short for headers");
    } else {
      EXPECT_EQ(request->path, "/a?b=1");
      EXPECT_EQ(request->body.size(), n - kRequestBlockEnd);
    }
  }
}

TEST(EncodeRequestPayload, BytesExactAndFramed) {
  const HeaderMap headers{{"A", {"x", "y"}}};
  auto payload =
      encodeRequestPayload(0x0102030405060708u, "POST", "/a?b=1", headers, asBytes("hello"));
  ASSERT_TRUE(payload.ok()) << payload.error().message;
  EXPECT_EQ(*payload, kRequest);
  auto frame = encodeRequestFrame(0x0102030405060708u, "POST", "/a?b=1", headers, asBytes("hello"));
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(*frame, encodeFrame(kFrameRequest, kRequest));
}

TEST(EncodeRequestPayload, RefusesOverlongMethodAndPath) {
  const std::string atLimit(65535, 'a');
  const std::string overLimit(65536, 'a');
  // Both strings have exactly 65535 bytes, the largest value a 2-byte length can hold; the slash
  // replaces one of the a's in the path.
  auto fits = encodeRequestPayload(1, atLimit, "/" + atLimit.substr(1), {}, {});
  ASSERT_TRUE(fits.ok());
  auto decoded = decodeRequestPayload(*fits);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->method.size(), 65535u);
  EXPECT_EQ(decoded->path.size(), 65535u);

  auto method = encodeRequestPayload(1, overLimit, "/", {}, {});
  ASSERT_FALSE(method.ok());
  EXPECT_EQ(method.error().message, "request method too long: 65536 bytes (limit 65535)");
  auto path = encodeRequestFrame(1, "GET", overLimit, HeaderMap{}, {});
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().message, "request path too long: 65536 bytes (limit 65535)");
}

// ---- Response payload ----

TEST(EncodeResponsePayload, BytesExact) {
  struct Case {
    const char* name;
    int status;
    HeaderMap headers;
    std::string body;
    Bytes expected;
  };
  const std::string block = R"({"A":["1","2"],"a":["x"],"b":["\u003c\u0026\u003e"]})";
  // The status is written as its low 16 bits, high byte first: 0x10000 + 404 is 0x10194 and leaves
  // 01 94, and -1 leaves ff ff. A map without headers is still written as the two bytes {}, so the
  // block length is 2, not 0.
  const Case cases[] = {
      {"no headers, no body",
       200,
       {},
       "",
       join({hex("01 02 03 04 05 06 07 08 00 c8 00 02"), bytesOf("{}")})},
      {"names in byte order, escaped",
       404,
       {{"b", {"<&>"}}, {"a", {"x"}}, {"A", {"1", "2"}}},
       "ok",
       join({hex("01 02 03 04 05 06 07 08 01 94"), hex("00 34"), bytesOf(block), bytesOf("ok")})},
      {"status keeps its low 16 bits",
       0x10000 + 404,
       {},
       "",
       join({hex("01 02 03 04 05 06 07 08 01 94 00 02"), bytesOf("{}")})},
      {"negative status",
       -1,
       {},
       "",
       join({hex("01 02 03 04 05 06 07 08 ff ff 00 02"), bytesOf("{}")})},
  };
  // The second case spells this length out as 00 34, which is 52 bytes. Checking it first shows a
  // mistake in the expected data before any encoder is blamed.
  ASSERT_EQ(block.size(), 0x34u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = encodeResponsePayload(0x0102030405060708u, c.status, c.headers, asBytes(c.body));
    ASSERT_TRUE(payload.ok()) << payload.error().message;
    EXPECT_EQ(*payload, c.expected);
    auto frame = encodeResponseFrame(0x0102030405060708u, c.status, c.headers, asBytes(c.body));
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(*frame, encodeFrame(kFrameResponse, c.expected));
    // The buffer must be sized exactly before it is filled; a wrong estimate or a regrowth would
    // show as spare capacity.
    EXPECT_EQ(frame->capacity(), frame->size());
    // The head sent apart from its body makes the same message.
    auto head = encodeResponseFrameHead(0x0102030405060708u, c.status, c.headers, c.body.size());
    ASSERT_TRUE(head.ok());
    // The head is given only the size of the body, yet its frame length must already count those
    // bytes, or the two parts would not join into the same frame.
    EXPECT_EQ(join({*head, bytesOf(c.body)}), *frame);
  }
}

// {"A":[""]} is 10 bytes, so a value of 65525 bytes makes a block of 65535.
TEST(EncodeResponsePayload, HeaderBlockLimit) {
  const HeaderMap atLimit{{"A", {std::string(65525, 'v')}}};
  auto frame = encodeResponseFrame(9, 200, atLimit, asBytes("body"));
  ASSERT_TRUE(frame.ok()) << frame.error().message;
  auto decodedFrame = decodeFrame(*frame);
  ASSERT_TRUE(decodedFrame.ok());
  // The frame header takes 6 bytes, and in the payload the 8-byte ID and 2-byte status come before
  // the block length. Its two bytes are therefore at payload offsets 10 and 11, and 65535 fills
  // both.
  EXPECT_EQ((*frame)[6 + 10], 0xFF);
  EXPECT_EQ((*frame)[6 + 11], 0xFF);
  auto response = decodeResponsePayload(decodedFrame->payload);
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->headers, atLimit);
  EXPECT_EQ(copyOf(response->body), bytesOf("body"));

  // One more byte of value makes the block 65526 + 10 = 65536 bytes, which no longer fits the
  // 2-byte length.
  const HeaderMap overLimit{{"A", {std::string(65526, 'v')}}};
  for (auto result :
       {encodeResponseFrame(9, 200, overLimit, {}), encodeResponsePayload(9, 200, overLimit, {})}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "response header block too large: 65536 bytes (limit 65535)");
  }
  // Escaping counts: 13108 '<' become 6 bytes each.
  auto escaped = encodeResponseFrame(9, 200, {{"A", {std::string(13108, '<')}}}, {});
  ASSERT_FALSE(escaped.ok());
  // 13108 * 6 = 78648, plus the 10 bytes around the value. Unescaped, the same value would fit
  // easily.
  EXPECT_EQ(escaped.error().message, "response header block too large: 78658 bytes (limit 65535)");
}

// The client checks a head against the service's bound as the service reads
// it: a map passes or fails both at the same byte and the same line.
TEST(EncodeResponsePayload, HeadBoundAgreesWithTheReader) {
  const HeaderBound bound{64, 3};
  // Writes the map as a block, then runs the encoder and the reader on it with the same bound. The
  // error text given is the encoder's; for the reader only the refusal is compared, since for
  // lines it says "more than 3" where the encoder states the full count.
  auto agree = [&](const HeaderMap& headers, const char* error) {
    const std::string block = writeHeaderMap(headers);
    SCOPED_TRACE(block);
    auto head = encodeResponseFrameHead(4, 200, headers, 0, bound);
    auto read = readHeaderBlock(block, bound);
    ASSERT_EQ(head.ok(), error == nullptr);
    ASSERT_EQ(read.ok(), error == nullptr);
    if (error) {
      EXPECT_EQ(head.error().message,
                "the response head is larger than the tunnel service accepts (" +
                    std::string(error) + ")");
      return;
    }
    // Dropping the frame header leaves the payload that the response decoder expects.
    auto response = decodeResponsePayload(ByteView(*head).subspan(kFrameHeaderSize), bound);
    ASSERT_TRUE(response.ok());
    EXPECT_FALSE(response->headRefused);
    EXPECT_EQ(response->headers, headers);
  };
  // {"A":[""]} is 10 bytes.
  agree({{"A", {std::string(54, 'v')}}}, nullptr);
  // 55 + 10 = 65 bytes, one past the bound, while the map has only a single line.
  agree({{"A", {std::string(55, 'v')}}}, "65 bytes of headers, at most 64");
  // Two values and one name without values make exactly 3 lines.
  agree({{"A", {"1", "2"}}, {"B", {}}}, nullptr);
  agree({{"A", {"1", "2", "3"}}, {"B", {}}}, "4 header lines, at most 3");
  agree({{"A", {"1", "2"}}, {"B", {}}, {"C", {}}}, "4 header lines, at most 3");
  // Unbounded unless told: only the frame's own limits.
  EXPECT_TRUE(encodeResponseFrameHead(4, 200, {{"A", {"1", "2", "3", "4"}}}, 0).ok());
}

// The service refuses a head past its bound and still places the answer:
// the request ID, the status and the body are read, the headers are not.
TEST(DecodeResponsePayload, AHeadPastTheBoundIsRefusedAndTheRestRead) {
  const HeaderMap four{{"A", {"1", "2", "3", "4"}}};
  auto frame = encodeResponseFrame(9, 201, four, asBytes("body"));
  ASSERT_TRUE(frame.ok());
  const ByteView payload = ByteView(*frame).subspan(kFrameHeaderSize);
  // The byte limit is wide here, so the fourth line alone causes the refusal. The result is still
  // ok: the refusal is carried in headRefused, and a caller has to look at it to tell refused
  // headers from absent ones.
  auto refused = decodeResponsePayload(payload, HeaderBound{1024, 3});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->requestId, 9u);
  EXPECT_EQ(refused->statusCode, 201);
  EXPECT_EQ(refused->headRefused, "more than 3 header lines");
  EXPECT_TRUE(refused->headers.empty());
  EXPECT_EQ(copyOf(refused->body), bytesOf("body"));
  // The block {"A":["1","2","3","4"]} has 23 bytes. Now the line limit is wide and the length
  // decides.
  auto tooLong = decodeResponsePayload(payload, HeaderBound{20, 1000});
  ASSERT_TRUE(tooLong.ok());
  EXPECT_EQ(tooLong->headRefused, "23 bytes of headers, at most 20");
  // Both limits are met exactly, 23 bytes and 4 lines, so the headers are read.
  auto read = decodeResponsePayload(payload, HeaderBound{23, 4});
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->headRefused);
  EXPECT_EQ(read->headers, four);
}

TEST(EncodeResponsePayload, RefusesPayloadBeyondFrameLimit) {
  HugeRange body;
  if (!body.ok()) GTEST_SKIP() << "cannot map 4 GiB of address space";
  auto frame = encodeResponseFrame(1, 200, {}, body.view());
  ASSERT_FALSE(frame.ok());
  // The payload is 12 bytes of ID, status and block length, 2 bytes for the empty map written as
  // {}, and the body.
  EXPECT_EQ(frame.error().message, "response too large for one frame: " +
                                       std::to_string(12 + 2 + HugeRange::kSize) + " bytes");
  // Only a size is passed, so the limit must be checked on the announced length, with the same
  // message as for a real body.
  auto head = encodeResponseFrameHead(1, 200, {}, HugeRange::kSize);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().message, frame.error().message);
  // Encoders with plain results treat input that cannot be framed as a bug.
  EXPECT_THROW(encodeTCPDataFrame(1, body.view()), std::length_error);
  EXPECT_THROW(encodeWSDataFrame(1, kWSKindBinary, body.view()), std::length_error);
}

TEST(DecodeResponsePayload, Table) {
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;
    std::uint16_t status;
    HeaderMap headers;
    Bytes body;
  };
  // The fixed part is 12 bytes: ID, status and a 2-byte block length. In the third case 01 f4 is
  // status 500 and 00 0b the 11 bytes of {"X":["1"]}; whatever follows the block is the body. A
  // block of length zero is accepted and means no headers.
  const Case cases[] = {
      {"eleven bytes", Bytes(11, 0), "payload too short", 0, {}, {}},
      {"header block past the end",
       join({Bytes(10, 0), hex("00 03"), bytesOf("{}")}),
       "payload too short for headers",
       0,
       {},
       {}},
      {"headers and body",
       join({Bytes(8, 0), hex("01 f4 00 0b"), bytesOf(R"({"X":["1"]})"), bytesOf("oops")}),
       nullptr,
       500,
       {{"X", {"1"}}},
       bytesOf("oops")},
      {"empty block, no body", join({Bytes(8, 0), hex("00 cc 00 00")}), nullptr, 204, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = decodeResponsePayload(c.payload);
    if (c.error) {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->statusCode, c.status);
    EXPECT_EQ(response->headers, c.headers);
    EXPECT_EQ(copyOf(response->body), c.body);
  }
}

// ---- Error payload ----

TEST(ErrorPayload, EncodeAndDecode) {
  const std::string message = "proxy request: Get \"http://localhost:3000/<x>\": refused";
  const std::string expected =
      R"({"error":"proxy request: Get \"http://localhost:3000/\u003cx\u003e\": refused"})";
  EXPECT_EQ(encodeErrorPayload(message), expected);
  EXPECT_EQ(encodeErrorFrame(message), encodeFrame(kFrameError, asBytes(expected)));
  EXPECT_EQ(decodeErrorPayload(asBytes(expected)), message);

  struct Case {
    const char* payload;
    const char* expected;
  };
  // When the payload is not an object with a string under "error", the whole payload becomes the
  // message. So {"error":5} comes back as it was sent, and the text of a peer is not lost.
  const Case tolerant[] = {
      {R"({"other":1,"error":"x"})", "x"},
      {"not json", "not json"},
      {R"({"error":5})", R"({"error":5})"},
      {R"(["error"])", R"(["error"])"},
      {"", ""},
  };
  for (const auto& c : tolerant) {
    EXPECT_EQ(decodeErrorPayload(asBytes(c.payload)), c.expected) << c.payload;
  }
}

// ---- WebSocket stream payloads ----

TEST(WSFrames, BytesExactAndRoundTrip) {
  Bytes text = encodeWSDataFrame(7, kWSKindText, asBytes("hi"));
  // The frame length 7 covers the 4-byte stream ID, the kind byte and the two bytes of text.
  EXPECT_EQ(text, hex("01 11 00 00 00 07 00 00 00 07 01 68 69"));
  auto data = decodeWSDataPayload(decodeFrame(text)->payload);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->streamId, 7u);
  EXPECT_EQ(data->kind, kWSKindText);
  EXPECT_EQ(copyOf(data->data), bytesOf("hi"));

  Bytes close = encodeWSCloseFrame(7, kWSCloseGoingAway, kWSLocalClosedReason);
  // 4 bytes of ID, 2 of code and 12 of reason make 18, written 00 00 00 12; 03 e9 is 1001.
  EXPECT_EQ(close, join({hex("01 12 00 00 00 12 00 00 00 07 03 e9"), bytesOf("local closed")}));
  auto report = decodeWSCloseWithReason(decodeFrame(close)->payload);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->streamId, 7u);
  EXPECT_EQ(report->code, 1001);
  EXPECT_EQ(report->reason, "local closed");
  // The client reads only the stream ID of the same layout.
  EXPECT_EQ(decodeWSClosePayload(decodeFrame(close)->payload), 7u);

  // Without a code and reason the payload is the stream ID alone, 4 bytes.
  EXPECT_EQ(encodeWSCloseFrame(0x01020304), hex("01 12 00 00 00 04 01 02 03 04"));

  auto connect = encodeWSConnectFrame(7, "/chat?room=1");
  ASSERT_TRUE(connect.ok());
  // Unlike the close reason, the path carries its own length, 00 0c for 12 bytes, which lets
  // further fields follow it.
  EXPECT_EQ(*connect, join({hex("01 10 00 00 00 12 00 00 00 07 00 0c"), bytesOf("/chat?room=1")}));
  auto open = decodeWSConnectPayload(decodeFrame(*connect)->payload);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->streamId, 7u);
  EXPECT_EQ(open->path, "/chat?room=1");

  auto overlong = encodeWSConnectFrame(7, std::string(65536, 'a'));
  ASSERT_FALSE(overlong.ok());
  EXPECT_EQ(overlong.error().message, "websocket path too long: 65536 bytes (limit 65535)");
}

TEST(WSPayloads, ShortPayloadsAndExtraBytes) {
  // Open: stream ID 7, then the path length field.
  EXPECT_FALSE(decodeWSConnectPayload(hex("00 00 00 07 00")));
  // The path length says 3 but only two bytes follow, so the open is refused rather than
  // shortened.
  EXPECT_FALSE(decodeWSConnectPayload(hex("00 00 00 07 00 03 2f 61")));
  // Decoded views point into their payload, so each payload outlives its result.
  const Bytes emptyPath = hex("00 00 00 07 00 00");
  auto empty = decodeWSConnectPayload(emptyPath);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->path, "");
  const Bytes extraBytes = hex("00 00 00 07 00 02 2f 61 ff ff");
  auto extra = decodeWSConnectPayload(extraBytes);
  ASSERT_TRUE(extra);
  // The length field ends the path after 2 bytes; the ff ff behind it is not an error.
  EXPECT_EQ(extra->path, "/a");

  // A message needs at least 5 bytes, the stream ID and the kind; empty data is fine once the kind
  // is there.
  EXPECT_FALSE(decodeWSDataPayload(hex("00 00 00 07")));
  const Bytes emptyBinary = hex("00 00 00 07 02");
  auto emptyMessage = decodeWSDataPayload(emptyBinary);
  ASSERT_TRUE(emptyMessage);
  EXPECT_EQ(emptyMessage->kind, kWSKindBinary);
  EXPECT_TRUE(emptyMessage->data.empty());
  const Bytes kindThree = hex("00 00 00 07 03 61");
  auto otherKind = decodeWSDataPayload(kindThree);
  ASSERT_TRUE(otherKind);
  // The decoder passes on a kind it has no name for, so the caller has to check the value before
  // using it.
  EXPECT_EQ(otherKind->kind, 3);

  EXPECT_FALSE(decodeWSClosePayload(hex("00 00 07")));
  EXPECT_EQ(decodeWSClosePayload(hex("00 00 00 07 ff")), 7u);
  EXPECT_FALSE(decodeWSCloseWithReason(hex("00 00 07")));
  const Bytes cutCode = hex("00 00 00 07 03");
  auto noCode = decodeWSCloseWithReason(cutCode);
  ASSERT_TRUE(noCode);
  // A code cut to one byte still gives a report for the stream, with code 0 and no reason. Only a
  // missing stream ID makes the decoder return nothing.
  EXPECT_EQ(noCode->code, 0);
  EXPECT_EQ(noCode->reason, "");
}

// ---- TCP stream payloads ----

TEST(TCPFrames, BytesExactAndRoundTrip) {
  Bytes data = encodeTCPDataFrame(7, asBytes("abc"));
  EXPECT_EQ(data, hex("01 21 00 00 00 07 00 00 00 07 61 62 63"));
  auto decoded = decodeTCPDataPayload(decodeFrame(data)->payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->streamId, 7u);
  EXPECT_EQ(copyOf(decoded->data), bytesOf("abc"));
  // The head alone, for data that follows as a part of its own.
  EXPECT_EQ(encodeTCPDataHead(7, 3), hex("01 21 00 00 00 07 00 00 00 07"));

  Bytes close = encodeTCPCloseFrame(7);
  EXPECT_EQ(close, hex("01 22 00 00 00 04 00 00 00 07"));
  EXPECT_EQ(decodeTCPClosePayload(decodeFrame(close)->payload), 7u);

  // An ID with the top bit set shows that all 32 bits are kept and read back as unsigned.
  Bytes connect = encodeTCPConnectFrame(0xfffffffe);
  EXPECT_EQ(connect, hex("01 20 00 00 00 04 ff ff ff fe"));
  EXPECT_EQ(decodeTCPConnectPayload(decodeFrame(connect)->payload), 0xfffffffeu);
}

TEST(TCPPayloads, ShortPayloadsAndExtraBytes) {
  const Bytes three = hex("00 00 07");
  EXPECT_FALSE(decodeTCPConnectPayload(three));
  EXPECT_FALSE(decodeTCPDataPayload(three));
  EXPECT_FALSE(decodeTCPClosePayload(three));

  const Bytes withExtra = hex("00 00 00 07 01 02");
  EXPECT_EQ(decodeTCPConnectPayload(withExtra), 7u);
  EXPECT_EQ(decodeTCPClosePayload(withExtra), 7u);
  const Bytes four = hex("00 00 00 07");
  auto exactlyFour = decodeTCPDataPayload(four);
  ASSERT_TRUE(exactlyFour);
  // TCP data has no kind byte, so the stream ID alone is a complete message with empty data; the
  // WebSocket decoder refuses the same 4 bytes.
  EXPECT_TRUE(exactlyFour->data.empty());
}

TEST(Payloads, WebSocketHandshakeExtensionFrames) {
  // The open frame carries the handshake fields after the path; a reader
  // that knows nothing of them still reads the stream ID and the path.
  auto open = encodeWSConnectFrame(
      7, "/?token=t",
      HeaderMap{{"Sec-WebSocket-Protocol", {"vite-hmr"}}, {"Origin", {"http://a.example"}}});
  ASSERT_TRUE(open.ok());
  auto frame = decodeFrame(*open);
  ASSERT_TRUE(frame.ok());
  auto decoded = decodeWSConnectPayload(frame->payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->streamId, 7u);
  EXPECT_EQ(decoded->path, "/?token=t");
  // What the path length leaves over is handed on as rest, and the handshake block is read from
  // there.
  HeaderMap fields = readWSHandshake(decoded->rest);
  EXPECT_EQ(fields["Sec-WebSocket-Protocol"], HeaderValues{"vite-hmr"});
  EXPECT_EQ(fields["Origin"], HeaderValues{"http://a.example"});
  const Bytes basic = *encodeWSConnectFrame(7, "/x");
  auto plain = decodeWSConnectPayload(decodeFrame(basic)->payload);
  ASSERT_TRUE(plain);
  // An open frame without handshake fields leaves nothing after the path, which reads as an empty
  // map and not as a failure.
  EXPECT_TRUE(readWSHandshake(plain->rest).empty());
  // The block starts with a 4-byte length; this one announces 9 bytes and brings one.
  const Bytes cut{0, 0, 0, 9, '{'};
  EXPECT_TRUE(readWSHandshake(cut).empty()) << "a block running past the end is none";

  // The report on an open.
  const Bytes opened = encodeWSOpenedFrame(7, 101, "vite-hmr");
  // The length 16 is 4 bytes of stream ID, 2 of status, 2 of text length and 8 of text.
  EXPECT_EQ(opened, (Bytes{0x01, 0x13, 0, 0,   0,   16,  0,   0,   0,   7,   0,
                           101,  0,    8, 'v', 'i', 't', 'e', '-', 'h', 'm', 'r'}));
  auto report = decodeWSOpenedPayload(decodeFrame(opened)->payload);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->streamId, 7u);
  EXPECT_EQ(report->status, 101);
  EXPECT_EQ(report->text, "vite-hmr");
  // Here the text length itself is cut to one byte; in the next line it announces 5 bytes and only
  // one follows. Neither gives a partial report.
  EXPECT_FALSE(decodeWSOpenedPayload(Bytes{0, 0, 0, 7, 0, 101, 0}));
  EXPECT_FALSE(decodeWSOpenedPayload(Bytes{0, 0, 0, 7, 0, 101, 0, 5, 'x'}));
}

}  // namespace
}  // namespace brivvo::protocol
