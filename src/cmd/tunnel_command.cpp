// The tunnel command: one task on one io_context from the probe to the end.
// A stop signal (once the user has been told how to stop) cancels that task,
// so whatever it waits on ends at once: serving, the pause before coming
// back, or the dial of a new link.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <random>

#include "auth/auth.h"
#include "cmd/local_target.h"
#include "cmd/root.h"
#include "protocol/address_block.h"
#include "tunnel/backoff.h"
#include "tunnel/registration.h"
#include "tunnel/server_address.h"
#include "tunnel/tunnel.h"
#include "util/log.h"
#include "util/report_escaped.h"

namespace brivvo::cmd {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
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

// True once this task has been cancelled (a stop signal came).
awaitable<bool> stopRequested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Tells the user where the tunnel is again after a lost link.
void tellReconnected(std::ostream& out, tunnel::Tunnel& session, std::string& url,
                     std::int64_t& tcpPort, const std::string& publicURL) {
  if (publicURL == url) {
    out << "✓ Reconnected: " << publicURL << "\n";
  } else {
    out << "✓ Reconnected, URL changed (the old one no longer works): " << publicURL << "\n";
    url = publicURL;
  }
  if (session.GetTCPPort() != tcpPort) {
    tcpPort = session.GetTCPPort();
    if (tcpPort > 0) out << "✓ TCP Port changed: " << tcpPort << "\n";
  }
  out.flush();
}

// Serves the tunnel, and with --reconnect brings it back each time its link
// is lost, until a stop signal cancels this task.
awaitable<Expected<void>> serveAndComeBack(tunnel::Tunnel& session, const TunnelOptions& options,
                                           std::ostream& out, std::string projectID,
                                           std::string url) {
  std::int64_t tcpPort = session.GetTCPPort();
  std::mt19937 spreadSource{std::random_device{}()};
  std::uniform_real_distribution<double> spread(0.0, 1.0);
  for (;;) {
    auto ended = co_await session.run();
    if (!ended) co_return ended.error();
    if (!*ended) co_return Expected<void>{};  // a stop signal
    log::Printf(**ended);
    if (!options.reconnect) co_return Error{};  // told; status 1

    tunnel::Backoff backoff;
    int failed = 0;
    std::optional<Clock::time_point> lastReport;
    for (;;) {
      // A stop ends the pause by an exception, which ends the command.
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer pause(executor, backoff.next(spread(spreadSource)));
      co_await pause.async_wait(asio::use_awaitable);
      auto again = co_await session.connect(projectID);
      const bool stopped = co_await stopRequested();
      if (stopped) co_return Expected<void>{};
      if (again) {
        tellReconnected(out, session, url, tcpPort, *again);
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

awaitable<Expected<void>> tunnelSession(asio::io_context& ioc, const TunnelOptions& options,
                                        std::ostream& out, std::int64_t localPort,
                                        asio::cancellation_signal& stop) {
  std::string serverURL = getServerURL();
  std::string projectID = auth::GenerateToken();
  tunnel::ServerAddress address = tunnel::resolveServerAddress(serverURL);

  const tunnel::DevProbe probe =
      co_await tunnel::probeDevServer(ioc, localPort, tunnel::kDevProbeTimeout);
  const bool devServerFound = probe.server == tunnel::DevServer::nextDev;
  const bool devMode = options.dev || devServerFound;
  if (devMode) {
    out << (devServerFound ? kDevServerDetected : "✓ Dev mode forced via --dev\n");
  }
  if (probe.server == tunnel::DevServer::vite) out << kViteHint;
  // Shown before connecting, so it is seen also when Connect fails or hangs.
  out.flush();

  auto session = tunnel::Tunnel::NewTunnel(localPort, serverURL, ioc);
  if (!options.apiKey.empty()) session->SetAPIKey(options.apiKey);
  session->SetHostHeaderRewrite(options.hostHeader == "rewrite");
  if (options.tcp) session->SetTCPMode(true);
  session->SetAccess(tunnel::accessMember(options.basicAuth, options.allowIp, options.denyIp),
                     tunnel::accessKinds(options.basicAuth, options.allowIp, options.denyIp));
  session->SetProxyProtocol(options.proxyProtocol);
  session->SetDevMode(devMode);
  session->SetKeepAlive(keepAliveSetting());
  // Nothing answered (a server still starting, or a slow first compile):
  // the first page through the tunnel brings a second look.
  if (!probe.answered && !options.dev) {
    session->SetDevReprobe([&out](tunnel::DevServer found) {
      if (found == tunnel::DevServer::nextDev) {
        out << kDevServerDetected;
      } else if (found == tunnel::DevServer::vite) {
        out << kViteHint;
      }
      out.flush();
    });
  }

  auto publicURL = co_await session->connect(projectID);
  if (!publicURL) co_return publicURL.error().wrap("connect: ");

  out << "Tunnel created!\n"
      << "✓ Your URL: " << *publicURL << "\n"
      << "✓ Local:    localhost:" << localPort << "\n"
      << "✓ Dashboard: " << tunnel::dashboardScheme(address) << "://" << address.hostPort
      << "/dashboard?token=" << projectID << "\n";
  if (session->GetTCPPort() > 0) out << "✓ TCP Port: " << session->GetTCPPort() << "\n";
  // From the moment the user is told how to stop, a stop signal cancels
  // this task; before, it ends the process as the system would.
  asio::signal_set stopSignals(ioc, SIGINT, SIGTERM);
  stopSignals.async_wait([&stop](boost::system::error_code ec, int) {
    if (!ec) stop.emit(asio::cancellation_type::terminal);
  });
  out << "Press Ctrl+C to stop\n";
  out.flush();
  co_return co_await serveAndComeBack(*session, options, out, projectID, *publicURL);
}

// The access and log options, checked before anything is dialled.
Expected<void> checkOptions(const TunnelOptions& options) {
  for (const std::string& credentials : options.basicAuth) {
    const std::size_t colon = credentials.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == credentials.size()) {
      return Error{"--basic-auth wants user:password, both non-empty"};
    }
  }
  for (const auto* blocks : {&options.allowIp, &options.denyIp}) {
    for (const std::string& block : *blocks) {
      auto parsed = protocol::parseAddressBlock(block);
      if (!parsed) {
        return Error{std::string(blocks == &options.allowIp ? "--allow-ip" : "--deny-ip") + " " +
                     block + ": " + parsed.error().message};
      }
    }
  }
  if (options.proxyProtocol && !options.tcp) return Error{"--proxy-protocol needs --tcp"};
  if (options.logFormat != "text" && options.logFormat != "json") {
    return Error{"--log-format must be text or json"};
  }
  return {};
}

}  // namespace

Expected<void> runTunnel(const TunnelOptions& options, std::ostream& out) {
  if (options.port == 0 && options.url.empty()) return Error{"specify --port or --url"};
  if (auto checked = checkOptions(options); !checked) return checked.error();
  if (options.logFormat == "json") log::SetFormat(log::Format::json);
  // Every check of the options comes before the configuration is read or
  // anything is dialled.
  auto localPort = resolveLocalPort(options.port, options.url);
  if (!localPort) return localPort.error();

  asio::io_context ioc(1);
  asio::cancellation_signal stop;
  std::optional<Expected<void>> outcome;
  std::exception_ptr failure;
  asio::co_spawn(ioc, tunnelSession(ioc, options, out, *localPort, stop),
                 asio::bind_cancellation_slot(
                     stop.slot(), [&](std::exception_ptr escaped, Expected<void> result) {
                       failure = escaped;
                       if (!escaped) outcome.emplace(std::move(result));
                     }));
  ioc.run();
  // A stop cancels the task; an operation it cut short may end it by an
  // exception that says so. Anything else is a bug.
  if (failure && !isCancellation(failure)) std::rethrow_exception(failure);
  if (!outcome) return {};
  return std::move(*outcome);
}

}  // namespace brivvo::cmd
