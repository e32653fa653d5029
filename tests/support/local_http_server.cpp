#include "support/local_http_server.h"

#include <zlib.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/loopback.h"

namespace brivvo::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code in a tuple instead of throwing, so a peer
// that disconnects is an ordinary result to check.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only: 'A' is 65 and becomes 97, 'a'. Other bytes must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      // A code outside the table, such as 418, goes out as "418 Status".
      return "Status";
  }
}

// The first match wins when a header is repeated.
std::optional<std::string> findHeader(const HeaderLines& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// Lowercase digits without a prefix, as a chunk size line needs: 255 gives "ff".
std::string hex(std::size_t n) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, n, 16);
  return std::string(text, end);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return findHeader(headers, name);
}

// Counts repeated lines of one header, which header() cannot show because it returns just the
// first value.
std::size_t RecordedRequest::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& header : headers) n += equalsIgnoreCase(header.first, name) ? 1 : 0;
  return n;
}

std::string gzipCompress(std::string_view text) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the largest size the output can reach, so one deflate call with Z_FINISH is
  // enough. Any result but Z_STREAM_END is therefore an error.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  // Runs before the result is checked so that the stream's memory is released on failure too.
  // total_out is a field of the z_stream itself and can still be read afterwards.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(stream.total_out);
  return out;
}

struct LocalHttpServer::State {
  explicit State(LocalHttpHandler h) : acceptor(io), handler(std::move(h)) {}

  asio::io_context io;
  tcp::acceptor acceptor;
  LocalHttpHandler handler;
  std::uint16_t port = 0;
  std::atomic<std::size_t> accepted{0};
  mutable std::mutex mutex;  // guards recorded
  std::vector<RecordedRequest> recorded;
  std::thread thread;

