/*
 * Splits a server address into host and security flag, then builds the link's WebSocket URL from
 * the two.
 */
#include "tunnel/server_address.h"

namespace brivvo::tunnel {

ServerAddress resolveServerAddress(std::string_view serverURL) {
  struct Scheme {
    std::string_view prefix;
    bool secure;
  };
  static constexpr Scheme kSchemes[] = {
      {"http://", false}, {"ws://", false}, {"https://", true}, {"wss://", true}};
  for (const auto& scheme : kSchemes) {
    if (serverURL.starts_with(scheme.prefix)) {
      std::string_view rest = serverURL.substr(scheme.prefix.size());
      while (rest.ends_with('/')) rest.remove_suffix(1);
      return {std::string(rest), scheme.secure};
    }
  }
  // The name must match whole or be followed by a colon: "localhost:8080" is plain, while
  // "localhost.example" stays secure.
  bool plain = serverURL == "localhost" || serverURL.starts_with("localhost:") ||
               serverURL.starts_with("127.0.0.1");
  return {std::string(serverURL), !plain};
}

std::string linkEndpoint(const ServerAddress& address) {
  return std::string(address.secure ? "wss://" : "ws://") + address.hostPort + "/ws/tunnel";
}

}  // namespace brivvo::tunnel
