/*
 * Resolves each server address once and checks both values derived from the result, the WebSocket
 * endpoint and the dashboard scheme, so the two must agree on plain or secure.
 */
#include "tunnel/server_address.h"

#include <gtest/gtest.h>

namespace brivvo::tunnel {
namespace {

TEST(ServerAddress, SchemeAndEndpoint) {
  struct Case {
    const char* address;
    const char* endpoint;
    const char* dashboard;
  };
  // Without a scheme the host decides: localhost and the 127.0.0.x rows are plain, while
  // localhostx, localhost.test and upper-case LOCALHOST get wss, so localhost must match whole and
  // in lower case.
  const Case cases[] = {
      {"localhost:3000", "ws://localhost:3000/ws/tunnel", "http"},
      {"localhost", "ws://localhost/ws/tunnel", "http"},
      {"127.0.0.1:8000", "ws://127.0.0.1:8000/ws/tunnel", "http"},
      {"127.0.0.15", "ws://127.0.0.15/ws/tunnel", "http"},
      {"localhostx", "wss://localhostx/ws/tunnel", "https"},
      {"localhost.test:80", "wss://localhost.test:80/ws/tunnel", "https"},
      {"LOCALHOST:80", "wss://LOCALHOST:80/ws/tunnel", "https"},
      {"10.0.0.1:8080", "wss://10.0.0.1:8080/ws/tunnel", "https"},
      {"tunnel.example.com", "wss://tunnel.example.com/ws/tunnel", "https"},
      // A scheme in front chooses plain or secure and is not repeated.
      {"http://tunnel.example.com:8080", "ws://tunnel.example.com:8080/ws/tunnel", "http"},
      {"https://localhost:7800/", "wss://localhost:7800/ws/tunnel", "https"},
      {"ws://example.org", "ws://example.org/ws/tunnel", "http"},
      {"wss://127.0.0.1:9", "wss://127.0.0.1:9/ws/tunnel", "https"},
  };
  for (const auto& c : cases) {
    ServerAddress address = resolveServerAddress(c.address);
    EXPECT_EQ(linkEndpoint(address), c.endpoint) << c.address;
    // Compares characters, since EXPECT_EQ on two C strings would compare their pointers.
    EXPECT_STREQ(dashboardScheme(address), c.dashboard) << c.address;
  }
}

}  // namespace
}  // namespace brivvo::tunnel
