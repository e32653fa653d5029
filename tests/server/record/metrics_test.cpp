// The service's metrics in the Prometheus text format.

#include "server/record/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Feeds a few requests, byte counts and streams into ServiceMetrics and looks for the expected
// lines in the text that format returns. Live tunnels, link backlog and held body bytes are handed
// to format as arguments, while the other figures add up in the object through the earlier calls.
// Lines are matched as substrings, so other output may stand around them.
TEST(Metrics, ExpositionText) {
  ServiceMetrics metrics;
  metrics.countRequest(200, std::nullopt, 800us);
  metrics.countRequest(404, std::nullopt, 3ms);
  metrics.countRequest(502, AnswerFailure::clientError, 40ms);
  // Only the +Inf bucket takes this one: le="30" stays at 3 while +Inf reaches 4. The sum is
  // 0.0008 + 0.003 + 0.04 + 60 = 60.0438 seconds.
  metrics.countRequest(504, AnswerFailure::timedOut, 60s);  // beyond the last bucket
  metrics.countBytes(10, 2000);
  metrics.streamOpened(true);
  metrics.streamOpened(false);
  metrics.streamClosed(false);
  std::string text = metrics.format(3, 1234, 5678);

  // Entries that span two lines also fix that those lines are neighbours, and reasons that never
  // occurred must still appear with 0.
  const char* expected[] = {
      "# TYPE brivvo_tunnels_live gauge\nbrivvo_tunnels_live 3\n",
      "# TYPE brivvo_link_backlog_bytes gauge\nbrivvo_link_backlog_bytes 1234\n",
      "# TYPE brivvo_body_bytes_held gauge\nbrivvo_body_bytes_held 5678\n",
      "brivvo_requests_total{class=\"2xx\"} 1\n",
      "brivvo_requests_total{class=\"4xx\"} 1\n",
      "brivvo_requests_total{class=\"5xx\"} 2\n",
      "brivvo_request_errors_total{reason=\"client_error\"} 1\n",
      "brivvo_request_errors_total{reason=\"timed_out\"} 1\n",
      "brivvo_request_errors_total{reason=\"refused\"} 0\n"
      "brivvo_request_errors_total{reason=\"busy\"} 0\n",
      "brivvo_bytes_total{direction=\"in\"} 10\nbrivvo_bytes_total{direction=\"out\"} 2000\n",
      "brivvo_streams_open{kind=\"websocket\"} 1\nbrivvo_streams_open{kind=\"tcp\"} 0\n",
      "# TYPE brivvo_request_duration_seconds histogram\n",
      // Buckets are cumulative.
      "brivvo_request_duration_seconds_bucket{le=\"0.001\"} 1\n",
      "brivvo_request_duration_seconds_bucket{le=\"0.0025\"} 1\n",
      "brivvo_request_duration_seconds_bucket{le=\"0.005\"} 2\n",
      "brivvo_request_duration_seconds_bucket{le=\"0.05\"} 3\n",
      "brivvo_request_duration_seconds_bucket{le=\"30\"} 3\n",
      "brivvo_request_duration_seconds_bucket{le=\"+Inf\"} 4\n",
      "brivvo_request_duration_seconds_sum 60.043800\n",
      "brivvo_request_duration_seconds_count 4\n",
  };
  for (const char* line : expected) EXPECT_THAT(text, HasSubstr(line));
  // The text format requires the last line to end with a line feed.
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace brivvo::server
