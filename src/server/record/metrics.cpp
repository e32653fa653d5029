#include "server/record/metrics.h"

#include <cstdio>

namespace brivvo::server {
namespace {

void family(std::string& out, const char* name, const char* type, const char* help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, const std::string& name, std::uint64_t value) {
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

// Shortest form that reads back exactly: "0.001", "2.5", "30".
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

}  // namespace

void ServiceMetrics::countRequest(int status, std::optional<AnswerFailure> failure,
                                  std::chrono::microseconds latency) {
  if (status >= 100 && status <= 599) ++byClass_[status / 100 - 1];
  if (failure && *failure != AnswerFailure::notFinal) ++failures_[static_cast<int>(*failure)];
  const double seconds = static_cast<double>(latency.count()) / 1e6;
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    if (seconds <= kLatencyBuckets[i]) {
      ++buckets_[i];
      break;
    }
  }
  ++latencyCount_;
  latencySum_ += latency;
}

std::string ServiceMetrics::format(std::size_t liveTunnels, std::uint64_t linkBacklogBytes,
                                   std::uint64_t bodyBytesHeld) const {
  std::string out;
  out.reserve(2048);
  family(out, "brivvo_tunnels_live", "gauge", "Tunnels with a live link.");
  sample(out, "brivvo_tunnels_live", liveTunnels);
  family(out, "brivvo_link_backlog_bytes", "gauge",
         "Bytes queued on tunnel links and not yet written to their clients.");
  sample(out, "brivvo_link_backlog_bytes", linkBacklogBytes);
  family(out, "brivvo_body_bytes_held", "gauge",
         "Request and response bodies the service holds now (see --max-in-flight).");
  sample(out, "brivvo_body_bytes_held", bodyBytesHeld);

  family(out, "brivvo_requests_total", "counter",
         "Public HTTP requests forwarded through tunnels, by the status class of their answer.");
  for (int i = 0; i < 5; ++i) {
    sample(out, "brivvo_requests_total{class=\"" + std::to_string(i + 1) + "xx\"}", byClass_[i]);
  }

  family(out, "brivvo_request_errors_total", "counter",
         "Forwarded requests the tunnel's local server gave no response to, by reason.");
  static constexpr const char* kReasons[] = {"client_error", "link_ended", "timed_out", "refused",
                                             "busy"};
  for (int i = 0; i < 5; ++i) {
    sample(out, std::string("brivvo_request_errors_total{reason=\"") + kReasons[i] + "\"}",
           failures_[i]);
  }

  family(out, "brivvo_bytes_total", "counter",
         "Body and stream bytes relayed: in from public clients, out to them.");
  sample(out, "brivvo_bytes_total{direction=\"in\"}", bytesIn_);
  sample(out, "brivvo_bytes_total{direction=\"out\"}", bytesOut_);

  family(out, "brivvo_streams_open", "gauge", "Public WebSocket and TCP streams open now.");
  sample(out, "brivvo_streams_open{kind=\"websocket\"}", openWebSockets_);
  sample(out, "brivvo_streams_open{kind=\"tcp\"}", openTcp_);

  family(out, "brivvo_request_duration_seconds", "histogram",
         "Time from a forwarded request's arrival to its answer.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    cumulative += buckets_[i];
    sample(out, "brivvo_request_duration_seconds_bucket{le=\"" + number(kLatencyBuckets[i]) + "\"}",
           cumulative);
  }
  sample(out, "brivvo_request_duration_seconds_bucket{le=\"+Inf\"}", latencyCount_);
  char sum[64];
  std::snprintf(sum, sizeof sum, "%.6f", static_cast<double>(latencySum_.count()) / 1e6);
  out.append("brivvo_request_duration_seconds_sum ").append(sum).append("\n");
  sample(out, "brivvo_request_duration_seconds_count", latencyCount_);
  return out;
}

std::string withLabel(std::string_view text, std::string_view label, std::string_view value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\' || c == '"') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  const std::string pair = std::string(label) + "=\"" + escaped + "\"";
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t brace = line.find('{');
    const std::size_t space = line.find(' ');
    if (line.empty() || line.front() == '#' || space == std::string_view::npos) {
      out += line;
    } else if (brace != std::string_view::npos && brace < space) {
      out += line.substr(0, brace + 1);
      out += pair;
      if (line[brace + 1] != '}') out += ',';
      out += line.substr(brace + 1);
    } else {
      out += line.substr(0, space);
      out += "{" + pair + "}";
      out += line.substr(space);
    }
    out += '\n';
  }
  return out;
}

}  // namespace brivvo::server
