#pragma once
// The visitor's side of an exchange on an HTTP/1.1 connection: the request
// body read through the connection's parser, and the answer written to the
// connection, whole or as a head and pieces framed by their length, in
// chunks, or to the close.

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/exchange/visitor_side.h"
#include "server/public/visitor_connection.h"

namespace brivvo::server {

template <class Stream>
class Http1BodySource final : public BodySource {
 public:
  // Takes over the request's parser from its head on, once the body is
  // read: a request without one costs nothing here.
  Http1BodySource(VisitorConnection<Stream>& connection, RequestHead& head, std::size_t room)
      : connection_(connection), head_(head), room_(std::max(room, kBodyReadBytes)) {}
  // The room goes back unless the next request's bytes wait in it: an idle
  // keep-alive connection holds no more than a head needs.
  ~Http1BodySource() override {
    auto& buffer = connection_.buffer;
    if (parser_ && buffer.size() == 0 && buffer.capacity() > kBodyReadBytes / 2) {
      buffer.shrink_to_fit();
    }
  }
  Http1BodySource(const Http1BodySource&) = delete;
  Http1BodySource& operator=(const Http1BodySource&) = delete;

  boost::asio::awaitable<Read> read(std::span<std::uint8_t> room) override {
    namespace http = boost::beast::http;
    Read read;
    if (!parser_) {
      parser_.emplace(std::move(head_));
      // Bodies are limited by the exchange, not by the parser.
      parser_->body_limit(boost::none);
      connection_.buffer.reserve(room_);
    }
    auto& parser = *parser_;
    if (parser.is_done()) {
      read.ended = true;
      co_return read;
    }
    auto& body = parser.get().body();
    body.data = room.data();
    body.size = room.size();
    body.more = true;
    auto& lowest = boost::beast::get_lowest_layer(connection_.stream);
    lowest.expires_after(connection_.options().requestTimeout);
    auto [ec, n] =
        co_await http::async_read_some(connection_.stream, connection_.buffer, parser,
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    if (isParseError(ec)) {
      read.kind = Read::Kind::malformed;
      read.why = ec.message();
      co_return read;
    }
    if (ec) {
      read.kind = Read::Kind::gone;
      co_return read;
    }
    read.bytes = room.size() - body.size;
    read.ended = parser.is_done();
    if (read.ended) lowest.expires_never();
    co_return read;
  }

 private:
  VisitorConnection<Stream>& connection_;
  RequestHead& head_;
  std::size_t room_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
};

template <class Stream>
class Http1AnswerSink final : public AnswerSink {
 public:
  explicit Http1AnswerSink(VisitorConnection<Stream>& connection) : connection_(connection) {}

  boost::asio::awaitable<bool> writeContinue() override {
    co_return co_await connection_.writeContinue();
  }

  boost::asio::awaitable<Written> writeWhole(int status, const HeaderLines& lines,
                                             protocol::ByteView body, bool keepAlive) override {
    Written written;
    written.ok = co_await writeResponse(connection_.stream, status, lines, body, keepAlive,
                                        connection_.options().requestTimeout, &written.bodyBytes);
    co_return written;
  }

  boost::asio::awaitable<bool> writeStreamed(const StreamedPart& part) override {
    const bool chunked = part.framing == BodyFraming::chunked;
    buffers_.clear();
    if (part.head) {
      headText_ = "HTTP/1.1 " + std::to_string(part.head->status) + " " +
                  reasonPhrase(part.head->status) + "\r\n";
      for (const auto& [name, value] : part.head->lines) headText_ += name + ": " + value + "\r\n";
      if (chunked) headText_ += "Transfer-Encoding: chunked\r\n";
      if (!part.keepAlive) headText_ += "Connection: close\r\n";
      headText_ += "\r\n";
      buffers_.emplace_back(boost::asio::buffer(headText_));
    }
    sizes_.resize(part.pieces.size());
    for (std::size_t i = 0; i < part.pieces.size(); ++i) {
      const protocol::ByteView data = part.pieces[i];
      if (chunked) {
        const int n = std::snprintf(sizes_[i].data(), sizes_[i].size(), "%zx\r\n", data.size());
        buffers_.emplace_back(sizes_[i].data(), static_cast<std::size_t>(n));
      }
      buffers_.emplace_back(data.data(), data.size());
      if (chunked) buffers_.emplace_back("\r\n", 2);
    }
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    if (chunked && part.last) buffers_.emplace_back(boost::asio::buffer(kLastChunk));
    if (buffers_.empty()) co_return true;
    // Limited by progress, like every answer.
    auto& lowest = boost::beast::get_lowest_layer(connection_.stream);
    lowest.expires_after(connection_.options().requestTimeout);
    auto [ec, n] = co_await boost::asio::async_write(
        connection_.stream, buffers_, boost::asio::as_tuple(boost::asio::use_awaitable));
    lowest.expires_never();
    co_return !ec;
  }

 private:
  VisitorConnection<Stream>& connection_;
  std::string headText_;
  std::vector<std::array<char, 24>> sizes_;
  std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace brivvo::server
