#pragma once
// How a server address ("host[:port]", optionally with a scheme in front)
// becomes the link endpoint and the dashboard link.

#include <string>
#include <string_view>

namespace brivvo::tunnel {

struct ServerAddress {
  std::string hostPort;  // the address without any scheme
  bool secure = true;    // wss/https rather than ws/http
};

// Without a scheme, localhost, "localhost:..." and addresses beginning with
// "127.0.0.1" are plain and every other host is secure. A leading "http://"
// or "ws://" forces plain and "https://" or "wss://" forces secure; the
// scheme is stripped, as is a trailing "/".
ServerAddress resolveServerAddress(std::string_view serverURL);

// "ws://host:port/ws/tunnel" or "wss://...".
std::string linkEndpoint(const ServerAddress& address);

// "http" or "https".
inline const char* dashboardScheme(const ServerAddress& address) {
  return address.secure ? "https" : "http";
}

}  // namespace brivvo::tunnel
