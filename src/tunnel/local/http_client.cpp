#include "tunnel/local/http_client.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <variant>

#include "net/http_rules.h"
#include "net/send_now.h"
#include "protocol/header_rules.h"
#include "tunnel/local/chunked_decoder.h"
#include "tunnel/local/local_resolver.h"
#include "util/ascii.h"
#include "util/deadline.h"

namespace brivvo::local {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
namespace beast = boost::beast;
// The HTTP rules both ends share, and the one-call send.
using net::describeSendFailure;
using net::escapeRequestURL;
using net::firstHeaderValue;
using net::hasControlByte;
using net::isValidHostHeader;
using net::plainDescriptor;
using net::PlainHttpUrl;
using net::redirectStep;
using net::sendWithoutWaiting;
using net::splitPlainHttpUrl;
using net::unsentOf;

namespace {

#ifndef BRIVVO_VERSION
#define BRIVVO_VERSION "0.0.0"
#endif
constexpr const char* kUserAgent = "brivvo/" BRIVVO_VERSION;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Idle connections kept per local address, and how long one stays fit for
// reuse.
constexpr std::size_t kIdlePerAddress = 128;
constexpr std::chrono::seconds kIdleLimit{30};
// A redirect's own body is read (and dropped) only when small and framed by
// a length, so the connection can be reused; otherwise it is cut off.
constexpr std::size_t kRedirectBodyLimit = 2048;
constexpr int kMaxRequests = 10;
// A response head larger than this is refused.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;
// Bytes one read asks for: of a body, and of a head. A connection kept idle
// keeps a buffer no larger than a head's.
constexpr std::size_t kReadBytes = 64 * 1024;
// A streamed body's piece at least this large is read into a buffer of its
// own rather than through the connection's read buffer.
constexpr std::size_t kOwnedPieceBytes = 16 * 1024;
constexpr std::size_t kHeadReadBytes = 8 * 1024;
// A body of known length up to this size is read straight into place, its
// room made at once; a longer one grows as its bytes arrive.
constexpr std::uint64_t kDirectReadLimit = 16 * 1024 * 1024;

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

bool hasNonEmptyHeader(const HeaderList& headers, std::string_view name) {
  const std::string* value = findHeader(headers, name);
  return value != nullptr && !value->empty();
}

bool isFramingHeader(std::string_view name) {
  return equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Content-Length") ||
         equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Trailer");
}

// What to do with a response's body once its headers are in.
enum class BodyAction { kRead, kDiscard, kStop };
using HeadersHook = std::function<BodyAction(const HttpResponse&)>;

// One request as it goes to the server: already redirected, not yet checked.
struct Attempt {
  std::string method;  // non-empty
  std::string url;
  std::string reportMethod;  // the method named in a failure's description
  HeaderList headers;
  std::optional<std::string> host;
  protocol::ByteView body;
  Clock::time_point deadline;
  HeadersHook onHeaders;
  std::optional<std::size_t> bodyLimit;
  std::function<bool(std::size_t)> mayHold;
  // A body sent as it arrives, and its length when known.
  std::shared_ptr<BodySource> source;
  std::optional<std::uint64_t> sourceLength;
  // With a source, the limit runs from the body's end to the response head.
  std::chrono::milliseconds timeout{0};
  bool mayAskGzip = true;
  // The body is handed over unread once the head is in, unless it is whole
  // early within this many bytes.
  std::optional<std::size_t> streamUnlessWholeUpTo;
};

HttpError sendError(const Attempt& attempt, std::string_view cause) {
  return HttpError{HttpStage::kSend, describeSendFailure(attempt.reportMethod, attempt.url, cause)};
}

// A request refused before it is written, as the exchange reports it.
HttpError refusedToSend(const std::string& reportMethod, const std::string& url,
                        std::string_view cause) {
  return HttpError{HttpStage::kSend, describeSendFailure(reportMethod, url, cause)};
}

// The parts of an escaped URL that is not of the plainest kind, parsed:
// they view `wireUrl`, and `decodedHost` for the host.
std::variant<PlainHttpUrl, HttpError> parseRequestUrl(const std::string& wireUrl,
                                                      std::string& decodedHost,
                                                      const std::string& url,
                                                      const std::string& reportMethod) {
  auto parsed = boost::urls::parse_uri(wireUrl);
  if (!parsed) {
    return HttpError{HttpStage::kCreate, "parse \"" + url + "\": " + parsed.error().message()};
  }
  std::string scheme(parsed->scheme());
  // Only plain HTTP: this client talks to the local server and nothing else.
  if (!equalsIgnoringCase(scheme, "http")) {
    return refusedToSend(reportMethod, url, "unsupported protocol scheme \"" + scheme + "\"");
  }
  if (parsed->encoded_host().empty()) {
    return refusedToSend(reportMethod, url, "no host in request URL");
  }
  PlainHttpUrl plain;
  plain.hostAndPort = parsed->encoded_host_and_port();
  decodedHost = parsed->host_address();
  plain.host = decodedHost;
  plain.port = parsed->port();
  // The path and query, which the parsed URL holds as they were written.
  plain.pathAndQuery = parsed->encoded_target();
  return plain;
}

// Why the caller's fields, or the Host it gave (when not empty), cannot go
// on the wire; nothing when they can.
std::optional<std::string> fieldFault(const HeaderList& headers, const std::string& host) {
  for (const auto& [name, value] : headers) {
    if (!protocol::isToken(name)) return "invalid header field name \"" + name + "\"";
    if (!protocol::isValidHeaderValue(value)) {
      return "invalid header field value for \"" + name + "\"";
    }
  }
  if (!host.empty() && !isValidHostHeader(host)) return "invalid Host header \"" + host + "\"";
  return std::nullopt;
}

// One field line onto `head`, which grows once and has it copied in, not
// appended piece by piece.
void appendField(std::string& head, std::string_view name, std::string_view value) {
  const std::size_t start = head.size();
  const std::size_t gap = value.empty() ? 1 : 2;
  head.resize(start + name.size() + gap + value.size() + 2);
  char* next = head.data() + start;
  std::memcpy(next, name.data(), name.size());
  next += name.size();
  std::memcpy(next, ": ", gap);
  next += gap;
  if (!value.empty()) std::memcpy(next, value.data(), value.size());
  std::memcpy(next + value.size(), "\r\n", 2);
}

// The request line and the fields, in the order PreparedRequest gives, with
// the blank line after them.
std::string requestHead(const std::string& method, std::string_view pathAndQuery,
                        std::string_view hostLine, const HeaderList& headers, bool addGzip,
                        std::optional<std::uint64_t> bodySize) {
  std::string head;
  head.reserve(256);
  head.append(method).append(" ");
  if (pathAndQuery.empty() || pathAndQuery.front() == '?') head += '/';
  head.append(pathAndQuery).append(" HTTP/1.1\r\n");
  // The Host is written exactly as the URL or the caller gave it.
  appendField(head, "Host", hostLine);
  if (const std::string* agent = findHeader(headers, "User-Agent")) {
    if (!agent->empty()) appendField(head, "User-Agent", trimSpace(*agent));
  } else {
    appendField(head, "User-Agent", kUserAgent);
  }
  for (const auto& [name, value] : headers) {
    if (isFramingHeader(name) || equalsIgnoringCase(name, "User-Agent")) continue;
    if (addGzip && equalsIgnoringCase(name, "Accept-Encoding")) continue;
    appendField(head, name, trimSpace(value));
  }
  if (addGzip) appendField(head, "Accept-Encoding", "gzip");
  // A body, even an empty one, is framed by its length; so is every POST,
  // PUT and PATCH. A body whose length nobody knows yet goes in chunks.
  if (!bodySize) {
    appendField(head, "Transfer-Encoding", "chunked");
  } else if (*bodySize > 0 || method == "POST" || method == "PUT" || method == "PATCH") {
    appendField(head, "Content-Length", std::to_string(*bodySize));
  }
  head += "\r\n";
  return head;
}

}  // namespace

std::variant<PreparedRequest, HttpError> prepareRequest(
    const std::string& method, const std::string& url, const HeaderList& headers,
    const std::optional<std::string>& host, std::optional<std::uint64_t> bodySize,
    const std::string& reportMethod, bool mayAskGzip) {
  if (!protocol::isToken(method)) {
    return HttpError{HttpStage::kCreate, "invalid method \"" + method + "\""};
  }
  if (hasControlByte(url)) {
    return HttpError{HttpStage::kCreate, "parse \"" + url + "\": invalid control character in URL"};
  }
  // Lenient like a browser: a path with a space or a brace is sent escaped
  // instead of being refused.
  const std::string wireUrl = escapeRequestURL(url);
  // The URLs of forwarded requests are split by hand; the rest are parsed.
  std::optional<PlainHttpUrl> plain = splitPlainHttpUrl(wireUrl);
  std::string parsedHost;  // decoded, for a URL that had to be parsed
  if (!plain) {
    auto parsed = parseRequestUrl(wireUrl, parsedHost, url, reportMethod);
    if (auto* error = std::get_if<HttpError>(&parsed)) return std::move(*error);
    plain = std::get<PlainHttpUrl>(parsed);
  }

  std::string hostLine = host.value_or("");
  if (auto fault = fieldFault(headers, hostLine)) return refusedToSend(reportMethod, url, *fault);
  if (hostLine.empty()) hostLine = std::string(plain->hostAndPort);

  PreparedRequest out;
  out.connectHost = std::string(plain->host);
  out.connectPort = plain->port.empty() ? "80" : std::string(plain->port);
  out.addedGzip = mayAskGzip && method != "HEAD" &&
                  !hasNonEmptyHeader(headers, "Accept-Encoding") &&
                  !hasNonEmptyHeader(headers, "Range");
  out.head = requestHead(method, plain->pathAndQuery, hostLine, headers, out.addedGzip, bodySize);
  return out;
}

namespace {

// The response head as it arrives: lenient like a browser, names made
// canonical, repeated fields gathered, folded lines joined.
struct HeadReader {
  HttpResponse response;
  std::string lastHeader;
  int minorVersion = 1;

