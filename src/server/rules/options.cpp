#include "server/rules/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

#include "protocol/tunnel_name.h"
#include "util/ascii.h"
#include "util/host_port.h"

namespace brivvo::server {
namespace {

// "p%40ss" -> "p@ss"; nothing for a '%' not followed by two hex digits.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexDigitValue(text[i + 1]);
    const int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Whole-string unsigned decimal; nothing else may follow.
template <class T>
bool parseDecimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Expected<std::uint16_t> parsePort(std::string_view text, bool allowZero) {
  std::uint32_t port = 0;
  if (!parseDecimal(text, port) || port > 65535 || (!allowZero && port == 0)) {
    return Error{"invalid port \"" + std::string(text) + "\""};
  }
  return static_cast<std::uint16_t>(port);
}

bool validDomain(std::string_view domain) {
  if (domain.empty() || domain.front() == '.' || domain.front() == ':') return false;
  return std::all_of(domain.begin(), domain.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

Expected<HostPort> parseHostPort(std::string_view text) {
  const HostAndPort split = splitHostPort(text);
  if (split.bracketed && (!split.wellFormed || !split.hasPort)) {
    return Error{"address \"" + std::string(text) + "\" needs the form [ipv6]:port"};
  }
  if (!split.hasPort) {
    return Error{"address \"" + std::string(text) + "\" needs the form host:port"};
  }
  HostPort out;
  out.host = std::string(split.host);
  if (out.host.empty()) return Error{"address \"" + std::string(text) + "\" names no host"};
  auto port = parsePort(split.port, /*allowZero=*/true);
  if (!port) return port.error();
  out.port = *port;
  return out;
}

Expected<PortRange> parsePortRange(std::string_view text) {
  auto dash = text.find('-');
  std::string_view firstText = text.substr(0, dash);
  std::string_view lastText = dash == std::string_view::npos ? firstText : text.substr(dash + 1);
  auto first = parsePort(firstText, false);
  if (!first) return first.error();
  auto last = parsePort(lastText, false);
  if (!last) return last.error();
  if (*last < *first) return Error{"port range \"" + std::string(text) + "\" runs backwards"};
  return PortRange{*first, *last};
}

Expected<std::chrono::milliseconds> parseDuration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  std::uint64_t count = 0;
  if (!parseDecimal(text.substr(0, digits), count)) {
    return Error{"invalid duration \"" + std::string(text) + "\""};
  }
  std::string unit = asciiLower(text.substr(digits));
  std::uint64_t scale = 0;
  if (unit == "ms") {
    scale = 1;
  } else if (unit.empty() || unit == "s") {
    scale = 1000;
  } else if (unit == "m") {
    scale = 60'000;
  } else if (unit == "h") {
    scale = 3'600'000;
  } else if (unit == "d") {
    scale = 86'400'000;
  } else {
    return Error{"invalid duration \"" + std::string(text) + "\" (use ms, s, m, h or d)"};
  }
  // A year is plenty; beyond it the arithmetic of timers would overflow.
  constexpr std::uint64_t kLongest = 366ull * 24 * 3'600'000;
  if (count == 0 || count > kLongest / scale) {
    return Error{"duration \"" + std::string(text) + "\" out of range"};
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(count * scale));
}

Expected<std::uint64_t> parseByteSize(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  std::uint64_t count = 0;
  if (!parseDecimal(text.substr(0, digits), count)) {
    return Error{"invalid size \"" + std::string(text) + "\""};
  }
  std::string unit = asciiLower(text.substr(digits));
  if (unit.size() >= 2 && unit.substr(unit.size() - 2) == "ib") {
    unit.resize(unit.size() - 2);
  } else if (!unit.empty() && unit.back() == 'b') {
    unit.pop_back();
  }
  int shift = 0;
  if (unit == "k") {
    shift = 10;
  } else if (unit == "m") {
    shift = 20;
  } else if (unit == "g") {
    shift = 30;
  } else if (!unit.empty()) {
    return Error{"invalid size \"" + std::string(text) + "\" (use k, M or G)"};
  }
  if (count == 0 || count > (std::numeric_limits<std::uint64_t>::max() >> 34)) {
    return Error{"size \"" + std::string(text) + "\" out of range"};
  }
  return count << shift;
}

Expected<RedisAddress> parseRedisAddress(std::string_view text) {
  constexpr std::string_view kScheme = "redis://";
  if (text.substr(0, kScheme.size()) != kScheme) {
    // Shown only when it names no user and password to give away.
    const bool secret = text.find('@') != std::string_view::npos;
    return Error{(secret ? std::string("the address") : "\"" + std::string(text) + "\"") +
                 " is not a redis://HOST:PORT[/DB] address"};
  }
  std::string_view rest = text.substr(kScheme.size());
  RedisAddress address;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
      return Error{
          "--cluster: the address gives a user without a password (redis://USER:PASSWORD@HOST)"};
    }
    auto user = percentDecoded(userinfo.substr(0, colon));
    auto password = percentDecoded(userinfo.substr(colon + 1));
    if (!user || !password || password->empty()) {
      return Error{"--cluster: the address's user or password is malformed"};
    }
    address.user = std::move(*user);
    address.password = std::move(*password);
  }
  // From here on the text has no secret left to show.
  const std::string quoted = "\"redis://" + std::string(rest) + "\"";
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), address.db);
    if (db.empty() || ec != std::errc() || end != db.data() + db.size() || address.db < 0) {
      return Error{quoted + ": the database must be a number"};
    }
    rest = rest.substr(0, slash);
  }
  const HostAndPort split = splitHostPort(rest);
  if ((split.bracketed && !split.wellFormed) || split.host.empty()) {
    return Error{quoted + " names no host"};
  }
  address.host = std::string(split.host);
  if (split.hasPort) {
    auto port = parsePort(split.port, /*allowZero=*/false);
    if (!port) return port.error().wrap(quoted + ": ");
    address.port = *port;
  }
  return address;
}

