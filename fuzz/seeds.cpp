// Writes the seed corpus of every fuzz target into <dir>/<target>/: the
// inputs the unit tests use, built with the same encoders, so the fuzzers
// start from well-formed messages and go from there.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/payloads.h"
#include "protocol/streaming.h"
#include "tunnel/local/chunked_cases.h"
#include "tunnel/registration.h"

using namespace brivvo;
using protocol::Bytes;

namespace {

// Each seed goes through the byte overload of seed(), which writes it to its own file. The other
// helpers first put a selector byte in front, or turn text into bytes, to match the input layout
// their fuzz target reads. main sets root before the first seed, since the target directories are
// made beneath it, then works through the targets in a fixed order. The two globals here carry the
// destination and the numbering between calls.
std::filesystem::path root;
// One count runs across all targets, so numbers in a directory can have gaps. The order of calls
// is fixed, so a second run into the same directory reuses the same names and overwrites those
// files.
int counter = 0;

void seed(const std::string& target, const Bytes& bytes) {
  const auto dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ("seed-" + std::to_string(++counter)), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void seed(const std::string& target, std::string_view text) {
  seed(target, Bytes(text.begin(), text.end()));
}

// A payload seed: the decoder's selector byte, then the payload.
void payloadSeed(std::uint8_t selector, const Bytes& frame) {
  // The braces make a vector of one byte holding the selector; parentheses would make a vector of
  // that many zero bytes.
  Bytes bytes{selector};
  // The frame must be at least kFrameHeaderSize long, or the start of this range would lie past
  // its end.
  bytes.insert(bytes.end(), frame.begin() + protocol::kFrameHeaderSize, frame.end());
  seed("payloads", bytes);
}

void textSeed(const std::string& target, std::uint8_t selector, std::string_view text) {
  Bytes bytes{selector};
  bytes.insert(bytes.end(), text.begin(), text.end());
  seed(target, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  root = argv[1];
  const protocol::HeaderMap headers{{"Content-Type", {"text/plain"}},
                                    {"Set-Cookie", {"a=1", "b=2"}}};
  const Bytes body{'h', 'e', 'l', 'l', 'o'};

  // Frames and payloads of every type.
  std::vector<Bytes> frames{
      *protocol::encodeRequestFrame(7, "POST", "/submit?q=1", headers, body),
      *protocol::encodeRequestFrame(1, "", "", protocol::HeaderMap{}, {}),
      *protocol::encodeResponseFrame(7, 201, headers, body),
      protocol::encodeErrorFrame("proxy request: connection refused"),
      *protocol::encodeWSConnectFrame(3, "/chat?room=1"),
      protocol::encodeWSDataFrame(3, protocol::kWSKindText, body),
      protocol::encodeWSCloseFrame(3, 1011, "dial: connection refused"),
      protocol::encodeTCPConnectFrame(9),
      protocol::encodeTCPDataFrame(9, body),
      protocol::encodeTCPCloseFrame(9),
  };
  for (const auto& frame : frames) seed("frame", frame);
  payloadSeed(0, frames[0]);
  payloadSeed(0, frames[1]);
  payloadSeed(1, frames[2]);
  payloadSeed(2, frames[3]);
  payloadSeed(3, frames[4]);
  payloadSeed(4, frames[5]);
  payloadSeed(5, frames[6]);
  // Index 7, the TCP connect frame, is passed over: it seeds only the frame target.
  payloadSeed(6, frames[8]);
  payloadSeed(7, frames[9]);

  // The streaming extension's frames, and a window driven by a peer.
  auto streamingSeed = [](std::uint8_t selector, const Bytes& frame) {
    Bytes bytes{selector};
    bytes.insert(bytes.end(), frame.begin() + protocol::kFrameHeaderSize, frame.end());
    seed("streaming", bytes);
  };
  streamingSeed(0, *protocol::encodeResponseHeadFrame(7, 200, headers));
  streamingSeed(1, protocol::encodeBodyDataFrame(7, body));
  streamingSeed(2, protocol::encodeBodyEndFrame(7, "read body: unexpected EOF"));
  streamingSeed(3, protocol::encodeWindowFrame(protocol::FlowKind::tcp, 9, 131072));
  streamingSeed(4, protocol::encodeCancelFrame(7));
  seed("streaming", Bytes{5, 64, 32, 0, 33, 64, 64, 1, 1});

  seed("header_block", R"({"Content-Type":["text/plain"],"Set-Cookie":["a=1","b=2"]})");
  // Mixes a number and a null into a list of values, and gives a name a string where a list
  // belongs.
  seed("header_block", R"({"X":[1,null,"v"],"Y":"not a list"})");
  seed("header_block", "[[[[[[[[[[]]]]]]]]]]");

  const std::string project = "0123abcd-4567-89ab-cdef-0123456789ab";
  seed("registration_request", tunnel::registrationFrame(project, 3000, "k1", true));
  // 65535 is the highest port that the registration_request target lets an accepted registration
  // have.
  seed("registration_request", tunnel::registrationFrame(project, 65535, "", false, "ab12"));
  seed("registration_request", Bytes{0x01, 0x01});

  seed("registration_reply", R"({"url":"http://abc.localhost:7800"})");
  seed("registration_reply",
       R"({"extensions":{"request_limit":33689600,"resume":"3f9c","response_limit":268435456},)"
       R"("tcp_port":40001,"url":"http://abc.localhost:7800"})");
  seed("registration_reply", R"({"tcp_port":1e300,"url":null} trailing)");

  seed("config_file", "server_url: a.example:1\ntoken: t\n");
  seed("config_file",
       "# mine\nextra: [1, 2]\nserver_url: s # trailing\nnested: {a: b}\ntoken: 't'\n");
  seed("config_file", "{server_url: s, token: t}");
  // The doubled backslashes put the escapes themselves into the file, leaving them for the YAML
  // reader to resolve.
  seed("config_file", "token: \"\\u00e9\\t\"\n");

  for (const char* text : {"3000", "-0x1F", "0b1010", "0o17", "1_000", "9223372036854775807"}) {
    textSeed("option_values", 0, text);
  }
  textSeed("option_values", 1, "true");
  for (const char* text : {"32MiB", "512k", "1G", "1048576"}) textSeed("option_values", 2, text);
  for (const char* text : {"60s", "500ms", "2m", "1h"}) textSeed("option_values", 3, text);
  for (const char* text : {"127.0.0.1:7800", "[::1]:0", "localhost:0"}) {
    textSeed("option_values", 4, text);
  }
  // The target takes the selector modulo 6, and 5 reaches its default branch, the port ranges.
  for (const char* text : {"40000-40999", "5000"}) textSeed("option_values", 5, text);

  seed("route", "GET / HTTP/1.1\r\nHost: abc.localhost:7800\r\n\r\n");
  seed("route",
       "GET /ws/tunnel HTTP/1.1\r\nHost: localhost:7800\r\nUpgrade: websocket\r\n"
       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n");
  // The target classifies each request against two domains; this host lies under the second, the
  // earlier ones use the first.
  seed("route",
       "POST /x HTTP/1.1\r\nHost: abc.tunnels.example.com\r\nVia: 1.1 localhost:7800\r\n"
       "Content-Length: 3\r\n\r\nabc");
  seed("route", "GET /healthz HTTP/1.0\r\n\r\n");

  // Selector 0 is gzip with a limit of 1 byte, 5 gzip with 321: "hello, dashboard".
  const Bytes gzip = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48,
                      0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x48, 0x49, 0x2c, 0xce, 0x48, 0xca, 0x4f,
                      0x2c, 0x4a, 0x01, 0x00, 0xbb, 0xd9, 0xb1, 0xc6, 0x10, 0x00, 0x00, 0x00};
  for (std::uint8_t selector : {0, 5}) {
    Bytes bytes{selector};
    bytes.insert(bytes.end(), gzip.begin(), gzip.end());
    seed("body_decoding", bytes);
  }
  // Selector 6 is deflate: the same text bare (no zlib wrapper).
  Bytes bare{6};
  // Drops the 10-byte gzip header, which has no optional fields as its flags byte is 0, and the
  // 8-byte trailer of checksum and length. Of 36 bytes, 18 remain.
  bare.insert(bare.end(), gzip.begin() + 10, gzip.end() - 8);
  seed("body_decoding", bare);

  // The chunked body decoder's table, each body cut a different way.
  std::uint8_t cut = 0;
  for (const auto& c : local::chunkedtest::chunkedCases()) {
    if (c.input.size() > 8192) continue;  // the bounds' cases: the fuzzer grows its own
    textSeed("chunked_body", cut, c.input);
    // The target reads the low four bits as the piece size and the high four as the data limit per
    // step. 37 is 0x25: pieces of 5 bytes, at most 1 + 2 * 3 = 7 bytes a step. As 37 is odd, the
    // wrapping byte takes all 256 values before one repeats.
    cut = static_cast<std::uint8_t>(cut + 37);
  }
  return 0;
}
