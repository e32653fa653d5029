#pragma once
// The visitor's side of one exchange, as whatever carries the request
// offers it: an HTTP/1.1 connection, an HTTP/2 stream, a dashboard's replay.
// The exchange reads the request's body through a BodySource and writes its
// answer through an AnswerSink; it never sees the connection beneath. Only
// the service's thread calls them.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "protocol/frame.h"
#include "server/exchange/exchange_machine.h"
#include "server/rules/forward_rules.h"

namespace brivvo::server {

// The request's body as the visitor sends it after the head.
class BodySource {
 public:
  virtual ~BodySource() = default;

  struct Read {
    enum class Kind {
      data,       // `bytes` of body (maybe none), `ended` once the body ended whole
      malformed,  // the visitor's framing of the body is broken: `why`
      gone,       // the visitor went away, or took too long
    };
    Kind kind = Kind::data;
    std::size_t bytes = 0;
    bool ended = false;
    std::string why;
  };
  // Reads at most room.size() bytes of the body into `room`.
  virtual boost::asio::awaitable<Read> read(std::span<std::uint8_t> room) = 0;
};

// Where the answer goes. A write that fails means the visitor is gone; the
// exchange writes nothing more.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;

  // The visitor may send the body it holds back ("100 Continue").
  virtual boost::asio::awaitable<bool> writeContinue() = 0;

  struct Written {
    bool ok = false;
    std::uint64_t bodyBytes = 0;  // of the body, what the visitor took
  };
  // A whole answer: its status, its header lines in order (Content-Length
  // among them when it has a body) and its body.
  virtual boost::asio::awaitable<Written> writeWhole(int status, const HeaderLines& lines,
                                                     protocol::ByteView body, bool keepAlive) = 0;

  // A part of an answer whose body streams: its head (the first time, when
  // `head` is given), pieces of its body, and its end when `last` (a body
  // of unknown length framed in pieces); `framing` and `keepAlive` as the
  // head says.
  struct StreamedHead {
    int status = 0;
    HeaderLines lines;
  };
  struct StreamedPart {
    const StreamedHead* head = nullptr;
    BodyFraming framing = BodyFraming::none;
    bool keepAlive = false;
    std::span<const protocol::ByteView> pieces;
    bool last = false;
  };
  virtual boost::asio::awaitable<bool> writeStreamed(const StreamedPart& part) = 0;
};

}  // namespace brivvo::server
