#include "server/public/forward.h"

#include "server/exchange/public_exchange.h"
#include "server/link/tunnel_link.h"
#include "server/public/http1_visitor.h"

namespace brivvo::server {

template <class Stream>
boost::asio::awaitable<Handled> forwardRequest(VisitorConnection<Stream>& connection,
                                               const PublicRequestFacts& request, RequestHead& head,
                                               std::shared_ptr<TunnelLink> link) {
  const ServerOptions& options = connection.options();
  ExchangeStart start;
  start.hasBody = request.hasBody;
  if (const auto length = head.content_length()) start.length = *length;
  start.expectsContinue = request.expectsContinue;
  start.headOnly = request.headOnly;
  start.framesPieces = request.http11;
  start.keepAlive = request.keepAlive;
  start.maxBody = options.maxBody;
  start.maxFrame = link->streaming() ? link->streaming()->maxFrame : 0;
  start.requestTimeout = options.requestTimeout;
  // Taken while the head is still in the parser, whose storage the views of
  // its lines point into.
  const ForwardContext context{connection.info.peerAddress, connection.info.scheme, request.host,
                               connection.service->domain()};
  PublicRequest forwarded{
      request.method, request.target, forwardedFields(headerLinesOf(head.get()), context), {}};
  Http1BodySource<Stream> body(connection, head, start.maxFrame);
  Http1AnswerSink<Stream> sink(connection);
  PublicExchange exchange(link, std::move(forwarded), start, body, sink);
  const ExchangeOutcome outcome = co_await exchange.run();
  Handled handled;
  handled.status = outcome.status;
  handled.bytes = outcome.bytes;
  handled.again = outcome.again;
  handled.bodyUnread = outcome.bodyUnread;
  handled.tunnel = link->name();
  co_return handled;
}

template boost::asio::awaitable<Handled> forwardRequest(VisitorConnection<PlainStream>&,
                                                        const PublicRequestFacts&, RequestHead&,
                                                        std::shared_ptr<TunnelLink>);
template boost::asio::awaitable<Handled> forwardRequest(VisitorConnection<TlsStream>&,
                                                        const PublicRequestFacts&, RequestHead&,
                                                        std::shared_ptr<TunnelLink>);

}  // namespace brivvo::server
