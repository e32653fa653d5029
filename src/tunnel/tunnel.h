#pragma once
// The tunnel engine's one record: the server link to the tunnel service and
// everything that serves it. Made by the tunnel command, configured with the
// setters, then Connect and Run. All tasks of the engine run as coroutines on
// the tunnel's own io_context, on the thread that calls Connect and Run.

#include <cstdint>
#include <memory>
#include <string>

#include "util/expected.h"

namespace brivvo::tunnel {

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
  std::int64_t GetTCPPort() const;

  // Dials the service, registers and reads the reply; gives the public URL.
  // Blocks the calling thread until done.
  Expected<std::string> Connect(const std::string& projectID);

  // Serves the link until SIGINT or SIGTERM, then closes the network
  // connection beneath it (no WebSocket close frame).
  Expected<void> Run();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Tunnel();
  std::unique_ptr<Impl> impl_;
};

// Probes http://localhost:<port>/ for a Next.js development server (3 s limit).
bool DetectDevMode(std::int64_t localPort);

}  // namespace brivvo::tunnel