  // False when the status line is not one.
  bool statusLine(std::string_view line) {
    if (!line.starts_with("HTTP/")) return false;
    if (line.starts_with("HTTP/1.0")) minorVersion = 0;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view code = line.substr(space + 1, 3);
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), response.status);
    return ec == std::errc() && end == code.data() + code.size() && response.status >= 100 &&
           response.status <= 999;
  }

  void field(std::string_view line) {
    if (line.front() == ' ' || line.front() == '\t') {
      auto found = response.headers.find(lastHeader);
      if (found != response.headers.end() && !found->second.empty()) {
        std::string_view more = trimSpace(line);
        if (!more.empty()) {
          found->second.back() += ' ';
          found->second.back() += more;
        }
      }
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    lastHeader = protocol::canonicalHeaderKey(line.substr(0, colon));
    response.headers[lastHeader].emplace_back(trimSpace(line.substr(colon + 1)));
  }

  // Reads a whole head (without its blank line); false when malformed.
  bool parse(std::string_view head) {
    bool first = true;
    while (!head.empty()) {
      const std::size_t end = head.find('\n');
      std::string_view line = head.substr(0, end);
      head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (first) {
        if (!statusLine(line)) return false;
        first = false;
      } else if (!line.empty()) {
        field(line);
      }
    }
    return !first;
  }
};

bool hasToken(const protocol::HeaderValues* values, std::string_view token) {
  if (values == nullptr) return false;
  bool found = false;
  for (const std::string& value : *values) {
    forEachListElement(value, [&](std::string_view element) {
      found = found || equalsIgnoringCase(element, token);
    });
  }
  return found;
}

const protocol::HeaderValues* valuesOf(const protocol::HeaderMap& headers,
                                       const std::string& name) {
  auto found = headers.find(name);
  return found == headers.end() ? nullptr : &found->second;
}

// How the body of a response is framed.
struct Framing {
  enum Kind { kNone, kLength, kChunked, kUntilClose } kind = kNone;
  std::uint64_t length = 0;
};

// One connection to the local server while an exchange uses it, shared with
// the exchange's deadline timer.
struct Wire {
  explicit Wire(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  beast::flat_buffer in;
  bool timedOut = false;
  bool broken = false;  // a write failed: whatever came back, it cannot serve again

  std::string_view held() const { return {static_cast<const char*>(in.data().data()), in.size()}; }
};

}  // namespace

namespace {

// A response body as it arrives: kept, inflated or dropped, up to a limit.
class Body {
 public:
  enum Step { kMore, kFull, kFailed };

  Body(HttpResponse& response, std::optional<std::size_t> limit,
       std::function<bool(std::size_t)> mayHold)
      : response_(response), limit_(limit), mayHold_(std::move(mayHold)) {}
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body() {
    if (inflating_) inflateEnd(&zstream_);
  }

  bool startInflating() {
    if (inflateInit2(&zstream_, 16 + MAX_WBITS) != Z_OK) return false;
    inflating_ = true;
    return true;
  }

