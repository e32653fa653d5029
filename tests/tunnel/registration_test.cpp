// The client's side of registering: the registration frame byte for byte, and
// how each kind of reply is read.

#include "tunnel/registration.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "protocol/frame.h"

namespace brivvo::tunnel {
namespace {

using protocol::Bytes;
using protocol::ByteView;

// The comparison is by bytes, so the order of the members counts: they are sorted by name. Port
// and tcp flag are written as strings, and api_key, resume and tcp are left out when empty or
// false.
TEST(Registration, FrameBytes) {
  struct Case {
    const char* name;
    std::int64_t localPort;
    std::string apiKey;
    bool tcpMode;
    std::string payload;
    std::string resume = {};
  };
  const std::string id = "0123abcd-0000-1111-2222-333344445555";
  const Case cases[] = {
      {"plain", 3000, "", false, R"({"local_port":"3000","project_id":")" + id + R"("})"},
      {"api key", 3000, "key-1", false,
       R"({"api_key":"key-1","local_port":"3000","project_id":")" + id + R"("})"},
      {"tcp", 6379, "", true, R"({"local_port":"6379","project_id":")" + id + R"(","tcp":"true"})"},
      {"escaped key", 80, "<&>\xff", true,
       R"({"api_key":"\u003c\u0026\u003e\ufffd","local_port":"80","project_id":")" + id +
           R"(","tcp":"true"})"},
      {"negative port", -1, "", false, R"({"local_port":"-1","project_id":")" + id + R"("})"},
      {"resuming", 3000, "", true,
       R"({"local_port":"3000","project_id":")" + id + R"(","resume":"s3cr3t","tcp":"true"})",
       "s3cr3t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Marker and frame type come first, then the payload's length in four bytes. The plain case
    // has a payload of 73 bytes, so its frame is 79 bytes long.
    Bytes expected{0x01, 0x01};
    protocol::putU32(expected, static_cast<std::uint32_t>(c.payload.size()));
    protocol::putBytes(expected, c.payload);
    EXPECT_EQ(registrationFrame(id, c.localPort, c.apiKey, c.tcpMode, c.resume), expected);
  }
}

TEST(Registration, ReplyTable) {
  struct Case {
    const char* reply;
    std::string error;  // empty: accepted
    std::string publicURL;
    std::int64_t tcpPort = 0;
    std::string resume = {};
  };
  const Case cases[] = {
      // Extensions: the ones this client knows are taken, the rest ignored.
      {R"({"extensions":{"resume":"abc","later":{"x":1}},"url":"u"})", "", "u", 0, "abc"},
      {R"({"extensions":{"resume":7},"url":"u"})", "", "u", 0, ""},
      {R"({"extensions":["resume"],"url":"u"})", "", "u", 0, ""},
      {R"({"url":"https://a.example","tcp_port":40001.9})", "", "https://a.example", 40001},
      {R"({"url":"https://a.example","tcp_port":"40001"})", "", "https://a.example", 0},
      {R"({"tcp_port":40002})", "", "", 40002},
      {R"({"tcp_port":-3.7})", "", "", -3},
      {R"({"tcp_port":1e30})", "", "", INT64_MAX},
      {R"({"tcp_port":18446744073709551615})", "", "", INT64_MAX},
      {R"({"url":5,"other":[1,2]})", "", "", 0},
      {"null", "", "", 0},
      {"{}", "", "", 0},
      {R"(  {"url":"u"} trailing bytes {)", "", "u", 0},
      {R"({"url":"u"}{"url":"second"})", "", "u", 0},
      {"", "empty message", "", 0},
      {"[1,2]", "reply is not a JSON object", "", 0},
      {R"("https://a.example")", "reply is not a JSON object", "", 0},
      {"42", "reply is not a JSON object", "", 0},
      {R"({"url":)", "invalid JSON: ", "", 0},
      {"\x01\x02\x00\x00\x00\x00", "invalid JSON: ", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto parsed = parseRegistrationReply(protocol::asBytes(c.reply));
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_TRUE(parsed.error().message.starts_with(c.error)) << parsed.error().message;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->publicURL, c.publicURL);
    EXPECT_EQ(parsed->tcpPort, c.tcpPort);
    EXPECT_EQ(parsed->resumeSecret, c.resume);
  }
  // A frame as the reply (its first byte is the marker 0x01), with a payload.
  auto frame = protocol::encodeFrame(protocol::kFrameRequest, protocol::asBytes("{}"));
  EXPECT_FALSE(parseRegistrationReply(frame).ok());

  // The numbers of the limits and the WebSocket handshake: positive ones only.
  struct Limits {
    const char* extensions;
    std::uint64_t response, request, wsHandshake;
  };
  for (const Limits& c : {
           Limits{R"({"response_limit":1048576,"request_limit":2e3,"ws_handshake":10000})", 1048576,
                  2000, 10000},
           Limits{R"({"response_limit":-1,"request_limit":"5","ws_handshake":0})", 0, 0, 0},
           Limits{R"({"ws_handshake":true})", 0, 0, 0},
       }) {
    const std::string reply = std::string(R"({"extensions":)") + c.extensions + R"(,"url":"u"})";
    auto parsed = parseRegistrationReply(protocol::asBytes(reply));
    ASSERT_TRUE(parsed.ok()) << reply;
    EXPECT_EQ(parsed->responseLimit, c.response) << reply;
    EXPECT_EQ(parsed->requestLimit, c.request) << reply;
    EXPECT_EQ(parsed->wsHandshakeMs, c.wsHandshake) << reply;
  }
  // The response head's bound: positive numbers only, each part on its own;
  // unbounded where not announced.
  constexpr std::size_t kNone = protocol::HeaderBound{}.bytes;
  for (const auto& [extensions, bytes, lines] :
       std::vector<std::tuple<std::string, std::size_t, std::size_t>>{
           {R"({"response_head":{"bytes":262144,"lines":1000}})", 262144, 1000},
           {R"({"response_head":{"bytes":0,"lines":"7","x":1}})", kNone, kNone},
           {R"({"response_head":{"lines":5}})", kNone, 5},
           {R"({"response_head":64})", kNone, kNone},
           {R"({})", kNone, kNone}}) {
    const std::string reply = R"({"extensions":)" + extensions + R"(,"url":"u"})";
    auto parsed = parseRegistrationReply(protocol::asBytes(reply));
    ASSERT_TRUE(parsed.ok()) << reply;
    EXPECT_EQ(parsed->responseHead.bytes, bytes) << reply;
    EXPECT_EQ(parsed->responseHead.lines, lines) << reply;
  }
  for (const auto& [wsHandshake, streaming, object] :
       std::vector<std::tuple<bool, bool, std::string>>{
           {true, false, R"({"ws_handshake":true})"},
           {false, true, R"({"streaming":1})"},
           {true, true, R"({"streaming":1,"ws_handshake":true})"}}) {
    EXPECT_EQ(takeUpFrame(wsHandshake, streaming),
              protocol::encodeFrame(protocol::kFrameTakeUp, protocol::asBytes(object)));
  }
}

// The streaming offer is taken when this client can use it: its version, a
// window of at least one frame and frames it can carry; anything else leaves
// the link as it would be without the offer.
TEST(RegistrationReply, TakesTheStreamingOfferOnlyWhenUsable) {
  struct Case {
    const char* offer;
    bool usable;
  };
  // A window equal to the frame size is enough, as 16384 and 16384 show, while 1024 can't hold a
  // frame of 65536. The window has an upper bound too, since 1e12 is refused. An unknown member
  // such as "later" does not spoil an offer.
  for (const Case& c : {
           Case{R"({"max_frame":65536,"version":1,"window":262144})", true},
           Case{R"({"max_frame":16384,"version":1,"window":16384,"later":true})", true},
           Case{R"({"max_frame":65536,"version":2,"window":262144})", false},
           Case{R"({"max_frame":65536,"version":1,"window":1024})", false},
           Case{R"({"max_frame":0,"version":1,"window":262144})", false},
           Case{R"({"max_frame":65536,"version":1,"window":1e12})", false},
           Case{R"({"version":1})", false},
           Case{R"(true)", false},
       }) {
    const std::string reply =
        std::string(R"({"extensions":{"streaming":)") + c.offer + R"(},"url":"u"})";
    auto parsed = parseRegistrationReply(protocol::asBytes(reply));
    // An offer that can't be used does not fail the registration; it just leaves `streaming`
    // empty.
    ASSERT_TRUE(parsed.ok()) << reply;
    EXPECT_EQ(parsed->streaming.has_value(), c.usable) << reply;
  }
  // Frame size and window differ here, so a mix-up of the two fields would be noticed.
  auto parsed = parseRegistrationReply(protocol::asBytes(
      R"({"extensions":{"streaming":{"max_frame":16384,"version":1,"window":32768}},"url":"u"})"));
  ASSERT_TRUE(parsed.ok() && parsed->streaming);
  EXPECT_EQ(parsed->streaming->maxFrame, 16384u);
  EXPECT_EQ(parsed->streaming->window, 32768u);
}

}  // namespace
}  // namespace brivvo::tunnel
