#include <ostream>

#include "auth/auth.h"
#include "cmd/local_target.h"
#include "cmd/root.h"
#include "tunnel/server_address.h"
#include "tunnel/tunnel.h"

namespace brivvo::cmd {

Expected<void> runTunnel(const TunnelOptions& options, std::ostream& out) {
  if (options.port == 0 && options.url.empty()) return Error{"specify --port or --url"};
  // Every check of the options comes before the configuration is read or
  // anything is dialled.
  auto localPort = resolveLocalPort(options.port, options.url);
  if (!localPort) return localPort.error();

  std::string serverURL = getServerURL();
  std::string projectID = auth::GenerateToken();
  tunnel::ServerAddress address = tunnel::resolveServerAddress(serverURL);

  auto session = tunnel::Tunnel::NewTunnel(*localPort, serverURL);
  if (!options.apiKey.empty()) session->SetAPIKey(options.apiKey);
  session->SetHostHeaderRewrite(options.hostHeader == "rewrite");
  if (options.tcp) session->SetTCPMode(true);

  bool devServerFound = tunnel::DetectDevMode(*localPort);
  if (options.dev || devServerFound) {
    session->SetDevMode(true);
    out << (devServerFound ? "✓ Dev server detected — auto-optimizing headers\n"
                           : "✓ Dev mode forced via --dev\n");
    // Shown before connecting, so it is seen also when Connect fails or hangs.
    out.flush();
  }

  auto publicURL = session->Connect(projectID);
  if (!publicURL) return publicURL.error().wrap("connect: ");

  out << "Tunnel created!\n"
      << "✓ Your URL: " << *publicURL << "\n"
      << "✓ Local:    localhost:" << *localPort << "\n"
      << "✓ Dashboard: " << tunnel::dashboardScheme(address) << "://" << address.hostPort
      << "/dashboard?token=" << projectID << "\n";
  if (std::int64_t tcpPort = session->GetTCPPort(); tcpPort > 0) {
    out << "✓ TCP Port: " << tcpPort << "\n";
  }
  out << "Press Ctrl+C to stop\n";
  out.flush();

  return session->Run();
}

}  // namespace brivvo::cmd
