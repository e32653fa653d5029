// What a page reads from a request: query and form values, percent-decoded,
// and whether an Origin is the service's own.

#include <optional>
#include <string>
#include <string_view>

#include "server/pages/pages.h"
#include "util/ascii.h"
#include "util/host_port.h"

namespace brivvo::server {
namespace {

std::optional<std::string> pairValue(std::string_view pairs, std::string_view name,
                                     bool plusIsSpace) {
  while (!pairs.empty()) {
    auto amp = pairs.find('&');
    std::string_view pair = pairs.substr(0, amp);
    pairs = amp == std::string_view::npos ? std::string_view() : pairs.substr(amp + 1);
    auto equals = pair.find('=');
    std::string_view key = pair.substr(0, equals);
    if (percentDecode(key, plusIsSpace) != name) continue;
    return percentDecode(equals == std::string_view::npos ? "" : pair.substr(equals + 1),
                         plusIsSpace);
  }
  return std::nullopt;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// Scheme, host and port of an origin against those of an authority.
bool sameOrigin(std::string_view origin, std::string_view scheme, std::string_view domain) {
  auto separator = origin.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string originScheme = asciiLower(origin.substr(0, separator));
  std::string_view authority = origin.substr(separator + 3);
  // An origin is scheme and authority only: no path, no user part.
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) {
    return false;
  }
  const std::string ownScheme = asciiLower(scheme);
  if (originScheme != ownScheme) return false;
  const std::string originAuthority = asciiLower(authority);
  const std::string ownAuthority = asciiLower(domain);
  const HostAndPort originSplit = splitHostPort(originAuthority);
  const HostAndPort ownSplit = splitHostPort(ownAuthority);
  if (!originSplit.wellFormed || !ownSplit.wellFormed) return false;
  std::string originPort(originSplit.port);
  std::string ownPort(ownSplit.port);
  if (originPort.empty()) originPort = defaultPort(originScheme);
  if (ownPort.empty()) ownPort = defaultPort(ownScheme);
  return !originSplit.host.empty() && originSplit.host == ownSplit.host &&
         originSplit.bracketed == ownSplit.bracketed && originPort == ownPort;
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
        hexDigitValue(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  return pairValue(query, name, /*plusIsSpace=*/false);
}

std::optional<std::string> formValue(std::string_view body, std::string_view name) {
  return pairValue(body, name, /*plusIsSpace=*/true);
}

bool isOwnOrigin(std::string_view origin, std::string_view scheme, std::string_view domain,
                 std::string_view requestHost) {
  if (sameOrigin(origin, scheme, domain)) return true;
  return isAddressHost(requestHost) && sameOrigin(origin, scheme, requestHost);
}

}  // namespace brivvo::server
