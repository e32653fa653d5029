#pragma once
// A scriptable HTTP/1.1 server for tests: listens on 127.0.0.1 at a free
// port, serves keep-alive connections on a thread of its own, answers each
// request through the test's handler and records what it received. Stopped
// (every connection cut) by its destructor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivvo::testing {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderLines headers;  // names as sent, values trimmed, in arrival order
  std::string body;

  // First value of the header, name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // Number of lines carrying that header.
  std::size_t count(std::string_view name) const;
};

struct LocalHttpResponse {
  int status = 200;
  HeaderLines headers{};  // written in this order
  std::string body{};
  // Content-Length is added unless a header names it, the body is chunked,
  // or the status has no body (1xx, 204, 304). A HEAD gets no body.
  bool chunked = false;
  HeaderLines trailers{};              // sent after the last chunk
  bool gzip = false;                   // body compressed, "Content-Encoding: gzip" added
  std::chrono::milliseconds delay{0};  // wait before answering
  bool stallAfterHeaders = false;      // send the headers, never the body
  bool closeMidBody = false;           // send half the body, then cut the connection
  bool closeAfter = false;             // close the connection after this answer
  std::string raw{};  // when not empty, written as it is instead of all of the above
};

using LocalHttpHandler = std::function<LocalHttpResponse(const RecordedRequest&)>;

class LocalHttpServer {
 public:
  // The handler runs on the server's thread, one request at a time.
  explicit LocalHttpServer(LocalHttpHandler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by the target.
  std::string url(std::string_view target = "/") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t acceptedConnections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// gzip-compresses text (one member), as a server sending gzip would.
std::string gzipCompress(std::string_view text);

}  // namespace brivvo::testing
