/*
 * Drives a tunnel's link to the service through three phases: registering in Connect, serving in
 * Run, and sending frames from tasks. The Connect and Run tests start a fake service, script its
 * reply or the way it ends the connection, then compare what the tunnel reports with what the
 * service saw. The writer tests begin with a tunnel that is already serving and hand coroutines to
 * its link on the tunnel's own thread. Connect has to succeed before Run, and Run's serving hook
 * marks the moment from which a test may act on the link.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "support/fake_tunnel_service.h"
#include "support/link_relay.h"
#include "tunnel/registration.h"
#include "tunnel/serving_tunnel.h"
#include "tunnel/tunnel.h"
#include "util/hex.h"
#include "util/sha256.h"

namespace brivvo::tunnel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using protocol::Bytes;
using protocol::ByteView;
using testing::FakeTunnelService;
using testing::LinkRelay;

// A tunnel to the fixture that ignores any proxy settings of the shell.
std::shared_ptr<Tunnel> tunnelTo(const std::string& serverURL, std::int64_t localPort = 3000) {
  auto tunnel = Tunnel::NewTunnel(localPort, serverURL);
  // Has to be in place before Connect, which is what dials. Each variable asked for then reads as
  // unset.
  tunnel->settings().dial.env = [](const char*) -> std::optional<std::string> {
    return std::nullopt;
  };
  return tunnel;
}

TEST(Connect, RegistersAndReadsTheReply) {
  FakeTunnelService service;
  // A port of 40001.9 is read as 40001: the fraction is cut off, where rounding would give 40002.
  // This reply is a binary message; other tests send theirs as text, and both are accepted.
  service.setReply(FakeTunnelService::Reply::binary(
      bytesOf(R"({"url":"https://p.example","tcp_port":40001.9})")));
  auto tunnel = tunnelTo(service.address(), 8080);
  tunnel->SetAPIKey("secret");
  tunnel->SetTCPMode(true);
  auto publicURL = tunnel->Connect("id-1");
  ASSERT_TRUE(publicURL.ok()) << publicURL.error().message;
  EXPECT_EQ(*publicURL, "https://p.example");
  EXPECT_EQ(tunnel->GetTCPPort(), 40001);
  // The expected frame comes from registrationFrame, so this checks that Connect hands on the id,
  // port, key and mode. The bytes themselves are pinned down in the registration tests.
  EXPECT_EQ(service.registration(), registrationFrame("id-1", 8080, "secret", true));
  auto upgrade = service.upgradeRequest();
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->target, "/ws/tunnel");
  EXPECT_EQ(upgrade->header("Host"), service.address());
}

// A reply that can't be read has to do two things: fail Connect with the reason, and end the
// connection, so that no link is left behind a call that failed.
TEST(Connect, BadRepliesCloseTheLink) {
  struct Case {
    const char* name;
    FakeTunnelService::Reply reply;
    std::string error;  // a prefix
  };
  // A frame starts with the marker byte 0x01, which can't begin a JSON text. The first case
  // therefore fails in the JSON parser, although its payload "{}" alone would be a valid reply.
  const Case cases[] = {
      {"a frame", FakeTunnelService::Reply::frame(protocol::kFrameRequest, bytesOf("{}")),
       "read response: invalid JSON: "},
      {"empty", FakeTunnelService::Reply::text(""), "read response: empty message"},
      {"an array", FakeTunnelService::Reply::text("[]"),
       "read response: reply is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTunnelService service;
    service.setReply(c.reply);
    auto tunnel = tunnelTo(service.address());
    auto publicURL = tunnel->Connect("id");
    ASSERT_FALSE(publicURL.ok());
    EXPECT_TRUE(publicURL.error().message.starts_with(c.error)) << publicURL.error().message;
    auto end = service.connectionEnd();
    ASSERT_TRUE(end) << "the link stayed open";
    // The client drops the connection without a WebSocket close frame first.
    EXPECT_FALSE(end->closeFrameReceived);
  }
}

// The service is the one that enforces access rules, so a tunnel it doesn't confirm them for would
// be open to callers the user meant to keep out. The confirmation comes in the reply, when the
// link is already up, so Connect has to close it again on refusal.
TEST(Connect, AccessRulesNeedAServiceThatSaysItEnforcesThem) {
  const std::string rules = accessMember({"ann:s3cret"}, {"10.0.0.0/8"}, {});
  // Takes the same arguments as the rules above and must stay in step with them: the reply's list
  // is held against these kinds. With the third list empty, the service need not confirm deny_ip.
  const std::vector<std::string> kinds = accessKinds({"ann:s3cret"}, {"10.0.0.0/8"}, {});
  struct Case {
    const char* name;
    const char* reply;
    std::string error;  // empty: connected
  };
  // Without the extension both kinds are unconfirmed, yet the message names just --allow-ip. In
  // the last case the service also lists deny_ip, which was not asked for and does no harm.
  const Case cases[] = {
      {"a service without the extension", R"({"url":"https://p.example"})",
       "this service does not enforce --allow-ip; the tunnel was not opened"},
      {"one kind missing", R"({"extensions":{"access":["basic_auth"]},"url":"https://p.example"})",
       "this service does not enforce --allow-ip; the tunnel was not opened"},
      {"both enforced",
       R"({"extensions":{"access":["allow_ip","basic_auth","deny_ip"]},"url":"https://p.example"})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTunnelService service;
    service.setReply(FakeTunnelService::Reply::binary(bytesOf(c.reply)));
    auto tunnel = tunnelTo(service.address(), 8080);
    tunnel->SetAccess(rules, kinds);
    auto publicURL = tunnel->Connect("id-1");
    // The rules went with the registration, the password only as a digest.
    const std::optional<Bytes> sent = service.registration();
    ASSERT_TRUE(sent);
    const std::string text(sent->begin(), sent->end());
    // The digest covers the whole pair "ann:s3cret", user name included, written as hex. The empty
    // third list leaves no member of its own in the object.
    EXPECT_NE(text.find(R"("access":{"allow_ip":["10.0.0.0/8"],"basic_auth":[")" +
                        hexOf(sha256("ann:s3cret")) + R"("]})"),
              std::string::npos)
        << text;
    // Searches the entire frame, so the password may not turn up in another member either.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    if (c.error.empty()) {
      EXPECT_TRUE(publicURL.ok()) << publicURL.error().message;
      continue;
    }
    ASSERT_FALSE(publicURL.ok());
    EXPECT_THAT(publicURL.error().message, ::testing::EndsWith(c.error));
    EXPECT_TRUE(service.connectionEnd()) << "the link stayed open";
  }
}

// A reply without a usable url still counts as registered, with an empty URL. The port "1" is a
// string, not a number, so it is not converted and the port stays 0.
TEST(Connect, NullOrNoURLIsNoError) {
  for (const char* reply : {"null", R"({"tcp_port":"1"})"}) {
    SCOPED_TRACE(reply);
    FakeTunnelService service;
    service.setReply(FakeTunnelService::Reply::text(reply));
    auto tunnel = tunnelTo(service.address());
    auto publicURL = tunnel->Connect("id");
    ASSERT_TRUE(publicURL.ok()) << publicURL.error().message;
    EXPECT_EQ(*publicURL, "");
    EXPECT_EQ(tunnel->GetTCPPort(), 0);
  }
}

TEST(Connect, DialFailures) {
  // Outlives the service in the block below. Once that service is destroyed nothing listens on its
  // port, so a dial there is refused at once.
  std::string closedAddress;
  {
    FakeTunnelService gone;
    closedAddress = gone.address();
  }
  FakeTunnelService refusing({.mode = FakeTunnelService::Mode::refuseUpgrade});
  FakeTunnelService silent({.mode = FakeTunnelService::Mode::neverAnswer});
  struct Case {
    std::string serverURL;
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {closedAddress, "connect to server: dial " + closedAddress + ": Connection refused"},
      {refusing.address(), "connect to server: websocket: bad handshake"},
      {silent.address(), "connect to server: timed out after 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverURL);
    auto tunnel = tunnelTo(c.serverURL);
    // Keeps the silent service from holding up the test. The same 300 ms appears in that case's
    // expected error, so the two have to change together.
    tunnel->settings().dial.timeout = std::chrono::milliseconds(300);
    auto publicURL = tunnel->Connect("id");
    ASSERT_FALSE(publicURL.ok());
    EXPECT_TRUE(publicURL.error().message.starts_with(c.error)) << publicURL.error().message;
    EXPECT_FALSE(tunnel->link()) << "nothing stays open";
  }
  // Exact: the refused upgrade is the whole cause.
  auto refused = tunnelTo(refusing.address())->Connect("id");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "connect to server: websocket: bad handshake");
}

// Both tunnels dial the same TLS service, and just the second is told to trust its CA. The first
// one's failure gives the second's success its meaning: if certificates were not verified, both
// would connect.
TEST(Connect, SecureLinkVerifiesTheCertificate) {
  FakeTunnelService service({.tls = true});
  const std::string serverURL = "wss://" + service.address();

  auto untrusting = tunnelTo(serverURL);
  auto failed = untrusting->Connect("id");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message.starts_with("connect to server: tls handshake: "))
      << failed.error().message;
  EXPECT_NE(failed.error().message.find("certificate verify failed"), std::string::npos)
      << failed.error().message;

  auto trusting = tunnelTo(serverURL);
  trusting->settings().dial.extraCaFile = service.caFile();
  auto publicURL = trusting->Connect("id");
  ASSERT_TRUE(publicURL.ok()) << publicURL.error().message;
  EXPECT_EQ(*publicURL, FakeTunnelService::kDefaultPublicURL);
}

// Runs the tunnel until `stop` has acted, from a thread of its own once Run
// listens for signals.
Expected<std::optional<std::string>> runUntil(Tunnel& tunnel, std::function<void()> stop) {
  std::thread stopper;
  // The hook is called from inside Run, so `stop` gets a thread of its own. Called directly, a
  // `stop` that sleeps would hold up the serving it is meant to watch.
  tunnel.settings().onServing = [&] { stopper = std::thread(stop); };
  auto result = tunnel.Run();
  // If Run failed before it served, no thread was started and join would throw. If one was started
  // it must be joined here: destroying a running std::thread terminates the process, and `stop`
  // may use the caller's locals.
  if (stopper.joinable()) stopper.join();
  return result;
}

TEST(Run, StopSignalClosesTheLinkWithoutCloseFrame) {
  // Both signals are tried in one process, so the second round also shows that Run can listen
  // again after an earlier Run has returned.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    FakeTunnelService service;
    auto tunnel = tunnelTo(service.address());
    ASSERT_TRUE(tunnel->Connect("id").ok());
    // The signal goes to the whole test process. Sent before Run listens, it would end the tests
    // by its default action, which is why it waits for the serving hook.
    auto result = runUntil(*tunnel, [signal] { ::kill(::getpid(), signal); });
    EXPECT_TRUE(result.ok()) << result.error().message;
    auto end = service.connectionEnd();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->closeFrameReceived);
  }
}

// A link that ends while serving ends Run with why, in words for the user;
// only a failed connection is also logged as a read error.
TEST(Run, TheLinkEndingEndsServingAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<bool(FakeTunnelService&)> end;
    const char* why;
    bool logged;
  };
  const Case cases[] = {
      {"close frame", [](FakeTunnelService& s) { return s.sendClose(4000); },
       "tunnel closed by the service", false},
      {"connection ended", [](FakeTunnelService& s) { return s.endConnection(); },
       "connection to the service lost: End of file", false},
      {"connection reset", [](FakeTunnelService& s) { return s.resetConnection(); },
       "connection to the service lost: Connection reset by peer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTunnelService service;
    auto tunnel = tunnelTo(service.address());
    ASSERT_TRUE(tunnel->Connect("id").ok());
    ::testing::internal::CaptureStderr();
    auto result = runUntil(*tunnel, [&] {
      // Frames of any kind, even undecodable ones, are read and dropped.
      EXPECT_TRUE(service.sendFrame(0x7E, bytesOf("ignored")));
      EXPECT_TRUE(service.sendMessage(bytesOf("no frame"), true));
      EXPECT_TRUE(c.end(service));
    });
    // Taken before the first ASSERT that could leave the loop: GoogleTest allows one stderr
    // capture at a time. By now Run has returned and the stopper is joined, so neither can add a
    // line.
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.ok()) << result.error().message;
    // The result has two layers: ok means Run itself did not fail, and the optional inside holds
    // the reason when the link ended.
    ASSERT_TRUE(result->has_value()) << "serving ended without a stop signal";
    EXPECT_EQ(**result, c.why);
    std::size_t lines = 0;
    // Counts the occurrences instead of looking for one, so a reset that is logged twice fails as
    // well.
    for (std::size_t at = logged.find("read error: "); at != std::string::npos;
         at = logged.find("read error: ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.logged ? 1u : 0u) << logged;
  }
}

// Nothing from the service for twice the keep-alive, though the connection
// stays open (a host that vanished): the link is counted lost.
TEST(Run, ASilentServiceIsNoticed) {
  FakeTunnelService service;
  LinkRelay relay(service.port());
  // The tunnel dials the relay, not the service, so the test can cut off the traffic while the
  // tunnel's connection stays open.
  auto tunnel = tunnelTo("127.0.0.1:" + std::to_string(relay.port()));
  // Twice this value is the limit for silence, hence the 400ms in the expected message.
  tunnel->SetKeepAlive(std::chrono::milliseconds(200));
  ASSERT_TRUE(tunnel->Connect("id").ok());
  // An idle link that is alive stays up: the service answers the pings.
  auto result = runUntil(*tunnel, [&] {
    // 800 ms is twice the 400 ms limit, so a link that is still up has had its pings answered in
    // between.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_FALSE(service.connectionEnd(std::chrono::milliseconds(1)));
    relay.stall();
  });
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, "connection to the service lost: no answer for 400ms");
}

// Frames handed to a serving link from many tasks at once, each sender's in
// order, sent to the link's tasks from the test's thread.
awaitable<void> sendFrames(Link& link, int sender, int frames,
                           std::function<Bytes(int, int)> payloadFor, std::atomic<int>& finished) {
  // Each send is awaited before the next payload is built, so a sender has one frame under way at
  // a time. That is what fixes the order within a sender; between senders there is none.
  for (int seq = 0; seq < frames; ++seq) {
    auto sent =
        co_await link.send(protocol::encodeFrame(protocol::kFrameTCPData, payloadFor(sender, seq)));
    EXPECT_TRUE(sent.ok());
  }
  ++finished;
}

TEST(Writer, ConcurrentSendersNeverInterleave) {
  ServingTunnel tunnel(3000);
  constexpr int kSenders = 10;
  constexpr int kFramesEach = 100;
  // Payload: sender, sequence number, then filler whose size varies; every
  // 25th frame is larger than the 4096-byte write buffer.
  std::function<Bytes(int, int)> payloadFor = [](int sender, int seq) {
    Bytes payload{static_cast<std::uint8_t>(sender)};
    protocol::putU32(payload, static_cast<std::uint32_t>(seq));
    // Frames 0, 25, 50 and 75 carry 20,000 bytes and more, the others 0 to 299: frame 30 gets 210,
    // and frame 43 gets 301 % 300 = 1.
    std::size_t filler = seq % 25 == 0 ? 20'000 + seq : static_cast<std::size_t>(seq * 7 % 300);
    for (std::size_t i = 0; i < filler; ++i) {
      // The filler depends on sender, sequence number and position, so bytes that are shifted or
      // come from another frame tend to show up in the comparison.
      payload.push_back(static_cast<std::uint8_t>(sender * 31 + seq + i));
    }
    return payload;
  };
  std::atomic<int> finished{0};
  // The senders are spawned in a single visit to the tunnel's thread, so none gets a head start of
  // a whole round trip. The visit does not wait for them to finish.
  tunnel.inspect([&](Link& link) {
    for (int sender = 0; sender < kSenders; ++sender) {
      link.spawn(sendFrames(link, sender, kFramesEach, payloadFor, finished), "sender");
    }
    return 0;
  });

  // A sender not seen before starts at 0 in the map, which is also its first sequence number.
  std::map<int, int> nextSeq;
  for (int i = 0; i < kSenders * kFramesEach; ++i) {
    auto frame = tunnel.nextFrame();
    ASSERT_TRUE(frame) << "frame " << i << " missing";
    ASSERT_EQ(frame->type, protocol::kFrameTCPData);
    // One byte of sender and four of sequence number have to be there before they are read below.
    ASSERT_GE(frame->payload.size(), 5u);
    int sender = frame->payload[0];
    int seq = static_cast<int>(protocol::getU32(frame->payload.data() + 1));
    EXPECT_EQ(seq, nextSeq[sender]++) << "sender " << sender << " out of order";
    // Sender and number are enough to rebuild the payload, so no copy of the sent frames is kept.
    EXPECT_TRUE(frame->payload == payloadFor(sender, seq)) << "frame damaged";
  }
  EXPECT_EQ(finished, kSenders);
  EXPECT_FALSE(tunnel.nextFrame(std::chrono::milliseconds(50))) << "more frames than sent";
}

awaitable<void> sendOne(Link& link, std::uint32_t streamId, std::promise<Expected<void>>& outcome) {
  // The promise belongs to the caller and is held by reference, so the caller has to wait for the
  // outcome before letting it go.
  outcome.set_value(
      co_await link.send(protocol::encodeFrame(protocol::kFrameTCPClose, streamIdBytes(streamId))));
}

TEST(Writer, SendersLearnTheLinkIsGone) {
  ServingTunnel tunnel(3000);
  ASSERT_TRUE(tunnel.service.resetConnection());
  // Waits until the service's side is gone. The tunnel may still not have noticed, which the loop
  // below allows for.
  ASSERT_TRUE(tunnel.service.connectionEnd());
  auto sendNow = [&](std::uint32_t streamId) {
    std::promise<Expected<void>> outcome;
    auto sent = outcome.get_future();
    tunnel.inspect([&](Link& link) {
      link.spawn(sendOne(link, streamId, outcome), "sender");
      return 0;
    });
    // Waits on the test's thread, after the visit has ended. Waiting inside the lambda would block
    // the thread that has to run the sender.
    return sent.get();
  };
  // Frames may be queued until the link finds the connection broken; from
  // then on every sender fails at once and says why.
  Expected<void> sent;
  // A new Expected<void> counts as ok, so the loop is entered. With 10 ms between tries, the link
  // gets about a second to find the connection broken.
  for (std::uint32_t i = 1; i <= 100 && sent.ok(); ++i) {
    sent = sendNow(i);
    if (sent.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(sent.ok()) << "a send into a broken connection never failed";
  EXPECT_FALSE(sent.error().message.empty());
  // A later sender gets the same words as the first that failed: the link keeps its reason.
  EXPECT_EQ(sendNow(200).error().message, sent.error().message);
}

}  // namespace
}  // namespace brivvo::tunnel
