/*
 * Runs HTTP/1.1 requests on libcurl's multi interface while asio waits on the sockets and timers.
 * A request becomes an Attempt, prepare checks it and writes its header lines, and Impl::start
 * gives it to curl as a Transfer. Curl names the sockets and deadlines it waits for through
 * callbacks; when one is due, socketAction lets curl run, the Transfer takes in header and body
 * bytes, and collectDone posts the result to the waiting coroutine. Exchange does this once, Do
 * once per redirect hop under one deadline. Impl's state has no lock, so its handlers must not run
 * concurrently.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <map>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "net/http_rules.h"
#include "protocol/header_rules.h"
#include "util/ascii.h"

namespace brivvo::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

#ifndef BRIVVO_VERSION
// Used when the build defines no version; it must stay a string literal, because kUserAgent is
// joined to it at compile time, giving "brivvo/0.0.0".
#define BRIVVO_VERSION "0.0.0"
#endif
constexpr const char* kUserAgent = "brivvo/" BRIVVO_VERSION;

// Idle connections kept for reuse; requests to the local server all go to
// one host, so this bounds the connections left open between bursts.
constexpr long kConnectionCacheSize = 128;
// Easy handles kept for reuse once their transfer is over. With 64 already idle, releaseEasy frees
// the next one instead of storing it.
constexpr std::size_t kEasyPoolSize = 64;
// A redirect's own body is read (and dropped) only when small and framed by
// a length, so the connection can be reused; otherwise it is cut off.
constexpr std::size_t kRedirectBodyLimit = 2048;
// Counts requests, the first one included, so Do follows at most nine redirects before a further
// one is an error.
constexpr int kMaxRequests = 10;

const char* const kNoBody = "";

// Global curl state is set up by the first client and shared by later ones. The function-local
// static makes concurrent first calls wait for one another, and if the set-up throws it stays
// uninitialised, so the next client tries again.
void initCurlOnce() {
  static const bool initialised = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("cannot initialise the HTTP library");
    }
    return true;
  }();
  (void)initialised;
}

// Fits a library's message into the middle of a longer description: "Connection refused" becomes
// "connection refused". Just the first character changes, and just when it is an ASCII capital.
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Gives the first match when a name is repeated, or null. The pointer reaches into the list, so it
// holds until the list is changed.
const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

// An empty value counts the same as a missing header, which is how prepare decides whether the
// caller really chose an encoding or a range.
bool hasNonEmptyHeader(const HeaderList& headers, std::string_view name) {
  const std::string* value = findHeader(headers, name);
  return value != nullptr && !value->empty();
}

// These are dropped from the caller's headers because they are settled elsewhere: the Host comes
// from Attempt::host or the URL, and the length from the size of the body, which is known before
// sending. Passing them on could contradict or repeat what is really sent.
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
  // Kept apart from `method` because the caller may leave the method empty: "GET" is then sent
  // while failures are described with what the caller gave.
  std::string reportMethod;  // the method named in a failure's description
  HeaderList headers;
  std::optional<std::string> host;
  // A view, not a copy: the bytes must stay where they are until the exchange is over.
  protocol::ByteView body;
  // An absolute time, so the hops of a redirect chain share one allowance instead of each getting
  // a fresh timeout.
  Clock::time_point deadline;
  HeadersHook onHeaders;
  std::optional<std::size_t> bodyLimit;
};

// The checked request: what curl is given.
struct Prepared {
  std::string url;
  std::vector<std::string> headerLines;
  // True when gzip was asked for here and not by the caller; the response is then decoded before
  // it is handed on.
  bool addedGzip = false;
};

HttpError sendError(const Attempt& attempt, std::string_view cause) {
  return HttpError{HttpStage::kSend, describeSendFailure(attempt.reportMethod, attempt.url, cause)};
}

// Refuses a bad request before curl sees it. A bad method or an unparsable URL is a kCreate
// failure; a wrong scheme, host or header is a kSend failure described with the method and URL.
// The order of the checks decides which fault is reported when there are several.
std::variant<Prepared, HttpError> prepare(const Attempt& attempt) {
  if (!protocol::isToken(attempt.method)) {
    return HttpError{HttpStage::kCreate, "invalid method \"" + attempt.method + "\""};
  }
  // Checked on the URL as given, before it is escaped, so the message names the control character
  // and not a parse error.
  if (hasControlByte(attempt.url)) {
    return HttpError{HttpStage::kCreate,
                     "parse \"" + attempt.url + "\": invalid control character in URL"};
  }
  // Lenient like a browser: a path with a space or a brace is sent escaped
  // instead of being refused.
  const std::string wireUrl = escapeRequestURL(attempt.url);
  auto parsed = boost::urls::parse_uri(wireUrl);
  if (!parsed) {
    return HttpError{HttpStage::kCreate,
                     "parse \"" + attempt.url + "\": " + parsed.error().message()};
  }
  std::string scheme(parsed->scheme());
  if (!equalsIgnoringCase(scheme, "http") && !equalsIgnoringCase(scheme, "https")) {
    return sendError(attempt, "unsupported protocol scheme \"" + scheme + "\"");
  }
  if (parsed->encoded_host().empty()) return sendError(attempt, "no host in request URL");

  for (const auto& [name, value] : attempt.headers) {
    if (!protocol::isToken(name))
      return sendError(attempt, "invalid header field name \"" + name + "\"");
    if (!protocol::isValidHeaderValue(value)) {
      return sendError(attempt, "invalid header field value for \"" + name + "\"");
    }
  }
  std::string host = attempt.host.value_or("");
  if (host.empty()) {
    host = std::string(parsed->encoded_host_and_port());
  } else if (!isValidHostHeader(host)) {
    return sendError(attempt, "invalid Host header \"" + host + "\"");
  }

  Prepared out;
  out.url = std::string(parsed->buffer());
  // The Host is always written from here so it reads exactly as the URL or
  // the caller gave it (curl would drop a default port).
  out.headerLines.push_back("Host: " + host);

  // Three cases: a value replaces the default agent, an empty value sends no User-Agent at all
  // (curl adds none by itself), and a missing header gives kUserAgent.
  if (const std::string* agent = findHeader(attempt.headers, "User-Agent")) {
    if (!agent->empty()) out.headerLines.push_back("User-Agent: " + std::string(trimSpace(*agent)));
  } else {
    out.headerLines.push_back(std::string("User-Agent: ") + kUserAgent);
  }

  // Gzip is not requested for a HEAD, which has no body to decode, nor with a Range, since a slice
  // of a compressed body could not be decoded alone. A caller who names an encoding gets the body
  // as it came.
  out.addedGzip = attempt.method != "HEAD" &&
                  !hasNonEmptyHeader(attempt.headers, "Accept-Encoding") &&
                  !hasNonEmptyHeader(attempt.headers, "Range");
  for (const auto& [name, value] : attempt.headers) {
    if (isFramingHeader(name) || equalsIgnoringCase(name, "User-Agent")) continue;
    // What can be here is an empty Accept-Encoding, as a non-empty one would have turned addedGzip
    // off. It gives way to the gzip line added below.
    if (out.addedGzip && equalsIgnoringCase(name, "Accept-Encoding")) continue;
    std::string_view trimmed = trimSpace(value);
    // curl reads "Name:" as "remove this header"; "Name;" sends it empty.
    out.headerLines.push_back(trimmed.empty() ? name + ";" : name + ": " + std::string(trimmed));
  }
  if (out.addedGzip) out.headerLines.emplace_back("Accept-Encoding: gzip");
  // Headers curl adds on its own unless told not to.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (findHeader(attempt.headers, name) == nullptr)
      out.headerLines.push_back(std::string(name) + ":");
  }
  return out;
}

// The state of one transfer, reached from curl's callbacks.
struct Transfer {
  // The work guard keeps the io_context running until the transfer is destroyed, even at moments
  // when no socket or timer wait is pending.
  explicit Transfer(Attempt a, asio::any_completion_handler<void(HttpResult)> h,
                    asio::io_context& io)
      : attempt(std::move(a)), handler(std::move(h)), work(io.get_executor()) {}
  // The easy handle must be reset or freed before this runs, because it still points at the header
  // list, the error buffer and the transfer itself. The paths that end a transfer keep to that
  // order.
  ~Transfer() {
    curl_slist_free_all(headerList);
    if (inflating) inflateEnd(&zstream);
  }
  // Curl holds raw pointers to this object and to its buffers, so it must keep one address for its
  // whole life.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Attempt attempt;
  asio::any_completion_handler<void(HttpResult)> handler;
  // The waiting task's cancellation slot, read when the transfer started.
  asio::cancellation_slot slot;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  curl_slist* headerList = nullptr;
  // Curl writes its detailed message here during the transfer; it stays empty when curl has
  // nothing to add, and describeCurlFailure then uses the generic text for the code.
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  bool addedGzip = false;

  HttpResponse response;
  std::string lastHeader;    // for folded continuation lines
  bool headersDone = false;  // the non-interim response's headers are complete
  BodyAction action = BodyAction::kRead;
  bool stoppedByUs = false;  // a write error that we caused on purpose
  // A failure found while decoding. It takes precedence over curl's own code, which would merely
  // say that a write failed.
  std::optional<std::string> bodyError;

  bool inflating = false;
  bool inflateEnded = false;
  // Tells an empty body marked as gzip, which is accepted, from a compressed stream that broke
  // off.
  bool inflateSawInput = false;
  z_stream zstream{};

  std::size_t onHeaderLine(std::string_view line);
  std::size_t onBodyBytes(const char* data, std::size_t size);
  bool finishHeaders();
  bool inflateBytes(const char* data, std::size_t size);
  HttpResult finish(CURLcode code, long osErrno);
};

// Curl calls this once per header line, the status line and the closing blank line included.
// Returning less than the line's size makes curl end the transfer with CURLE_WRITE_ERROR, which is
// how finishHeaders stops it.
std::size_t Transfer::onHeaderLine(std::string_view raw) {
  const std::size_t consumed = raw.size();
  if (headersDone) return consumed;  // trailer fields are not passed on
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  // A status line starts the response afresh, so nothing of an earlier interim response remains.
  // In "HTTP/1.1 200 OK" the first space is at 8 and the three characters from 9 give 200; a code
  // that is no number leaves the status as initialised.
  if (line.starts_with("HTTP/")) {
    response = HttpResponse{};
    lastHeader.clear();
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), response.status);
    }
    return consumed;
  }
  if (line.empty()) {
    // A "100 Continue" ends with a blank line too but is not the answer. 101 is final: no other
    // response follows it on the connection.
    if (response.status >= 100 && response.status < 200 && response.status != 101) {
      response = HttpResponse{};  // interim response: wait for the next one
      lastHeader.clear();
      return consumed;
    }
    return finishHeaders() ? consumed : 0;
  }
  // A line that starts with a blank continues the previous value: "X-A: one" and then "  two" give
  // "one two". With no header before it, lastHeader is empty, nothing is found and the line is
  // dropped.
  if (line.front() == ' ' || line.front() == '\t') {
    auto found = response.headers.find(lastHeader);
    if (found != response.headers.end() && !found->second.empty()) {
      std::string_view more = trimSpace(line);
      if (!more.empty()) {
        found->second.back() += ' ';
        found->second.back() += more;
      }
    }
    return consumed;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return consumed;
  // Stored under the canonical spelling, so later lookups such as "Content-Length" match however
  // the server wrote it. Repeated fields append to the same list in the order they came.
  lastHeader = protocol::canonicalHeaderKey(line.substr(0, colon));
  response.headers[lastHeader].emplace_back(trimSpace(line.substr(colon + 1)));
  return consumed;
}

// Runs once, at the blank line of the final response. It first removes headers that no longer fit
// the body to be handed on, then asks the hook what to do, so the hook sees the cleaned headers.
// False ends the transfer, either on purpose (stoppedByUs) or with bodyError set.
bool Transfer::finishHeaders() {
  headersDone = true;
  auto& headers = response.headers;
  if (auto te = headers.find("Transfer-Encoding"); te != headers.end()) {
    bool chunked = std::any_of(te->second.begin(), te->second.end(), [](const std::string& v) {
      return asciiLower(v).find("chunked") != std::string::npos;
    });
    headers.erase(te);
    if (chunked) {
      // The length and the trailer announcement describe the coding that
      // has been removed, not the body handed on.
      headers.erase("Content-Length");
      headers.erase("Trailer");
    }
  }
  if (addedGzip && equalsIgnoringCase(firstHeaderValue(headers, "Content-Encoding"), "gzip")) {
    headers.erase("Content-Encoding");
    headers.erase("Content-Length");
    // 16 + MAX_WBITS tells zlib to expect a gzip header and trailer and to accept the largest
    // window. `inflating` is set after this succeeds, so the destructor does not end a stream that
    // was never started.
    if (inflateInit2(&zstream, 16 + MAX_WBITS) != Z_OK) {
      bodyError = "gzip: cannot start decoding";
      return false;
    }
    inflating = true;
  }

  action = attempt.onHeaders ? attempt.onHeaders(response) : BodyAction::kRead;
  if (action == BodyAction::kStop) {
    stoppedByUs = true;
    return false;
  }
  if (action == BodyAction::kDiscard) {
    // The length is read after the erasures above, so a chunked redirect, or a gzip one that would
    // be decoded, has none and is cut off. A length of 300 is read to its end and the connection
    // kept; 5000 or "12x" stops the transfer.
    std::string_view length = firstHeaderValue(headers, "Content-Length");
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
    if (length.empty() || ec != std::errc() || end != length.data() + length.size() ||
        size > kRedirectBodyLimit) {
      stoppedByUs = true;
      return false;
    }
    return true;
  }
  if (std::string_view length = firstHeaderValue(headers, "Content-Length"); !length.empty()) {
    std::size_t size = 0;
    std::from_chars(length.data(), length.data() + length.size(), size);
    // The announced length is just a hint for the allocation: it is capped by the body limit and
    // by 16 MiB (1 << 24), so a huge announced length does not reserve memory before the bytes
    // arrive. An unreadable length reserves nothing.
    response.body.reserve(std::min<std::size_t>({size, attempt.bodyLimit.value_or(size), 1 << 24}));
  }
  return true;
}

// Appends the decoded form of one piece of input to the body, at most 16384 bytes per pass. The
// zlib state lasts between calls, so a gzip stream may be split anywhere. False means bad data,
// with bodyError set.
bool Transfer::inflateBytes(const char* data, std::size_t size) {
  zstream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zstream.avail_in = static_cast<uInt>(size);
  std::array<unsigned char, 16384> out{};
  while (zstream.avail_in > 0) {
    // The reset waits until more input is really there: at the end of the body inflateEnded must
    // stay true, because finish takes it as proof that the stream was complete.
    if (inflateEnded) {
      // Another gzip member follows the one that ended.
      inflateReset(&zstream);
      inflateEnded = false;
    }
    inflateSawInput = true;
    zstream.next_out = out.data();
    zstream.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zstream, Z_NO_FLUSH);
    response.body.insert(response.body.end(), out.data(),
                         out.data() + (out.size() - zstream.avail_out));
    if (rc == Z_STREAM_END) {
      // Z_BUF_ERROR with no input left just means that zlib needs the next piece, so it is not a
      // failure. Any other code ends the body with zlib's own message, if it has one.
      inflateEnded = true;
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zstream.avail_in == 0)) {
      bodyError = std::string("gzip: ") + (zstream.msg != nullptr ? zstream.msg : "invalid data");
      return false;
    }
    // Checked after each pass, so a small input that expands enormously passes the limit by less
    // than one output block. The unread input can be left behind, as onBodyBytes trims the body
    // and stops the transfer.
    if (attempt.bodyLimit && response.body.size() >= *attempt.bodyLimit) return true;
  }
  return true;
}

// Returning anything but `size` makes curl stop with CURLE_WRITE_ERROR. finish then looks at
// stoppedByUs and bodyError to tell a deliberate stop from a failure.
std::size_t Transfer::onBodyBytes(const char* data, std::size_t size) {
  if (action == BodyAction::kDiscard) return size;
  if (inflating) {
    if (!inflateBytes(data, size)) return 0;
  } else {
    // As bytes of the body's own type, so the append is one memmove rather
    // than a converting loop over every byte.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    response.body.insert(response.body.end(), bytes, bytes + size);
  }
  // Reaching the limit is a success with a shortened body. With a limit of 10, pieces of 8 and 5
  // bytes make 13, which is cut to 10 before the transfer stops.
  if (attempt.bodyLimit && response.body.size() >= *attempt.bodyLimit) {
    response.body.resize(*attempt.bodyLimit);
    stoppedByUs = true;
    return 0;
  }
  return size;
}

// Words a curl failure for the user. `inBody` separates a timeout before the headers from one
// after them; connection failures prefer the system's reason when there is an error number; the
// rest falls back to curl's buffer, then to the text for the code.
std::string describeCurlFailure(CURLcode code, long osErrno, const char* errorBuffer, bool inBody) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return inBody ? "timeout exceeded while reading body"
                    : "timeout exceeded while awaiting headers";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_GOT_NOTHING:
      return "server closed the connection without a response";
    case CURLE_COULDNT_CONNECT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErrno != 0)
        return lowerFirst(std::system_category().message(static_cast<int>(osErrno)));
      break;
    default:
      break;
  }
  if (errorBuffer[0] != '\0') return lowerFirst(errorBuffer);
  return lowerFirst(curl_easy_strerror(code));
}

// Turns curl's verdict and the state gathered on the way into one result, and moves the response
// out, so it is to be called once. A deliberate stop counts as success. The stage is kBody once
// the headers were complete and kSend before that.
HttpResult Transfer::finish(CURLcode code, long osErrno) {
  HttpResult result;
  const bool stoppedCleanly = code == CURLE_WRITE_ERROR && stoppedByUs && !bodyError;
  if ((code == CURLE_OK || stoppedCleanly) && headersDone) {
    // The transfer ended well but the gzip stream did not reach its end, so the body is
    // incomplete. After a deliberate stop this is not asked, since the rest was not wanted.
    if (code == CURLE_OK && inflating && inflateSawInput && !inflateEnded) {
      bodyError = "unexpected EOF";
    }
    if (!bodyError) {
      result.response = std::move(response);
      return result;
    }
  }
  if (bodyError) {
    result.error = HttpError{HttpStage::kBody, *bodyError};
  } else if (code == CURLE_OK) {
    result.error = sendError(attempt, "malformed HTTP response");
  } else if (headersDone) {
    result.error =
        HttpError{HttpStage::kBody, describeCurlFailure(code, osErrno, errorBuffer.data(), true)};
  } else {
    result.error =
        sendError(attempt, describeCurlFailure(code, osErrno, errorBuffer.data(), false));
  }
  // The headers, and whatever body arrived, go along with the error. Do depends on this to follow
  // a redirect whose body could not be read.
  if (headersDone) result.response = std::move(response);
  return result;
}

std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->onHeaderLine(std::string_view(data, size * count));
}

std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->onBodyBytes(data, size * count);
}

// A socket curl asked us to watch. Connections are opened by us, so curl
// never closes them behind asio's back; curl's own descriptors (the
// resolver's wake-up pipe) are watched through a duplicate that is ours.
struct SocketWatch {
  // Curl's own number for the socket, and the key in sockets_. For a foreign descriptor it differs
  // from the duplicate that asio watches, and this is the number reported back to curl.
  curl_socket_t fd = CURL_SOCKET_BAD;
  // One of these two is set when the watch is made: `connection` for sockets opened in
  // openSocketCallback, `foreign` for descriptors curl opened itself. wait picks the matching
  // object.
  std::optional<asio::ip::tcp::socket> connection;
  std::optional<asio::posix::stream_descriptor> foreign;
  // The directions curl currently asks for, as CURL_POLL_IN and CURL_POLL_OUT bits; 0 while the
  // connection sits idle in the cache.
  int want = 0;
  bool readPending = false;
  bool writePending = false;
  // Read by waits still under way: their handlers hold the watch by shared pointer and return at
  // once when it is set, even if the descriptor number has since been given to another socket.
  bool closed = false;

  void close() {
    closed = true;
    boost::system::error_code ignored;
    if (connection) connection->close(ignored);
    if (foreign) foreign->close(ignored);
  }
};

}  // namespace

// Joins curl's event interface to asio. Curl's callbacks get a plain `this`, valid because the
// multi handle dies with this object; asio handlers hold a weak pointer, so a late one finds the
// client gone and does nothing.
class HttpClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(asio::io_context& io) : io_(io), timer_(io) {
    initCurlOnce();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw std::runtime_error("cannot create the HTTP client");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::socketCallback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::timerCallback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kConnectionCacheSize);
  }

  // Order matters: easy handles leave the multi handle before they are freed, Transfers go after
  // the handles that point at them, and sockets_ must still exist while curl_multi_cleanup calls
  // back to close connections.
  ~Impl() {
    for (auto& [easy, transfer] : transfers_) {
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
    }
    transfers_.clear();
    for (CURL* easy : idleEasy_) curl_easy_cleanup(easy);
    // Closes the cached connections through closeSocketCallback.
    curl_multi_cleanup(multi_);
    for (auto& [fd, watch] : sockets_) watch->close();
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Suspends the caller until start's handler has been called. `attempt` is captured by reference,
  // which works because it lives in this coroutine's frame and start runs while the frame exists.
  asio::awaitable<HttpResult> exchange(Attempt attempt) {
    // Keeps the client alive while this request is in flight. The
    // initiation is a named, trivially destructible object: GCC 12 can
    // destroy temporaries of a co_await expression twice.
    const auto self = shared_from_this();
    auto initiation = [this, &attempt](auto handler) {
      start(std::move(attempt), asio::any_completion_handler<void(HttpResult)>(std::move(handler)));
    };
    HttpResult result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
            initiation, asio::use_awaitable);
    co_return result;
  }

 private:
  // Failures found here are posted right away. Once the transfer is in transfers_, its result
  // comes from collectDone or from the cancellation handler, whichever takes it out of the map
  // first; that removal is what keeps the handler from being called twice.
  void start(Attempt attempt, asio::any_completion_handler<void(HttpResult)> handler) {
    auto prepared = prepare(attempt);
    if (auto* error = std::get_if<HttpError>(&prepared)) {
      complete(std::move(handler), HttpResult{{}, std::move(*error)});
      return;
    }
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(attempt.deadline - Clock::now());
    // The cast drops fractions, so 0.4 ms left becomes 0. That has to be refused here, since curl
    // reads a timeout of 0 as no timeout at all.
    if (remaining.count() <= 0) {
      HttpError error = sendError(attempt, "timeout exceeded while awaiting headers");
      complete(std::move(handler), HttpResult{{}, std::move(error)});
      return;
    }
    auto& request = std::get<Prepared>(prepared);
    // Read before the handler is moved into the transfer.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto transfer = std::make_unique<Transfer>(std::move(attempt), std::move(handler), io_);
    transfer->slot = slot;
    transfer->addedGzip = request.addedGzip;
    // Curl copies the text of each line but not the list, so `prepared` may go while the list has
    // to live as long as the Transfer that frees it.
    for (const auto& line : request.headerLines) {
      transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
    }

    CURL* easy = acquireEasy();
    configure(easy, *transfer, request.url, static_cast<long>(remaining.count()));
    // Adding does not run the transfer. Curl asks for an immediate timeout through timerCallback,
    // which posts the first action, so the entry in transfers_ is in place before any result can
    // arrive.
    if (CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
      // `attempt` and `handler` were moved into the transfer, so both are taken back from there.
      HttpError error = sendError(transfer->attempt, curl_multi_strerror(code));
      auto done = std::move(transfer->handler);
      releaseEasy(easy);
      complete(std::move(done), HttpResult{{}, std::move(error)});
      return;
    }
    transfers_.emplace(easy, std::move(transfer));
    if (slot.is_connected()) {
      // The slot is read at the start: a suspended coroutine's handler
      // cannot tell it later.
      // The task waiting for this exchange is being stopped: the transfer
      // ends here, and its connection with it.
      slot.assign([this, easy](asio::cancellation_type) {
        // Looking the handle up again tells whether the transfer is still running. When it is, it
        // leaves the map and the multi handle first, so collectDone cannot deliver a second
        // result.
        auto found = transfers_.find(easy);
        if (found == transfers_.end()) return;
        std::unique_ptr<Transfer> cancelled = std::move(found->second);
        transfers_.erase(found);
        curl_multi_remove_handle(multi_, easy);
        releaseEasy(easy);
        HttpError error = sendError(cancelled->attempt, "request cancelled");
        // Inside the slot's own handler: the resumed task clears the slot.
        post(std::move(cancelled->handler), HttpResult{{}, std::move(error)});
      });
    }
  }

  // Expects a fresh or reset handle, so options not set here have curl's defaults. Curl copies the
  // URL and the method, but keeps pointers to the header list, the error buffer and the body,
  // which must therefore outlast the transfer.
  void configure(CURL* easy, Transfer& transfer, const std::string& url, long timeoutMs) {
    const Attempt& attempt = transfer.attempt;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
    // Redirects are followed by Do, which decides for each hop which headers and body may go
    // along.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps "/a/../b" as it is in the URL instead of letting curl shorten it to "/b".
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // Curl may otherwise use signals for timeouts, which would affect the whole process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    // Decoding is ours: only gzip, and only when we asked for it.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Without its own value, connecting would be bound by curl's default of 300 seconds, even when
    // the caller allows more.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer.data());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    // Sockets are opened and closed through the client, so asio owns them from the start and can
    // wait on them without a duplicate.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::openSocketCallback);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::closeSocketCallback);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);

    // Replaces just the word in the request line; what curl does with bodies is set by the options
    // below. A PUT thus goes out through the same path as a POST, with its own name.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, attempt.method.c_str());
    // NOBODY before POSTFIELDS: a HEAD with a body still sends it, and
    // never waits for a response body.
    if (attempt.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    // For these three methods an empty body is still announced, as "Content-Length: 0". A GET or
    // DELETE without a body sends no length at all.
    const bool sendBody = !attempt.body.empty() || attempt.method == "POST" ||
                          attempt.method == "PUT" || attempt.method == "PATCH";
    if (sendBody) {
      // A null pointer would make curl read the body from stdin.
      const void* data =
          attempt.body.empty() ? kNoBody : static_cast<const void*>(attempt.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
      // With an explicit size curl does not look for a terminating zero, so binary bodies go out
      // whole.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(attempt.body.size()));
    }
  }

  void complete(asio::any_completion_handler<void(HttpResult)> handler, HttpResult result) {
    post(std::move(handler), std::move(result));
  }

  // Never resume the caller inside curl's processing: it may start the next
  // request at once.
  void post(asio::any_completion_handler<void(HttpResult)> handler, HttpResult result) {
    asio::post(io_, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  // Takes the handle released last, or makes a new one. Pooled handles were reset on release, so
  // both kinds start without options.
  CURL* acquireEasy() {
    if (idleEasy_.empty()) {
      CURL* easy = curl_easy_init();
      if (easy == nullptr) throw std::bad_alloc();
      return easy;
    }
    CURL* easy = idleEasy_.back();
    idleEasy_.pop_back();
    return easy;
  }

  // The handle must already be out of the multi handle, or never have been added. The reset drops
  // its pointers into the finished Transfer, which may then be destroyed; cached connections
  // belong to the multi handle and stay open.
  void releaseEasy(CURL* easy) {
    if (idleEasy_.size() >= kEasyPoolSize) {
      curl_easy_cleanup(easy);
      return;
    }
    curl_easy_reset(easy);
    idleEasy_.push_back(easy);
  }

  // The one place that drives curl, for ready sockets as well as for timeouts. It must not be
  // called from a curl callback, because curl does not allow re-entry. One call may finish several
  // transfers, so the finished ones are collected after each.
  void socketAction(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collectDone();
  }

  void collectDone() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      // Copied out now, because the message is no longer valid once the handle is removed from the
      // multi handle.
      CURLcode code = message->data.result;
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      curl_multi_remove_handle(multi_, easy);
      auto found = transfers_.find(easy);
      if (found == transfers_.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      transfers_.erase(found);
      HttpResult result = transfer->finish(code, osErrno);
      releaseEasy(easy);
      // The cancellation handler remembers the easy handle, which is back in the pool and may
      // serve another request next. Left in place, a late cancellation could end that request
      // instead.
      if (transfer->slot.is_connected()) transfer->slot.clear();
      complete(std::move(transfer->handler), std::move(result));
    }
  }

  // Brings the pending waits in line with `want`, at most one per direction. An asio wait fires
  // once, so this is called again after each event and whenever curl changes its wishes.
  void arm(const std::shared_ptr<SocketWatch>& watch) {
    if ((watch->want & CURL_POLL_IN) && !watch->readPending) {
      watch->readPending = true;
      wait(watch, true);
    }
    if ((watch->want & CURL_POLL_OUT) && !watch->writePending) {
      watch->writePending = true;
      wait(watch, false);
    }
  }

  void wait(const std::shared_ptr<SocketWatch>& watch, bool forRead) {
    // Keeps the watch alive until the wait ends, but not the client, so an idle socket does not
    // prolong the client's life.
    auto onReady = [weak = weak_from_this(), watch, forRead](boost::system::error_code ec) {
      (forRead ? watch->readPending : watch->writePending) = false;
      auto self = weak.lock();
      if (!self || watch->closed) return;
      if (ec == asio::error::operation_aborted) {
        // Cancelled when curl stopped watching; it may have asked again since.
        self->arm(watch);
        return;
      }
      // curl may have changed its mind while the wait was pending.
      if ((watch->want & (forRead ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
      // A failed wait is passed on as an error event, so that curl finds the fault itself and ends
      // the transfers on that socket.
      int events = ec ? CURL_CSELECT_ERR : (forRead ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      self->socketAction(watch->fd, events);
      // The action may have closed this very socket through closeSocketCallback; otherwise the
      // wait is renewed for whatever curl now wants.
      if (!watch->closed) self->arm(watch);
    };
    auto type = forRead ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    if (watch->connection) {
      watch->connection->async_wait(type, std::move(onReady));
    } else {
      watch->foreign->async_wait(type == asio::socket_base::wait_read
                                     ? asio::posix::descriptor_base::wait_read
                                     : asio::posix::descriptor_base::wait_write,
                                 std::move(onReady));
    }
  }

  // Curl calls this when it wants to watch a socket, changes the directions or loses interest. It
  // records the wish and arms waits without calling back into curl.
  static int socketCallback(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto found = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found == self->sockets_.end()) return 0;
      auto& watch = found->second;
      // Cleared before the cancel below, so the aborted wait finds nothing wanted and does not
      // start again.
      watch->want = 0;
      // A foreign descriptor is forgotten together with its duplicate. Our own connection stays in
      // sockets_, because curl may take it from its cache for a later request and ask for it
      // again.
      if (watch->foreign) {
        watch->close();
        self->sockets_.erase(found);
      } else {
        // An idle connection in the cache must not keep the io_context busy.
        boost::system::error_code ignored;
        watch->connection->cancel(ignored);
      }
      return 0;
    }
    std::shared_ptr<SocketWatch> watch;
    if (found != self->sockets_.end()) {
      watch = found->second;
    } else {
      // A number not in the map was opened by curl, which will also close it. Asio closes what it
      // owns, so it gets a duplicate and each side closes its own; -1 tells curl that the socket
      // cannot be watched.
      int copy = ::dup(fd);
      if (copy < 0) return -1;
      watch = std::make_shared<SocketWatch>();
      watch->fd = fd;
      watch->foreign.emplace(self->io_, copy);
      self->sockets_[fd] = watch;
    }
    watch->want = what;
    self->arm(watch);
    return 0;
  }

  static int timerCallback(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<Impl*>(user);
    // A negative time is curl's way of saying that no deadline is left.
    if (timeoutMs < 0) {
      self->timer_.cancel();
      self->timerArmed_ = false;
      return 0;
    }
    // Never call back into curl from here; the action runs later. Curl asks
    // for "at once" and moves its deadline on nearly every step of every
    // transfer, and re-arming the timer costs a system call each time: so
    // "at once" is posted, and an armed timer due no later than the new
    // deadline is kept (firing early only makes curl name its deadline again).
    if (timeoutMs == 0) {
      // Several requests for "at once" before the posted action has run are served by that one
      // action. The flag is cleared before curl runs, so a request made during the action posts a
      // new one.
      if (!self->actionPosted_) {
        self->actionPosted_ = true;
        asio::post(self->io_, [weak = self->weak_from_this()] {
          if (auto impl = weak.lock()) {
            impl->actionPosted_ = false;
            impl->socketAction(CURL_SOCKET_TIMEOUT, 0);
          }
        });
      }
      return 0;
    }
    const auto due = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // With the timer set for 50 ms from now, a new deadline of 200 ms leaves it alone, while one
    // of 20 ms moves it forward.
    if (self->timerArmed_ && self->timer_.expiry() <= due) return 0;
    self->timerArmed_ = true;
    // Moving the expiry aborts a wait already pending. Its handler gets an error and returns
    // without touching timerArmed_, which by then describes the new wait.
    self->timer_.expires_at(due);
    self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto impl = weak.lock()) {
        impl->timerArmed_ = false;
        impl->socketAction(CURL_SOCKET_TIMEOUT, 0);
      }
    });
    return 0;
  }

  // Opens the socket, and curl connects it. Just TCP over IPv4 or IPv6 is accepted; anything else
  // gets CURL_SOCKET_BAD, which fails the connection attempt.
  static curl_socket_t openSocketCallback(void* user, curlsocktype purpose,
                                          curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM ||
        (address->family != AF_INET && address->family != AF_INET6)) {
      return CURL_SOCKET_BAD;
    }
    auto watch = std::make_shared<SocketWatch>();
    watch->connection.emplace(self->io_);
    boost::system::error_code ec;
    watch->connection->open(address->family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(),
                            ec);
    if (ec) {
      errno = ec.value();
      return CURL_SOCKET_BAD;
    }
    watch->fd = watch->connection->native_handle();
    // The system hands out freed descriptor numbers again, so an old watch may still be filed
    // under this one. It is marked closed before it is replaced, and waits it left behind then
    // return without reporting events for the new connection.
    if (auto stale = self->sockets_.find(watch->fd); stale != self->sockets_.end()) {
      stale->second->closed = true;  // a foreign descriptor curl closed unannounced
      if (stale->second->foreign) stale->second->close();
    }
    self->sockets_[watch->fd] = watch;
    return watch->fd;
  }

  // Our connections are closed through asio, which ends their waits and stops watching them; a
  // plain close would leave asio with a dead number. Descriptors we did not open are closed
  // directly.
  static int closeSocketCallback(void* user, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(user);
    auto found = self->sockets_.find(fd);
    if (found == self->sockets_.end() || !found->second->connection) return ::close(fd);
    found->second->close();
    self->sockets_.erase(found);
    return 0;
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  bool timerArmed_ = false;    // timer_ has a wait pending
  bool actionPosted_ = false;  // a timeout action is already on its way
  CURLM* multi_ = nullptr;
  // Curl and the cancellation handlers know a transfer by its easy handle. The unique_ptr keeps
  // each Transfer at a fixed address when the map grows.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::vector<CURL*> idleEasy_;
};

namespace {

struct HostPort {
  std::string host;
  std::string port;
  bool operator==(const HostPort&) const = default;
};

HostPort hostPortOf(const boost::urls::url_view& url) {
  HostPort out{asciiLower(std::string(url.encoded_host())), std::string(url.port())};
  if (out.port.empty()) out.port = equalsIgnoringCase(url.scheme(), "https") ? "443" : "80";
  return out;
}

// Headers that Do sends just to the host and port of the first URL and leaves out on hops
// elsewhere.
bool isSensitiveHeader(std::string_view name) {
  return equalsIgnoringCase(name, "Authorization") ||
         equalsIgnoringCase(name, "Www-Authenticate") || equalsIgnoringCase(name, "Cookie") ||
         equalsIgnoringCase(name, "Cookie2");
}

}  // namespace

// The Impl is shared because a running exchange holds its own reference, so the transfer can
// finish even if the HttpClient is destroyed meanwhile.
HttpClient::HttpClient(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}
HttpClient::~HttpClient() = default;

const char* HttpClient::defaultUserAgent() { return kUserAgent; }

// One request and its response; a redirect is returned like any other answer.
asio::awaitable<HttpResult> HttpClient::Exchange(HttpRequest request, HttpOptions options) {
  Attempt attempt;
  attempt.method = request.method.empty() ? "GET" : request.method;
  attempt.reportMethod = request.method;
  attempt.url = std::move(request.url);
  attempt.headers = std::move(request.headers);
  attempt.host = std::move(request.host);
  attempt.body = request.body;
  attempt.deadline = Clock::now() + options.timeout;
  attempt.bodyLimit = options.bodyLimit;
  // When the check says no, the transfer stops after the headers, and the caller gets the response
  // with an empty body and no error.
  if (options.afterHeaders) {
    attempt.onHeaders = [check = std::move(options.afterHeaders)](const HttpResponse& response) {
      return check(response) ? BodyAction::kRead : BodyAction::kStop;
    };
  }
  co_return co_await impl_->exchange(std::move(attempt));
}

// Follows redirects with one exchange per hop. `method`, `url`, `body` and `bodyDropped` carry the
// state from hop to hop, while `request` stays unchanged as the source of headers and of the
// wording in failures.
asio::awaitable<HttpResult> HttpClient::Do(HttpRequest request, HttpOptions options) {
  const auto deadline = Clock::now() + options.timeout;
  std::string method = request.method.empty() ? "GET" : request.method;
  std::string url = request.url;
  protocol::ByteView body = request.body;
  bool bodyDropped = false;

  // Checked again (with its wording) by the first exchange; only needed here
  // to compare the hosts of later hops.
  boost::urls::url initialUrl;
  const std::string initialWireUrl = escapeRequestURL(request.url);
  if (auto parsed = boost::urls::parse_uri(initialWireUrl)) initialUrl = *parsed;

  // A redirect needs both a status that redirectStep accepts for the current method and a
  // non-empty Location; otherwise the response is the final one. `method` is captured by
  // reference, so it must not change until the hop's response has been judged.
  auto follows = [&method](const HttpResponse& response) {
    return redirectStep(response.status, method).has_value() &&
           !firstHeaderValue(response.headers, "Location").empty();
  };

  for (int made = 1;; ++made) {
    Attempt attempt;
    attempt.method = method;
    attempt.reportMethod = request.method;
    attempt.url = url;
    attempt.body = body;
    attempt.deadline = deadline;
    attempt.bodyLimit = options.bodyLimit;
    // A redirect's body is dropped without asking the caller's check, which sees just the final
    // response. The references stay valid because the exchange ends within this round of the loop.
    attempt.onHeaders = [&](const HttpResponse& response) {
      if (follows(response)) return BodyAction::kDiscard;
      if (!options.afterHeaders) return BodyAction::kRead;
      return options.afterHeaders(response) ? BodyAction::kRead : BodyAction::kStop;
    };
    bool sameHost = made == 1;
    if (!sameHost) {
      auto current = boost::urls::parse_uri(url);  // written by us: already escaped
      // Compared with the first URL, not with the previous hop: in a chain from a to b and back to
      // a, the last request carries the credentials again.
      sameHost = current && hostPortOf(*current) == hostPortOf(initialUrl);
    }
    for (const auto& header : request.headers) {
      if (!sameHost && isSensitiveHeader(header.first)) continue;
      // The type described the body that is no longer sent; without it the request would announce
      // content it does not have.
      if (bodyDropped && equalsIgnoringCase(header.first, "Content-Type")) continue;
      attempt.headers.push_back(header);
    }
    // The caller's Host belongs to the first target. Elsewhere it stays unset, and prepare takes
    // it from the URL.
    if (sameHost) attempt.host = request.host;

    HttpResult result = co_await impl_->exchange(std::move(attempt));
    // A broken body does not matter when the response is a redirect, as the headers hold all that
    // is needed. A 302 that breaks off after 40 of 100 bytes is still followed; other failures go
    // to the caller.
    if (!result.ok() && !(result.error->stage == HttpStage::kBody && follows(result.response))) {
      co_return result;
    }
    if (!follows(result.response)) co_return result;

    // A redirect: its body was dropped (or a failure reading it ignored).
    std::string location(firstHeaderValue(result.response.headers, "Location"));
    // The tenth response may still be a final one. If it redirects again the chain ends here, so a
    // loop between two addresses costs ten requests at most.
    if (made >= kMaxRequests) {
      co_return HttpResult{
          {},
          HttpError{HttpStage::kSend,
                    describeSendFailure(request.method, location, "stopped after 10 redirects")}};
    }
    const std::string wireLocation = escapeRequestURL(location);
    const std::string wireBase = escapeRequestURL(url);
    auto reference = boost::urls::parse_uri_reference(wireLocation);
    auto base = boost::urls::parse_uri(wireBase);
    boost::urls::url next;
    std::string fault;
    // The order of these tests matters: `reference` and `base` are dereferenced in the last one,
    // after both are known to hold a value.
    if (hasControlByte(location)) {
      fault = "invalid control character in URL";
    } else if (!reference) {
      fault = reference.error().message();
    } else if (!base) {
      fault = base.error().message();
    } else if (auto resolved = boost::urls::resolve(*base, *reference, next); !resolved) {
      fault = resolved.error().message();
    }
    if (!fault.empty()) {
      co_return HttpResult{
          {},
          HttpError{HttpStage::kSend, describeSendFailure(request.method, url,
                                                          "failed to parse Location header \"" +
                                                              location + "\": " + fault)}};
    }
    // A fragment is for the client and is not part of a request.
    next.remove_fragment();
    // Holds a value, because follows accepted this status with this same method; it must therefore
    // be computed before `method` is replaced.
    auto step = redirectStep(result.response.status, method);
    method = step->method;
    // Once dropped, the body stays dropped for the rest of the chain, even if a later redirect
    // would keep it.
    if (!step->keepBody) {
      body = {};
      bodyDropped = true;
    }
    url = std::string(next.buffer());
  }
}

}  // namespace brivvo::net