  Step add(std::string_view data) {
    if (discard) return kMore;
    if (inflating_) {
      if (!inflate(data)) return kFailed;
    } else {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
      response_.body.insert(response_.body.end(), bytes, bytes + data.size());
    }
    if (limit_ && response_.body.size() >= *limit_) {
      response_.body.resize(*limit_);
      return kFull;
    }
    if (!holds(response_.body.size())) return kFailed;
    return kMore;
  }

  // Whether the body may grow to `total` bytes; sets the error when not.
  bool holds(std::size_t total) {
    if (!mayHold_ || mayHold_(total)) return true;
    error = std::string(kHoldRefused);
    return false;
  }

  // Bytes are kept as they come: not inflated, not dropped.
  bool plain() const { return !inflating_ && !discard; }

  // A gzip body that began but never reached its end.
  bool unfinishedGzip() const { return inflating_ && sawInput_ && !ended_; }

  bool discard = false;  // read and dropped: a redirect's own body
  std::string error;     // why add() failed

 private:
  bool inflate(std::string_view data) {
    zstream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zstream_.avail_in = static_cast<uInt>(data.size());
    std::array<unsigned char, 16384> out;
    while (zstream_.avail_in > 0) {
      if (ended_) {
        // Another gzip member follows the one that ended.
        inflateReset(&zstream_);
        ended_ = false;
      }
      sawInput_ = true;
      zstream_.next_out = out.data();
      zstream_.avail_out = static_cast<uInt>(out.size());
      const int rc = ::inflate(&zstream_, Z_NO_FLUSH);
      response_.body.insert(response_.body.end(), out.data(),
                            out.data() + (out.size() - zstream_.avail_out));
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zstream_.avail_in == 0)) {
        error = std::string("gzip: ") + (zstream_.msg != nullptr ? zstream_.msg : "invalid data");
        return false;
      }
      if (limit_ && response_.body.size() >= *limit_) return true;
    }
    return true;
  }

  HttpResponse& response_;
  std::optional<std::size_t> limit_;
  std::function<bool(std::size_t)> mayHold_;
  bool inflating_ = false;
  bool ended_ = false;
  bool sawInput_ = false;
  z_stream zstream_{};
};

}  // namespace

class HttpClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(asio::io_context& io) : io_(io), resolver_(io.get_executor()) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // One exchange's outcome: the response (whole, or its head with the body
  // to be read), or the failure.
  struct Exchanged {
    HttpResult result;
    std::unique_ptr<ResponseBody> body;
  };

  asio::awaitable<Exchanged> exchange(Attempt attempt) {
    const auto self = shared_from_this();
    const std::optional<std::uint64_t> bodySize =
        attempt.source ? attempt.sourceLength : std::optional<std::uint64_t>(attempt.body.size());
    auto prepared = prepareRequest(attempt.method, attempt.url, attempt.headers, attempt.host,
                                   bodySize, attempt.reportMethod, attempt.mayAskGzip);
    if (auto* error = std::get_if<HttpError>(&prepared)) co_return Exchanged{{{}, *error}, nullptr};
    const PreparedRequest& request = std::get<PreparedRequest>(prepared);
    if (Clock::now() >= attempt.deadline) {
      co_return Exchanged{{{}, sendError(attempt, "timeout exceeded while awaiting headers")},
                          nullptr};
    }
    const std::string key = request.connectHost + ":" + request.connectPort;
    // A kept connection the server has closed meanwhile fails before any
    // answer; the request then goes once more on a new connection. A body
    // sent as it arrives cannot go twice, so it always takes a new one.
    for (int round = 0;; ++round) {
      // A retry goes on a new connection: the others kept for the address
      // are likely as dead as the one that failed.
      if (round > 0) idle_.erase(key);
      std::shared_ptr<Wire> wire = attempt.source ? nullptr : takeIdle(key);
      const bool reused = wire != nullptr;
      Limit deadline(io_.get_executor(), attempt.deadline);
      if (!wire) {
        auto connected = co_await connect(request, attempt, deadline);
        if (auto* error = std::get_if<HttpError>(&connected)) {
          co_return Exchanged{{{}, *error}, nullptr};
        }
        wire = std::move(std::get<std::shared_ptr<Wire>>(connected));
      } else {
        deadline.watch(wire);
      }
      Outcome outcome = co_await transfer(wire, request, attempt, deadline);
      deadline.holdOff();
      if (outcome.retry && reused && round == 0) continue;
      if (outcome.streamed) {
        auto body = std::make_unique<Streamed>(self, key, std::move(wire), outcome.framing,
                                               outcome.reusable);
        co_return Exchanged{std::move(outcome.result), std::move(body)};
      }
      if (outcome.reusable && !wire->timedOut && !wire->broken) putIdle(key, std::move(wire));
      co_return Exchanged{std::move(outcome.result), nullptr};
    }
  }

 private:
  struct Outcome {
    HttpResult result;
    bool reusable = false;  // the response was read whole and the connection may serve again
    bool retry = false;     // nothing came back on the connection before it failed
    // The head is in and the body is left to read: how it is framed, and
    // (in `reusable`) whether the connection may serve again after it.
    bool streamed = false;
    Framing framing;
  };

  struct Idle {
    std::shared_ptr<Wire> wire;
    Clock::time_point since;
  };

  std::shared_ptr<Wire> takeIdle(const std::string& key) {
    auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    auto& list = found->second;
    const auto now = Clock::now();
    // The oldest idle connections are at the front; those idle too long go.
    std::size_t stale = 0;
    while (stale < list.size() && now - list[stale].since > kIdleLimit) ++stale;
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(stale));
    if (list.empty()) return nullptr;
    // The most recently idle one: the likeliest to be alive and warm.
    std::shared_ptr<Wire> wire = std::move(list.back().wire);
    list.pop_back();
    return wire;
  }

  void putIdle(const std::string& key, std::shared_ptr<Wire> wire) {
    if (wire->in.capacity() > kHeadReadBytes) wire->in = beast::flat_buffer();
    auto& list = idle_[key];
    if (list.size() >= kIdlePerAddress) list.erase(list.begin());
    list.push_back(Idle{std::move(wire), Clock::now()});
  }

  // An exchange's limit: when it passes, whatever the exchange waits on
  // with the connection it watches fails. An exchange that ended first (or
  // a limit moved on) is never cut short by it, whenever it expired.
  class Limit {
   public:
    Limit(asio::any_io_executor executor, Clock::time_point at)
        : executor_(std::move(executor)), at_(at) {}
    // Watches this connection until `at`, from now on.
    void watch(const std::shared_ptr<Wire>& wire) {
      limit_.emplace(executor_, at_ - Clock::now(), [weak = std::weak_ptr<Wire>(wire)] {
        if (auto alive = weak.lock()) {
          alive->timedOut = true;
          error_code ignored;
          alive->socket.cancel(ignored);
        }
      });
    }
    void watchFor(const std::shared_ptr<Wire>& wire, Clock::duration time) {
      at_ = Clock::now() + time;
      watch(wire);
    }
    void holdOff() { limit_.reset(); }

   private:
    asio::any_io_executor executor_;
    Clock::time_point at_;
    std::optional<Deadline> limit_;
  };

  asio::awaitable<std::variant<std::shared_ptr<Wire>, HttpError>> connect(
      const PreparedRequest& request, const Attempt& attempt, Limit& deadline) {
    auto wire = std::make_shared<Wire>(tcp::socket(io_));
    deadline.watch(wire);
    auto [resolveError, endpoints] =
        co_await resolver_.resolve(request.connectHost, request.connectPort);
    if (resolveError) co_return sendError(attempt, lowerFirst(resolveError.message()));
    if (wire->timedOut) co_return sendError(attempt, "timeout exceeded while awaiting headers");
    auto [connectError, endpoint] = co_await asio::async_connect(wire->socket, endpoints, kNoThrow);
    if (wire->timedOut) co_return sendError(attempt, "timeout exceeded while awaiting headers");
    if (connectError) co_return sendError(attempt, lowerFirst(connectError.message()));
    error_code ignored;
    wire->socket.set_option(tcp::no_delay(true), ignored);
    co_return wire;
  }

  // Reads more into the wire's buffer; false at the end of the stream or on
  // a failure (ec says which).
  static asio::awaitable<bool> readMore(Wire& wire, error_code& ec,
                                        std::size_t bytes = kReadBytes) {
    auto [readError, n] = co_await wire.socket.async_read_some(wire.in.prepare(bytes), kNoThrow);
    wire.in.commit(n);
    ec = readError;
    co_return !readError;
  }

  enum class Counted { kDone, kFull, kBodyFailed, kReadFailed };

  // Hands the next `left` bytes of the stream to the body, reading as
  // needed; a failed read leaves its error in `ec`.
  static asio::awaitable<Counted> readCounted(Wire& wire, Body& body, std::uint64_t left,
                                              error_code& ec) {
    while (left > 0) {
      if (wire.in.size() == 0) {
        const bool more = co_await readMore(wire, ec);
        if (!more) co_return Counted::kReadFailed;
      }
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, wire.in.size()));
      const Body::Step step = body.add(wire.held().substr(0, take));
      wire.in.consume(take);
      left -= take;
      if (step == Body::kFailed) co_return Counted::kBodyFailed;
      if (step == Body::kFull) co_return Counted::kFull;
    }
    co_return Counted::kDone;
  }

  // Where the head ends in `text` (after its blank line), or npos.
  static std::size_t headEnd(std::string_view text) {
    const std::size_t crlf = text.find("\n\r\n");
    const std::size_t lf = text.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos)
      return std::string_view::npos;
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf))
      return crlf + 3;
    return lf + 2;
  }

  // Why an exchange failed while waiting on the connection.
  static std::string ioCause(const Wire& wire, const error_code& ec, bool inBody) {
    if (wire.timedOut) {
      return inBody ? "timeout exceeded while reading body"
                    : "timeout exceeded while awaiting headers";
    }
    if (ec == asio::error::eof) {
      return inBody ? "unexpected EOF" : "server closed the connection without a response";
    }
    if (ec == asio::error::operation_aborted) return "request cancelled";
    return lowerFirst(ec.message());
  }

  // ---- The steps of one exchange on a connection. ----

  struct Failure {
    std::string cause;
    bool retry = false;  // nothing came back on the connection before it failed
  };

  // The request's head and body, in one write; a body from a source goes
  // piece by piece after the head, with the deadline held off until its end
  // (the source bounds its own waits).
  static asio::awaitable<std::optional<Failure>> writeRequest(const std::shared_ptr<Wire>& wire,
                                                              const PreparedRequest& request,
                                                              const Attempt& attempt,
                                                              Limit& deadline) {
    auto failed = [&](const error_code& ec) {
      return Failure{ioCause(*wire, ec, false),
                     !wire->timedOut && ec != asio::error::operation_aborted};
    };
    if (!attempt.source) {
      // Mostly the socket takes it all at once, without waiting.
      const std::array parts{asio::buffer(request.head),
                             asio::const_buffer(attempt.body.data(), attempt.body.size())};
      const std::size_t sent = sendWithoutWaiting(plainDescriptor(wire->socket), parts);
      if (sent == request.head.size() + attempt.body.size()) co_return std::nullopt;
      const std::array rest = unsentOf(parts, sent);
      auto [writeError, written] = co_await asio::async_write(wire->socket, rest, kNoThrow);
      if (!writeError) co_return std::nullopt;
      co_return failed(writeError);
    }
    deadline.holdOff();
    auto [headError, headWritten] =
        co_await asio::async_write(wire->socket, asio::buffer(request.head), kNoThrow);
    if (headError) co_return failed(headError);
    const bool chunked = !attempt.sourceLength;
    for (;;) {
      BodySource::Piece piece = co_await attempt.source->next();
      if (piece.failure) co_return Failure{"request body: " + *piece.failure};
      if (piece.end) break;
      if (piece.data.empty()) continue;
      char size[24];
      const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", piece.data.size());
      const std::array<asio::const_buffer, 3> chunk{
          asio::buffer(size, chunked ? static_cast<std::size_t>(sizeLength) : 0),
          asio::buffer(piece.data.data(), piece.data.size()),
          asio::buffer("\r\n", chunked ? 2 : 0)};
      auto [writeError, written] = co_await asio::async_write(wire->socket, chunk, kNoThrow);
      if (writeError) co_return failed(writeError);
    }
    if (chunked) {
      static constexpr std::string_view kLastChunk = "0\r\n\r\n";
      auto [endError, n] =
          co_await asio::async_write(wire->socket, asio::buffer(kLastChunk), kNoThrow);
      if (endError) co_return failed(endError);
    }
    deadline.watchFor(wire, attempt.timeout);
    co_return std::nullopt;
  }

  // Whether the buffered bytes hold a whole chunked body, trailers and all,
  // of at most `limit` bytes: such a body is read at once, like a short body
  // of known length. Anything malformed is left to the reader to report.
  static bool wholeChunkedIn(std::string_view held, std::size_t limit) {
    ChunkedDecoder chunks;
    std::uint64_t total = 0;
    while (!held.empty()) {
      const ChunkedDecoder::Step step = chunks.feed(held);
      total += step.data.size();
      if (step.error || total > limit) return false;
      if (step.end) return true;
      held.remove_prefix(step.used);
    }
    return false;
  }

  // The final response's head, after any interim 1xx.
  static asio::awaitable<std::variant<HeadReader, Failure>> readFinalHead(Wire& wire) {
    bool anyByte = false;
    for (;;) {
      std::size_t end = headEnd(wire.held());
      while (end == std::string_view::npos) {
        if (wire.in.size() > kMaxHeadBytes) co_return Failure{"malformed HTTP response"};
        error_code ec;
        const bool more = co_await readMore(wire, ec, kHeadReadBytes);
        if (wire.in.size() > 0) anyByte = true;
        if (!more) {
          if (ec == asio::error::eof && anyByte) co_return Failure{"malformed HTTP response"};
          co_return Failure{ioCause(wire, ec, false),
                            !anyByte && !wire.timedOut && ec != asio::error::operation_aborted};
        }
        end = headEnd(wire.held());
      }
      HeadReader head;
      const bool parsed = head.parse(wire.held().substr(0, end));
      wire.in.consume(end);
      if (!parsed) co_return Failure{"malformed HTTP response"};
      const int status = head.response.status;
      if (status >= 100 && status < 200 && status != 101) continue;  // interim: the next one
      co_return head;
    }
  }

  // How the body is framed, read before the headers are cleaned up; nothing
  // for a length that is not a number. Clears keepAlive for a body that
  // ends with the connection.
  static std::optional<Framing> framingOf(const HeadReader& head, const Attempt& attempt,
                                          bool& keepAlive) {
    const auto& headers = head.response.headers;
    const int status = head.response.status;
    keepAlive = head.minorVersion >= 1 && !hasToken(valuesOf(headers, "Connection"), "close");
    if (status == 101) keepAlive = false;
    Framing framing;
    const bool noBody = attempt.method == "HEAD" || status == 101 || status == 204 ||
                        status == 304 || (status >= 100 && status < 200);
    if (noBody) {
      framing.kind = Framing::kNone;
    } else if (hasToken(valuesOf(headers, "Transfer-Encoding"), "chunked")) {
      framing.kind = Framing::kChunked;
    } else if (auto* lengths = valuesOf(headers, "Content-Length"); lengths && !lengths->empty()) {
      const std::string& text = lengths->front();
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), framing.length);
      if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
      framing.kind = Framing::kLength;
    } else {
      framing.kind = Framing::kUntilClose;
      keepAlive = false;
    }
    return framing;
  }

  // The framing fields describe the coding that is removed, not the body
  // handed on.
  static void dropFramingFields(protocol::HeaderMap& headers, const Framing& framing) {
    auto te = headers.find("Transfer-Encoding");
    if (te == headers.end()) return;
    headers.erase(te);
    if (framing.kind == Framing::kChunked) {
      headers.erase("Content-Length");
      headers.erase("Trailer");
    }
  }

  // How a body read ended: whole, stopped at the body limit, or failed.
  struct BodyEnd {
    std::optional<std::string> error;
    bool stopped = false;
  };

  static BodyEnd settled(Counted counted, const error_code& ec, const Body& body,
                         const Wire& wire) {
    BodyEnd end;
    if (counted == Counted::kReadFailed) end.error = ioCause(wire, ec, true);
    if (counted == Counted::kBodyFailed) end.error = body.error;
    if (counted == Counted::kFull) end.stopped = true;
    return end;
  }

  static asio::awaitable<BodyEnd> readLengthBody(Wire& wire, Body& body, HttpResponse& response,
                                                 std::uint64_t length, const Attempt& attempt) {
    std::uint64_t left = length;
    if (body.plain() && (!attempt.bodyLimit || *attempt.bodyLimit >= length) &&
        length <= kDirectReadLimit) {
      // Kept as it comes: what is not buffered yet is read straight into the
      // body, with no copy on the way.
      const std::size_t have =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, wire.in.size()));
      (void)body.add(wire.held().substr(0, have));
      wire.in.consume(have);
      left -= have;
      const std::size_t at = response.body.size();
      if (!body.holds(at + static_cast<std::size_t>(left))) co_return BodyEnd{body.error};
      response.body.resize(at + static_cast<std::size_t>(left));
      auto [readError, n] = co_await asio::async_read(
          wire.socket, asio::buffer(response.body.data() + at, static_cast<std::size_t>(left)),
          kNoThrow);
      if (!readError) co_return BodyEnd{};
      response.body.resize(at + n);
      co_return BodyEnd{ioCause(wire, readError, true)};
    }
    error_code readError;
    const Counted counted = co_await readCounted(wire, body, left, readError);
    co_return settled(counted, readError, body, wire);
  }

  static asio::awaitable<BodyEnd> readUntilClose(Wire& wire, Body& body) {
    for (;;) {
      if (wire.in.size() > 0) {
        const Body::Step step = body.add(wire.held());
        wire.in.consume(wire.in.size());
        if (step == Body::kFailed) co_return BodyEnd{body.error};
        if (step == Body::kFull) co_return BodyEnd{std::nullopt, true};
      }
      error_code ec;
      const bool more = co_await readMore(wire, ec);
      if (!more) {
        if (ec == asio::error::eof) co_return BodyEnd{};
        co_return BodyEnd{ioCause(wire, ec, true)};
      }
    }
  }

  // Trailer fields are read and dropped, not passed on.
  static asio::awaitable<BodyEnd> readChunkedBody(Wire& wire, Body& body) {
    ChunkedDecoder chunks;
    for (;;) {
      while (wire.in.size() > 0) {
        const ChunkedDecoder::Step step = chunks.feed(wire.held());
        // The data views the buffer: it is added before the buffer lets go.
        const Body::Step added = step.data.empty() ? Body::kMore : body.add(step.data);
        wire.in.consume(step.used);
        if (step.error) co_return BodyEnd{std::string(describe(*step.error))};
        if (step.end) co_return BodyEnd{};
        if (added == Body::kFailed) co_return BodyEnd{body.error};
        if (added == Body::kFull) co_return BodyEnd{std::nullopt, true};
      }
      error_code ec;
      const bool more = co_await readMore(wire, ec);
      if (!more) co_return BodyEnd{ioCause(wire, ec, true)};
    }
  }

  // The request out and the final response's head in. A server may answer
  // before it has read a body that streams in, and stop reading: its answer
  // is still what counts, but the connection cannot serve again.
  static asio::awaitable<std::variant<HeadReader, Failure>> sendAndReadHead(
      const std::shared_ptr<Wire>& wire, const PreparedRequest& request, const Attempt& attempt,
      Limit& deadline) {
    const std::optional<Failure> writeFailed =
        co_await writeRequest(wire, request, attempt, deadline);
    if (writeFailed && !attempt.source) co_return *writeFailed;
    auto finalHead = co_await readFinalHead(*wire);
    if (writeFailed) {
      if (std::holds_alternative<Failure>(finalHead)) co_return *writeFailed;
      wire->broken = true;
    }
    co_return std::move(finalHead);
  }

  // A failure before the response's head came, and whether the request may
  // go again.
  static Outcome sendFailed(const Attempt& attempt, const Failure& failure) {
    Outcome outcome;
    outcome.result.error = sendError(attempt, failure.cause);
    outcome.retry = failure.retry;
    return outcome;
  }

  // A gzip body the client asked for is inflated as it comes; the fields
  // that described it coded go. False when inflating cannot start.
  static bool inflateWhenGzip(const PreparedRequest& request, HttpResponse& response, Body& body) {
    if (!request.addedGzip ||
        !equalsIgnoringCase(firstHeaderValue(response.headers, "Content-Encoding"), "gzip")) {
      return true;
    }
    response.headers.erase("Content-Encoding");
    response.headers.erase("Content-Length");
    return body.startInflating();
  }

  // The outcome when the exchange ends with the head, its body left unread:
  // the caller stopped there (the connection serves again only when there
  // is no body), a redirect's body is too large to drop (it goes with the
  // connection), or the body is handed over to be streamed. Nothing when the
  // body is to be read; a small redirect body is read too, and `body` told
  // to drop it.
  static std::optional<Outcome> endsAtHead(BodyAction action, const Framing& framing,
                                           bool keepAlive, const Attempt& attempt, const Wire& wire,
                                           Body& body) {
    Outcome outcome;
    if (action == BodyAction::kStop) {
      outcome.reusable = keepAlive && framing.kind == Framing::kNone;
      return outcome;
    }
    if (action == BodyAction::kDiscard) {
      const bool small = framing.kind == Framing::kNone ||
                         (framing.kind == Framing::kLength && framing.length <= kRedirectBodyLimit);
      if (!small) return outcome;
      body.discard = true;
      return std::nullopt;
    }
    if (!attempt.streamUnlessWholeUpTo || !body.plain()) return std::nullopt;
    const std::size_t whole = *attempt.streamUnlessWholeUpTo;
    const bool readWhole =
        framing.kind == Framing::kNone ||
        (framing.kind == Framing::kLength && framing.length <= whole) ||
        (framing.kind == Framing::kChunked && wholeChunkedIn(wire.held(), whole));
    if (readWhole) return std::nullopt;
    outcome.streamed = true;
    outcome.framing = framing;
    outcome.reusable = keepAlive && !wire.timedOut && !wire.broken;
    return outcome;
  }

  // The body, read as its framing says, into the response.
  static asio::awaitable<BodyEnd> readBody(Wire& wire, Body& body, HttpResponse& response,
                                           const Framing& framing, const Attempt& attempt) {
    BodyEnd end;
    switch (framing.kind) {
      case Framing::kNone:
        break;
      case Framing::kLength:
        response.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
            {framing.length, attempt.bodyLimit.value_or(framing.length), std::uint64_t{1} << 24})));
        end = co_await readLengthBody(wire, body, response, framing.length, attempt);
        break;
      case Framing::kUntilClose:
        end = co_await readUntilClose(wire, body);
        break;
      case Framing::kChunked:
        end = co_await readChunkedBody(wire, body);
        break;
    }
    if (!end.error && !end.stopped && body.unfinishedGzip()) end.error = "unexpected EOF";
    co_return end;
  }

  asio::awaitable<Outcome> transfer(const std::shared_ptr<Wire>& connection,
                                    const PreparedRequest& request, const Attempt& attempt,
                                    Limit& deadline) {
    Wire& wire = *connection;
    auto finalHead = co_await sendAndReadHead(connection, request, attempt, deadline);
    if (auto* failed = std::get_if<Failure>(&finalHead)) co_return sendFailed(attempt, *failed);
    HttpResponse& response = std::get<HeadReader>(finalHead).response;

    bool keepAlive = false;
    const std::optional<Framing> framing =
        framingOf(std::get<HeadReader>(finalHead), attempt, keepAlive);
    if (!framing) co_return sendFailed(attempt, Failure{"malformed HTTP response"});
    dropFramingFields(response.headers, *framing);
    Body body(response, attempt.bodyLimit, attempt.mayHold);
    Outcome outcome;
    if (!inflateWhenGzip(request, response, body)) {
      outcome.result.response = std::move(response);
      outcome.result.error = HttpError{HttpStage::kBody, "gzip: cannot start decoding"};
      co_return outcome;
    }

    const BodyAction action = attempt.onHeaders ? attempt.onHeaders(response) : BodyAction::kRead;
    if (std::optional<Outcome> atHead =
            endsAtHead(action, *framing, keepAlive, attempt, wire, body)) {
      atHead->result.response = std::move(response);
      co_return std::move(*atHead);
    }
    const BodyEnd end = co_await readBody(wire, body, response, *framing, attempt);
    outcome.result.response = std::move(response);
    if (end.error) {
      outcome.result.error = HttpError{HttpStage::kBody, *end.error};
      co_return outcome;
    }
    outcome.reusable = keepAlive && !end.stopped && wire.in.size() == 0;
    co_return outcome;
  }

  // A response body read piece by piece, straight out of the connection's
  // buffer: each piece is a view into it, consumed at the next read.
  class Streamed final : public ResponseBody {
   public:
    Streamed(std::shared_ptr<Impl> owner, std::string key, std::shared_ptr<Wire> wire,
             Framing framing, bool reusable)
        : owner_(std::move(owner)),
          key_(std::move(key)),
          wire_(std::move(wire)),
          framing_(framing),
          reusable_(reusable),
          left_(framing.kind == Framing::kLength ? framing.length : 0) {}

    asio::awaitable<Piece> read(std::size_t most, std::chrono::milliseconds idle) override {
      if (!wire_) co_return settled_;
      wire_->in.consume(pending_);
      pending_ = 0;
      // No read of the body waits longer than `idle` for bytes.
      Limit limit(owner_->io_.get_executor(), Clock::now() + idle);
      limit.watch(wire_);
      Piece piece = co_await next(std::max<std::size_t>(most, 1));
      limit.holdOff();
      if (piece.end || piece.failure) finish(piece);
      co_return piece;
    }

   private:
    Piece failed(std::string cause) {
      Piece piece;
      piece.failure = std::move(cause);
      return piece;
    }
    static Piece ended() {
      Piece piece;
      piece.end = true;
      return piece;
    }
    // Up to `most` of the `left` bytes of the body (or chunk) that remain,
    // from what is buffered.
    Piece give(std::uint64_t& left, std::size_t most) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({left, most, std::uint64_t{wire_->in.size()}}));
      left -= n;
      pending_ = n;
      Piece piece;
      piece.data = protocol::asBytes(wire_->held().substr(0, n));
      return piece;
    }

    // A large part of the body that nothing buffered holds yet is read
    // straight into a buffer of its own, which the caller may keep: on its
    // way on, such a piece is never copied again.
    bool readsOnItsOwn(std::uint64_t left, std::size_t most) const {
      return wire_->in.size() == 0 && std::min<std::uint64_t>(left, most) >= kOwnedPieceBytes;
    }
    asio::awaitable<Piece> readOwned(std::uint64_t& left, std::size_t most) {
      const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(left, most));
      Piece piece;
      piece.owned.resize(room);
      auto [ec, n] = co_await wire_->socket.async_read_some(asio::buffer(piece.owned), kNoThrow);
      if (ec) co_return failed(ioCause(*wire_, ec, true));
      protocol::keepWhatCame(piece.owned, n);
      left -= n;
      piece.data = piece.owned;
      co_return piece;
    }

    // Reads more when nothing is buffered; false (with `piece` set) at the
    // end of the stream or on a failure.
    asio::awaitable<bool> fill(Piece& piece, bool endMayClose) {
      if (wire_->in.size() > 0) co_return true;
      error_code ec;
      const bool more = co_await readMore(*wire_, ec);
      if (more) co_return true;
      piece = endMayClose && ec == asio::error::eof && !wire_->timedOut
                  ? ended()
                  : failed(ioCause(*wire_, ec, true));
      co_return false;
    }

    asio::awaitable<Piece> next(std::size_t most) {
      Piece piece;
      switch (framing_.kind) {
        case Framing::kNone:
          co_return ended();
        case Framing::kLength: {
          if (left_ == 0) co_return ended();
          if (readsOnItsOwn(left_, most)) {
            Piece own = co_await readOwned(left_, most);
            co_return own;
          }
          const bool filled = co_await fill(piece, false);
          if (!filled) co_return piece;
          co_return give(left_, most);
        }
        case Framing::kUntilClose: {
          const bool filled = co_await fill(piece, true);
          if (!filled) co_return piece;
          std::uint64_t unbounded = ~std::uint64_t{0};
          co_return give(unbounded, most);
        }
        case Framing::kChunked:
          break;
      }
      for (;;) {
        if (std::uint64_t left = chunks_.dataLeft(); readsOnItsOwn(left, most)) {
          Piece own = co_await readOwned(left, most);
          // Bytes of the chunk's data, all of them, whatever buffer they are in.
          if (!own.failure) (void)chunks_.feed(protocol::asText(own.data));
          co_return own;
        }
        const bool filled = co_await fill(piece, false);
        if (!filled) co_return piece;
        const ChunkedDecoder::Step step = chunks_.feed(wire_->held(), most);
        if (step.error) co_return failed(std::string(describe(*step.error)));
        if (step.end) {
          wire_->in.consume(step.used);
          co_return ended();
        }
        if (!step.data.empty()) {
          // Framing and data both go at the next read: the data views them.
          pending_ = step.used;
          piece.data = protocol::asBytes(step.data);
          co_return piece;
        }
        wire_->in.consume(step.used);
      }
    }

    // The body is done: the connection serves again, or goes.
    void finish(const Piece& last) {
      settled_ = last;
      settled_.data = {};
      std::shared_ptr<Wire> wire = std::move(wire_);
      if (last.end && reusable_ && !wire->timedOut && wire->in.size() == 0) {
        owner_->putIdle(key_, std::move(wire));
      }
    }

    std::shared_ptr<Impl> owner_;
    std::string key_;
    std::shared_ptr<Wire> wire_;  // none once the body is done
    Framing framing_;
    bool reusable_;
    std::uint64_t left_;       // of a body framed by its length
    ChunkedDecoder chunks_;    // of a chunked one
    std::size_t pending_ = 0;  // bytes of the last piece, consumed at the next read
    Piece settled_;            // what every read gives once the body is done
  };

  asio::io_context& io_;
  std::map<std::string, std::vector<Idle>, std::less<>> idle_;
  LocalResolver resolver_;
};

