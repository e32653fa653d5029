#pragma once
// The tunnel engine's one record: the server link to the tunnel service and
// everything that serves it. Made by the tunnel command, configured with the
// setters, then Connect and Run. All tasks of the engine run as coroutines on
// the tunnel's own io_context, on the thread that calls Connect and Run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/dev_mode.h"
#include "util/expected.h"

namespace brivvo::tunnel {

// How long the link may carry nothing from the service before it is pinged;
// it is counted lost after twice as long.
inline constexpr std::chrono::milliseconds kDefaultKeepAlive{20'000};

class Tunnel {
 public:
  static std::shared_ptr<Tunnel> NewTunnel(std::int64_t localPort, std::string serverURL);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  void SetAPIKey(std::string apiKey);
  void SetHostHeaderRewrite(bool enabled);
  void SetTCPMode(bool enabled);
  void SetDevMode(bool enabled);
  // For a local server that did not answer the probe before Connect (still
  // starting, or slow on its first compile): probe it once more, in the
  // background, when the first page comes back through the tunnel. `found`
  // hears what that probe recognised, if anything; a Next.js development
  // server turns dev mode on from then on.
  void SetDevReprobe(std::function<void(DevServer)> found);
  std::int64_t GetTCPPort() const;
  // Set before Connect to come back to a tunnel this client had: the secret
  // the service gave with it. After Connect: the secret for coming back to
  // this tunnel, empty when the service offers no resuming.
  void SetResumeSecret(std::string secret);
  const std::string& ResumeSecret() const;
  // A link that carries nothing from the service for this long is pinged,
  // and counted lost after twice as long (20 s by default; zero: never).
  void SetKeepAlive(std::chrono::milliseconds idle);

  // Dials the service, registers and reads the reply; gives the public URL.
  // Blocks the calling thread until done.
  Expected<std::string> Connect(const std::string& projectID);

  // Serves the link until SIGINT or SIGTERM, then closes the network
  // connection beneath it (no WebSocket close frame) and gives nothing; or
  // until the link ends, and gives why in words for the user ("tunnel closed
  // by the service", "connection to the service lost: ...").
  Expected<std::optional<std::string>> Run();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Tunnel();
  std::unique_ptr<Impl> impl_;
};

// Probes http://localhost:<port>/ for a Next.js development server (3 s limit).
bool DetectDevMode(std::int64_t localPort);

}  // namespace brivvo::tunnel
