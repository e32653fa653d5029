// The tunnel command: one task on one io_context from the probe to the end.
// A stop signal (once the user has been told how to stop) cancels that task,
// so whatever it waits on ends at once: serving, the pause before coming
// back, or the dial of a new link.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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
#include "protocol/tunnel_name.h"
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

// --links at most.
constexpr std::int64_t kMostLinks = 16;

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

// A tunnel session with the command's settings.
std::shared_ptr<tunnel::Tunnel> configuredSession(asio::io_context& ioc,
                                                  const TunnelOptions& options,
                                                  std::int64_t localPort,
                                                  const std::string& serverURL, bool devMode) {
  auto session = tunnel::Tunnel::NewTunnel(localPort, serverURL, ioc);
  if (!options.apiKey.empty()) session->SetAPIKey(options.apiKey);
  session->SetHostHeaderRewrite(options.hostHeader == "rewrite");
  if (options.tcp) session->SetTCPMode(true);
  session->SetAccess(tunnel::accessMember(options.basicAuth, options.allowIp, options.denyIp),
                     tunnel::accessKinds(options.basicAuth, options.allowIp, options.denyIp));
  session->SetProxyProtocol(options.proxyProtocol);
  session->SetName(options.name);
  session->SetPool(options.pool);
  session->SetDevMode(devMode);
  session->SetKeepAlive(keepAliveSetting());
  // Tests make a link busy with few requests.
  if (const char* most = std::getenv("BRIVVO_TEST_MAX_REQUESTS"); most && *most) {
    const long long value = std::strtoll(most, nullptr, 10);
    if (value > 0) session->settings().maxRequests = static_cast<std::size_t>(value);
  }
  return session;
}

// "http://shop.example.com:8443" -> "shop".
std::string nameOfUrl(const std::string& url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
    rest.remove_prefix(scheme + 3);
  return std::string(rest.substr(0, rest.find('.')));
}

// The stop signals of a running tunnel: the first one stops it, or, for a
// pool's links, drains them all first (each lets what it has in hand
// finish, while the pool's other links take the new requests); the next
// one stops it at once.
struct StopOnSignal {
  asio::signal_set& signals;
  asio::cancellation_signal& stop;
  const std::vector<std::shared_ptr<tunnel::Tunnel>>& sessions;
  std::chrono::milliseconds drainLimit;
  bool drains = false;
  bool draining = false;

  void arm() {
    signals.async_wait([this](boost::system::error_code ec, int) {
      if (ec) return;
      if (!drains || draining) {
        stop.emit(asio::cancellation_type::terminal);
        return;
      }
      draining = true;
      arm();
      log::Printf("draining: the pool's other links take new requests; Ctrl+C again stops at once");
      auto left = std::make_shared<std::size_t>(sessions.size());
      asio::cancellation_signal* stopNow = &stop;
      for (const auto& session : sessions) {
        asio::co_spawn(signals.get_executor(), session->drain(drainLimit),
                       [left, stopNow](std::exception_ptr, bool) {
                         if (--*left == 0) stopNow->emit(asio::cancellation_type::terminal);
                       });
      }
    });
  }
};

// Serves every link of the tunnel at once, each coming back on its own
// with --reconnect, until a stop or until every link has ended.
awaitable<Expected<void>> serveAll(asio::io_context& ioc,
                                   const std::vector<std::shared_ptr<tunnel::Tunnel>>& sessions,
                                   const TunnelOptions& options, std::ostream& out,
                                   std::string projectID, std::string url) {
  using Served = decltype(asio::co_spawn(
      ioc, serveAndComeBack(*sessions.front(), options, out, projectID, url), asio::deferred));
  std::vector<Served> served;
  for (const auto& session : sessions) {
    served.push_back(asio::co_spawn(ioc, serveAndComeBack(*session, options, out, projectID, url),
                                    asio::deferred));
  }
  auto [order, failures, results] =
      co_await asio::experimental::make_parallel_group(std::move(served))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const std::exception_ptr& failure : failures) {
    if (failure && !isCancellation(failure)) std::rethrow_exception(failure);
  }
  for (Expected<void>& result : results) {
    if (!result) co_return std::move(result).error();
  }
  co_return Expected<void>{};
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

  std::shared_ptr<tunnel::Tunnel> session =
      configuredSession(ioc, options, localPort, serverURL, devMode);
  // With more links than one, every link is a pool's: the first makes it.
  if (options.links > 1) session->SetPool(true);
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
  std::vector<std::shared_ptr<tunnel::Tunnel>> sessions{session};
  // The further links join the first one's pool, proving with its secret
  // that they are this client's.
  for (std::int64_t i = 1; i < options.links; ++i) {
    auto more = configuredSession(ioc, options, localPort, serverURL, devMode);
    more->SetName(nameOfUrl(*publicURL));
    more->SetPool(true);
    more->SetResumeSecret(session->ResumeSecret());
    auto joined = co_await more->connect(projectID);
    if (!joined) co_return joined.error().wrap("connect link " + std::to_string(i + 1) + ": ");
    sessions.push_back(std::move(more));
  }

  out << "Tunnel created!\n"
      << "✓ Your URL: " << *publicURL << "\n"
      << "✓ Local:    localhost:" << localPort << "\n"
      << "✓ Dashboard: " << tunnel::dashboardScheme(address) << "://" << address.hostPort
      << "/dashboard?token=" << projectID << "\n";
  if (session->GetTCPPort() > 0) out << "✓ TCP Port: " << session->GetTCPPort() << "\n";
  if (sessions.size() > 1) out << "✓ Links:    " << sessions.size() << "\n";
  // From the moment the user is told how to stop, a stop signal cancels
  // this task; before, it ends the process as the system would. A pool's
  // links drain first (a second signal stops at once).
  asio::signal_set stopSignals(ioc, SIGINT, SIGTERM);
  StopOnSignal stopping{stopSignals, stop, sessions, std::chrono::seconds(options.drainTimeout),
                        options.pool || options.links > 1};
  stopping.arm();
  out << "Press Ctrl+C to stop\n";
  out.flush();
  if (sessions.size() == 1) {
    co_return co_await serveAndComeBack(*session, options, out, projectID, *publicURL);
  }
  co_return co_await serveAll(ioc, sessions, options, out, projectID, *publicURL);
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
  if (!options.name.empty()) {
    if (auto fault = protocol::tunnelNameFault(options.name)) {
      return Error{"the name " + options.name + " is not a valid name: " + *fault};
    }
  }
  if (options.pool && options.name.empty()) return Error{"--pool needs --name"};
  if (options.links < 1 || options.links > kMostLinks) {
    return Error{"--links must be 1 to " + std::to_string(kMostLinks)};
  }
  if (options.drainTimeout < 0 || options.drainTimeout > 3600) {
    return Error{"--drain-timeout must be 0 to 3600 seconds"};
  }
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