namespace {

struct HostPort {
  std::string host;
  std::string port;
  bool operator==(const HostPort&) const = default;
};

HostPort hostPortOf(const boost::urls::url_view& url) {
  HostPort out{asciiLower(std::string(url.encoded_host())), std::string(url.port())};
  if (out.port.empty()) out.port = "80";
  return out;
}

// The same scheme, host and port: a redirect this client may follow.
bool sameOrigin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
  return equalsIgnoringCase(a.scheme(), b.scheme()) && hostPortOf(a) == hostPortOf(b);
}

// A Location resolved against the URL it came from, without its fragment;
// or why it cannot be.
std::variant<boost::urls::url, std::string> resolveLocation(const std::string& from,
                                                            const std::string& location) {
  if (hasControlByte(location)) return std::string("invalid control character in URL");
  const std::string wireLocation = escapeRequestURL(location);
  const std::string wireBase = escapeRequestURL(from);
  auto reference = boost::urls::parse_uri_reference(wireLocation);
  if (!reference) return reference.error().message();
  auto base = boost::urls::parse_uri(wireBase);
  if (!base) return base.error().message();
  boost::urls::url next;
  if (auto resolved = boost::urls::resolve(*base, *reference, next); !resolved) {
    return resolved.error().message();
  }
  next.remove_fragment();
  return next;
}

