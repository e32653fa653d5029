// Answers on a streaming link, seen from the service's end: the fake service
// offers the extension and reads the frames of each answer.

#include <gtest/gtest.h>

#include "protocol/streaming.h"
#include "tunnel/forward_fixture.h"

namespace brivvo::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using testing::RecordedRequest;

constexpr std::uint32_t kMaxFrame = 16384;
constexpr std::uint32_t kWindow = 16384;

std::string streamingReply() {
  return R"({"extensions":{"streaming":{"max_frame":)" + std::to_string(kMaxFrame) +
         R"(,"version":1,"window":)" + std::to_string(kWindow) +
         R"(}},"url":"https://demo.brivvo.test"})";
}

// A header block too large for a response frame: the answer goes as a
// response head, its body in data frames the service's first window covers,
// and an end.
TEST(StreamedAnswer, AHeadTooLargeForAResponseFrameGoesAsAHeadAndItsBody) {
  const std::string large(70000, 'h');
  const std::string body(kMaxFrame, 'b');  // whole at once, so not streamed
  LocalHttpServer local([&](const RecordedRequest&) {
    LocalHttpResponse response;
    response.headers = {{"X-Large", large}};
    response.body = body;
    return response;
  });
  forwardtest::ServedTunnel tunnel(local.port(), {}, streamingReply());
  ASSERT_TRUE(tunnel.sendRequest(7, "GET", "/large"));

  std::optional<protocol::ResponseHeadPayload> head;
  std::string data;
  std::optional<std::string> endError;
  while (!endError) {
    auto frame = tunnel.nextFrame();
    ASSERT_TRUE(frame) << "no body end";
    if (frame->type == protocol::kFrameTakeUp) continue;
    if (frame->type == protocol::kFrameResponseHead) {
      ASSERT_FALSE(head) << "a second head";
      head = protocol::decodeResponseHeadPayload(frame->payload);
      ASSERT_TRUE(head);
    } else if (frame->type == protocol::kFrameBodyData) {
      ASSERT_TRUE(head) << "data before the head";
      auto piece = protocol::decodeBodyDataPayload(frame->payload);
      ASSERT_TRUE(piece);
      EXPECT_EQ(piece->requestId, 7u);
      EXPECT_LE(piece->data.size(), kMaxFrame);
      data += protocol::asText(piece->data);
      EXPECT_LE(data.size(), kWindow) << "past the credit given";
    } else if (frame->type == protocol::kFrameBodyEnd) {
      auto end = protocol::decodeBodyEndPayload(frame->payload);
      ASSERT_TRUE(end);
      endError = std::string(end->error);
    } else {
      FAIL() << "frame type " << int(frame->type);
    }
  }
  ASSERT_TRUE(head);
  EXPECT_EQ(head->requestId, 7u);
  EXPECT_EQ(head->statusCode, 200);
  EXPECT_EQ(head->headers.at("X-Large"), protocol::HeaderValues{large});
  EXPECT_EQ(data, body);
  EXPECT_EQ(*endError, "");
}

}  // namespace
}  // namespace brivvo::tunnel
