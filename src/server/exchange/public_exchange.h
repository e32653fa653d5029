#pragma once
// One public exchange: a request forwarded through a tunnel and its answer,
// from the request's head to its one end (answered, broken off or
// abandoned). It holds everything the exchange is: the request as
// forwarded, its body's share of the service's budget, the link's side of
// it, its record on the dashboard. ExchangeMachine decides each step; this
// carries it out, reading the body from the visitor's side and writing the
// answer to it, whatever carries them (visitor_side.h). Only the service's
// thread runs it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "server/exchange/exchange_machine.h"
#include "server/exchange/visitor_side.h"
#include "server/link/link_exchange.h"
#include "server/link/link_host.h"
#include "server/record/exchange_recorder.h"

namespace brivvo::server {

class TunnelLink;

class PublicExchange {
 public:
  // `request`: what goes onto the link (its headers as forwarded); `start`:
  // the request as the visitor framed it and the limits it runs under.
  PublicExchange(std::shared_ptr<TunnelLink> link, PublicRequest request, ExchangeStart start,
                 BodySource& body, AnswerSink& sink);

  // Carries the exchange to its end.
  boost::asio::awaitable<ExchangeOutcome> run();

  // The exchange's ID on the tunnel's dashboard; 0 when it has none.
  std::uint64_t recordedAs() const { return recorder_.exchangeId(); }

 private:
  static ExchangeEvent afterWrite(bool written);
  ExchangeEvent open(const ExchangeAction& action);
  boost::asio::awaitable<ExchangeEvent> readBody(std::uint64_t bytes);
  boost::asio::awaitable<ExchangeEvent> awaitCredit();
  boost::asio::awaitable<ExchangeEvent> awaitAnswer();
  // The link was lost before it answered: the request goes once to another
  // link of the pool, when it may (a safe method, no body). False when not.
  bool sendAgain();
  boost::asio::awaitable<ExchangeEvent> writePage(const ExchangeAction& action);
  boost::asio::awaitable<ExchangeEvent> writeAnswer(const ExchangeAction& action);
  boost::asio::awaitable<ExchangeEvent> sendPiece();
  AnswerSink::StreamedPart headPart(const ExchangeAction& action);
  AnswerSink::StreamedPart lastChunk(const ExchangeAction& action) const;
  boost::asio::awaitable<ExchangeEvent> awaitPieces();
  boost::asio::awaitable<ExchangeEvent> writePieces(const ExchangeAction& action);
  void record(const ExchangeOutcome& outcome);

  std::shared_ptr<TunnelLink> link_;
  PublicRequest request_;
  ExchangeMachine machine_;
  ExchangeStart start_;
  BodySource& body_;
  AnswerSink& sink_;
  ExchangeRecorder recorder_;
  std::shared_ptr<LinkExchange> exchange_;
  // A pool's request that may be sent once more, to another link.
  std::optional<PublicRequest> again_;
  std::optional<InFlight> inFlight_;
  // The piece of a streamed body just read, on its way to the client.
  protocol::Bytes piece_;
  // The answer, once it came; its streamed head as the visitor gets it.
  LinkAnswer answer_;
  AnswerSink::StreamedHead head_;
  // The pieces of a streamed body taken for the next write.
  std::vector<net::StreamInbox::Chunk> pieces_;
  std::uint64_t batched_ = 0;
  // Why the visitor got a page of the service's own, for the record.
  std::optional<AnswerFailure> failure_;
  bool stalled_ = false;  // the client took no more of the request body in time
  std::string failureDetail_;
  std::string pageText_;
  int pageStatus_ = 0;
};

}  // namespace brivvo::server