// The requests of one exchange that follows redirects, free of I/O: what
// each one sends, whether its answer is a redirect to follow, and where that
// leads. A redirect is followed only to the origin of the first request, and
// only when it sets no cookie: this client never reaches another host, and a
// cookie set on the way must reach the browser with the redirect. Every
// other redirect is the answer. A Location that does not parse is followed,
// to fail with its reason. A body sent as it arrived cannot be sent again:
// its redirects are answers too.
class RedirectChain {
 public:
  RedirectChain(HttpRequest request, HttpOptions options, std::optional<std::size_t> streamUpTo)
      : request_(std::move(request)),
        options_(std::move(options)),
        streamUpTo_(streamUpTo),
        deadline_(Clock::now() + options_.timeout),
        method_(request_.method.empty() ? "GET" : request_.method),
        url_(request_.url),
        body_(request_.body) {}
  // The attempts it makes ask it about their answers.
  RedirectChain(const RedirectChain&) = delete;
  RedirectChain& operator=(const RedirectChain&) = delete;

  // The request to send now; it refers to the chain until it is answered.
  Attempt attempt() {
    Attempt attempt;
    attempt.method = method_;
    attempt.reportMethod = request_.method;
    attempt.url = url_;
    attempt.body = body_;
    attempt.source = request_.bodySource;
    attempt.sourceLength = request_.bodyLength;
    attempt.timeout = options_.timeout;
    attempt.deadline = deadline_;
    attempt.bodyLimit = options_.bodyLimit;
    attempt.mayHold = options_.mayHold;
    attempt.mayAskGzip = options_.mayAskGzip;
    attempt.streamUnlessWholeUpTo = streamUpTo_;
    attempt.onHeaders = [this](const HttpResponse& response) {
      if (follows(response)) return BodyAction::kDiscard;
      if (!options_.afterHeaders) return BodyAction::kRead;
      return options_.afterHeaders(response) ? BodyAction::kRead : BodyAction::kStop;
    };
    attempt.headers.reserve(request_.headers.size());
    for (const auto& header : request_.headers) {
      if (bodyDropped_ && equalsIgnoringCase(header.first, "Content-Type")) continue;
      attempt.headers.push_back(header);
    }
    attempt.host = request_.host;
    return attempt;
  }

