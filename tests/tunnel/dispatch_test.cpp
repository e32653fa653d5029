// Frame dispatch and ordered delivery, through the fake tunnel service and a
// real local HTTP server.

#include <gtest/gtest.h>

#include <new>
#include <regex>

#include "support/local_http_server.h"
#include "tunnel/forward_fixture.h"

namespace brivvo::tunnel::forwardtest {
namespace {

using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using testing::RecordedRequest;

// Answers every path with its own text, after the delay that a path of the
// form "/wait/<ms>" names.
LocalHttpResponse echoAfterDelay(const RecordedRequest& request) {
  LocalHttpResponse response = reply(200, request.target);
  if (request.target.starts_with("/wait/")) {
    response.delay = std::chrono::milliseconds(std::stoi(request.target.substr(6)));
  }
  return response;
}

bool waitForRequests(const LocalHttpServer& local, std::size_t count,
                     std::chrono::milliseconds wait = 10s) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (local.requests().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Dispatch, ResultsLeaveInArrivalOrder) {
  LocalHttpServer local(echoAfterDelay);
  ServedTunnel tunnel(local.port());
  // Request 3 finishes first, then 2, then 1; request 4 fails at once.
  ASSERT_TRUE(tunnel.sendRequest(101, "GET", "/wait/600"));
  ASSERT_TRUE(tunnel.sendRequest(102, "GET", "/wait/300"));
  ASSERT_TRUE(tunnel.sendRequest(103, "GET", "/now"));
  ASSERT_TRUE(tunnel.sendRequest(104, "GET", "no-slash"));
  ASSERT_TRUE(tunnel.sendRequest(105, "GET", "/last"));
  for (std::uint64_t id : {101, 102, 103}) {
    auto answer = tunnel.nextAnswer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->isResponse()) << *answer;
    EXPECT_EQ(answer->reqID, id);
  }
  // The failure takes its turn between its neighbours.
  auto failed = tunnel.nextAnswer();
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->isError()) << *failed;
  EXPECT_TRUE(failed->error.starts_with("create request: ")) << failed->error;
  auto last = tunnel.nextAnswer();
  ASSERT_TRUE(last && last->isResponse());
  EXPECT_EQ(last->reqID, 105u);
}

TEST(Dispatch, ManyResultsWaitBehindASlowFirstRequest) {
  constexpr std::uint64_t kLater = 250;
  LocalHttpServer local(echoAfterDelay);
  ServedTunnel tunnel(local.port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(tunnel.sendRequest(1, "GET", "/wait/2000"));
  for (std::uint64_t id = 2; id <= kLater + 1; ++id) {
    ASSERT_TRUE(tunnel.sendRequest(id, "GET", "/fast/" + std::to_string(id)));
  }
  ASSERT_TRUE(waitForRequests(local, kLater + 1));
  // While request 1 still runs, none of the later results may leave. (On a
  // machine too slow to get here in time this part proves nothing.)
  if (std::chrono::steady_clock::now() - start < 1500ms) {
    EXPECT_FALSE(tunnel.nextAnswer(200ms)) << "a result overtook request 1";
  }
  for (std::uint64_t id = 1; id <= kLater + 1; ++id) {
    auto answer = tunnel.nextAnswer();
    ASSERT_TRUE(answer) << "answer " << id << " missing";
    ASSERT_TRUE(answer->isResponse()) << *answer;
    ASSERT_EQ(answer->reqID, id);
  }
}

TEST(Dispatch, OnlyRequestFramesUseSequenceNumbers) {
  LocalHttpServer local(echoAfterDelay);
  ServedTunnel tunnel(local.port());
  auto& service = tunnel.service;
  const Bytes shortPayload{0, 1};
  const Bytes unknownStream{0, 0, 0, 99, 2, 'x'};
  // Had any of these taken a sequence number, no result would ever leave.
  ASSERT_TRUE(service.sendMessage(Bytes{0x01, 0x01, 0x00}));             // too short
  ASSERT_TRUE(service.sendMessage(Bytes{0x01, 0x01, 0, 0, 0, 9, 'a'}));  // length mismatch
  ASSERT_TRUE(service.sendFrame(0x7E, shortPayload));
  ASSERT_TRUE(service.sendFrame(protocol::kFrameResponse, unknownStream));
  ASSERT_TRUE(service.sendFrame(protocol::kFrameError, shortPayload));
  ASSERT_TRUE(service.sendFrame(protocol::kFrameWSConnect, shortPayload));
  ASSERT_TRUE(service.sendFrame(protocol::kFrameWSData, unknownStream));
  ASSERT_TRUE(service.sendFrame(protocol::kFrameWSClose, unknownStream));
  ASSERT_TRUE(service.sendFrame(protocol::kFrameTCPConnect, shortPayload));
  ASSERT_TRUE(service.sendFrame(protocol::kFrameTCPData, unknownStream));
  ASSERT_TRUE(service.sendFrame(protocol::kFrameTCPClose, unknownStream));
  // An empty payload still takes number 1; its error keeps the order moving.
  ASSERT_TRUE(service.sendFrame(protocol::kFrameRequest, {}));
  // A request carried in a text message is dispatched like any other.
  auto request = protocol::encodeRequestPayload(42, "GET", "/text", {}, {});
  ASSERT_TRUE(service.sendFrame(protocol::kFrameRequest, *request, /*asText=*/true));

  auto empty = tunnel.nextAnswer();
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->isError()) << *empty;
  EXPECT_EQ(empty->error, "parse request: payload too short");
  auto text = tunnel.nextAnswer();
  ASSERT_TRUE(text);
  ASSERT_TRUE(text->isResponse()) << *text;
  EXPECT_EQ(text->reqID, 42u);
  EXPECT_EQ(text->body, "/text");
  EXPECT_FALSE(tunnel.nextAnswer(100ms)) << "nothing else is answered";
}

