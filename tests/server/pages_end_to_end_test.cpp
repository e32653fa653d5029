// The service's pages with the real brivvo-server, brivvo tunnel, a local
// server and curl: /metrics read by the Prometheus client library's parser,
// the replay endpoint's checks, the dashboard's headers and its life after
// the tunnel ends. The pages in a browser are tested in tests/browser.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "harness.h"
#include "support/local_http_server.h"

namespace brivvo::servertest {
namespace {

using ::testing::HasSubstr;
using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using ::testing::Not;
using testing::RecordedRequest;

// The path picks the status, so a test can ask for a 404 or a 503 from behind the tunnel. The
// target in the body shows which request was answered.
LocalHttpResponse localAnswer(const RecordedRequest& request) {
  LocalHttpResponse response;
  if (request.target == "/missing") response.status = 404;
  if (request.target == "/broken") response.status = 503;
  response.body = "answer to " + request.target;
  return response;
}

// A running service, a local server and a client tunnel between them, with the dashboard link read
// from what the client printed.
struct Parts {
  explicit Parts(std::vector<std::string> serviceArgs = {})
      : service(std::move(serviceArgs)), local(localAnswer), client(service, local.port()) {
    // The output is read once, right after the client is constructed, so the link must be printed
    // by then. If it is not, the constructor throws and the test fails here instead of with an
    // empty token later.
    std::smatch match;
    const std::string out = client.process().outSoFar();
    // Group 1 is the whole link, group 2 its host and group 3 the token.
    static const std::regex kDashboard("Dashboard: (http://(\\S+)/dashboard\\?token=(\\S+))");
    if (!std::regex_search(out, match, kDashboard)) throw std::runtime_error("no dashboard link");
    dashboard = match[1];
    token = match[3];
  }
  // A page of the service with the token (on the address the client was
  // pointed at, as the banner prints it).
  std::string page(const std::string& path, const std::string& query = "") const {
    // The token already takes the question mark, so an extra query has to begin with an ampersand,
    // as in "&id=1".
    return "http://" + service.address() + path + "?token=" + token + query;
  }
  // The order of these members matters. They are built from top to bottom, and the client needs
  // the address of the service and the port of the local server. They are destroyed in reverse, so
  // the client goes first.
  ServiceProcess service;
  LocalHttpServer local;
  ClientProcess client;
  std::string dashboard;
  std::string token;
};

// The headers curl printed with -D - before the body.
std::string headerBlock(const ProcessResult& result) {
  // Without a blank line find returns npos, and the whole output is returned.
  return result.out.substr(0, result.out.find("\r\n\r\n"));
}

// A real parser reads the text here, which catches format errors that comparing substrings would
// miss.
TEST(ServicePagesEndToEnd, MetricsParseWithThePrometheusParser) {
  Parts parts;
  const std::string& url = parts.client.url();
  // These four requests give the expected counts: two 2xx, one 4xx and one 5xx. Only the second
  // has a body, whose 12 bytes are all of the "in" direction.
  EXPECT_EQ(statusOf(curl(url + "/ok")), 200);
  EXPECT_EQ(statusOf(curl(url + "/ok", {"--data-binary", "twelve bytes"})), 200);
  EXPECT_EQ(statusOf(curl(url + "/missing")), 404);
  EXPECT_EQ(statusOf(curl(url + "/broken")), 503);

  Subprocess::Options options;
  options.program = "/usr/bin/python3";
  options.args = {std::string(BRIVVO_SERVER_TESTS_DIR) + "/parse_metrics.py",
                  "http://" + parts.service.address() + "/metrics"};
  options.env = testsupport::minimalEnvironment("/nonexistent");
  ProcessResult parsed = spawn(options)->wait(20s);
  // The script's error output says what the parser disliked, and its standard output is worth
  // checking only when it succeeded.
  ASSERT_EQ(parsed.exitStatus, 0) << parsed.err;

  // This is the script's own output, not the raw exposition: empty label sets show as {}, and the
  // counter family loses its _total suffix. The 503 came from the local server, so it counts as
  // 5xx but not as a client_error.
  const char* expected[] = {
      "family brivvo_tunnels_live gauge\nbrivvo_tunnels_live{} 1\n",
      "family brivvo_requests counter\n",
      "brivvo_requests_total{class=\"2xx\"} 2\n",
      "brivvo_requests_total{class=\"4xx\"} 1\n",
      "brivvo_requests_total{class=\"5xx\"} 1\n",
      "brivvo_request_errors_total{reason=\"client_error\"} 0\n",
      "brivvo_bytes_total{direction=\"in\"} 12\n",
      "brivvo_streams_open{kind=\"websocket\"} 0\n",
      "family brivvo_request_duration_seconds histogram\n",
      "brivvo_request_duration_seconds_bucket{le=\"+Inf\"} 4\n",
      "brivvo_request_duration_seconds_count{} 4\n",
  };
  for (const char* line : expected) EXPECT_THAT(parsed.out, HasSubstr(line));
}

// The link's token gives access to the dashboard, so it must not be cached, sent on as a referrer,
// repeated in the page or written to the log.
TEST(ServicePagesEndToEnd, DashboardHeadersAndTheTokenKeptOutOfTheLog) {
  Parts parts;
  // With -D - curl writes the headers to standard output ahead of the body, so one result serves
  // both checks.
  auto page = curl(parts.page("/dashboard"), {"-D", "-"});
  EXPECT_EQ(statusOf(page), 200);
  std::string headers = headerBlock(page);
  EXPECT_THAT(headers, HasSubstr("Cache-Control: no-store"));
  EXPECT_THAT(headers, HasSubstr("Referrer-Policy: no-referrer"));
  EXPECT_THAT(headers,
              HasSubstr("Content-Security-Policy: default-src 'none'; script-src 'self';"));
  EXPECT_THAT(bodyOf(page), Not(HasSubstr(parts.token)));  // the page's script reads it

  auto data = curl(parts.page("/dashboard/exchange", "&id=1"), {"-D", "-"});
  EXPECT_EQ(statusOf(data), 404);  // nothing recorded yet
  EXPECT_THAT(headerBlock(data), HasSubstr("Cache-Control: no-store"));

  // An unknown token and a missing one get the same status, 404.
  auto wrong = curl("http://" + parts.service.address() +
                    "/dashboard?token=00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(statusOf(wrong), 404);
  EXPECT_THAT(bodyOf(wrong), HasSubstr("No tunnel has this token"));
  EXPECT_EQ(statusOf(curl("http://" + parts.service.address() + "/dashboard")), 404);

  std::string log = parts.service.log();
  // The access log keeps the path but drops the query, which is where the token is.
  EXPECT_THAT(log, HasSubstr("access - GET /dashboard 200"));
  EXPECT_THAT(log, Not(HasSubstr(parts.token)));
}

// A replay sends a recorded request to the local server again, so it must come from the service's
// own pages, name an exchange that was recorded whole, and find the tunnel online.
TEST(ServicePagesEndToEnd, ReplayChecksOriginBodyAndTunnel) {
  Parts parts;
  const std::string& url = parts.client.url();
  TempDir files;
  {
    // 70 KiB is more than the service records of one body, which makes exchange 2 impossible to
    // replay. The block closes the file before curl reads it.
    std::ofstream big(files / "big");
    big << std::string(70 * 1024, 'b');
  }
  // Exchanges are numbered from 1 in order of arrival, and the rows below rely on these two
  // numbers.
  ASSERT_EQ(statusOf(curl(url + "/small", {"--data-binary", "payload"})), 200);            // #1
  ASSERT_EQ(statusOf(curl(url + "/large", {"--data-binary", "@" + files / "big"})), 200);  // #2

  const std::string own = "Origin: http://" + parts.service.address();
  // The arguments are taken by value because the POST method is inserted ahead of them.
  auto replay = [&](const std::string& id, std::vector<std::string> args) {
    args.insert(args.begin(), {"-X", "POST"});
    return curl(parts.page("/dashboard/replay", "&id=" + id), std::move(args));
  };
  struct Case {
    std::string id;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // The accepted replay comes last on purpose. Its new exchange has the number 3, straight after
  // the two requests above, which shows that none of the refused attempts was recorded.
  const Case cases[] = {
      {"1", {}, 403, "own dashboard"},  // no Origin at all
      {"1", {"-H", "Origin: null"}, 403, "own dashboard"},
      {"1", {"-H", "Origin: http://evil.example"}, 403, "own dashboard"},
      {"1", {"-H", "Origin: " + url}, 403, "own dashboard"},  // the tunnel's own public origin
      {"9", {"-H", own}, 404, "no such exchange"},
      {"2", {"-H", own}, 409, "not recorded whole"},
      {"1", {"-H", own}, 200, "{\"id\":3}"},
  };
  for (const auto& c : cases) {
    auto result = replay(c.id, c.args);
    EXPECT_EQ(statusOf(result), c.status) << c.id << " " << ::testing::PrintToString(c.args);
    EXPECT_THAT(bodyOf(result), HasSubstr(c.says));
  }
  // The public request and the one replay that passed every check.
  auto seen = parts.local.requests();
  // A refused replay that still reached the local server would raise this count above 2.
  auto small = std::count_if(seen.begin(), seen.end(),
                             [](const RecordedRequest& r) { return r.target == "/small"; });
  EXPECT_EQ(small, 2);
  EXPECT_EQ(seen.back().target, "/small");
  // The replay carries the recorded body, not just the method and path.
  EXPECT_EQ(seen.back().body, "payload");
  // A replay has an effect, so simply opening its address must not trigger one.
  EXPECT_EQ(statusOf(curl(parts.page("/dashboard/replay", "&id=1"))), 405);  // GET

  // The new exchange points back to the one it repeats.
  auto detail = curl(parts.page("/dashboard/exchange", "&id=3"));
  EXPECT_THAT(bodyOf(detail), HasSubstr("\"replayOf\":1"));

  // The client's exit and the service noticing it are separate events, so the replay is polled
  // below until the answer changes to 409.
  parts.client.process().sendSignal(SIGTERM);
  (void)parts.client.process().wait(5s);
  // The tunnel is gone: its page stays, its replays do not.
  for (int i = 0; i < 100 && statusOf(replay("1", {"-H", own})) != 409; ++i) {
    // With 100 tries 50ms apart, the service has at least 5s to notice.
    std::this_thread::sleep_for(50ms);
  }
  auto offline = replay("1", {"-H", own});
  EXPECT_EQ(statusOf(offline), 409);
  // A body that was not recorded whole also gives 409, so the text is needed to tell that the
  // tunnel being offline is the reason.
  EXPECT_THAT(bodyOf(offline), HasSubstr("offline"));
}

// The page of an ended tunnel lives for the time given by --keep-offline, here 1s, and is then
// gone.
TEST(ServicePagesEndToEnd, OfflineTunnelsPagesExpire) {
  Parts parts({"--keep-offline", "1s"});
  EXPECT_EQ(statusOf(curl(parts.page("/dashboard"))), 200);
  parts.client.process().sendSignal(SIGTERM);
  (void)parts.client.process().wait(5s);
  // 200ms is well inside the 1s, so the page must still be there.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(statusOf(curl(parts.page("/dashboard"))), 200);  // offline, still readable
  int status = 0;
  // The status is assigned inside the condition, so the last answer is left for the check after
  // the loop. Sixty tries 100ms apart allow at least 6s for an expiry due after 1s.
  for (int i = 0; i < 60 && (status = statusOf(curl(parts.page("/dashboard")))) != 404; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 404);
}

// Runs the real executable, so the help is checked as a user gets it, along with its exit status.
TEST(ServicePagesEndToEnd, HelpDocumentsKeepOffline) {
  Subprocess::Options options;
  options.program = testsupport::brivvoServerBinary();
  options.args = {"--help"};
  options.env = testsupport::minimalEnvironment("/nonexistent");
  ProcessResult help = spawn(options)->wait(10s);
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_THAT(help.out, HasSubstr("--keep-offline"));
}

}  // namespace
}  // namespace brivvo::servertest
