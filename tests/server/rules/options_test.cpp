// The service's command line: every option read, defaults, and errors that
// name the option.

#include "server/rules/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ServerOptions, DefaultsMatchTheClientsDefaultAddress) {
  auto parsed = parseCommandLine({"brivvo-server"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const auto& options = std::get<ServerOptions>(*parsed);
  EXPECT_EQ(options.listen.host, "127.0.0.1");
  EXPECT_EQ(options.listen.port, 7800);
  EXPECT_EQ(options.domain, "");  // localhost:<bound port>
  EXPECT_EQ(options.publicScheme, "http");
  EXPECT_EQ(options.tcpPorts.first, 40000);
  EXPECT_EQ(options.tcpPorts.last, 40999);
  EXPECT_EQ(options.maxBody, 32u << 20);
  EXPECT_EQ(options.requestTimeout, 60s);
  EXPECT_FALSE(options.quiet);
}

TEST(ServerOptions, EveryOptionIsReadAndHelpNamesIt) {
  auto parsed = parseCommandLine({"brivvo-server",
                                  "--listen",
                                  "[::1]:0",
                                  "--domain",
                                  "Tunnels.Example.COM",
                                  "--tls-cert",
                                  "c.pem",
                                  "--tls-key",
                                  "k.pem",
                                  "--api-keys",
                                  "keys.txt",
                                  "--tcp-ports",
                                  "5000-5009",
                                  "--tcp-bind",
                                  "0.0.0.0",
                                  "--max-body",
                                  "1k",
                                  "--max-response",
                                  "2M",
                                  "--request-timeout",
                                  "250ms",
                                  "--header-timeout",
                                  "2s",
                                  "--link-backlog",
                                  "3M",
                                  "--max-in-flight",
                                  "1G",
                                  "--max-recorded",
                                  "64M",
                                  "--max-ws-message",
                                  "64k",
                                  "--max-tunnels-per-key",
                                  "3",
                                  "--max-tcp-ports-per-key",
                                  "2",
                                  "--max-streams",
                                  "9",
                                  "--max-connections-per-address",
                                  "11",
                                  "--guesses-per-minute",
                                  "7",
                                  "--keep-names",
                                  "7d",
                                  "--max-names-per-key",
                                  "4",
                                  "--state-dir",
                                  "/var/lib/x",
                                  "--reserved-names",
                                  "billing,ops",
                                  "--plain-http",
                                  "--quiet"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const auto& options = std::get<ServerOptions>(*parsed);
  EXPECT_EQ(options.listen.host, "::1");
  EXPECT_EQ(options.listen.port, 0);
  EXPECT_EQ(options.domain, "tunnels.example.com");
  EXPECT_EQ(options.publicScheme, "https");  // TLS configured
  EXPECT_EQ(options.apiKeysFile, "keys.txt");
  EXPECT_EQ(options.tcpPorts.size(), 10u);
  EXPECT_EQ(options.tcpBind, "0.0.0.0");
  EXPECT_EQ(options.maxBody, 1024u);
  EXPECT_EQ(options.maxResponse, 2u << 20);
  EXPECT_EQ(options.requestTimeout, 250ms);
  EXPECT_EQ(options.headerTimeout, 2s);
  EXPECT_EQ(options.linkBacklog, 3u << 20);
  EXPECT_EQ(options.maxInFlight, 1u << 30);
  EXPECT_EQ(options.maxRecorded, 64u << 20);
  EXPECT_EQ(options.maxWsMessage, 64u << 10);
  EXPECT_EQ(options.maxTunnelsPerKey, 3u);
  EXPECT_EQ(options.maxTcpPortsPerKey, 2u);
  EXPECT_EQ(options.maxStreamsPerTunnel, 9u);
  EXPECT_EQ(options.maxConnectionsPerAddress, 11u);
  EXPECT_EQ(options.guessesPerMinute, 7u);
  EXPECT_EQ(options.keepNames, std::chrono::hours(24 * 7));
  EXPECT_EQ(options.maxNamesPerKey, 4u);
  EXPECT_EQ(options.stateDir, "/var/lib/x");
  EXPECT_EQ(options.reservedNames, (std::vector<std::string>{"billing", "ops"}));
  EXPECT_TRUE(options.plainHttp);
  EXPECT_TRUE(options.quiet);
}

TEST(ServerOptions, HelpNamesEveryOption) {
  auto help = parseCommandLine({"brivvo-server", "--help"});
  ASSERT_TRUE(help.ok());
  const std::string& text = std::get<ShowHelp>(*help).text;
  for (const char* option : {"--listen",
                             "--domain",
                             "--public-scheme",
                             "--tls-cert",
                             "--tls-key",
                             "--api-keys",
                             "--tcp-ports",
                             "--tcp-bind",
                             "--max-body",
                             "--max-response",
                             "--request-timeout",
                             "--header-timeout",
                             "--link-backlog",
                             "--max-in-flight",
                             "--max-recorded",
                             "--max-ws-message",
                             "--max-tunnels-per-key",
                             "--max-tcp-ports-per-key",
                             "--max-streams",
                             "--max-connections-per-address",
                             "--guesses-per-minute",
                             "--keep-names",
                             "--max-names-per-key",
                             "--state-dir",
                             "--reserved-names",
                             "--plain-http",
                             "--quiet",
                             "--cluster",
                             "--node-address",
                             "--cluster-secret-file",
                             "--config",
                             "--help"}) {
    EXPECT_THAT(text, HasSubstr(option));
  }
}

TEST(ServerOptions, BadValuesAreErrorsNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"--listen", "7800"}, "--listen: "},
      {{"--listen", "host:99999"}, "--listen: invalid port"},
      {{"--tcp-ports", "500-400"}, "--tcp-ports: port range \"500-400\" runs backwards"},
      {{"--tcp-ports", "0-10"}, "--tcp-ports: invalid port"},
      {{"--max-body", "12x"}, "--max-body: invalid size"},
      {{"--max-body", "0"}, "--max-body: size \"0\" out of range"},
      {{"--max-in-flight", "lots"}, "--max-in-flight: invalid size"},
      {{"--max-recorded", "512k"}, "--max-recorded: at least 1MiB"},
      {{"--max-streams", "0"}, "--max-streams: "},
      {{"--request-timeout", "soon"}, "--request-timeout: invalid duration"},
      {{"--request-timeout", "5w"}, "--request-timeout: invalid duration"},
      {{"--keep-names", "400d"}, "--keep-names: duration \"400d\" out of range"},
      {{"--reserved-names", "ok,Bad_1"}, "--reserved-names: \"Bad_1\" is not a valid name"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key must be given together"},
      {{"--public-scheme", "ftp"}, "--public-scheme: must be http or https"},
      {{"--domain", "http://x"}, "--domain: "},
      {{"--no-such-option"}, "no-such-option"},
      {{"--cluster", "127.0.0.1:6379"}, "--cluster: \"127.0.0.1:6379\" is not a redis://"},
      {{"--cluster", "redis://r:6379"}, "--cluster needs --node-address and --cluster-secret-file"},
      {{"--cluster", "redis://r", "--node-address", "10.0.0.1:0", "--cluster-secret-file", "s"},
       "--node-address: the other nodes need a fixed port"},
      {{"--node-address", "10.0.0.1:7900"}, "belong with --cluster"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"brivvo-server"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto parsed = parseCommandLine(args);
    ASSERT_FALSE(parsed.ok()) << c.args[0];
    EXPECT_THAT(parsed.error().message, HasSubstr(c.expected));
  }
}

TEST(ServerOptions, ClusterNodes) {
  auto parsed = parseCommandLine({"brivvo-server", "--cluster", "redis://10.0.0.9:6390/2",
                                  "--node-address", "10.0.0.1:7900", "--cluster-secret-file",
                                  "/etc/brivvo/cluster-secret"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const auto& options = std::get<ServerOptions>(*parsed);
  EXPECT_TRUE(options.clustered());
  EXPECT_EQ(options.cluster, "redis://10.0.0.9:6390/2");
  EXPECT_EQ(options.nodeAddress.host, "10.0.0.1");
  EXPECT_EQ(options.nodeAddress.port, 7900);
  EXPECT_EQ(options.clusterSecretFile, "/etc/brivvo/cluster-secret");
  auto alone = parseCommandLine({"brivvo-server"});
  ASSERT_TRUE(alone.ok());
  EXPECT_FALSE(std::get<ServerOptions>(*alone).clustered());

  // Redis's user and password, percent-encoded in the address; an error
  // about the address never repeats them.
  auto secured = parseRedisAddress("redis://node:p%40ss%3Aw0rd@10.0.0.9:6390/2");
  ASSERT_TRUE(secured.ok()) << secured.error().message;
  EXPECT_EQ(secured->user, "node");
  EXPECT_EQ(secured->password, "p@ss:w0rd");
  EXPECT_EQ(secured->host, "10.0.0.9");
  EXPECT_EQ(secured->port, 6390);
  EXPECT_EQ(secured->db, 2);
  auto defaultUser = parseRedisAddress("redis://:only-pass@r");
  ASSERT_TRUE(defaultUser.ok());
  EXPECT_EQ(defaultUser->user, "");
  EXPECT_EQ(defaultUser->password, "only-pass");
  for (const char* bad : {"redis://node@r", "redis://u:p%4@r", "redis://u:hunter2@r:99999",
                          "rediss://u:hunter2@r", "redis://u:hunter2@r/x"}) {
    auto refused = parseRedisAddress(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_THAT(refused.error().message, Not(HasSubstr("hunter2"))) << bad;
  }
  auto withFile = parseCommandLine({"brivvo-server", "--cluster-redis-password-file", "/x"});
  ASSERT_FALSE(withFile.ok());
  EXPECT_THAT(withFile.error().message, HasSubstr("belong with --cluster"));
}

TEST(ServerOptions, AConfigFileSetsEveryOptionAndTheCommandLineWins) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/brivvo-server-options.toml";
  {
    std::ofstream file(path);
    file << "# the service's settings\n"
            "listen = \"0.0.0.0:8443\"\n"
            "domain = \"tunnels.example.com\"\n"
            "max-body = \"64MiB\"\n"
            "max-tunnels-per-key = 4\n"
            "keep-offline = \"2m\"\n"
            "quiet = true\n"
            "no-streaming = true\n";
  }
  auto parsed = parseCommandLine({"brivvo-server", "--config", path, "--domain", "other.example"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const auto& options = std::get<ServerOptions>(*parsed);
  EXPECT_EQ(options.listen.host, "0.0.0.0");
  EXPECT_EQ(options.listen.port, 8443);
  EXPECT_EQ(options.domain, "other.example");  // the command line wins
  EXPECT_EQ(options.maxBody, 64u << 20);
  EXPECT_EQ(options.maxTunnelsPerKey, 4u);
  EXPECT_EQ(options.keepOffline, 120s);
  EXPECT_TRUE(options.quiet);
  EXPECT_FALSE(options.streaming);

  // Checked like flags; an unknown key and a missing file are errors.
  {
    std::ofstream file(path);
    file << "max-body = \"lots\"\n";
  }
  auto bad = parseCommandLine({"brivvo-server", "--config", path});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message, HasSubstr("--max-body: invalid size"));
  {
    std::ofstream file(path);
    file << "max-bdoy = \"1MiB\"\n";
  }
  auto unknown = parseCommandLine({"brivvo-server", "--config", path});
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().message, HasSubstr("max-bdoy"));
  auto missing = parseCommandLine({"brivvo-server", "--config", dir + "/no-such-file.toml"});
  EXPECT_FALSE(missing.ok());
  std::remove(path.c_str());
}

TEST(ServerOptions, DurationsAndSizes) {
  EXPECT_EQ(*parseDuration("60"), 60s);
  EXPECT_EQ(*parseDuration("1500ms"), 1500ms);
  EXPECT_EQ(*parseDuration("2M"), 120s);
  EXPECT_EQ(*parseDuration("1h"), 3600s);
  EXPECT_FALSE(parseDuration("0s").ok());
  EXPECT_FALSE(parseDuration("").ok());
  EXPECT_FALSE(parseDuration("-5s").ok());
  EXPECT_FALSE(parseDuration("99999999999999999999").ok());

  EXPECT_EQ(*parseByteSize("100"), 100u);
  EXPECT_EQ(*parseByteSize("32MiB"), 32u << 20);
  EXPECT_EQ(*parseByteSize("4kb"), 4096u);
  EXPECT_EQ(*parseByteSize("1G"), 1u << 30);
  EXPECT_FALSE(parseByteSize("k").ok());
  EXPECT_FALSE(parseByteSize("999999999999999999G").ok());
}

}  // namespace
}  // namespace brivvo::server
