/*
 * Pins down how the local port of a tunnel is derived from a port number and a URL, and which
 * message each bad input gives. localPortFromURL works on the URL alone, while resolveLocalPort
 * weighs it against a port value. Both return a port or an error, so the table loops check ok()
 * before reading either side.
 */
#include "cmd/local_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivvo::cmd {
namespace {

TEST(LocalPortFromURL, TakesTheExplicitPortOrTheSchemeDefault) {
  struct Case {
    std::string url;
    std::int64_t port;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8080", 8080}, {"http://localhost:8080/some/path?q=1", 8080},
      {"http://localhost", 80},        {"https://localhost", 443},
      {"HTTP://LocalHost:3000", 3000}, {"http://localhost:", 80},
      {"http://127.0.0.1:5173", 5173}, {"http://127.1.2.3:9", 9},
      {"http://[::1]:4000/", 4000},    {"https://user@localhost:8443", 8443},
  };
  for (const auto& c : cases) {
    auto port = localPortFromURL(c.url);
    ASSERT_TRUE(port.ok()) << c.url << ": " << port.error().message;
    EXPECT_EQ(*port, c.port) << c.url;
  }
}

TEST(LocalPortFromURL, RefusesWhatIsNotALocalWebServer) {
  struct Case {
    std::string url;
    std::string message;
  };
  // Without slashes, localhost:8080 reads as a scheme named localhost, so it fails on the scheme.
  // With one slash, http:/localhost:80 has no host part at all, so it fails on the host. A number
  // far too long for any integer type gets the same range message as 65536.
  const std::vector<Case> cases = {
      {"ftp://localhost:21", "invalid --url \"ftp://localhost:21\": scheme must be http or https"},
      {"ws://localhost:21", "invalid --url \"ws://localhost:21\": scheme must be http or https"},
      {"localhost:8080", "invalid --url \"localhost:8080\": scheme must be http or https"},
      {"http://example.com:80",
       "invalid --url \"http://example.com:80\": host must be localhost or a loopback address"},
      {"http://10.0.0.1:80",
       "invalid --url \"http://10.0.0.1:80\": host must be localhost or a loopback address"},
      {"http://[::2]:80",
       "invalid --url \"http://[::2]:80\": host must be localhost or a loopback address"},
      {"http://localhostx:80",
       "invalid --url \"http://localhostx:80\": host must be localhost or a loopback address"},
      {"http:/localhost:80",
       "invalid --url \"http:/localhost:80\": host must be localhost or a loopback address"},
      {"http://localhost:0", "invalid --url \"http://localhost:0\": port must be from 1 to 65535"},
      {"http://localhost:65536",
       "invalid --url \"http://localhost:65536\": port must be from 1 to 65535"},
      {"http://localhost:99999999999999999999999",
       "invalid --url \"http://localhost:99999999999999999999999\": port must be from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto port = localPortFromURL(c.url);
    ASSERT_FALSE(port.ok()) << c.url << " gave " << *port;
    EXPECT_EQ(port.error().message, c.message);
  }
  // These fail before scheme, host or port can be judged. Only the start of the message is
  // compared, so the reason in the parentheses may change freely.
  for (const char* unparsable : {"::", "http://local host", "not a url", "http://[::1"}) {
    auto port = localPortFromURL(unparsable);
    ASSERT_FALSE(port.ok()) << unparsable;
    EXPECT_TRUE(port.error().message.starts_with(std::string("invalid --url \"") + unparsable +
                                                 "\": cannot parse it as a URL ("))
        << port.error().message;
  }
}

// A non-zero port beats the one in the URL. Port 0 counts as not given only when a URL is there to
// supply one; with an empty URL it is refused as out of range.
TEST(ResolveLocalPort, PortWinsUrlFillsInRangeIsChecked) {
  EXPECT_EQ(*resolveLocalPort(3000, ""), 3000);
  EXPECT_EQ(*resolveLocalPort(0, "http://localhost:8080"), 8080);
  EXPECT_EQ(*resolveLocalPort(3000, "http://localhost:8080"), 3000);
  EXPECT_EQ(*resolveLocalPort(65535, ""), 65535);

  struct Case {
    // Wider than a port needs, so that 70000 and -5 reach the range check intact. In 16 unsigned
    // bits 70000 would wrap to 4464 and pass.
    std::int64_t port;
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {70000, "", "invalid port 70000: must be from 1 to 65535"},
      {-5, "", "invalid port -5: must be from 1 to 65535"},
      {0, "", "invalid port 0: must be from 1 to 65535"},
      // A bad URL is refused even when --port is given.
      {3000, "ftp://localhost", "invalid --url \"ftp://localhost\": scheme must be http or https"},
  };
  for (const auto& c : cases) {
    auto port = resolveLocalPort(c.port, c.url);
    ASSERT_FALSE(port.ok()) << c.port << " " << c.url;
    EXPECT_EQ(port.error().message, c.message);
  }
}

}  // namespace
}  // namespace brivvo::cmd
