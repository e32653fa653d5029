// HTTP forwarding: one request frame replayed against the local server, and
// its outcome turned into a response frame or an error frame.

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "net/http_rules.h"
#include "protocol/header_block.h"
#include "protocol/header_rules.h"
#include "protocol/payloads.h"
#include "tunnel/dev_mode.h"
#include "tunnel/forward_rules.h"
#include "tunnel/link.h"
#include "tunnel/local/http_client.h"
#include "util/ascii.h"
#include "util/stable_sort.h"

namespace brivvo::tunnel {

using boost::asio::awaitable;
using protocol::ByteView;
using protocol::HeaderMap;

namespace {

// Browser headers that make a development server refuse or reshape
// requests arriving from a public host.
bool droppedInDevMode(std::string_view name) {
  return equalsIgnoringCase(name, "origin") || equalsIgnoringCase(name, "referer") ||
         startsWithIgnoringCase(name, "sec-fetch-");
}

std::string localHostPort(std::int64_t localPort) {
  return "localhost:" + std::to_string(localPort);
}

}  // namespace

const char* stagePrefix(local::HttpStage stage) {
  switch (stage) {
    case local::HttpStage::kCreate:
      return "create request: ";
    case local::HttpStage::kSend:
      return "proxy request: ";
    case local::HttpStage::kBody:
      return "read body: ";
  }
  return "proxy request: ";
}

std::string localTarget(std::string_view publicTarget) {
  return net::escapeRequestTarget(publicTarget);
}

std::string localURL(std::int64_t localPort, std::string_view path) {
  return "http://" + localHostPort(localPort) + localTarget(path);
}

std::optional<std::string> pathFault(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  return std::string("path does not begin with \"/\"");
}

HeaderLines forwardedHeaders(const HeaderMap& block, bool devMode) {
  struct Member {
    std::string_view name;  // canonical: the block's own, or one in `recased`
    const protocol::HeaderValues* values;
  };
  std::vector<Member> members;
  members.reserve(block.size());
  // Reserved whole, so the names viewed in it never move.
  std::vector<std::string> recased;
  recased.reserve(block.size());
  for (const auto& [name, values] : block) {
    if (values.empty()) continue;
    if (equalsIgnoringCase(name, "host")) continue;  // the Host rule decides it
    if (devMode && droppedInDevMode(name)) continue;
    members.push_back({protocol::canonicalHeaderKeyIn(name, recased), &values});
  }
  // Members that fold to one name become one header: keep them together.
  stableSort(members.begin(), members.end(),
             [](const Member& a, const Member& b) { return a.name < b.name; });
  HeaderLines lines;
  lines.reserve(members.size());
  for (const Member& member : members) {
    for (const std::string& value : *member.values) lines.emplace_back(member.name, value);
  }
  return lines;
}

std::string forwardedHost(const HeaderMap& block, std::int64_t localPort, bool hostHeaderRewrite) {
  if (hostHeaderRewrite) return localHostPort(localPort);
  // Looked up by this exact spelling only, as the service writes it.
  if (auto host = block.find("Host");
      host != block.end() && !host->second.empty() && !host->second.front().empty()) {
    return host->second.front();
  }
  return localHostPort(localPort);
}

std::string publicLocation(std::string_view location, std::int64_t localPort,
                           std::string_view publicURL) {
  if (publicURL.empty()) return std::string(location);
  auto parsed = boost::urls::parse_uri(location);
  if (!parsed || !equalsIgnoringCase(parsed->scheme(), "http")) return std::string(location);
  const std::string host = asciiLower(std::string(parsed->encoded_host()));
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return std::string(location);
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  if (port != std::to_string(localPort)) return std::string(location);
  std::string out(publicURL);
  while (!out.empty() && out.back() == '/') out.pop_back();
  const std::string_view path = parsed->encoded_path();
  out += path.empty() ? "/" : path;
  if (parsed->has_query()) {
    out += '?';
    out += parsed->encoded_query();
  }
  if (parsed->has_fragment()) {
    out += '#';
    out += parsed->encoded_fragment();
  }
  return out;
}

namespace {

// The request decoded, its ID taken into `result`; when it does not decode,
// the error is what `result` says.
auto decodeRequestInto(ByteView payload, reqResult& result) {
  auto request = protocol::decodeRequestPayload(payload);
  if (request) {
    result.reqID = request->requestId;
  } else {
    result.errMsg = "parse request: " + request.error().message;
  }
  return request;
}

}  // namespace

reqResult busyResult(ByteView payload, std::string_view why) {
  reqResult result;
  if (!decodeRequestInto(payload, result)) return result;
  result.statusCode = 503;
  result.headers["Content-Type"] = {"text/plain; charset=utf-8"};
  result.headers["Retry-After"] = {"1"};
  const std::string text = "503 Service Unavailable\n\nThe tunnel's client is busy (" +
                           std::string(why) + "); try again shortly.\n";
  result.body.assign(text.begin(), text.end());
  return result;
}

Expected<local::HttpRequest> Link::localCall(const protocol::RequestPayload& request) const {
  const TunnelSettings& config = *settings_;
  const std::int64_t localPort = config.localPort;
  std::string url = localURL(localPort, request.path);
  if (auto fault = pathFault(request.path)) {
    return Error{"create request: parse \"" + url + "\": " + *fault};
  }
  local::HttpRequest call;
  call.method = std::string(request.method);
  call.url = std::move(url);
  call.headers = forwardedHeaders(request.headers, config.devMode);
  call.host = forwardedHost(request.headers, localPort, config.hostHeaderRewrite);
  // A view into the frame's message: the body is written without a copy.
  call.body = request.body;
  return call;
}

void Link::answeredLocally(local::HttpResponse& response) {
  const TunnelSettings& config = *settings_;
  // A redirect the client did not follow goes to the browser; one to the
  // local server itself must lead back through the tunnel.
  if (response.status >= 300 && response.status < 400) {
    if (auto location = response.headers.find("Location"); location != response.headers.end()) {
      for (std::string& value : location->second) {
        value = publicLocation(value, config.localPort, publicURL_);
      }
    }
  }
  // The first page through a tunnel whose local server was not answering at
  // start: the server is up now, so it is probed again, once.
  if (config.devReprobe && response.status < 400 &&
      asciiLower(net::firstHeaderValue(response.headers, "Content-Type")).find("text/html") !=
          std::string::npos) {
    spawn(reprobeDevServer(), "dev server probe");
  }
}

awaitable<reqResult> Link::handleRequest(ByteView payload, std::uint64_t seq) {
  reqResult result;
  auto request = decodeRequestInto(payload, result);
  if (!request) co_return result;
  auto call = localCall(*request);
  if (!call) {
    result.errMsg = call.error().message;
    co_return result;
  }

  if (!httpClient_) httpClient_ = std::make_unique<local::HttpClient>(ioc_);
  local::HttpOptions options;
  options.timeout = settings_->forwardTimeout;
  // No more is read (or inflated) than the service would take: one byte
  // beyond the frame limit already tells the response is too large.
  options.bodyLimit = static_cast<std::size_t>(std::min<std::uint64_t>(responseLimit_, SIZE_MAX));
  // Every response held counts against the budget, and one whose turn has
  // come always passes: it is the answer that frees the others.
  options.mayHold = [this, seq](std::size_t total) {
    return responseBudget_.grow(seq, total, seq == nextToDeliver_);
  };
  local::HttpResult outcome = co_await httpClient_->Do(std::move(*call), std::move(options));
  if (!outcome.ok() && outcome.error->message == local::kHoldRefused) {
    responseBudget_.release(seq);
    co_return busyResult(payload, "it holds too many responses waiting for their turn");
  }
  if (!outcome.ok()) {
    result.errMsg = stagePrefix(outcome.error->stage) + outcome.error->message;
    co_return result;
  }
  answeredLocally(outcome.response);
  result.statusCode = outcome.response.status;
  result.headers = std::move(outcome.response.headers);
  result.body = std::move(outcome.response.body);
  co_return result;
}

awaitable<void> Link::reprobeDevServer() {
  // Once per tunnel: the settings outlive this link.
  std::shared_ptr<TunnelSettings> config = settings_;
  if (!config->devReprobe) co_return;
  auto found = std::move(config->devReprobe);
  config->devReprobe = nullptr;
  const DevProbe probe = co_await probeDevServer(ioc_, config->localPort, kDevProbeTimeout);
  if (probe.server == DevServer::nextDev) config->devMode = true;
  if (probe.server != DevServer::none) found(probe.server);
}

awaitable<void> Link::sendResponse(reqResult& result) {
  auto head = protocol::encodeResponseFrameHead(result.reqID, static_cast<int>(result.statusCode),
                                                result.headers, result.body.size(), responseHead_);
  if (head && head->size() + result.body.size() > responseLimit_) {
    co_await sendError("read response: the response is larger than the tunnel service accepts (" +
                       std::to_string(responseLimit_) + " bytes)");
    co_return;
  }
  if (!head) {
    // A header block over 65535 bytes or a payload over the frame limit
    // would reach the service corrupt, and a head past the service's bound
    // would be refused; its place in the order gets an error.
    co_await sendError(head.error().message);
    co_return;
  }
  // The body follows its head as the rest of the same message, uncopied.
  (void)co_await send(net::OutFrame{std::move(*head), std::move(result.body)});
}

awaitable<void> Link::sendError(std::string_view errMsg) {
  (void)co_await send(protocol::encodeErrorFrame(errMsg));
}

}  // namespace brivvo::tunnel
