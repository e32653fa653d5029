#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <random>

#include "auth/auth.h"
#include "cmd/local_target.h"
#include "cmd/root.h"
#include "tunnel/backoff.h"
#include "tunnel/server_address.h"
#include "tunnel/tunnel.h"
#include "util/log.h"

namespace brivvo::cmd {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// At most one line about failed attempts to come back in this long.
constexpr auto kAttemptReportEvery = std::chrono::seconds(30);

constexpr std::string_view kDevServerDetected = "✓ Dev server detected — auto-optimizing headers\n";
// Vite refuses requests for host names it was not told of.
constexpr std::string_view kViteHint =
    "✓ Vite dev server detected — on a real domain, start the tunnel with --host-header rewrite "
    "(or add the tunnel's host to Vite's server.allowedHosts)\n";

// Tests shorten the keep-alive so a dead link is noticed in seconds.
std::chrono::milliseconds keepAliveSetting() {
  const char* value = std::getenv("BRIVVO_TEST_KEEPALIVE_MS");
  if (value == nullptr || *value == '\0') return tunnel::kDefaultKeepAlive;
  char* end = nullptr;
  const long long ms = std::strtoll(value, &end, 10);
  if (*end != '\0' || ms <= 0) return tunnel::kDefaultKeepAlive;
  return std::chrono::milliseconds(ms);
}

// Watches SIGINT and SIGTERM from the banner on, so a stop that comes before
// serving starts, or between links while the tunnel comes back, is never
// missed (a stop while dialling takes effect once the dial ends).
class StopWatch {
 public:
  StopWatch() : signals_(io_, SIGINT, SIGTERM), timer_(io_) {
    signals_.async_wait([this](boost::system::error_code ec, int) {
      if (!ec) stopped_ = true;
      timer_.cancel();
    });
  }
  // True once a stop signal came.
  bool stopped() {
    io_.restart();
    io_.poll();
    return stopped_;
  }
  // Waits; false when a stop signal came first.
  bool sleep(std::chrono::milliseconds wait) {
    timer_.expires_after(wait);
    timer_.async_wait([](boost::system::error_code) {});
    io_.restart();
    while (!stopped_ && io_.run_one() > 0 && timer_.expiry() > Clock::now()) {
    }
    return !stopped();
  }

 private:
  asio::io_context io_;
  asio::signal_set signals_;
  asio::steady_timer timer_;
  bool stopped_ = false;
};

}  // namespace

Expected<void> runTunnel(const TunnelOptions& options, std::ostream& out) {
  if (options.port == 0 && options.url.empty()) return Error{"specify --port or --url"};
  // Every check of the options comes before the configuration is read or
  // anything is dialled.
  auto localPort = resolveLocalPort(options.port, options.url);
  if (!localPort) return localPort.error();

  std::string serverURL = getServerURL();
  std::string projectID = auth::GenerateToken();
  tunnel::ServerAddress address = tunnel::resolveServerAddress(serverURL);
  const auto keepAlive = keepAliveSetting();

  const tunnel::DevProbe probe = tunnel::ProbeDevServer(*localPort);
  bool devServerFound = probe.server == tunnel::DevServer::nextDev;
  bool devMode = options.dev || devServerFound;
  if (devMode) {
    out << (devServerFound ? kDevServerDetected : "✓ Dev mode forced via --dev\n");
  }
  if (probe.server == tunnel::DevServer::vite) out << kViteHint;
  // Shown before connecting, so it is seen also when Connect fails or hangs.
  out.flush();
  // Nothing answered (a server still starting, or a slow first compile):
  // the first page through the tunnel brings a second look.
  bool reprobe = !probe.answered && !options.dev;
  auto onReprobe = [&](tunnel::DevServer found) {
    reprobe = false;
    if (found == tunnel::DevServer::nextDev) {
      devMode = true;
      out << kDevServerDetected;
    } else if (found == tunnel::DevServer::vite) {
      out << kViteHint;
    }
    out.flush();
  };
  auto makeTunnel = [&](bool withDevMode) {
    auto made = tunnel::Tunnel::NewTunnel(*localPort, serverURL);
    if (!options.apiKey.empty()) made->SetAPIKey(options.apiKey);
    made->SetHostHeaderRewrite(options.hostHeader == "rewrite");
    if (options.tcp) made->SetTCPMode(true);
    made->SetDevMode(withDevMode);
    if (reprobe) made->SetDevReprobe(onReprobe);
    made->SetKeepAlive(keepAlive);
    return made;
  };

  auto session = makeTunnel(devMode);
  auto publicURL = session->Connect(projectID);
  if (!publicURL) return publicURL.error().wrap("connect: ");

  out << "Tunnel created!\n"
      << "✓ Your URL: " << *publicURL << "\n"
      << "✓ Local:    localhost:" << *localPort << "\n"
      << "✓ Dashboard: " << tunnel::dashboardScheme(address) << "://" << address.hostPort
      << "/dashboard?token=" << projectID << "\n";
  std::int64_t tcpPort = session->GetTCPPort();
  if (tcpPort > 0) out << "✓ TCP Port: " << tcpPort << "\n";
  // From the moment the user is told how to stop, a stop is never missed:
  // not before serving starts, nor between links when reconnecting.
  StopWatch stops;
  out << "Press Ctrl+C to stop\n";
  out.flush();

  std::string url = *publicURL;
  std::mt19937 spreadSource{std::random_device{}()};
  std::uniform_real_distribution<double> spread(0.0, 1.0);
  for (;;) {
    if (stops.stopped()) return {};
    auto ended = session->Run();
    if (!ended) return ended.error();
    if (!*ended) return {};  // a stop signal
    log::Printf(**ended);
    if (!options.reconnect) return Error{};  // told; status 1
    const std::string secret = session->ResumeSecret();
    session.reset();

    tunnel::Backoff backoff;
    int failed = 0;
    std::optional<Clock::time_point> lastReport;
    for (;;) {
      if (!stops.sleep(backoff.next(spread(spreadSource)))) return {};
      auto next = makeTunnel(devMode);
      next->SetResumeSecret(secret);
      auto again = next->Connect(projectID);
      if (again) {
        session = std::move(next);
        if (*again == url) {
          out << "✓ Reconnected: " << *again << "\n";
        } else {
          out << "✓ Reconnected, URL changed (the old one no longer works): " << *again << "\n";
          url = *again;
        }
        if (session->GetTCPPort() != tcpPort) {
          tcpPort = session->GetTCPPort();
          if (tcpPort > 0) out << "✓ TCP Port changed: " << tcpPort << "\n";
        }
        out.flush();
        break;
      }
      ++failed;
      const auto now = Clock::now();
      if (!lastReport || now - *lastReport >= kAttemptReportEvery) {
        lastReport = now;
        log::Printf("reconnect attempt " + std::to_string(failed) +
                    " failed: " + again.error().message);
      }
    }
  }
}

}  // namespace brivvo::cmd
