// The tunnel command against a fake tunnel service: the banner, the values it
// registers, and the end on Ctrl+C.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/loopback_port.h"
#include "support/fake_tunnel_service.h"
#include "support/local_http_server.h"
#include "support/subprocess.h"

namespace brivvo::cmd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::ProcessResult;
using testsupport::Subprocess;
using testsupport::TempDir;
using FakeService = brivvo::testing::FakeTunnelService;

// The wait for one line of output, not for the whole banner.
constexpr auto kLineWait = seconds(15);

// True once the process has a handler for `signal`: only then does a signal
// reach the program instead of the default action ending it.
bool waitForSignalHandler(pid_t pid, int signal, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened again on each pass, since the kernel makes the text when it is read and an open
    // stream would keep the old mask. Once the process is gone the file does not open, and the
    // loop runs on to its deadline.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      // The mask is hexadecimal, with signal n at bit n - 1. SIGINT is 2, so its bit is 0x2: a
      // line ending in 4002 has it set and the result is true.
      unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      if (caught & (1ULL << (signal - 1))) return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

class BannerTest : public ::testing::Test {
 protected:
  // Puts "tunnel" before the given arguments and passes the server through BRIVVO_SERVER. The home
  // is the fixture's temporary one, so settings of the user who runs the tests play no part.
  std::unique_ptr<Subprocess> startTunnel(const std::vector<std::string>& tunnelArgs,
                                          const std::string& server) {
    Subprocess::Options options;
    options.args = {"tunnel"};
    options.args.insert(options.args.end(), tunnelArgs.begin(), tunnelArgs.end());
    options.env = testsupport::minimalEnvironment(home_.path());
    options.env["BRIVVO_SERVER"] = server;
    return std::make_unique<Subprocess>(options);
  }

  // Reads stdout lines up to and including "Press Ctrl+C to stop".
  static std::vector<std::string> bannerLines(Subprocess& child) {
    std::vector<std::string> lines;
    // Reading also ends when no line comes, which leaves a short list; the callers then fail on
    // its size or content instead of waiting on.
    while (auto line = child.readLine(kLineWait)) {
      lines.push_back(*line);
      if (*line == "Press Ctrl+C to stop") break;
    }
    return lines;
  }

  // The project ID and local port the client registered with.
  struct Registered {
    std::string projectID;
    std::string localPort;
  };
  Registered registered() {
    auto bytes = service_.registration();
    EXPECT_TRUE(bytes.has_value()) << "no registration arrived";
    // EXPECT_TRUE records the failure but goes on, so the missing value has to be caught before it
    // is read.
    if (!bytes) return {};
    std::string text(bytes->begin(), bytes->end());
    std::smatch project;
    std::smatch port;
    // The registration is searched as plain text. The first group is what stands between the
    // quotes, so a port sent as a bare number would not be found.
    std::regex_search(text, project, std::regex("\"project_id\":\"([^\"]*)\""));
    std::regex_search(text, port, std::regex("\"local_port\":\"([^\"]*)\""));
    // A match has size 2, the whole and the group, and a failed search has size 0. The groups
    // point into text, so they are copied out before it goes away.
    return {project.size() > 1 ? project[1].str() : "", port.size() > 1 ? port[1].str() : ""};
  }

  // Ends the child as Ctrl+C would and returns its output and exit status. If no handler appears
  // within 10 seconds the test is marked as failed, but the signal is sent all the same so that
  // the child does not run on.
  static ProcessResult interrupt(Subprocess& child) {
    EXPECT_TRUE(waitForSignalHandler(child.pid(), SIGINT, seconds(10)));
    child.sendSignal(SIGINT);
    return child.wait(seconds(15));
  }

  // GoogleTest makes a new fixture object for each test, so neither files nor registrations carry
  // over from one to the next.
  TempDir home_;
  FakeService service_;
};

TEST_F(BannerTest, PrintsTheBannerInOrderAndStopsCleanlyOnCtrlC) {
  const std::string localPort = std::to_string(closedLoopbackPort());
  // The two words that belong to no flag have to be accepted without a trace in the banner.
  auto child = startTunnel({"--port", localPort, "positional", "words"}, service_.address());
  std::vector<std::string> lines = bannerLines(*child);
  Registered registration = registered();
  EXPECT_EQ(registration.localPort, localPort);
  // The client chooses the ID, so the test cannot know it beforehand: it is read from the
  // registration and then expected in the dashboard link.
  EXPECT_EQ(registration.projectID.size(), 36u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Tunnel created!",
                       "✓ Your URL: https://demo.brivvo.test",
                       "✓ Local:    localhost:" + localPort,
                       "✓ Dashboard: http://" + service_.address() +
                           "/dashboard?token=" + registration.projectID,
                       "Press Ctrl+C to stop",
                   }));

  ProcessResult result = interrupt(*child);
  EXPECT_FALSE(result.timedOut);
  // Zero here and in the exit status together mean that the program handled the signal and
  // returned by itself.
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Nothing after the banner.
  EXPECT_TRUE(result.out.ends_with("Press Ctrl+C to stop\n")) << result.out;
  // The server address came from the environment, so no configuration was read.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".brivvo"));
}

