// What a tunnel's link tells its record and the service's metrics: each
// forwarded exchange, streams opening and closing, stream bytes. Kept apart
// from the link's own work so the data path reads as it did: one call per
// event, copies capped at the recorded body size.

#include "server/service.h"

namespace brivvo::server {
namespace {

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
  return ForwardFailure::none;
}

}  // namespace

TunnelFacts tunnelFacts(std::string name, std::string publicUrl,
                        std::optional<std::uint16_t> tcpPort, const Registration& registration) {
  TunnelFacts facts;
  facts.name = std::move(name);
  facts.publicUrl = std::move(publicUrl);
  facts.localPort = registration.localPort;
  facts.tcpPort = tcpPort;
  facts.projectId = registration.projectId;
  facts.projectIdDigest = digestSecret(registration.projectId);
  if (!registration.apiKey.empty()) facts.apiKey = digestSecret(registration.apiKey);
  facts.registered = WallClock::now();
  return facts;
}

std::uint64_t TunnelLink::recordExchange(PublicRequest request, const ForwardAnswer& answer,
                                         WallClock::time_point started,
                                         std::chrono::microseconds took) {
  // The status the public client is answered with, as the listener writes it.
  const ForwardFailure failure = failureOf(answer.kind);
  Exchange exchange;
  exchange.status = 502;
  switch (answer.kind) {
    case ForwardAnswer::Kind::response:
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
      exchange.error =
          "no answer within " + std::to_string(service_->options().requestTimeout.count()) + " ms";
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
  const std::uint64_t bytesIn = request.body.size();
  const std::uint64_t bytesOut = answer.body.size();
  ServiceMetrics& metrics = service_->metrics();
  metrics.countRequest(exchange.status, failure, took);
  metrics.countBytes(bytesIn, bytesOut);
  if (!record_) return 0;

  exchange.started = started;
  exchange.duration = took;
  exchange.method = std::move(request.method);
  exchange.target = std::move(request.target);
  exchange.requestHeaders = std::move(request.headers);
  exchange.requestBody = recordBody(std::move(request.body));
  exchange.responseHeaders = answer.headers;
  exchange.responseBody = recordBody(answer.body);
  exchange.replayOf = request.replayOf;
  return record_->add(std::move(exchange));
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

void TunnelLink::countStreamBytes(std::uint64_t in, std::uint64_t out) {
  if (in == 0 && out == 0) return;
  service_->metrics().countBytes(in, out);
  if (record_) record_->countStreamBytes(in, out);
}

}  // namespace brivvo::server
