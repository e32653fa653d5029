// Splitting host:port, IPv6 brackets included.

#include "util/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace brivvo {
namespace {

TEST(HostPort, Split) {
  struct Case {
    std::string_view text;
    std::string_view host;
    std::string_view port;
    // Tells "example.com:" from "example.com": the port text is empty in both, but only the first
    // has the colon.
    bool hasPort;
    bool wellFormed;
  };
  // One colon splits host from port, while "::1" has several and is taken whole as the host. A
  // malformed bracket still yields a host: "[::1]x" gives "::1", and wellFormed alone shows the
  // trouble.
  const Case cases[] = {
      {"example.com", "example.com", "", false, true},
      {"example.com:8080", "example.com", "8080", true, true},
      {"example.com:", "example.com", "", true, true},
      {"127.0.0.1:7800", "127.0.0.1", "7800", true, true},
      {"[::1]", "::1", "", false, true},
      {"[::1]:443", "::1", "443", true, true},
      {"::1", "::1", "", false, true},  // IPv6 without brackets has no port
      {"[::1", "::1", "", false, false},
      {"[::1]x", "::1", "", false, false},
      {"", "", "", false, true},
  };
  for (const auto& c : cases) {
    auto split = splitHostPort(c.text);
    EXPECT_EQ(split.host, c.host) << c.text;
    EXPECT_EQ(split.port, c.port) << c.text;
    EXPECT_EQ(split.hasPort, c.hasPort) << c.text;
    EXPECT_EQ(split.wellFormed, c.wellFormed) << c.text;
  }
}

}  // namespace
}  // namespace brivvo
