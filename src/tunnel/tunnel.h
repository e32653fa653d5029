#pragma once
// The tunnel engine's one record: what the tunnel is set to do, and its
// current link to the tunnel service. Made by the tunnel command, configured
// with the setters, then Connect and Run.
//
// A tunnel runs on one io_context. Made by NewTunnel(port, url) it has one
// of its own, and the blocking Connect and Run drive it on the calling
// thread. Made on the caller's io_context, it is driven by the coroutines
// connect() and run() instead, as tasks of whoever runs that context (the
// tunnel command runs everything on one), and stopping is cancelling them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/dev_mode.h"
#include "tunnel/settings.h"
#include "util/expected.h"

namespace brivvo::tunnel {

class Link;

class Tunnel {
 public:
  static std::shared_ptr<Tunnel> NewTunnel(std::int64_t localPort, std::string serverURL);
  static std::shared_ptr<Tunnel> NewTunnel(std::int64_t localPort, std::string serverURL,
                                           boost::asio::io_context& ioc);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  void SetAPIKey(std::string apiKey);
  void SetHostHeaderRewrite(bool enabled);
  void SetTCPMode(bool enabled);
  // Who may use the public URL (accessMember), and the kinds of rule the
  // service must enforce for the link to be kept (accessKinds).
  void SetAccess(std::string member, std::vector<std::string> kinds);
  // TCP streams: each local connection begins with a PROXY protocol v2
  // header naming the visitor, when the service passes the visitor on.
  void SetProxyProtocol(bool enabled);
  // The name to ask the service for; a service that does not offer names
  // gets the link given up. Empty: a random name.
  void SetName(std::string name);
  // The link joins the pool of links serving its name (of this client, or
  // of other clients with the same API key); a service that offers no
  // pools gets the link given up.
  void SetPool(bool enabled);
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
  // Blocks the calling thread until done, running the tunnel's own context.
  Expected<std::string> Connect(const std::string& projectID);

  // Serves the link until SIGINT or SIGTERM, then closes the network
  // connection beneath it (no WebSocket close frame) and gives nothing; or
  // until the link ends, and gives why in words for the user ("tunnel closed
  // by the service", "connection to the service lost: ..."). Blocks the
  // calling thread, running the tunnel's own context.
  Expected<std::optional<std::string>> Run();

  // Connect as a task: a new link each time, resuming the tunnel when the
  // last link gave a resume secret.
  boost::asio::awaitable<Expected<std::string>> connect(std::string projectID);
  // Run as a task, without signals: serves the current link until it ends
  // (why) or the awaiting task is cancelled (nothing; the connection is cut
  // and everything that served it has ended).
  boost::asio::awaitable<Expected<std::optional<std::string>>> run();

  // A pool's link stops taking work: the service is told, and once it says
  // other links serve the pool, what the link still has in hand (requests,
  // streams) is let finish, for `limit` at most. False at once when the
  // service says this is the pool's last link (it ends as any link does)
  // or when there is no pool.
  boost::asio::awaitable<bool> drain(std::chrono::milliseconds limit);

  // For the command's messages and for tests.
  TunnelSettings& settings() { return *settings_; }
  const std::shared_ptr<Link>& link() const { return link_; }
  boost::asio::io_context& context() { return ioc_; }

 private:
  Tunnel(std::unique_ptr<boost::asio::io_context> own, boost::asio::io_context& ioc);
  boost::asio::awaitable<Expected<std::optional<std::string>>> runUntilStopSignal();

  // Destroyed last: every socket and timer below goes before it.
  std::unique_ptr<boost::asio::io_context> ownContext_;
  boost::asio::io_context& ioc_;
  std::shared_ptr<TunnelSettings> settings_;
  std::string resumeSecret_;
  std::shared_ptr<Link> link_;
};

// Probes http://localhost:<port>/ for a Next.js development server (3 s limit).
bool DetectDevMode(std::int64_t localPort);

}  // namespace brivvo::tunnel