namespace {

// What the command line gives, as written, before it is checked: each value
// starts as its default.
struct OptionTexts {
  std::string listen = "127.0.0.1:7800";
  std::string domain;
  std::string publicScheme;
  std::string tlsCert, tlsKey, apiKeys;
  std::string tcpPorts = "40000-40999";
  std::string tcpBind = "127.0.0.1";
  std::string maxBody = "32MiB";
  std::string maxResponse = "256MiB";
  std::string linkBacklog = "64MiB";
  std::string maxInFlight = "1GiB";
  std::string maxRecorded = "256MiB";
  std::string maxWsMessage = "32MiB";
  ServerOptions counts;
  std::string requestTimeout = "60s";
  std::string headerTimeout = "30s";
  std::string keepOffline = "10m";
  std::string keepNames = "30d";
  std::string stateDir;
  std::vector<std::string> reservedNames;
  std::string stopGrace = "5s";
  bool quiet = false;
  std::string logFormat = "text";
  bool noStreaming = false;
  std::string cluster, nodeAddress, clusterSecretFile, clusterRedisPasswordFile;
};

// Every option, with its help text, writing into `texts`: where the service
// listens and what it serves, its limits, and its times.
void declareWhere(CLI::App& app, OptionTexts& texts) {
  app.add_option("--listen", texts.listen,
                 "Address to listen on for links, public HTTP(S) and WebSocket traffic (port 0 "
                 "picks a free port)")
      ->default_str(texts.listen)
      ->type_name("ADDR");
  app.add_option("--domain", texts.domain,
                 "Base domain: the link endpoint /ws/tunnel and the service's pages live here, "
                 "tunnels at <name>.<domain> (default: localhost:<listen port>)")
      ->type_name("DOMAIN");
  app.add_option("--public-scheme", texts.publicScheme,
                 "Scheme of the public URLs: http or https (default: https with --tls-cert, else "
                 "http; use https behind a TLS-terminating proxy)")
      ->type_name("SCHEME");
  app.add_option("--tls-cert", texts.tlsCert,
                 "PEM certificate chain; with --tls-key, TLS connections (https, wss) are served "
                 "on the same listener")
      ->type_name("FILE");
  app.add_option("--tls-key", texts.tlsKey, "PEM private key for --tls-cert")->type_name("FILE");
  app.add_option("--api-keys", texts.apiKeys,
                 "File of API keys, one per line; when given, a client must register with one of "
                 "them")
      ->type_name("FILE");
  app.add_option("--state-dir", texts.stateDir,
                 "Directory where the service keeps what must outlive it (the names API keys "
                 "reserved); without it they last as long as the process")
      ->type_name("DIR");
  app.add_option("--reserved-names", texts.reservedNames,
                 "Tunnel names nobody may ask for, beside the service's own (www, dashboard, "
                 "status, admin, api); comma-separated")
      ->delimiter(',')
      ->type_name("NAMES");
  app.add_option("--tcp-ports", texts.tcpPorts, "Range of public TCP ports handed to --tcp clients")
      ->default_str(texts.tcpPorts)
      ->type_name("RANGE");
  app.add_option("--tcp-bind", texts.tcpBind, "Address the public TCP ports listen on")
      ->default_str(texts.tcpBind)
      ->type_name("ADDR");
  app.add_option("--cluster", texts.cluster,
                 "Run as one node of a cluster whose nodes share their tunnels in this Redis "
                 "(redis://HOST:PORT[/DB]); every node serves the same --domain")
      ->type_name("URL");
  app.add_option("--node-address", texts.nodeAddress,
                 "With --cluster: the address this node's node listener binds, where the other "
                 "nodes reach it")
      ->type_name("ADDR");
  app.add_option("--cluster-secret-file", texts.clusterSecretFile,
                 "With --cluster: file holding the secret (at least 16 bytes) that every "
                 "node-to-node connection proves; the same on every node")
      ->type_name("FILE");
  app.add_option("--cluster-redis-password-file", texts.clusterRedisPasswordFile,
                 "With --cluster: file holding Redis's password (AUTH, with the user of the "
                 "--cluster address if it names one), kept off the command line")
      ->type_name("FILE");
}

void declareLimits(CLI::App& app, OptionTexts& texts) {
  app.add_option("--max-body", texts.maxBody,
                 "Largest public request body; larger requests get 413 (k, M, G suffixes). A "
                 "client that streams gets a body in pieces, so this may be set far higher; "
                 "one that does not gets it whole, held in memory until answered")
      ->default_str(texts.maxBody)
      ->type_name("SIZE");
  app.add_option("--max-response", texts.maxResponse,
                 "Largest message a client may send on its link, so the largest response it can "
                 "return; a larger one ends the link")
      ->default_str(texts.maxResponse)
      ->type_name("SIZE");
  app.add_option("--link-backlog", texts.linkBacklog,
                 "Requests queued for one tunnel's client and not yet taken by it; beyond this "
                 "many bytes new requests to that tunnel get 503")
      ->default_str(texts.linkBacklog)
      ->type_name("SIZE");
  app.add_option("--max-in-flight", texts.maxInFlight,
                 "Request and response bodies held by the whole service at once; beyond this "
                 "many bytes new requests get 503")
      ->default_str(texts.maxInFlight)
      ->type_name("SIZE");
  app.add_option("--max-recorded", texts.maxRecorded,
                 "What the dashboards' records of all tunnels keep together (each tunnel's at "
                 "most 8MiB); beyond this many bytes the largest records give up their oldest "
                 "exchanges")
      ->default_str(texts.maxRecorded)
      ->type_name("SIZE");
  app.add_option("--max-ws-message", texts.maxWsMessage,
                 "Largest message a public WebSocket may send; a larger one closes it (1009)")
      ->default_str(texts.maxWsMessage)
      ->type_name("SIZE");
  app.add_option("--max-tunnels-per-key", texts.counts.maxTunnelsPerKey,
                 "Live and held tunnels per API key (per address without keys)")
      ->default_val(texts.counts.maxTunnelsPerKey)
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  app.add_option("--max-names-per-key", texts.counts.maxNamesPerKey,
                 "Names (--name) one API key may keep reserved at once, beside those the API key "
                 "file gives it")
      ->default_val(texts.counts.maxNamesPerKey)
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  app.add_option("--max-tcp-ports-per-key", texts.counts.maxTcpPortsPerKey,
                 "Public TCP ports per API key (per address without keys)")
      ->default_val(texts.counts.maxTcpPortsPerKey)
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  app.add_option("--max-streams", texts.counts.maxStreamsPerTunnel,
                 "Open public WebSocket and TCP streams per tunnel")
      ->default_val(texts.counts.maxStreamsPerTunnel)
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  app.add_option("--max-connections-per-address", texts.counts.maxConnectionsPerAddress,
                 "Public connections open at once from one address")
      ->default_val(texts.counts.maxConnectionsPerAddress)
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  app.add_option("--guesses-per-minute", texts.counts.guessesPerMinute,
                 "API key and dashboard token attempts one address may make a minute (429 "
                 "beyond); in a cluster, tunnel names nobody claims count too")
      ->default_val(texts.counts.guessesPerMinute)
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  app.add_flag("--no-streaming", texts.noStreaming,
               "Do not offer clients the streaming extension: every exchange crosses the "
               "tunnel whole, answered in the order the requests arrived");
  app.add_flag("--plain-http", texts.counts.plainHttp,
               "With --tls-cert: serve plain HTTP on the listener too, instead of redirecting it "
               "to https (308)");
}

void declareTimes(CLI::App& app, OptionTexts& texts) {
  app.add_option("--request-timeout", texts.requestTimeout,
                 "How long a public request waits for its answer before 504 (ms, s, m, h)")
      ->default_str(texts.requestTimeout)
      ->type_name("DURATION");
  app.add_option("--header-timeout", texts.headerTimeout,
                 "Time limit for a public client to send a request's headers, idle keep-alive "
                 "time included, and for a client to register")
      ->default_str(texts.headerTimeout)
      ->type_name("DURATION");
  app.add_option("--keep-offline", texts.keepOffline,
                 "How long the dashboard of a tunnel that ended stays readable, and its name "
                 "and TCP port are held for its client to resume (ms, s, m, h)")
      ->default_str(texts.keepOffline)
      ->type_name("DURATION");
  app.add_option("--keep-names", texts.keepNames,
                 "With --api-keys: how long a name a client asked for (--name) stays its API "
                 "key's after its last use (ms, s, m, h, d)")
      ->default_str(texts.keepNames)
      ->type_name("DURATION");
  app.add_option("--stop-grace", texts.stopGrace,
                 "On SIGINT or SIGTERM, how long requests in flight may take to finish before "
                 "the links are closed (ms, s, m, h)")
      ->default_str(texts.stopGrace)
      ->type_name("DURATION");
  app.add_flag("-q,--quiet", texts.quiet,
               "Do not write the access log line of each public request");
  app.add_option("--log-format", texts.logFormat,
                 "How log and access-log lines are written: text, or json (one object a line, "
                 "for log stacks; the listening line on standard output too, with its address, "
                 "domain and scheme)")
      ->default_str(texts.logFormat)
      ->type_name("FORMAT");
}

// Where the service listens and what it serves, checked into `options`;
// the error names the option.
Expected<void> readWhere(const OptionTexts& texts, ServerOptions& options) {
  auto listenAddress = parseHostPort(texts.listen);
  if (!listenAddress) return listenAddress.error().wrap("--listen: ");
  options.listen = *listenAddress;

  const std::string domain = asciiLower(texts.domain);
  if (!domain.empty()) {
    if (!validDomain(domain)) {
      return Error{"--domain: \"" + domain + "\" is not a host name with an optional port"};
    }
  }
  options.domain = domain;

  if (texts.tlsCert.empty() != texts.tlsKey.empty()) {
    return Error{"--tls-cert and --tls-key must be given together"};
  }
  options.tlsCert = texts.tlsCert;
  options.tlsKey = texts.tlsKey;

  const std::string publicScheme = asciiLower(texts.publicScheme);
  if (!publicScheme.empty() && publicScheme != "http" && publicScheme != "https") {
    return Error{"--public-scheme: must be http or https"};
  }
  options.publicScheme = publicScheme.empty() ? (options.tls() ? "https" : "http") : publicScheme;
  options.apiKeysFile = texts.apiKeys;

  auto ports = parsePortRange(texts.tcpPorts);
  if (!ports) return ports.error().wrap("--tcp-ports: ");
  options.tcpPorts = *ports;
  if (texts.tcpBind.empty()) return Error{"--tcp-bind: empty address"};
  options.tcpBind = texts.tcpBind;
  options.stateDir = texts.stateDir;
  for (const std::string& name : texts.reservedNames) {
    if (auto fault = protocol::tunnelNameFault(name)) {
      return Error{"--reserved-names: \"" + name + "\" is not a valid name: " + *fault};
    }
    options.reservedNames.push_back(name);
  }
  return {};
}

// The service's limits: the sizes it holds and the counts it allows.
Expected<void> readLimits(const OptionTexts& texts, ServerOptions& options) {
  auto body = parseByteSize(texts.maxBody);
  if (!body) return body.error().wrap("--max-body: ");
  options.maxBody = *body;
  options.streaming = !texts.noStreaming;
  auto response = parseByteSize(texts.maxResponse);
  if (!response) return response.error().wrap("--max-response: ");
  options.maxResponse = *response;

  auto backlog = parseByteSize(texts.linkBacklog);
  if (!backlog) return backlog.error().wrap("--link-backlog: ");
  options.linkBacklog = *backlog;
  auto inFlight = parseByteSize(texts.maxInFlight);
  if (!inFlight) return inFlight.error().wrap("--max-in-flight: ");
  options.maxInFlight = *inFlight;
  auto recorded = parseByteSize(texts.maxRecorded);
  if (!recorded) return recorded.error().wrap("--max-recorded: ");
  // Below a megabyte a record could not hold even a few exchanges whole.
  if (*recorded < (1u << 20)) return Error{"--max-recorded: at least 1MiB"};
  options.maxRecorded = *recorded;
  auto wsMessage = parseByteSize(texts.maxWsMessage);
  if (!wsMessage) return wsMessage.error().wrap("--max-ws-message: ");
  options.maxWsMessage = *wsMessage;
  options.maxTunnelsPerKey = texts.counts.maxTunnelsPerKey;
  options.maxTcpPortsPerKey = texts.counts.maxTcpPortsPerKey;
  options.maxNamesPerKey = texts.counts.maxNamesPerKey;
  options.maxStreamsPerTunnel = texts.counts.maxStreamsPerTunnel;
  options.maxConnectionsPerAddress = texts.counts.maxConnectionsPerAddress;
  options.guessesPerMinute = texts.counts.guessesPerMinute;
  options.plainHttp = texts.counts.plainHttp;
  return {};
}

// The service's times, and how it logs.
Expected<void> readTimes(const OptionTexts& texts, ServerOptions& options) {
  auto request = parseDuration(texts.requestTimeout);
  if (!request) return request.error().wrap("--request-timeout: ");
  options.requestTimeout = *request;
  auto header = parseDuration(texts.headerTimeout);
  if (!header) return header.error().wrap("--header-timeout: ");
  options.headerTimeout = *header;
  auto offline = parseDuration(texts.keepOffline);
  if (!offline) return offline.error().wrap("--keep-offline: ");
  options.keepOffline = *offline;
  auto keepNames = parseDuration(texts.keepNames);
  if (!keepNames) return keepNames.error().wrap("--keep-names: ");
  options.keepNames = *keepNames;
  auto grace = parseDuration(texts.stopGrace);
  if (!grace) return grace.error().wrap("--stop-grace: ");
  options.stopGrace = *grace;
  options.quiet = texts.quiet;
  if (texts.logFormat != "text" && texts.logFormat != "json") {
    return Error{"--log-format: must be text or json"};
  }
  options.logFormat = texts.logFormat;
  return {};
}

// The cluster this node joins, if any: its options come all together or not
// at all.
Expected<void> readCluster(const OptionTexts& texts, ServerOptions& options) {
  if (texts.cluster.empty()) {
    if (!texts.nodeAddress.empty() || !texts.clusterSecretFile.empty() ||
        !texts.clusterRedisPasswordFile.empty()) {
      return Error{
          "--node-address, --cluster-secret-file and --cluster-redis-password-file belong with "
          "--cluster"};
    }
    return {};
  }
  auto redis = parseRedisAddress(texts.cluster);
  if (!redis) return redis.error().wrap("--cluster: ");
  if (texts.nodeAddress.empty() || texts.clusterSecretFile.empty()) {
    return Error{"--cluster needs --node-address and --cluster-secret-file"};
  }
  auto node = parseHostPort(texts.nodeAddress);
  if (!node) return node.error().wrap("--node-address: ");
  if (node->port == 0) return Error{"--node-address: the other nodes need a fixed port"};
  options.cluster = texts.cluster;
  options.nodeAddress = *node;
  options.clusterSecretFile = texts.clusterSecretFile;
  options.clusterRedisPasswordFile = texts.clusterRedisPasswordFile;
  return {};
}

// The options checked and converted, a group at a time; the error names
// the option, the first wrong one in this order.
Expected<ServerOptions> readOptions(const OptionTexts& texts) {
  ServerOptions options;
  for (auto readGroup : {readWhere, readLimits, readTimes, readCluster}) {
    const Expected<void> read = readGroup(texts, options);
    if (!read) return read.error();
  }
  return options;
}

}  // namespace

Expected<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CLI::App app{
      "brivvo-server: the tunnel service. brivvo clients connect to it, register, and get a\n"
      "public URL http(s)://<name>.<domain>; public traffic on that URL is carried to the client\n"
      "over its link.",
      "brivvo-server"};
  app.set_help_flag("-h,--help", "Show this help and exit");
  // Every option may come from a file (TOML, or INI), one key per option by
  // its long name ("max-body = \"64MiB\"", "quiet = true"); the command
  // line wins over the file. A key the service does not know is an error,
  // so a misspelt one does not pass unnoticed.
  app.set_config("--config", "",
                 "Read options from this file (TOML: one key per option, by its long name); "
                 "options on the command line win")
      ->type_name("FILE");
  app.allow_config_extras(CLI::config_extras_mode::error);
  OptionTexts texts;
  declareWhere(app, texts);
  declareLimits(app, texts);
  declareTimes(app, texts);

  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes its vector in reverse order
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    return CommandLine{ShowHelp{app.help()}};
  } catch (const CLI::ParseError& error) {
    return Error{error.what()};
  }

  auto options = readOptions(texts);
  if (!options) return options.error();
  return CommandLine{std::move(*options)};
}

}  // namespace brivvo::server