TEST_F(BannerTest, TcpPortLineOnlyWhenTheServiceAssignsOne) {
  struct Case {
    std::string reply;
    std::vector<std::string> args;
    std::optional<std::string> tcpLine;
  };
  // The reply decides, not the flag: the first case gets the line without --tcp, while the other
  // two pass --tcp and get none, once for port 0 and once for no port at all.
  const std::vector<Case> cases = {
      {R"({"url":"https://a.test","tcp_port":40001})", {}, "✓ TCP Port: 40001"},
      {R"({"url":"https://a.test","tcp_port":0})", {"--tcp"}, std::nullopt},
      {R"({"url":"https://a.test"})", {"--tcp"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Set before the child starts, since the one service answers the clients of all three cases.
    service_.setReply(FakeService::Reply::text(c.reply));
    std::vector<std::string> args = {"--port", std::to_string(closedLoopbackPort())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto child = startTunnel(args, service_.address());
    std::vector<std::string> lines = bannerLines(*child);
    ASSERT_GE(lines.size(), 5u) << c.reply;
    if (c.tcpLine) {
      ASSERT_EQ(lines.size(), 6u);
      // The extra line stands between the dashboard link and the closing line, at index 4 of 6.
      EXPECT_EQ(lines[4], *c.tcpLine);
    } else {
      EXPECT_EQ(lines.size(), 5u) << c.reply;
    }
    EXPECT_EQ(lines.back(), "Press Ctrl+C to stop");
    // The result is not needed; the call checks that a registration arrived.
    registered();
    EXPECT_EQ(interrupt(*child).exitStatus, 0);
  }
}

TEST_F(BannerTest, UrlGivesTheLocalPortAndADevFlagItsLine) {
  const std::string localPort = std::to_string(closedLoopbackPort());
  // Only the port of the URL is expected to show: the path /app appears neither in the Local line
  // nor in the registered port.
  auto child =
      startTunnel({"--url", "http://localhost:" + localPort + "/app", "--dev"}, service_.address());
  std::vector<std::string> lines = bannerLines(*child);
  // The line about dev mode comes first and moves the banner down by one, so Local is at index 3
  // instead of 2.
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "✓ Dev mode forced via --dev");
  EXPECT_EQ(lines[1], "Tunnel created!");
  EXPECT_EQ(lines[3], "✓ Local:    localhost:" + localPort);
  EXPECT_EQ(registered().localPort, localPort);
  EXPECT_EQ(interrupt(*child).exitStatus, 0);
}

TEST_F(BannerTest, DetectedDevServerIsAnnouncedFirstEvenWithDev) {
  // Any request gets an answer that looks like Next.js, by its header and by a mark in its script.
  brivvo::testing::LocalHttpServer devServer([](const brivvo::testing::RecordedRequest&) {
    brivvo::testing::LocalHttpResponse response;
    response.headers.emplace_back("X-Powered-By", "Next.js");
    response.body = "<script>self.__NEXT_RSC=1</script>";
    return response;
  });
  // Detection wins over the flag: the line names what was found.
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--dev"}}) {
    std::vector<std::string> args = {"--port", std::to_string(devServer.port())};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = startTunnel(args, service_.address());
    std::vector<std::string> lines = bannerLines(*child);
    // Six lines in both runs: with --dev the line for the flag is replaced, not added to the one
    // for detection.
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "✓ Dev server detected — auto-optimizing headers");
    EXPECT_EQ(lines[1], "Tunnel created!");
    EXPECT_EQ(interrupt(*child).exitStatus, 0);
  }
}

TEST_F(BannerTest, ServerAddressWithASchemeGivesOneSchemeInTheDashboardLink) {
  auto child =
      startTunnel({"--port", std::to_string(closedLoopbackPort())}, "http://" + service_.address());
  std::vector<std::string> lines = bannerLines(*child);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  std::string projectID = registered().projectID;
  EXPECT_EQ(lines[3],
            "✓ Dashboard: http://" + service_.address() + "/dashboard?token=" + projectID);
  EXPECT_EQ(interrupt(*child).exitStatus, 0);
}

}  // namespace
}  // namespace brivvo::cmd
