#pragma once
// The service's counters for monitoring, and their Prometheus text
// exposition. Free of I/O; owned by the service and touched only on its one
// thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/rules/answer_failure.h"

namespace brivvo::server {

class ServiceMetrics {
 public:
  // Upper bounds of the latency histogram's buckets, in seconds.
  static constexpr std::array<double, 14> kLatencyBuckets{
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

  // One forwarded request, answered with `status` after `latency`; `failure`
  // when the tunnel gave no response of its own (one that was not final
  // counts by its status alone).
  void countRequest(int status, std::optional<AnswerFailure> failure,
                    std::chrono::microseconds latency);
  void countBytes(std::uint64_t in, std::uint64_t out) {
    bytesIn_ += in;
    bytesOut_ += out;
  }
  void streamOpened(bool webSocket) { ++(webSocket ? openWebSockets_ : openTcp_); }
  void streamClosed(bool webSocket) {
    auto& open = webSocket ? openWebSockets_ : openTcp_;
    if (open > 0) --open;
  }

  // The text exposition format, version 0.0.4, with the service's gauges:
  // live tunnels, bytes queued on links for their clients, body bytes held.
  std::string format(std::size_t liveTunnels, std::uint64_t linkBacklogBytes = 0,
                     std::uint64_t bodyBytesHeld = 0) const;

 private:
  std::array<std::uint64_t, 5> byClass_{};   // 1xx .. 5xx
  std::array<std::uint64_t, 5> failures_{};  // by AnswerFailure, notFinal excluded
  std::uint64_t bytesIn_ = 0;
  std::uint64_t bytesOut_ = 0;
  std::uint64_t openWebSockets_ = 0;
  std::uint64_t openTcp_ = 0;
  std::array<std::uint64_t, kLatencyBuckets.size()> buckets_{};  // not cumulative
  std::uint64_t latencyCount_ = 0;
  std::chrono::microseconds latencySum_{0};
};

// The exposition text with one more label on every sample:
// `name{a="1"} 2` -> `name{node="x",a="1"} 2`, `name 2` -> `name{node="x"} 2`.
std::string withLabel(std::string_view text, std::string_view label, std::string_view value);

}  // namespace brivvo::server
