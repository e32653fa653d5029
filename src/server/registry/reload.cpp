// Reading the settings again while the service runs (SIGHUP).

#include "server/registry/service.h"

namespace brivvo::server {

std::vector<std::string> Service::reload(const ServerOptions& next,
                                         std::optional<ApiKeys> apiKeys) {
  std::vector<std::string> needRestart;
  auto fixed = [&](const char* name, bool same) {
    if (!same) needRestart.emplace_back(name);
  };
  const ServerOptions& now = options_;
  fixed("listen", now.listen.host == next.listen.host && now.listen.port == next.listen.port);
  fixed("domain", now.domain == next.domain);
  fixed("public-scheme", now.publicScheme == next.publicScheme);
  fixed("tls-cert", now.tlsCert == next.tlsCert);
  fixed("tls-key", now.tlsKey == next.tlsKey);
  fixed("plain-http", now.plainHttp == next.plainHttp);
  fixed("tcp-ports",
        now.tcpPorts.first == next.tcpPorts.first && now.tcpPorts.last == next.tcpPorts.last);
  fixed("tcp-bind", now.tcpBind == next.tcpBind);
  // Announced to each client when it registers, so held for the service's
  // life: a link must never meet a smaller limit than it was told.
  fixed("max-body", now.maxBody == next.maxBody);
  fixed("max-response", now.maxResponse == next.maxResponse);
  fixed("no-streaming", now.streaming == next.streaming);
  // Held tunnels were promised their hold when their link ended.
  fixed("keep-offline", now.keepOffline == next.keepOffline);
  fixed("cluster", now.cluster == next.cluster);
  fixed("log-format", now.logFormat == next.logFormat);
  fixed("node-address", now.nodeAddress.host == next.nodeAddress.host &&
                            now.nodeAddress.port == next.nodeAddress.port);
  fixed("cluster-secret-file", now.clusterSecretFile == next.clusterSecretFile);
  fixed("state-dir", now.stateDir == next.stateDir);

  options_.apiKeysFile = next.apiKeysFile;
  apiKeys_ = std::move(apiKeys);
  names_.setFixed(apiKeys_ ? apiKeys_->names()
                           : std::map<std::string, Sha256Digest, std::less<>>{});
  options_.keepNames = next.keepNames;
  options_.maxNamesPerKey = next.maxNamesPerKey;
  options_.reservedNames = next.reservedNames;
  names_.setRules(
      NameReservations::Rules{std::chrono::duration_cast<std::chrono::seconds>(options_.keepNames),
                              options_.maxNamesPerKey});
  options_.linkBacklog = next.linkBacklog;
  options_.maxInFlight = next.maxInFlight;
  options_.maxRecorded = next.maxRecorded;
  records_.setMaxRecorded(options_.maxRecorded);
  options_.maxWsMessage = next.maxWsMessage;
  options_.maxTunnelsPerKey = next.maxTunnelsPerKey;
  options_.maxTcpPortsPerKey = next.maxTcpPortsPerKey;
  options_.maxStreamsPerTunnel = next.maxStreamsPerTunnel;
  options_.maxUnanswered = next.maxUnanswered;
  options_.maxConnectionsPerAddress = next.maxConnectionsPerAddress;
  options_.guessesPerMinute = next.guessesPerMinute;
  options_.requestTimeout = next.requestTimeout;
  options_.headerTimeout = next.headerTimeout;
  options_.stopGrace = next.stopGrace;
  options_.quiet = next.quiet;
  registry_.setLimits(Registry::Limits{options_.maxTunnelsPerKey, options_.maxTcpPortsPerKey,
                                       options_.keepOffline});
  guesses_.setPerMinute(options_.guessesPerMinute);
  bodyBudget_.setLimit(options_.maxInFlight);
  return needRestart;
}

}  // namespace brivvo::server
