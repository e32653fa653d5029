// The link through real proxies started on loopback: tinyproxy for HTTP
// CONNECT and microsocks for SOCKS5. Loopback targets are never proxied, so
// the client reaches the fake service through this machine's own host name.

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "net/websocket.h"
#include "support/fake_tunnel_service.h"
#include "support/subprocess.h"

namespace brivvo::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::FakeTunnelService;
using testing::runAwaitable;
using testsupport::Subprocess;
using testsupport::TempDir;

// The buffer starts zeroed and gethostname gets one byte less than its size, so a name cut short
// still ends in a zero. A failed call gives an empty string, which SetUp turns into a skip.
std::string ownHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// True when every address the name resolves to is a loopback address.
bool resolvesToLoopbackOnly(const std::string& host) {
  addrinfo hints{};
  // The family stays unspecified, so IPv4 and IPv6 addresses both come back; naming a socket type
  // avoids repeats of an address for other types.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  // An empty list counts as not loopback. From here an address can clear the flag but not set it
  // again, so a single outside address decides the answer.
  bool loopback = found != nullptr;
  for (addrinfo* it = found; it; it = it->ai_next) {
    if (it->ai_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(it->ai_addr);
      loopback = loopback && (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    } else if (it->ai_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(it->ai_addr);
      loopback = loopback && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    } else {
      loopback = false;
    }
  }
  ::freeaddrinfo(found);
  return loopback;
}

// Binding to port 0 lets the system pick a port. The acceptor closes on return, which leaves the
// port for a proxy to bind, or with no listener, as the dead proxy in BypassesAndFailures needs.
std::uint16_t freePort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Polls by connecting, since a started process says nothing about when its socket is open. The
// deadline is checked between tries, and a successful probe is dropped at once without sending a
// byte.
bool acceptsConnections(std::uint16_t port, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try gets a new socket, so a refused connect leaves no state behind for the next one.
    asio::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // Appended after PATH, so a program found through PATH wins, while one in /usr/sbin is still
  // found when PATH leaves that directory out.
  dirs += ":/usr/sbin:/usr/bin";
  std::size_t start = 0;
  // Walks the colon-separated list. For "/a:/b" (size 5) the entries are 0 to 2 and 3 to 5; start
  // then becomes 6 and the loop ends. The last entry has no colon after it, so its end is the size
  // of the string.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

using Env = std::map<std::string, std::string>;

DialOptions optionsWith(Env vars, const std::string& caFile = {}) {
  DialOptions options;
  // The lambda owns the map, so the options stay usable after this function returns. Names are
  // matched with their case: a test that sets http_proxy leaves HTTP_PROXY unset.
  options.env = [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // Shorter than the 20 s dialTo gives runAwaitable, so the dial's own limit comes first.
  options.timeout = std::chrono::seconds(10);
  options.extraCaFile = caFile;
  return options;
}

// Each test starts a fake service and a proxy, then dials the service by host name with variables
// that point at the proxy. Proxies and services are locals of the tests, so they go before the
// fixture's members do.
class ProxyDial : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = ownHostName();
    if (host_.empty() || !resolvesToLoopbackOnly(host_)) {
      GTEST_SKIP() << "this machine's host name \"" << host_
                   << "\" does not resolve to loopback only, so the fake service cannot be "
                      "reached through a proxy here";
    }
  }

  // Starts a proxy program and waits until it listens on `port`.
  std::unique_ptr<Subprocess> startProxy(const std::string& program, std::vector<std::string> args,
                                         std::uint16_t port) {
    // Returns null once a failure is recorded. ADD_FAILURE does not stop the test, so callers must
    // check the pointer before they dial.
    std::string path = findProgram(program);
    if (path.empty()) {
      ADD_FAILURE() << program << " is not installed (scripts/bootstrap installs it)";
      return nullptr;
    }
    Subprocess::Options options;
    options.program = path;
    options.args = std::move(args);
    options.env = testsupport::minimalEnvironment(home_.path());
    auto process = std::make_unique<Subprocess>(std::move(options));
    if (!acceptsConnections(port, std::chrono::seconds(5))) {
      // The process's error output is read here, before the return destroys the process.
      ADD_FAILURE() << program << " did not start listening: " << process->errSoFar();
      return nullptr;
    }
    return process;
  }

  // tinyproxy in the foreground, allowing CONNECT to the given ports only.
  std::unique_ptr<Subprocess> startTinyproxy(std::uint16_t port,
                                             const std::vector<std::uint16_t>& targets,
                                             const std::string& basicAuth = {}) {
    std::string config = home_ / "tinyproxy.conf";
    std::ofstream out(config);
    out << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
        << "LogLevel Connect\nAllow 127.0.0.1\n";
    // Once a ConnectPort line is present, tinyproxy refuses CONNECT to ports not listed, so the
    // port of every service a test dials must be in targets.
    for (auto target : targets) out << "ConnectPort " << target << "\n";
    // The value is the user and the password with a space between them, as in "alice s3cret", not
    // the colon form a proxy URL uses.
    if (!basicAuth.empty()) out << "BasicAuth " << basicAuth << "\n";
    // Closing flushes the file, so tinyproxy finds the whole configuration when it starts.
    out.close();
    return startProxy("tinyproxy", {"-d", "-c", config}, port);
  }

  std::unique_ptr<Subprocess> startMicrosocks(std::uint16_t port, const std::string& user = {},
                                              const std::string& password = {}) {
    std::vector<std::string> args{"-i", "127.0.0.1", "-p", std::to_string(port)};
    // A password without a user is ignored, and the proxy then asks for no credentials.
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
    return startProxy("microsocks", std::move(args), port);
  }

  std::string urlFor(const FakeTunnelService& service, bool tls) const {
    return std::string(tls ? "wss://" : "ws://") + host_ + ":" + std::to_string(service.port()) +
           "/ws/tunnel";
  }

  // The endpoint is bound to ioc_, so its later reads and writes must be run on that same context,
  // as expectLinkWorks does.
  Expected<std::unique_ptr<WebSocketEndpoint>> dialTo(const std::string& url, DialOptions options) {
    return runAwaitable(ioc_, dial(ioc_.get_executor(), url, std::move(options)), 20s);
  }

  // Dials through the options, registers one message and reads the reply: the
  // whole link works end to end.
  void expectLinkWorks(const std::string& url, DialOptions options, FakeTunnelService& service) {
    // The ASSERT macros return from this helper alone; the calling test carries on after a
    // failure. The service passed in must be the one the URL leads to, as its registration is
    // compared with the bytes sent.
    auto dialed = dialTo(url, std::move(options));
    ASSERT_TRUE(dialed.ok()) << dialed.error().message;
    protocol::Bytes hello{'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(runAwaitable(ioc_, (*dialed)->write(hello, false)).ok());
    EXPECT_EQ(service.registration(), hello);
    auto reply = runAwaitable(ioc_, (*dialed)->read());
    ASSERT_TRUE(reply.ok()) << reply.error().message;
  }

  std::string host_;
  TempDir home_;
  asio::io_context ioc_;
};

TEST_F(ProxyDial, HttpConnectCarriesWsAndWss) {
  FakeTunnelService plain;
  FakeTunnelService secure({.tls = true});
  std::uint16_t port = freePort();
  auto proxy = startTinyproxy(port, {plain.port(), secure.port()});
  ASSERT_TRUE(proxy);
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(port);

  expectLinkWorks(urlFor(plain, false), optionsWith({{"HTTP_PROXY", proxyURL}}), plain);
  // A direct connection would pass expectLinkWorks too; the proxy's log is what shows that the
  // link went through it. The log line may come late, hence the wait.
  EXPECT_TRUE(proxy->waitForOutput("CONNECT " + host_ + ":" + std::to_string(plain.port()), 5s))
      << proxy->outSoFar();

  // A wss URL takes its proxy from the https variable, here in lower case, and the service's own
  // CA file lets its certificate verify.
  expectLinkWorks(urlFor(secure, true), optionsWith({{"https_proxy", proxyURL}}, secure.caFile()),
                  secure);
  EXPECT_TRUE(proxy->waitForOutput("CONNECT " + host_ + ":" + std::to_string(secure.port()), 5s))
      << proxy->outSoFar();
}

TEST_F(ProxyDial, HttpConnectCredentials) {
  FakeTunnelService service;
  std::uint16_t port = freePort();
  auto proxy = startTinyproxy(port, {service.port()}, "alice s3cret");
  ASSERT_TRUE(proxy);
  const std::string at = "127.0.0.1:" + std::to_string(port);

  expectLinkWorks(urlFor(service, false),
                  optionsWith({{"HTTP_PROXY", "http://alice:s3cret@" + at}}), service);

  for (const std::string& proxyURL : {"http://alice:wrong@" + at, "http://" + at}) {
    SCOPED_TRACE(proxyURL);
    auto refused = dialTo(urlFor(service, false), optionsWith({{"HTTP_PROXY", proxyURL}}));
    ASSERT_FALSE(refused.ok());
    // tinyproxy says 407 without credentials and 401 with wrong ones.
    EXPECT_TRUE(refused.error().message.starts_with("proxy refused CONNECT: HTTP/1.0 40"))
        << refused.error().message;
    // The error text must not repeat the password from the proxy URL.
    EXPECT_EQ(refused.error().message.find("wrong"), std::string::npos);
  }
}

TEST_F(ProxyDial, Socks5CarriesWsAndWss) {
  FakeTunnelService plain;
  FakeTunnelService secure({.tls = true});
  std::uint16_t port = freePort();
  auto proxy = startMicrosocks(port);
  ASSERT_TRUE(proxy);
  std::string proxyURL = "socks5://127.0.0.1:" + std::to_string(port);
  expectLinkWorks(urlFor(plain, false), optionsWith({{"HTTP_PROXY", proxyURL}}), plain);
  expectLinkWorks(urlFor(secure, true), optionsWith({{"HTTPS_PROXY", proxyURL}}, secure.caFile()),
                  secure);
}

TEST_F(ProxyDial, Socks5Credentials) {
  FakeTunnelService service;
  std::uint16_t port = freePort();
  auto proxy = startMicrosocks(port, "bob", "hunter2");
  ASSERT_TRUE(proxy);
  const std::string at = "127.0.0.1:" + std::to_string(port);

  expectLinkWorks(urlFor(service, false),
                  optionsWith({{"HTTP_PROXY", "socks5h://bob:hunter2@" + at}}), service);

  struct Case {
    std::string proxyURL;
    std::string error;
  };
  // The two refusals come at different steps of SOCKS5: a wrong password fails after a method is
  // agreed, while a URL without credentials fails when the method is chosen.
  const Case cases[] = {
      {"socks5://bob:nope@" + at, "socks5: user name or password rejected"},
      {"socks5://" + at, "socks5: no acceptable authentication method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxyURL);
    auto refused = dialTo(urlFor(service, false), optionsWith({{"HTTP_PROXY", c.proxyURL}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, c.error);
  }
}

TEST_F(ProxyDial, BypassesAndFailures) {
  FakeTunnelService service;
  // Nothing listens here: a dial that uses this proxy fails.
  const std::uint16_t deadPort = freePort();
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(deadPort);
  const std::string port = std::to_string(service.port());

  {
    SCOPED_TRACE("the proxy is used when set");
    // This case gives the later ones their meaning: the dead proxy does make a dial fail, so a
    // link that works with the same proxy set must have gone around it.
    auto failed = dialTo(urlFor(service, false), optionsWith({{"HTTP_PROXY", deadProxy}}));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message,
              "dial proxy 127.0.0.1:" + std::to_string(deadPort) + ": Connection refused");
  }
  {
    SCOPED_TRACE("NO_PROXY names the host");
    // The host is the second entry of the list, so the match has to look past the first comma.
    expectLinkWorks(urlFor(service, false),
                    optionsWith({{"HTTP_PROXY", deadProxy}, {"NO_PROXY", "example.com," + host_}}),
                    service);
  }
  {
    SCOPED_TRACE("no_proxy with the port");
    expectLinkWorks(urlFor(service, false),
                    optionsWith({{"http_proxy", deadProxy}, {"no_proxy", host_ + ":" + port}}),
                    service);
  }
  // No bypass list is set here: the loopback target alone makes the dial go direct. The URL is
  // built by hand because urlFor uses the machine's host name.
  for (const char* loopback : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(loopback);
    expectLinkWorks(std::string("ws://") + loopback + ":" + port + "/ws/tunnel",
                    optionsWith({{"HTTP_PROXY", deadProxy}, {"HTTPS_PROXY", deadProxy}}), service);
  }
  {
    SCOPED_TRACE("unsupported scheme");
    auto failed =
        dialTo(urlFor(service, false), optionsWith({{"HTTP_PROXY", "ftp://127.0.0.1:21"}}));
    ASSERT_FALSE(failed.ok());
    // The error names the scheme and not a failed connection, unlike the refused dial of the first
    // case.
    EXPECT_EQ(failed.error().message, "unsupported proxy scheme \"ftp\"");
  }
}

}  // namespace
}  // namespace brivvo::net
