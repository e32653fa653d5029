/*
 * Settles which local port to use from a port number and an optional URL. resolveLocalPort passes
 * a non-empty URL to localPortFromURL, which checks its syntax, scheme, host and port in that
 * order and stops at the first failure. The port number then wins unless it is 0, and the range is
 * checked last.
 */
#include "cmd/local_target.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <string>

#include "cmd/flag_values.h"
#include "util/ascii.h"

namespace brivvo::cmd {

namespace {

constexpr std::int64_t kMaxPort = 65535;

Error badURL(std::string_view url, const std::string& reason) {
  return Error{"invalid --url " + quoted(url) + ": " + reason};
}

bool isLoopback(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::name: {
      std::string host = asciiLower(url.encoded_host());
      return host == "localhost" || host == "localhost.";
    }
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    default:
      return false;
  }
}

}  // namespace

Expected<std::int64_t> localPortFromURL(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    return badURL(text, "cannot parse it as a URL (" + parsed.error().message() +
                            "); expected a form such as http://localhost:8080");
  }
  const boost::urls::url_view& url = *parsed;
  std::string scheme = asciiLower(url.scheme());
  // "localhost:8080" without a scheme is refused here and not by the parser, which reads
  // "localhost" as the scheme.
  if (scheme != "http" && scheme != "https") return badURL(text, "scheme must be http or https");
  if (!url.has_authority() || !isLoopback(url)) {
    return badURL(text, "host must be localhost or a loopback address");
  }
  std::string_view port = url.port();
  if (port.empty()) return scheme == "https" ? 443 : 80;
  // The URL grammar allows any run of digits; read it with a bound.
  std::int64_t value = 0;
  for (char c : port) {
    value = value * 10 + (c - '0');
    // Stopping at the first excess keeps the value at 655359 or below, however many digits follow.
    if (value > kMaxPort) break;
  }
  if (value < 1 || value > kMaxPort) return badURL(text, "port must be from 1 to 65535");
  return value;
}

Expected<std::int64_t> resolveLocalPort(std::int64_t port, std::string_view url) {
  std::int64_t localPort = port;
  if (!url.empty()) {
    // The URL is checked even when the port number will win, so a bad one fails either way.
    auto fromURL = localPortFromURL(url);
    if (!fromURL) return fromURL.error();
    if (localPort == 0) localPort = *fromURL;
  }
  if (localPort < 1 || localPort > kMaxPort) {
    return Error{"invalid port " + std::to_string(localPort) + ": must be from 1 to 65535"};
  }
  return localPort;
}

}  // namespace brivvo::cmd
