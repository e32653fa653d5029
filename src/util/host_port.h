#pragma once
// Splitting "host[:port]" the way URLs and Host headers write it.

#include <cstdint>
#include <string>
#include <string_view>

namespace brivvo {

struct HostAndPort {
  std::string_view host;   // without the brackets of an IPv6 literal
  std::string_view port;   // the text after the colon; empty when none
  bool bracketed = false;  // the host was written as "[...]"
  bool hasPort = false;    // a port separator was there (the port may still be empty)
  bool wellFormed = true;  // false for "[..." without "]" or "[...]" followed by other than ":"
};

// "name", "name:port", "1.2.3.4:port", "[::1]", "[::1]:port". Text with more
// than one colon outside brackets is an IPv6 address written without them,
// so it has no port.
constexpr HostAndPort splitHostPort(std::string_view authority) {
  HostAndPort out;
  if (!authority.empty() && authority.front() == '[') {
    out.bracketed = true;
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      out.host = authority.substr(1);
      out.wellFormed = false;
      return out;
    }
    out.host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return out;
    if (rest.front() != ':') {
      out.wellFormed = false;
      return out;
    }
    out.hasPort = true;
    out.port = rest.substr(1);
    return out;
  }
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos || authority.find(':', colon + 1) != std::string_view::npos) {
    out.host = authority;
    return out;
  }
  out.host = authority.substr(0, colon);
  out.hasPort = true;
  out.port = authority.substr(colon + 1);
  return out;
}

// "host:port", with brackets around an IPv6 address, as splitHostPort
// reads it back.
inline std::string joinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

}  // namespace brivvo
