// What a tunnel's link tells its record and the service's metrics: each
// forwarded exchange, streams opening and closing, stream bytes. Kept apart
// from the link's own work so the data path reads as it did: one call per
// event, copies capped at what the record keeps of bodies and heads.

#include "server/service.h"

namespace brivvo::server {
namespace {

// A switch without a default lets a compiler warn when a new kind has no case here. The result
// goes to the metrics beside the status from answeredWith, and a response counts as no failure
// whatever its status.
ForwardFailure failureOf(ForwardAnswer::Kind kind) {
  switch (kind) {
    case ForwardAnswer::Kind::response:
      return ForwardFailure::none;
    case ForwardAnswer::Kind::clientError:
      return ForwardFailure::clientError;
    case ForwardAnswer::Kind::linkEnded:
      return ForwardFailure::linkEnded;
    case ForwardAnswer::Kind::timedOut:
      return ForwardFailure::timedOut;
    case ForwardAnswer::Kind::refused:
      return ForwardFailure::refused;
    case ForwardAnswer::Kind::busy:
      return ForwardFailure::busy;
  }
  // Reached only by a value outside the listed kinds, since each case returns.
  return ForwardFailure::none;
}

}  // namespace

// The project ID is kept both as given and as a digest, while the API key goes in only as a
// digest.
TunnelFacts tunnelFacts(std::string name, std::string publicUrl,
                        std::optional<std::uint16_t> tcpPort, const Registration& registration) {
  TunnelFacts facts;
  facts.name = std::move(name);
  facts.publicUrl = std::move(publicUrl);
  facts.localPort = registration.localPort;
  facts.tcpPort = tcpPort;
  facts.projectId = registration.projectId;
  facts.projectIdDigest = digestSecret(registration.projectId);
  // With no key the field is left unset, rather than holding the digest of an empty string.
  if (!registration.apiKey.empty()) facts.apiKey = digestSecret(registration.apiKey);
  facts.registered = WallClock::now();
  if (registration.access) facts.access = registration.access->summary();
  return facts;
}

// For a caller that already holds both bodies in recorded form; the exchange's ID is dropped.
void TunnelLink::recordStreamed(PublicRequest request, ForwardAnswer answer,
                                RecordedBody requestBody, RecordedBody responseBody,
                                WallClock::time_point started, std::chrono::microseconds took) {
  (void)recordExchange(std::move(request), std::move(answer), std::move(requestBody),
                       std::move(responseBody), started, took);
}

namespace {

// The status the public client is answered with, as the listener writes it,
// and why the tunnel gave no response of its own.
void answeredWith(const ForwardAnswer& answer, const ServerOptions& options, Exchange& exchange) {
  // Stands for a client error, an ended link and a response whose status is out of range; the
  // other cases overwrite it.
  exchange.status = 502;
  switch (answer.kind) {
    case ForwardAnswer::Kind::response:
      // A 1xx status is interim and cannot end an exchange: 204 is kept as it is, while 101 leaves
      // 502 and sets the error.
      if (answer.status >= 200 && answer.status <= 999) {
        exchange.status = answer.status;
      } else {
        exchange.error = "the client answered with a status that is not final";
      }
      break;
    case ForwardAnswer::Kind::clientError:
      exchange.error = answer.text;
      break;
    case ForwardAnswer::Kind::linkEnded:
      exchange.error = "the tunnel ended: " + answer.text;
      break;
    case ForwardAnswer::Kind::timedOut:
      exchange.status = 504;
      // count() is a bare number, so the text is right only while requestTimeout is held in
      // milliseconds.
      exchange.error = "no answer within " + std::to_string(options.requestTimeout.count()) + " ms";
      break;
    case ForwardAnswer::Kind::refused:
      exchange.status = 400;
      exchange.error = answer.text;
      break;
    case ForwardAnswer::Kind::busy:
      exchange.status = 503;
      exchange.error = answer.text;
      break;
  }
}

// A response head's headers as far as the record keeps them: copied no
// further than that, however large the head.
protocol::HeaderMap keptHeaders(const TunnelRecord* record, const protocol::HeaderMap& headers,
                                RecordCut& cut) {
  if (!record) return {};
  return recordHeaders(headers, record->budget().exchangeBytes / 8, cut.headerBytes);
}

// Leaves status and error untouched; both callers run answeredWith next to fill them.
Exchange exchangeOf(PublicRequest request, protocol::HeaderMap responseHeaders,
                    RecordedBody requestBody, RecordedBody responseBody,
                    WallClock::time_point started, std::chrono::microseconds took) {
  Exchange exchange;
  exchange.started = started;
  exchange.duration = took;
  exchange.method = std::move(request.method);
  exchange.target = std::move(request.target);
  exchange.requestHeaders = std::move(request.headers);
  exchange.requestBody = std::move(requestBody);
  exchange.responseHeaders = std::move(responseHeaders);
  exchange.responseBody = std::move(responseBody);
  exchange.replayOf = request.replayOf;
  return exchange;
}

}  // namespace

std::uint64_t TunnelLink::recordExchange(PublicRequest request, const ForwardAnswer& answer,
                                         WallClock::time_point started,
                                         std::chrono::microseconds took) {
  RecordedBody requestBody = recordBody(std::move(request.body));
  RecordedBody responseBody = recordBody(answer.body);
  Exchange exchange = exchangeOf(std::move(request), {}, std::move(requestBody),
                                 std::move(responseBody), started, took);
  exchange.responseHeaders = keptHeaders(record_.get(), answer.headers, exchange.cut);
  answeredWith(answer, service_->options(), exchange);
  ServiceMetrics& metrics = service_->metrics();
  metrics.countRequest(exchange.status, failureOf(answer.kind), took);
  metrics.countBytes(exchange.requestBody.size, exchange.responseBody.size);
  if (!record_) return 0;
  return record_->add(std::move(exchange));
}

// Returns the record's ID for the exchange, or 0 when the tunnel keeps no record; the metrics are
// counted either way.
std::uint64_t TunnelLink::recordExchange(PublicRequest request, ForwardAnswer answer,
                                         RecordedBody requestBody, RecordedBody responseBody,
                                         WallClock::time_point started,
                                         std::chrono::microseconds took) {
  // The answer is ours to take apart: its headers move in, and the record
  // cuts them to what it keeps.
  Exchange exchange = exchangeOf(std::move(request), std::move(answer.headers),
                                 std::move(requestBody), std::move(responseBody), started, took);
  answeredWith(answer, service_->options(), exchange);
  ServiceMetrics& metrics = service_->metrics();
  // Must follow answeredWith, which sets the status, and come before the exchange is moved into
  // the record.
  metrics.countRequest(exchange.status, failureOf(answer.kind), took);
  metrics.countBytes(exchange.requestBody.size, exchange.responseBody.size);
  if (!record_) return 0;
  return record_->add(std::move(exchange));
}

std::uint64_t TunnelLink::recordHead(PublicRequest request, const ForwardAnswer& head,
                                     RecordedBody requestBody, WallClock::time_point started) {
  service_->metrics().countBytes(requestBody.size, 0);
  if (!record_) return 0;
  Exchange exchange = exchangeOf(std::move(request), {}, std::move(requestBody), {}, started, {});
  exchange.responseHeaders = keptHeaders(record_.get(), head.headers, exchange.cut);
  answeredWith(head, service_->options(), exchange);
  return record_->begin(std::move(exchange));
}

// Pieces of 1000 and 500 bytes add 1500 to the metrics' response bytes, even when ID 0 means there
// is no entry to extend.
void TunnelLink::recordPiece(std::uint64_t exchangeId, protocol::ByteView piece,
                             std::vector<StreamEvent> events) {
  service_->metrics().countBytes(0, piece.size());
  if (record_ && exchangeId != 0) record_->streamed(exchangeId, piece, std::move(events));
}

// An error outweighs the head's status: a 200 whose body broke off is counted as 502 with a client
// error, and an empty error counts the status as given.
void TunnelLink::recordEnd(std::uint64_t exchangeId, int status, std::string error,
                           std::chrono::microseconds took) {
  service_->metrics().countRequest(
      error.empty() ? status : 502,
      error.empty() ? ForwardFailure::none : ForwardFailure::clientError, took);
  // The error is moved only here, after both tests above have read it.
  if (record_ && exchangeId != 0) record_->finish(exchangeId, std::move(error), took);
}

void TunnelLink::countStream(const RelayedStream& stream, bool opened) {
  const bool webSocket = stream.isWebSocket();
  ServiceMetrics& metrics = service_->metrics();
  if (opened) {
    metrics.streamOpened(webSocket);
    if (record_) record_->streamOpened(webSocket);
  } else {
    metrics.streamClosed(webSocket);
    if (record_) record_->streamClosed(webSocket);
  }
}

// Takes bytes in the order the exchanges use, towards the client first. A call with 0 and 512
// still counts; only one with nothing either way is skipped.
void TunnelLink::countStreamBytes(std::uint64_t in, std::uint64_t out) {
  if (in == 0 && out == 0) return;
  service_->metrics().countBytes(in, out);
  if (record_) record_->countStreamBytes(in, out);
}

}  // namespace brivvo::server