  // Whether the answer to the request just sent is a redirect to follow.
  bool follows(const HttpResponse& response) {
    if (request_.bodySource) return false;
    if (!redirectStep(response.status, method_).has_value()) return false;
    const std::string location(firstHeaderValue(response.headers, "Location"));
    if (location.empty() || response.headers.contains("Set-Cookie")) return false;
    auto next = resolveLocation(url_, location);
    auto* resolved = std::get_if<boost::urls::url>(&next);
    return resolved == nullptr || sameOrigin(*resolved, initialOrigin());
  }

  // Moves on to where `redirect`, an answer follows() took, leads; or the
  // failure that ends the exchange there.
  std::optional<HttpError> advance(const HttpResponse& redirect) {
    const std::string location(firstHeaderValue(redirect.headers, "Location"));
    if (made_ >= kMaxRequests) {
      return HttpError{HttpStage::kSend, describeSendFailure(request_.method, location,
                                                             "stopped after 10 redirects")};
    }
    auto next = resolveLocation(url_, location);
    if (auto* fault = std::get_if<std::string>(&next)) {
      return HttpError{HttpStage::kSend, describeSendFailure(request_.method, url_,
                                                             "failed to parse Location header \"" +
                                                                 location + "\": " + *fault)};
    }
    auto step = redirectStep(redirect.status, method_);
    method_ = step->method;
    if (!step->keepBody) {
      body_ = {};
      bodyDropped_ = true;
    }
    url_ = std::string(std::get<boost::urls::url>(next).buffer());
    ++made_;
    return std::nullopt;
  }

