#pragma once
// What the dashboard and the metrics keep of one forwarded exchange, told
// as it happens by the task that carries it: the request as it went onto
// the link, its body's first bytes and whole size, what answered it (a
// whole response, a head whose body passes in pieces, or why none came),
// and how it ended. Copies are capped at the recorded body size, so the
// data path pays one call per event. Free of I/O; one thread touches it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/header_map.h"
#include "server/record/event_stream.h"
#include "server/record/recording.h"
#include "server/rules/answer_failure.h"
#include "server/rules/forward_rules.h"

namespace brivvo::server {

class ServiceMetrics;

// What the dashboard says when the tunnel gave no response of its own:
// the client's or the link's words, or the limit that passed.
std::string failureError(AnswerFailure failure, const std::string& detail,
                         std::chrono::milliseconds requestTimeout);

class ExchangeRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  // `record` may be null (a tunnel without a dashboard record): the metrics
  // still count.
  ExchangeRecorder(std::shared_ptr<TunnelRecord> record, ServiceMetrics& metrics);

  // The request as it goes onto the link.
  void request(std::string method, std::string target, HeaderLines headers, std::uint64_t replayOf);
  void requestBody(protocol::ByteView piece) { requestBody_.append(piece); }
  // The tunnel's link that serves it (its number on the record).
  void servedBy(std::uint32_t link) { link_ = link; }
  // The answer, or why none came, arrived: the latency the metrics count
  // ends here.
  void answerArrived() { answered_ = Clock::now(); }

  // The visitor was answered with a page of the service's own, `status`:
  // the tunnel gave no response (`failure`), or the request's body could not
  // go on; `error` says why on the dashboard.
  void failed(int status, std::optional<AnswerFailure> failure, std::string error);
  // A whole response, written to the visitor.
  void answered(int status, protocol::HeaderMap headers, protocol::ByteView body);
  // A response whose body streams: its head, each piece as it passes (with
  // the events of an event stream it completes), and its end, with why it
  // broke off when it did (`tunnelFault`: not because the visitor left).
  void head(int status, protocol::HeaderMap headers);
  void piece(protocol::ByteView piece);
  void end(const std::string& error, bool tunnelFault);

  // The ID the record gave the exchange; 0 before it has one.
  std::uint64_t exchangeId() const { return exchangeId_; }

 private:
  // The record of the exchange, made once (by the first of failed(),
  // answered() and head()): it takes the request over.
  RecordedExchange begin(int status, protocol::HeaderMap headers, RecordedBody responseBody);
  std::chrono::microseconds latency() const;
  std::chrono::microseconds took() const;

  std::shared_ptr<TunnelRecord> record_;
  std::uint32_t link_ = 0;
  ServiceMetrics& metrics_;
  WallClock::time_point startedAt_ = WallClock::now();
  Clock::time_point started_ = Clock::now();
  std::optional<Clock::time_point> answered_;
  std::string method_;
  std::string target_;
  HeaderLines headers_;
  std::uint64_t replayOf_ = 0;
  RecordedBody requestBody_;
  int status_ = 0;
  std::uint64_t exchangeId_ = 0;
  // An event stream is shown on the dashboard as its events.
  std::optional<EventStreamReader> events_;
};

}  // namespace brivvo::server
