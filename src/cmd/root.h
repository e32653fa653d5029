#pragma once
// The command tree of brivvo and its entry point.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "util/expected.h"

namespace brivvo::cmd {

// Parses the arguments, runs the selected command and gives the exit status:
// 0 on success or help, 1 on any error (reported on standard error).
int Execute(int argc, char** argv);

// brivvo with register, login, tunnel, help and completion attached; the
// actions write to the console given to execute().
std::unique_ptr<Command> newRootCommand();

// The server address: BRIVVO_SERVER when set and not empty, else the
// configuration's, else the default. Never fails.
std::string getServerURL();

// The option variables of the tunnel command, filled by the parser.
struct TunnelOptions {
  std::int64_t port = 0;
  std::string url;
  std::string apiKey;
  std::string hostHeader;
  bool tcp = false;
  bool dev = false;
  bool reconnect = false;
  // Who may use the public URL, enforced by the service.
  std::vector<std::string> basicAuth;  // "user:password"
  std::vector<std::string> allowIp;    // CIDR blocks
  std::vector<std::string> denyIp;
  // TCP tunnels: each local connection begins with a PROXY protocol v2
  // header naming the visitor.
  bool proxyProtocol = false;
  // The tunnel's name, asked of the service; empty for a random one.
  std::string name;
  // Serve the name beside other clients of the same API key (a pool), and
  // with this many links of this client.
  bool pool = false;
  std::int64_t links = 1;
  // A pool's link, stopped, lets what it has in hand finish this long.
  std::int64_t drainTimeout = 30;
  // "text" or "json": how the client's log lines are written.
  std::string logFormat = "text";
};

// The tunnel command's action: checks the options, connects, prints the
// banner to `out` and serves until a stop signal. When the link is lost it
// says why on standard error and fails (status 1) without more words, or,
// with --reconnect, dials again until it is back or stopped.
Expected<void> runTunnel(const TunnelOptions& options, std::ostream& out);

}  // namespace brivvo::cmd