 private:
  // Checked again (with its wording) by the first exchange; only needed here
  // to compare the origin of later hops, so parsed at the first redirect.
  const boost::urls::url& initialOrigin() {
    if (!initialUrl_) {
      initialUrl_.emplace();
      const std::string wire = escapeRequestURL(request_.url);  // the parse views it
      if (auto parsed = boost::urls::parse_uri(wire)) *initialUrl_ = *parsed;
    }
    return *initialUrl_;
  }

  HttpRequest request_;
  HttpOptions options_;
  std::optional<std::size_t> streamUpTo_;
  Clock::time_point deadline_;  // of the whole exchange, every redirect included
  std::string method_;
  std::string url_;
  protocol::ByteView body_;
  bool bodyDropped_ = false;  // a redirect turned the request into one without a body
  int made_ = 1;              // requests so far, the one in flight included
  std::optional<boost::urls::url> initialUrl_;
};

}  // namespace

HttpClient::HttpClient(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}
HttpClient::~HttpClient() = default;

const char* HttpClient::defaultUserAgent() { return kUserAgent; }

asio::awaitable<HttpResult> HttpClient::Exchange(HttpRequest request, HttpOptions options) {
  Attempt attempt;
  attempt.method = request.method.empty() ? "GET" : request.method;
  attempt.reportMethod = request.method;
  attempt.url = std::move(request.url);
  attempt.headers = std::move(request.headers);
  attempt.host = std::move(request.host);
  attempt.body = request.body;
  attempt.source = std::move(request.bodySource);
  attempt.sourceLength = request.bodyLength;
  attempt.timeout = options.timeout;
  attempt.deadline = Clock::now() + options.timeout;
  attempt.bodyLimit = options.bodyLimit;
  attempt.mayHold = options.mayHold;
  attempt.mayAskGzip = options.mayAskGzip;
  if (options.afterHeaders) {
    attempt.onHeaders = [check = std::move(options.afterHeaders)](const HttpResponse& response) {
      return check(response) ? BodyAction::kRead : BodyAction::kStop;
    };
  }
  auto exchanged = co_await impl_->exchange(std::move(attempt));
  co_return std::move(exchanged.result);
}

asio::awaitable<HttpResult> HttpClient::Do(HttpRequest request, HttpOptions options) {
  auto exchanged = co_await followRedirects(std::move(request), std::move(options), std::nullopt);
  co_return std::move(exchanged.head);
}

asio::awaitable<StreamedResult> HttpClient::Stream(HttpRequest request, HttpOptions options,
                                                   std::size_t wholeUpTo) {
  // Handed on as it is, without a coroutine of its own: the arguments move
  // straight into the one that runs.
  return followRedirects(std::move(request), std::move(options), wholeUpTo);
}

asio::awaitable<StreamedResult> HttpClient::followRedirects(HttpRequest request,
                                                            HttpOptions options,
                                                            std::optional<std::size_t> streamUpTo) {
  RedirectChain chain(std::move(request), std::move(options), streamUpTo);
  for (;;) {
    Impl::Exchanged exchanged = co_await impl_->exchange(chain.attempt());
    HttpResult& result = exchanged.result;
    if (exchanged.body) co_return StreamedResult{std::move(result), std::move(exchanged.body)};
    // Past the head a failure is the answer, unless the answer is a redirect
    // to follow: its body is dropped anyway.
    if (!result.ok() && result.error->stage != HttpStage::kBody) {
      co_return StreamedResult{std::move(result), nullptr};
    }
    if (!chain.follows(result.response)) co_return StreamedResult{std::move(result), nullptr};
    if (std::optional<HttpError> stop = chain.advance(result.response)) {
      co_return StreamedResult{HttpResult{{}, std::move(*stop)}, nullptr};
    }
  }
}

}  // namespace brivvo::local
