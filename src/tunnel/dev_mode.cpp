#include "tunnel/dev_mode.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "net/http_client.h"
#include "net/http_rules.h"
#include "protocol/frame.h"
#include "tunnel/tunnel.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace brivvo::tunnel {

bool hasDevMarker(std::string_view page) {
  return page.find("/webpack.js") != std::string_view::npos ||
         page.find("\"development\"") != std::string_view::npos ||
         page.find("__NEXT_RSC") != std::string_view::npos;
}

bool DetectDevMode(std::int64_t localPort, std::chrono::milliseconds timeout) {
  try {
    boost::asio::io_context io;
    net::HttpClient client(io);
    net::HttpRequest request;
    request.method = "GET";
    request.url = "http://localhost:" + std::to_string(localPort) + "/";

    bool poweredByNext = false;
    net::HttpOptions options;
    options.timeout = timeout;
    options.bodyLimit = kDevProbeBodyLimit;
    // Stops the transfer before the body unless the header names the framework.
    options.afterHeaders = [&poweredByNext](const net::HttpResponse& response) {
      poweredByNext =
          asciiLower(net::firstHeaderValue(response.headers, "X-Powered-By")).find("next.js") !=
          std::string::npos;
      return poweredByNext;
    };

    std::optional<net::HttpResult> result;
    boost::asio::co_spawn(io, client.Do(std::move(request), std::move(options)),
                          [&](std::exception_ptr error, net::HttpResult outcome) {
                            if (!error) result = std::move(outcome);
                            // Nothing left behind may keep run() going.
                            io.stop();
                          });
    io.run();

    if (!result || !poweredByNext) return false;
    // A body that broke off still counts with what arrived before the break.
    if (!result->ok() && result->error->stage != net::HttpStage::kBody) return false;
    return hasDevMarker(removeInvalidUtf8(protocol::asText(result->response.body)));
  } catch (const std::exception&) {
    return false;  // the probe never fails the command
  }
}

bool DetectDevMode(std::int64_t localPort) { return DetectDevMode(localPort, kDevProbeTimeout); }

}  // namespace brivvo::tunnel
