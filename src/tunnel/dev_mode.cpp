#include "tunnel/dev_mode.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "net/http_rules.h"
#include "protocol/frame.h"
#include "tunnel/local/http_client.h"
#include "tunnel/tunnel.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace brivvo::tunnel {

bool hasDevMarker(std::string_view page) {
  return page.find("/webpack.js") != std::string_view::npos ||
         page.find("\"development\"") != std::string_view::npos ||
         page.find("\\\"development\\\"") != std::string_view::npos ||
         page.find("__NEXT_RSC") != std::string_view::npos;
}

bool hasViteClient(std::string_view page) {
  return page.find("/@vite/client") != std::string_view::npos;
}

boost::asio::awaitable<DevProbe> probeDevServer(boost::asio::io_context& io, std::int64_t localPort,
                                                std::chrono::milliseconds timeout) {
  local::HttpClient client(io);
  local::HttpRequest request;
  request.method = "GET";
  request.url = "http://localhost:" + std::to_string(localPort) + "/";

  bool poweredByNext = false;
  local::HttpOptions options;
  options.timeout = timeout;
  options.bodyLimit = kDevProbeBodyLimit;
  // The body is read only for Next.js (the header names it) or a page (a
  // Vite page names nothing in its headers).
  options.afterHeaders = [&poweredByNext](const local::HttpResponse& response) {
    poweredByNext =
        asciiLower(net::firstHeaderValue(response.headers, "X-Powered-By")).find("next.js") !=
        std::string::npos;
    const bool page =
        asciiLower(net::firstHeaderValue(response.headers, "Content-Type")).find("text/html") !=
        std::string::npos;
    return poweredByNext || page;
  };
  const local::HttpResult result = co_await client.Do(request, options);
  DevProbe probe;
  // A body that broke off still counts with what arrived before the break.
  if (!result.ok() && result.error->stage != local::HttpStage::kBody) co_return probe;
  probe.answered = true;
  const std::string page = removeInvalidUtf8(protocol::asText(result.response.body));
  if (poweredByNext && hasDevMarker(page)) {
    probe.server = DevServer::nextDev;
  } else if (hasViteClient(page)) {
    probe.server = DevServer::vite;
  }
  co_return probe;
}

DevProbe ProbeDevServer(std::int64_t localPort, std::chrono::milliseconds timeout) {
  try {
    boost::asio::io_context io;
    std::optional<DevProbe> probe;
    boost::asio::co_spawn(io, probeDevServer(io, localPort, timeout),
                          [&](std::exception_ptr error, DevProbe found) {
                            if (!error) probe = found;
                            // Nothing left behind may keep run() going.
                            io.stop();
                          });
    io.run();
    return probe.value_or(DevProbe{});
  } catch (const std::exception&) {
    return DevProbe{};  // the probe never fails the command
  }
}

bool DetectDevMode(std::int64_t localPort, std::chrono::milliseconds timeout) {
  return ProbeDevServer(localPort, timeout).server == DevServer::nextDev;
}

bool DetectDevMode(std::int64_t localPort) { return DetectDevMode(localPort, kDevProbeTimeout); }

}  // namespace brivvo::tunnel