// When the link ends, serving ends: requests still in flight are given up
// with everything else that served the link, their results dropped without
// a word, and the tunnel says why the link ended.
TEST(Dispatch, LinkEndDropsLaterResults) {
  struct Case {
    const char* name;
    std::function<bool(testing::FakeTunnelService&)> end;
    std::size_t readErrors;
  };
  const Case cases[] = {
      {"close frame", [](testing::FakeTunnelService& s) { return s.sendClose(1001); }, 0},
      {"connection ended", [](testing::FakeTunnelService& s) { return s.endConnection(); }, 0},
      {"connection reset", [](testing::FakeTunnelService& s) { return s.resetConnection(); }, 1},
  };
  LocalHttpServer local(echoAfterDelay);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture logged;
    {
      ServedTunnel tunnel(local.port());
      ASSERT_TRUE(tunnel.sendRequest(1, "GET", "/first"));
      auto first = tunnel.nextAnswer();
      ASSERT_TRUE(first && first->isResponse());
      const auto seen = local.requests().size();
      ASSERT_TRUE(tunnel.sendRequest(2, "GET", "/wait/300"));
      ASSERT_TRUE(waitForRequests(local, seen + 1));
      ASSERT_TRUE(c.end(tunnel.service));
      ASSERT_TRUE(tunnel.service.connectionEnd());
      // Long enough for request 2 to have finished had it not been given up.
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(tunnel.inspect([](Link& link) { return link.requestsOutstanding(); }), 1u)
          << "its result never went out";
    }
    const std::string text = logged.text();
    EXPECT_EQ(countOf(text, "read error: "), c.readErrors) << text;
    EXPECT_EQ(countOf(text, "panicked"), 0u) << text;
  }
}

TEST(Dispatch, UnexpectedFailureStillTakesItsTurn) {
  LocalHttpServer local(echoAfterDelay);
  StderrCapture logged;
  ServedTunnel tunnel(local.port(), [](TunnelSettings& settings) {
    settings.beforeRequest = [](std::uint64_t seq) {
      if (seq == 2) throw std::bad_alloc();
    };
  });
  ASSERT_TRUE(tunnel.sendRequest(1, "GET", "/wait/200"));
  ASSERT_TRUE(tunnel.sendRequest(2, "GET", "/two"));
  ASSERT_TRUE(tunnel.sendRequest(3, "GET", "/three"));
  auto one = tunnel.nextAnswer();
  auto two = tunnel.nextAnswer();
  auto three = tunnel.nextAnswer();
  ASSERT_TRUE(one && two && three);
  EXPECT_TRUE(one->isResponse() && one->reqID == 1) << *one;
  ASSERT_TRUE(two->isError()) << *two;
  EXPECT_EQ(two->error, "internal error: out of memory");
  EXPECT_TRUE(three->isResponse() && three->reqID == 3) << *three;
  ASSERT_TRUE(logged.waitFor("req 2 panicked: out of memory\n")) << logged.text();
  // One whole line behind the local date and time.
  EXPECT_TRUE(std::regex_search(
      logged.text(),
      std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} req 2 panicked: out of memory\n)")))
      << logged.text();
  // Request 2 never reached the local server.
  EXPECT_EQ(local.requests().size(), 2u);
}

}  // namespace
}  // namespace brivvo::tunnel::forwardtest
