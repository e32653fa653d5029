/*
 * Follows one request to its end and reports it to the service's metrics and, where there is one,
 * to the tunnel's record. The request's details are kept until the outcome is known. That is
 * either a single call to failed or answered, or a head followed by pieces and an end. Metrics are
 * counted even without a record, and the id the record gives back ties later pieces to their
 * exchange.
 */
#include "server/record/exchange_recorder.h"

#include "net/http_rules.h"
#include "server/record/metrics.h"
#include "util/ascii.h"

namespace brivvo::server {
std::string failureError(AnswerFailure failure, const std::string& detail,
                         std::chrono::milliseconds requestTimeout) {
  switch (failure) {
    case AnswerFailure::linkEnded:
      return "the tunnel ended: " + detail;
    case AnswerFailure::timedOut:
      return "no answer within " + std::to_string(requestTimeout.count()) + " ms";
    case AnswerFailure::notFinal:
      return "the client answered with a status that is not final";
    case AnswerFailure::clientError:
    case AnswerFailure::refused:
    case AnswerFailure::busy:
      break;
  }
  // For these failures the detail is already the whole message.
  return detail;
}

ExchangeRecorder::ExchangeRecorder(std::shared_ptr<TunnelRecord> record, ServiceMetrics& metrics)
    : record_(std::move(record)), metrics_(metrics) {}

void ExchangeRecorder::request(std::string method, std::string target, HeaderLines headers,
                               std::uint64_t replayOf) {
  method_ = std::move(method);
  target_ = std::move(target);
  headers_ = std::move(headers);
  replayOf_ = replayOf;
}

// Time to the answer once that moment is set, and to now before then; took always runs to now.
std::chrono::microseconds ExchangeRecorder::latency() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(answered_.value_or(Clock::now()) -
                                                               started_);
}

std::chrono::microseconds ExchangeRecorder::took() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_);
}

// Moves the kept request into the exchange, so it can be called once per request, and callers read
// the request body's size for the metrics first.
RecordedExchange ExchangeRecorder::begin(int status, protocol::HeaderMap headers,
                                         RecordedBody responseBody) {
  RecordedExchange exchange;
  exchange.started = startedAt_;
  exchange.duration = took();
  exchange.method = std::move(method_);
  exchange.target = std::move(target_);
  exchange.requestHeaders = std::move(headers_);
  exchange.requestBody = std::move(requestBody_);
  exchange.status = status;
  exchange.link = link_;
  // A response head's headers as far as the record keeps them: copied no
  // further than that, however large the head.
  if (record_) {
    // Headers get an eighth of the exchange's budget: 80000 bytes would leave them 10000.
    exchange.responseHeaders =
        recordHeaders(std::move(headers), record_->budget().exchangeBytes / 8,
                      exchange.cut.headerBytes);
  }
  exchange.responseBody = std::move(responseBody);
  exchange.replayOf = replayOf_;
  return exchange;
}

void ExchangeRecorder::failed(int status, std::optional<AnswerFailure> failure, std::string error) {
  metrics_.countRequest(status, failure, latency());
  metrics_.countBytes(requestBody_.size, 0);
  if (!record_) return;
  RecordedExchange exchange = begin(status, {}, {});
  exchange.error = std::move(error);
  exchangeId_ = record_->add(std::move(exchange));
}

void ExchangeRecorder::answered(int status, protocol::HeaderMap headers,
                                protocol::ByteView body) {
  metrics_.countRequest(status, std::nullopt, latency());
  metrics_.countBytes(requestBody_.size, body.size());
  if (!record_) return;
  exchangeId_ = record_->add(begin(status, std::move(headers), recordBody(body)));
}

// Counts the request's bytes now but leaves the request itself to end, since a stream that breaks
// later is counted under another status.
void ExchangeRecorder::head(int status, protocol::HeaderMap headers) {
  status_ = status;
  metrics_.countBytes(requestBody_.size, 0);
  // Looked at before the headers are moved into the exchange below. Matching the start also
  // accepts a value with parameters, such as "text/event-stream; charset=utf-8".
  if (asciiLower(net::firstHeaderValue(headers, "Content-Type")).starts_with("text/event-stream")) {
    events_.emplace();
  }
  if (!record_) return;
  RecordedExchange exchange = begin(status, std::move(headers), {});
  // The answer is still running; its duration is given when it finishes.
  exchange.duration = {};
  exchangeId_ = record_->begin(std::move(exchange));
}

void ExchangeRecorder::piece(protocol::ByteView piece) {
  metrics_.countBytes(0, piece.size());
  std::vector<StreamEvent> completed;
  if (events_) {
    completed = events_->feed(protocol::asText(piece),
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  Clock::now() - answered_.value_or(started_)));
  }
  // An id of 0 stands for no recorded exchange. The reader above was fed regardless, so an event
  // split over two pieces is still put together.
  if (record_ && exchangeId_ != 0) record_->streamed(exchangeId_, piece, std::move(completed));
}

void ExchangeRecorder::end(const std::string& error, bool tunnelFault) {
  // Only an error on the tunnel's side changes the count: a 200 that breaks there is counted as
  // 502. With tunnelFault false it stays a 200, though the record receives the error text either
  // way.
  const bool fault = !error.empty() && tunnelFault;
  metrics_.countRequest(fault ? 502 : status_,
                        fault ? std::optional(AnswerFailure::clientError) : std::nullopt,
                        latency());
  if (record_ && exchangeId_ != 0) record_->finish(exchangeId_, error, took());
}

}  // namespace brivvo::server
