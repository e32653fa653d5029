#pragma once
// The tunnel service's settings and the command line that sets them. Free of
// I/O: the caller prints help and errors and reads the files named here.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/expected.h"

namespace brivvo::server {

struct HostPort {
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
};

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;  // inclusive
  std::uint32_t size() const { return std::uint32_t{last} - first + 1; }
};

struct ServerOptions {
  HostPort listen{"127.0.0.1", 7800};
  // The base domain: tunnels live at <name>.<domain>. Empty means
  // "localhost:<the port actually bound>".
  std::string domain;
  std::string publicScheme;  // "http" or "https"; empty: https exactly when TLS is configured
  std::string tlsCert;
  std::string tlsKey;
  std::string apiKeysFile;  // empty: no key needed
  PortRange tcpPorts{40000, 40999};
  std::string tcpBind = "127.0.0.1";
  // The largest public request body. A client that streams gets a large body
  // in pieces, so the service holds a window of it at a time; one that does
  // not gets it whole, so the service holds all of it until answered.
  std::uint64_t maxBody = 32ull << 20;
  // Offer clients the streaming extension (bodies in pieces under credit).
  bool streaming = true;
  // The largest message a tunnel client may send on its link, which bounds a
  // forwarded response (and so the memory one link can claim at once).
  std::uint64_t maxResponse = 256ull << 20;
  // Requests queued on one link and not yet taken by its client: beyond
  // this many bytes new requests to that tunnel get 503.
  std::uint64_t linkBacklog = 64ull << 20;
  // Request and response bodies the whole service holds at once: beyond
  // this many bytes new requests get 503 rather than the process growing.
  std::uint64_t maxInFlight = 1ull << 30;
  // What the dashboards' records of all tunnels keep together: past it the
  // record that keeps the most gives up its oldest exchanges.
  std::uint64_t maxRecorded = 256ull << 20;
  // The largest message a public WebSocket may send (closed with 1009 past it).
  std::uint64_t maxWsMessage = 32ull << 20;
  // Per API key (per address when registering without one): live or held
  // tunnels, and public TCP ports among them.
  std::uint32_t maxTunnelsPerKey = 32;
  std::uint32_t maxTcpPortsPerKey = 8;
  // Names one API key keeps reserved at once (those the API key file gives
  // it aside).
  std::uint32_t maxNamesPerKey = 5;
  // Open WebSocket and TCP streams of one tunnel.
  std::uint32_t maxStreamsPerTunnel = 1024;
  // Requests sent to one tunnel's client and not yet answered, those its
  // visitors gave up on included: a client that reads requests and never
  // answers them loses its link past this many, far beyond what an honest
  // client leaves waiting behind its slowest request.
  std::uint32_t maxUnanswered = 65'536;
  // Public connections open at once from one visitor address.
  std::uint32_t maxConnectionsPerAddress = 256;
  // Guesses of API keys and dashboard tokens one address may make a minute.
  std::uint32_t guessesPerMinute = 60;
  // With TLS: plain HTTP on the same listener is served too, instead of
  // being redirected to https.
  bool plainHttp = false;
  std::chrono::milliseconds requestTimeout{60'000};
  std::chrono::milliseconds headerTimeout{30'000};
  // How long an ended tunnel's dashboard stays readable, and its name and
  // TCP port are held for its client to come back.
  std::chrono::milliseconds keepOffline{600'000};
  // With API keys: how long a name a client asked for stays its key's after
  // its last use.
  std::chrono::milliseconds keepNames{30ll * 24 * 3'600'000};
  // Where the service keeps what outlives it (the names' reservations);
  // empty: nothing outlives the process.
  std::string stateDir;
  // Names nobody may ask for, beside kServiceNames.
  std::vector<std::string> reservedNames;
  // On SIGTERM: how long requests in flight may take to finish before the
  // links are closed.
  std::chrono::milliseconds stopGrace{5'000};
  bool quiet = false;
  // "text" or "json": how log and access-log lines are written.
  std::string logFormat = "text";
  // A cluster of nodes sharing one tunnel registry in Redis
  // ("redis://HOST:PORT[/DB]"); empty: this node on its own.
  std::string cluster;
  // Where the other nodes reach this one (its node listener).
  HostPort nodeAddress;
  // A file holding the secret every node-to-node connection proves.
  std::string clusterSecretFile;
  // A file holding Redis's password (AUTH), instead of the one in the
  // --cluster address, which the process list would show.
  std::string clusterRedisPasswordFile;

  bool tls() const { return !tlsCert.empty(); }
  bool clustered() const { return !cluster.empty(); }
};

// The names of the service's own that no tunnel gets.
inline constexpr std::string_view kServiceNames[] = {"admin", "api", "dashboard", "status", "www"};

// Where Redis is: "redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]". The
// password may be percent-encoded; an error never shows it.
struct RedisAddress {
  std::string host;
  std::uint16_t port = 6379;
  int db = 0;
  // Redis's AUTH: an ACL user (empty: the default user) and its password
  // (empty: no AUTH). A secret: never logged.
  std::string user;
  std::string password;
};
Expected<RedisAddress> parseRedisAddress(std::string_view text);

// What the command line asked for: run with these options, or print help.
struct ShowHelp {
  std::string text;
};
using CommandLine = std::variant<ServerOptions, ShowHelp>;

// Parses argv (argv[0] included). Bad input is an error value whose message
// names the option.
Expected<CommandLine> parseCommandLine(const std::vector<std::string>& args);

// "127.0.0.1:7800", "[::1]:7800", "localhost:0"; the port is required.
Expected<HostPort> parseHostPort(std::string_view text);

// "40000-40999" or a single port "40000"; port 0 is refused.
Expected<PortRange> parsePortRange(std::string_view text);

// "60s", "500ms", "2m", "1h", "30d", or plain seconds ("60"). Must be
// positive.
Expected<std::chrono::milliseconds> parseDuration(std::string_view text);

// "1048576", "512k", "32M", "1G" (binary multiples; a trailing "B"/"iB" is
// accepted). Must be positive.
Expected<std::uint64_t> parseByteSize(std::string_view text);

}  // namespace brivvo::server
