#pragma once
// An HTTP/1.1 client for talking to the local server: many requests in flight
// on one thread, idle connections kept per address (up to 128, the oldest
// closed past that) and reused, the most recently idle first. No timer
// watches them: one idle for more than 30 s is never reused, and is closed
// when the next request for its address comes. Plain HTTP only, never a
// proxy. Made on the io_context that runs the tasks using it; every call
// must come from that io_context's thread, and the client must be destroyed
// before the io_context.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/frame.h"
#include "protocol/header_map.h"

namespace boost::asio {
class io_context;
}

namespace brivvo::local {

// A request body sent while it arrives (a streamed upload): pieces in order,
// then its end. The piece given last stays valid until next() is called
// again, which also tells the source that it has been written on.
class BodySource {
 public:
  struct Piece {
    protocol::ByteView data;
    bool end = false;                    // no more pieces: the body is whole
    std::optional<std::string> failure;  // the body broke off, and why
  };
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<Piece> next() = 0;
};

struct HttpRequest {
  std::string method;  // sent as given; empty means GET
  std::string url;     // absolute http or https URL
  // Sent in this order. Host, Content-Length, Transfer-Encoding and Trailer
  // are never sent from here: the client frames the message itself.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> host;  // the Host header; unset or empty: the URL's
  // Read in place, never copied: must stay alive until the call completes.
  protocol::ByteView body;
  // Instead of `body`: a body sent while it arrives, `bodyLength` bytes long
  // when that is known, chunked otherwise. Such a request goes on a new
  // connection and is never sent twice: not again after a kept connection
  // failed, and no redirect is followed for it.
  std::shared_ptr<BodySource> bodySource = nullptr;
  std::optional<std::uint64_t> bodyLength = std::nullopt;
};

struct HttpResponse {
  int status = 0;
  protocol::HeaderMap headers;  // canonical names, repeated lines gathered
  protocol::Bytes body;
};

// Where an exchange failed. Nothing reached the server after kCreate, nor
// after kSend for an invalid header; kBody means the final response's
// headers had arrived.
enum class HttpStage { kCreate, kSend, kBody };

// The message of a body read given up because mayHold refused more.
inline constexpr std::string_view kHoldRefused = "the client holds too many response bytes already";

struct HttpError {
  HttpStage stage = HttpStage::kSend;
  std::string message;
};

struct HttpResult {
  // Whole when ok(). After a kBody failure: the status, the headers and the
  // part of the body that arrived before the failure.
  HttpResponse response;
  std::optional<HttpError> error;

  bool ok() const { return !error; }
};

struct HttpOptions {
  // One limit for the whole exchange: connecting, every redirect, the
  // headers and the last byte of the body.
  std::chrono::milliseconds timeout{30000};
  // Stop reading the body after this many (decoded) bytes and keep them.
  std::optional<std::size_t> bodyLimit;
  // Asked before the body held grows to this many bytes; false fails the
  // exchange there (kBody, kHoldRefused), so a caller can bound what all its
  // exchanges hold together.
  std::function<bool(std::size_t)> mayHold;
  // Called once the final response's headers are in (body still empty).
  // Returning false stops the transfer there: the result is that response
  // with an empty body.
  std::function<bool(const HttpResponse&)> afterHeaders;
  // Whether "Accept-Encoding: gzip" is added (and the body decoded) for a
  // request that names no encoding; off, the request goes as it is.
  bool mayAskGzip = true;
};

// The body of a streamed response, read piece by piece after its head. The
// connection goes back to the pool once the body has been read to its end;
// dropping the reader before that closes it.
class ResponseBody {
 public:
  struct Piece {
    protocol::ByteView data;             // valid until the next read
    bool end = false;                    // the body has been read whole
    std::optional<std::string> failure;  // the read failed, and why
    // When not empty, the bytes `data` views, read into a buffer of their
    // own: the caller may keep them (moved out, they stay where they are).
    protocol::Bytes owned;
  };
  virtual ~ResponseBody() = default;
  // The next piece of at most `most` bytes; fails when nothing came within
  // `idle`. Once the end or a failure is given, so is every later read.
  virtual boost::asio::awaitable<Piece> read(std::size_t most, std::chrono::milliseconds idle) = 0;
};

struct StreamedResult {
  // Status and headers, or the failure. With no `body`, the response came
  // whole and its body is here too.
  HttpResult head;
  std::unique_ptr<ResponseBody> body;
};

// A request as it goes on the wire, checked: where to connect, and the
// request line and fields with their blank line. The Host comes first, then
// the User-Agent (the caller's first, or ours unless the caller's is empty),
// the caller's fields in order (without framing fields, values trimmed),
// "Accept-Encoding: gzip" when the caller named no encoding and no range
// (added == true, unless the caller forbids it), and the body's framing
// last: its Content-Length, or "Transfer-Encoding: chunked" for a body of
// unknown length.
struct PreparedRequest {
  std::string connectHost;
  std::string connectPort;
  std::string head;
  bool addedGzip = false;
};

// Checks and writes one request; fails like the exchange would, naming the
// method `reportMethod` in the message.
std::variant<PreparedRequest, HttpError> prepareRequest(
    const std::string& method, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers,
    const std::optional<std::string>& host, std::optional<std::uint64_t> bodySize,
    const std::string& reportMethod, bool mayAskGzip = true);

class HttpClient {
 public:
  explicit HttpClient(boost::asio::io_context& io);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request and its response; a redirect status is returned as it is.
  boost::asio::awaitable<HttpResult> Exchange(HttpRequest request, HttpOptions options = {});

  // One request, following redirects (301, 302, 303, 307, 308 with a
  // Location; at most 10 requests in all) within one overall time limit.
  // Only a redirect to the first request's origin that sets no cookie is
  // followed; any other is returned as the response.
  boost::asio::awaitable<HttpResult> Do(HttpRequest request, HttpOptions options = {});

  // The same, handing the final response over once its head is in: the
  // timeout covers everything up to there, and the body is read piece by
  // piece afterwards. A body that is short and whole early (none at all, a
  // length up to `wholeUpTo`, or chunks up to that all in with the head)
  // comes whole instead.
  boost::asio::awaitable<StreamedResult> Stream(HttpRequest request, HttpOptions options,
                                                std::size_t wholeUpTo);

  // The User-Agent sent when the request carries none.
  static const char* defaultUserAgent();

 private:
  class Impl;
  boost::asio::awaitable<StreamedResult> followRedirects(HttpRequest request, HttpOptions options,
                                                         std::optional<std::size_t> streamUpTo);
  std::shared_ptr<Impl> impl_;
};

}  // namespace brivvo::local