  // Completion handler of the spawned coroutines. A std::exception that escapes one, for instance
  // from the test's handler, ends that coroutine and is printed, while the other connections go
  // on.
  static void report(std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "local http server: %s\n", e.what());
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      ++accepted;
      // A head and its body go in separate writes: without this, the body
      // would wait for the peer's delayed acknowledgement of the head.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io, serve(std::move(socket)), &State::report);
    }
  }

  // Reads one request; nullopt when the peer closed or sent garbage.
  static asio::awaitable<std::optional<RecordedRequest>> readRequest(tcp::socket& socket,
                                                                     std::string& buffer) {
    auto [ec, headEnd] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kAwait);
    if (ec) co_return std::nullopt;
    std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd);

    RecordedRequest request;
    std::size_t lineEnd = head.find("\r\n");
    std::string_view requestLine(head.data(), lineEnd);
    std::size_t firstSpace = requestLine.find(' ');
    std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) co_return std::nullopt;
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    for (std::size_t pos = lineEnd + 2; pos < head.size();) {
      std::size_t end = head.find("\r\n", pos);
      std::string_view line(head.data() + pos, end - pos);
      pos = end + 2;
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }

    auto readAtLeast = [&](std::size_t n) -> asio::awaitable<bool> {
      if (buffer.size() >= n) co_return true;
      auto [readEc, got] = co_await asio::async_read(
          socket, asio::dynamic_buffer(buffer), asio::transfer_at_least(n - buffer.size()), kAwait);
      co_return !readEc;
    };
    auto transferEncoding = request.header("Transfer-Encoding");
    if (transferEncoding && equalsIgnoreCase(*transferEncoding, "chunked")) {
      for (;;) {
        auto [sizeEc, sizeEnd] =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n", kAwait);
        if (sizeEc) co_return std::nullopt;
        std::size_t size = 0;
        std::from_chars(buffer.data(), buffer.data() + sizeEnd, size, 16);
        buffer.erase(0, sizeEnd);
        if (size == 0) {
          // Trailer section up to the empty line.
          for (;;) {
            auto [tEc, tEnd] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                               "\r\n", kAwait);
            if (tEc) co_return std::nullopt;
            bool last = tEnd == 2;
            buffer.erase(0, tEnd);
            if (last) break;
          }
          break;
        }
        if (const bool read = co_await readAtLeast(size + 2); !read) co_return std::nullopt;
        request.body.append(buffer, 0, size);
        buffer.erase(0, size + 2);
      }
    } else if (auto length = request.header("Content-Length")) {
      std::size_t size = 0;
      std::from_chars(length->data(), length->data() + length->size(), size);
      if (const bool read = co_await readAtLeast(size); !read) co_return std::nullopt;
      request.body = buffer.substr(0, size);
      buffer.erase(0, size);
    }
    co_return request;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    for (;;) {
      auto request = co_await readRequest(socket, buffer);
      if (!request) co_return;
      {
        // Recording comes before the answer, so a client that has its response will find the
        // request in requests(). The lock is released before the handler runs, so the handler may
        // call requests() itself.
        std::lock_guard lock(mutex);
        recorded.push_back(*request);
      }
      // Runs on the server's only thread, so a handler that blocks holds up all connections. The
      // response's delay suspends just this one.
      LocalHttpResponse response = handler(*request);
      if (response.delay.count() > 0) {
        asio::steady_timer timer(io, response.delay);
        co_await timer.async_wait(kAwait);
      }
      bool keepOpen = co_await answer(socket, *request, response);
      auto connection = request->header("Connection");
      if (!keepOpen || response.closeAfter ||
          (connection && equalsIgnoreCase(*connection, "close"))) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  // Writes the answer; false when the connection must end afterwards.
  asio::awaitable<bool> answer(tcp::socket& socket, const RecordedRequest& request,
                               const LocalHttpResponse& response) {
    // A raw response is written exactly as given, without a status line, headers, compression or
    // framing from here.
    if (!response.raw.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(response.raw), kAwait);
      co_return !ec;
    }
    std::string body = response.gzip ? gzipCompress(response.body) : response.body;
    const bool bodyless = (response.status >= 100 && response.status < 200) ||
                          response.status == 204 || response.status == 304;
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (response.gzip) head += "Content-Encoding: gzip\r\n";
    // Chunked framing takes precedence over a length. Timed parts sent unchunked get no length
    // here, so the handler has to supply Content-Length or set closeAfter to show the client where
    // the body ends.
    if (response.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (response.generated > 0) {
      head += "Content-Length: " + std::to_string(response.generated) + "\r\n";
    } else if (!bodyless && !findHeader(response.headers, "Content-Length") &&
               response.parts.empty()) {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "\r\n";
    // Cleared only after Content-Length was computed, so the answer to HEAD still announces the
    // size that GET would have, measured after compression.
    if (request.method == "HEAD" || bodyless) body.clear();

    auto [headEc, headSent] = co_await asio::async_write(socket, asio::buffer(head), kAwait);
    if (headEc) co_return false;
    if (response.stallAfterHeaders) {
      // Hold the connection until the client gives up on it.
      char scratch[256];
      for (;;) {
        // Incoming bytes are discarded. The loop ends when a read fails, normally because the
        // client closed the connection.
        auto [readEc, n] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
        if (readEc) co_return false;
      }
    }
    if (!response.parts.empty() || response.generated > 0) {
      co_return co_await writeParts(socket, response);
    }
    // For an unchunked body of 10 bytes, the head has announced 10 but 5 are sent. Returning false
    // then makes serve shut the connection down, which the client sees as a truncated body.
    if (response.closeMidBody) {
      co_await asio::async_write(socket, asio::buffer(body.data(), body.size() / 2), kAwait);
      co_return false;
    }
    std::string payload;
    if (response.chunked) {
      // Several chunks, so the client really has to join them.
      constexpr std::size_t kChunk = 7;
      // A body of 16 bytes becomes chunks of 7, 7 and 2, each preceded by its size in hex.
      for (std::size_t pos = 0; pos < body.size(); pos += kChunk) {
        std::string_view part = std::string_view(body).substr(pos, kChunk);
        payload += hex(part.size()) + "\r\n" + std::string(part) + "\r\n";
      }
      // The chunk of size 0 ends the data, trailers may follow it, and the empty line ends the
      // message.
      payload += "0\r\n";
      for (const auto& [name, value] : response.trailers) payload += name + ": " + value + "\r\n";
      payload += "\r\n";
    } else {
      payload = std::move(body);
    }
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(payload), kAwait);
    co_return !ec;
  }

  // A body made as it goes: timed parts, or generated bytes.
  asio::awaitable<bool> writeParts(tcp::socket& socket, const LocalHttpResponse& response) {
    const bool whole = co_await writeMadeBody(socket, response);
    // Stores 1 when the whole body was written and 2 when a write failed, so the test can tell a
    // finished body from one the client broke off.
    if (response.ended) response.ended->store(whole ? 1 : 2);
    co_return whole;
  }

  asio::awaitable<bool> writeMadeBody(tcp::socket& socket, const LocalHttpResponse& response) {
    // Only frames the bytes; the caller writes them. In chunked mode an empty part would look like
    // the final chunk, so parts there need at least one byte.
    auto writeOne = [&](std::string_view bytes) {
      std::string framed = response.chunked
                               ? hex(bytes.size()) + "\r\n" + std::string(bytes) + "\r\n"
                               : std::string(bytes);
      return framed;
    };
    for (const auto& part : response.parts) {
      if (part.pause.count() > 0) {
        asio::steady_timer timer(io, part.pause);
        co_await timer.async_wait(kAwait);
      }
      const std::string framed = writeOne(part.bytes);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(framed), kAwait);
      if (ec) co_return false;
    }
    std::string piece(64 * 1024, '\0');
    for (std::uint64_t at = 0; at < response.generated;) {
      // The last piece is cut to what remains: 100000 generated bytes go out as 65536 and then
      // 34464.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), response.generated - at));
      // Each byte is its offset in the generated data modulo 251, so a client can check any
      // position. As 251 does not divide 65536, the pieces differ: the second starts at 25, not 0.
      for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>((at + i) % 251);
      const std::string framed = writeOne(std::string_view(piece).substr(0, n));
      auto [ec, written] = co_await asio::async_write(socket, asio::buffer(framed), kAwait);
      if (ec) co_return false;
      at += n;
      // Updated after each completed write, without counting chunk framing. The bytes have been
      // handed to the socket, which does not mean that the client has read them.
      if (response.sent) response.sent->store(at);
    }
    if (response.chunked) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kLast), kAwait);
      if (ec) co_return false;
    }
    co_return true;
  }
};

LocalHttpServer::LocalHttpServer(LocalHttpHandler handler)
    : state_(std::make_unique<State>(std::move(handler))) {
  listenOnLoopback(state_->acceptor);
  // Stored before the thread starts and not changed afterwards, so port() and url() can read it
  // without a lock.
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, state_->acceptLoop(), &State::report);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

LocalHttpServer::~LocalHttpServer() {
  // run() returns without waiting for open connections, so unfinished answers are abandoned. The
  // join must come before State is destroyed, as the thread uses it through a raw pointer.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t LocalHttpServer::port() const { return state_->port; }

std::string LocalHttpServer::url(std::string_view target) const {
  // The target is appended as it is, so it should start with '/'.
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(target);
}

std::vector<RecordedRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, so the caller can go through it while the server records
  // more.
  return state_->recorded;
}

std::size_t LocalHttpServer::acceptedConnections() const { return state_->accepted.load(); }

}  // namespace brivvo::testing
