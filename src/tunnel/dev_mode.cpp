#include "tunnel/dev_mode.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "net/http_client.h"
#include "net/http_rules.h"
#include "protocol/frame.h"
#include "tunnel/tunnel.h"

namespace brivvo::tunnel {

namespace {

bool inRange(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

// Length of the valid UTF-8 sequence at the start of text, 0 if none.
std::size_t validSequenceLength(std::string_view text) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // range of the second byte; later bytes are 80..BF
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3;
    low = 0xA0;  // no overlong forms
  } else if (inRange(lead, 0xE1, 0xEC) || lead == 0xEE || lead == 0xEF) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3;
    high = 0x9F;  // no surrogates
  } else if (lead == 0xF0) {
    length = 4;
    low = 0x90;  // no overlong forms
  } else if (inRange(lead, 0xF1, 0xF3)) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4;
    high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || !inRange(at(1), low, high)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!inRange(at(i), 0x80, 0xBF)) return 0;
  }
  return length;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string removeInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = validSequenceLength(text);
    if (length == 0) {
      text.remove_prefix(1);  // one byte at a time, as a decoder resynchronises
      continue;
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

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
                            // Idle connections and curl's timer must not keep run() going.
                            io.stop();
                          });
    io.run();

    if (!result || !poweredByNext) return false;
    // A body that broke off still counts with what arrived before the break.
    if (!result->ok() && result->error->stage != net::HttpStage::kBody) return false;
    return hasDevMarker(removeInvalidUTF8(protocol::asText(result->response.body)));
  } catch (const std::exception&) {
    return false;  // the probe never fails the command
  }
}

bool DetectDevMode(std::int64_t localPort) { return DetectDevMode(localPort, kDevProbeTimeout); }

}  // namespace brivvo::tunnel
