#pragma once
// Writing whole HTTP/1.1 responses to a visitor: the reason phrases, one
// response in as few writes as the connection allows, and the service's own
// short pages. Templates on the connection's stream (plain or TLS).

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/send_now.h"
#include "protocol/frame.h"
#include "server/rules/forward_rules.h"
#include "server/rules/hosts.h"

namespace brivvo::server {

// A status the HTTP tables do not name gets the name of its class: the
// client passes on only the local server's status, never its reason phrase.
std::string reasonPhrase(int status);

// Built outside co_await expressions: GCC 12 miscompiles braced aggregates
// holding string literals there.
inline Page makePage(int status, std::string body) { return Page{status, std::move(body)}; }

// Writes a whole response; the head's fields are given in order,
// Content-Length among them when the response has one. The limit is on
// progress, not on the whole: a visitor on a slow line gets a large body as
// long as it keeps taking bytes. `bodyWritten`, when given, says how much
// of the body the visitor took.
template <class Stream>
boost::asio::awaitable<bool> writeResponse(Stream& stream, int status, const HeaderLines& lines,
                                           protocol::ByteView body, bool keepAlive,
                                           std::chrono::milliseconds limit,
                                           std::uint64_t* bodyWritten = nullptr) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  const std::string reason = reasonPhrase(status);
  std::optional<std::string> plainHead = plainResponseHead(status, reason, lines, keepAlive);
  if (!plainHead) {
    http::response<http::span_body<const std::uint8_t>> response;
    response.result(static_cast<unsigned>(status));
    response.reason(reason);
    for (const auto& [name, value] : lines) response.insert(name, value);
    if (!keepAlive) response.set(http::field::connection, "close");
    response.body() = {body.data(), body.size()};
    beast::get_lowest_layer(stream).expires_after(limit);
    auto [ec, n] = co_await http::async_write(stream, response, kNoThrow);
    if (bodyWritten != nullptr && !ec) *bodyWritten = body.size();
    co_return !ec;
  }
  // The head and the body leave in one write of two buffers, mostly taken
  // whole at once without waiting.
  const std::string& head = *plainHead;
  const std::array parts{asio::buffer(head), asio::const_buffer(body.data(), body.size())};
  const std::size_t total = head.size() + body.size();
  std::size_t done = 0;
  if constexpr (requires { net::plainDescriptor(stream); }) {
    done = net::sendWithoutWaiting(net::plainDescriptor(stream), parts);
  }
  boost::system::error_code ec;
  while (done < total && !ec) {
    beast::get_lowest_layer(stream).expires_after(limit);
    const std::array rest = net::unsentOf(parts, done);
    auto [writeError, n] = co_await stream.async_write_some(rest, kNoThrow);
    ec = writeError;
    done += n;
  }
  if (bodyWritten != nullptr) *bodyWritten = done > head.size() ? done - head.size() : 0;
  co_return !ec;
}

// One of the service's short pages (text/plain), after the lines given.
template <class Stream>
boost::asio::awaitable<bool> writePage(Stream& stream, const Page& page, bool keepAlive,
                                       bool headOnly, std::chrono::milliseconds limit,
                                       HeaderLines extra = {}) {
  HeaderLines lines = std::move(extra);
  lines.emplace_back("Content-Type", "text/plain; charset=utf-8");
  lines.emplace_back("Content-Length", std::to_string(page.body.size()));
  protocol::ByteView body = headOnly ? protocol::ByteView() : protocol::asBytes(page.body);
  co_return co_await writeResponse(stream, page.status, lines, body, keepAlive, limit);
}

}  // namespace brivvo::server
