// The service's I/O-free rules: command line, host routing, registration,
// header forwarding, the request order and the access log line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "protocol/frame.h"
#include "protocol/header_block.h"
#include "protocol/json_writer.h"
#include "server/access_log.h"
#include "server/forward_rules.h"
#include "server/guess_limiter.h"
#include "server/options.h"
#include "server/registration.h"
#include "server/request_order.h"
#include "server/routes.h"
#include "server/routing.h"
#include "server/service.h"

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// ---- command line ----

TEST(ServerOptions, DefaultsMatchTheClientsDefaultAddress) {
  // The first element is the program's name, as in argv, so this is a command line with no options
  // at all.
  auto parsed = parseCommandLine({"brivvo-server"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  // A successful parse holds either options or a help text. std::get throws if it is the other
  // one, which fails the test.
  const auto& options = std::get<ServerOptions>(*parsed);
  EXPECT_EQ(options.listen.host, "127.0.0.1");
  EXPECT_EQ(options.listen.port, 7800);
  EXPECT_EQ(options.domain, "");  // localhost:<bound port>
  EXPECT_EQ(options.publicScheme, "http");
  // Both ends belong to the range, so the default gives 1000 ports.
  EXPECT_EQ(options.tcpPorts.first, 40000);
  EXPECT_EQ(options.tcpPorts.last, 40999);
  EXPECT_EQ(options.maxBody, 32u << 20);
  EXPECT_EQ(options.requestTimeout, 60s);
  EXPECT_FALSE(options.quiet);
}

// Values are chosen to differ from the defaults checked above, so an option that is parsed but not
// stored shows up here.
TEST(ServerOptions, EveryOptionIsReadAndHelpNamesIt) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  // --public-scheme is left out on purpose of the check on publicScheme below.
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
                                  "--plain-http",
                                  "--quiet"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const auto& options = std::get<ServerOptions>(*parsed);
  EXPECT_EQ(options.listen.host, "::1");
  // Port 0 is accepted for listening, where it asks the system for a free port. The --tcp-ports
  // range refuses it.
  EXPECT_EQ(options.listen.port, 0);
  // The domain is stored in lower case, the form in which host names can be compared without
  // regard to case.
  EXPECT_EQ(options.domain, "tunnels.example.com");
  // No scheme was given, so it follows from the certificate and key; without them the default is
  // http.
  EXPECT_EQ(options.publicScheme, "https");  // TLS configured
  EXPECT_EQ(options.apiKeysFile, "keys.txt");
  // 5000 to 5009 counts both ends: 5009 - 5000 + 1 = 10.
  EXPECT_EQ(options.tcpPorts.size(), 10u);
  EXPECT_EQ(options.tcpBind, "0.0.0.0");
  // Size suffixes are powers of 1024 in either case: 1k is 1024 bytes, and 3M below is 3 * 1048576
  // = 3145728.
  EXPECT_EQ(options.maxBody, 1024u);
  EXPECT_EQ(options.maxResponse, 2u << 20);
  EXPECT_EQ(options.requestTimeout, 250ms);
  EXPECT_EQ(options.headerTimeout, 2s);
  EXPECT_EQ(options.linkBacklog, 3u << 20);
  EXPECT_EQ(options.maxInFlight, 1u << 30);
  EXPECT_EQ(options.maxWsMessage, 64u << 10);
  EXPECT_EQ(options.maxTunnelsPerKey, 3u);
  EXPECT_EQ(options.maxTcpPortsPerKey, 2u);
  EXPECT_EQ(options.maxStreamsPerTunnel, 9u);
  EXPECT_EQ(options.maxConnectionsPerAddress, 11u);
  EXPECT_EQ(options.guessesPerMinute, 7u);
  EXPECT_TRUE(options.plainHttp);
  EXPECT_TRUE(options.quiet);

  // Asking for help is a successful parse with another result type, so a caller must look at which
  // one it got before reading options.
  auto help = parseCommandLine({"brivvo-server", "--help"});
  ASSERT_TRUE(help.ok());
  const std::string& text = std::get<ShowHelp>(*help).text;
  // This list is kept by hand. A new option needs an entry here as well as in the arguments above,
  // or its missing help text goes unnoticed.
  for (const char* option :
       {"--listen", "--domain", "--public-scheme", "--tls-cert", "--tls-key", "--api-keys",
        "--tcp-ports", "--tcp-bind", "--max-body", "--max-response", "--request-timeout",
        "--header-timeout", "--link-backlog", "--max-in-flight", "--max-ws-message",
        "--max-tunnels-per-key", "--max-tcp-ports-per-key", "--max-streams",
        "--max-connections-per-address", "--guesses-per-minute", "--plain-http", "--quiet",
        "--help"}) {
    EXPECT_THAT(text, HasSubstr(option));
  }
}

// Messages start with the option at fault, so a user with a long command line can tell which value
// to change.
TEST(ServerOptions, BadValuesAreErrorsNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // The rows separate text that is no number from a number outside the range: "12x" is an invalid
  // size, while "0" reads well and is out of range. A certificate without its key fails although
  // the value itself is fine, since the pair is checked together.
  const Case cases[] = {
      {{"--listen", "7800"}, "--listen: "},
      {{"--listen", "host:99999"}, "--listen: invalid port"},
      {{"--tcp-ports", "500-400"}, "--tcp-ports: port range \"500-400\" runs backwards"},
      {{"--tcp-ports", "0-10"}, "--tcp-ports: invalid port"},
      {{"--max-body", "12x"}, "--max-body: invalid size"},
      {{"--max-body", "0"}, "--max-body: size \"0\" out of range"},
      {{"--max-in-flight", "lots"}, "--max-in-flight: invalid size"},
      {{"--max-streams", "0"}, "--max-streams: "},
      {{"--request-timeout", "soon"}, "--request-timeout: invalid duration"},
      {{"--request-timeout", "5d"}, "--request-timeout: invalid duration"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key must be given together"},
      {{"--public-scheme", "ftp"}, "--public-scheme: must be http or https"},
      {{"--domain", "http://x"}, "--domain: "},
      {{"--no-such-option"}, "no-such-option"},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh command line with the program name in front; without it the option
    // itself would take that place.
    std::vector<std::string> args{"brivvo-server"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto parsed = parseCommandLine(args);
    // The next line reads the error, so the test cannot go on when the parse succeeds.
    ASSERT_FALSE(parsed.ok()) << c.args[0];
    // Only a part of the message is compared, which leaves the rest of the wording free to change.
    EXPECT_THAT(parsed.error().message, HasSubstr(c.expected));
  }
}

// The same letter means different things to the two parsers: "2M" is two minutes as a duration,
// but M multiplies by 1048576 as a size.
TEST(ServerOptions, DurationsAndSizes) {
  // A number without a unit counts seconds.
  EXPECT_EQ(*parseDuration("60"), 60s);
  EXPECT_EQ(*parseDuration("1500ms"), 1500ms);
  EXPECT_EQ(*parseDuration("2M"), 120s);
  EXPECT_EQ(*parseDuration("1h"), 3600s);
  // Zero is refused, so a timeout cannot be switched off by setting it to 0s.
  EXPECT_FALSE(parseDuration("0s").ok());
  EXPECT_FALSE(parseDuration("").ok());
  EXPECT_FALSE(parseDuration("-5s").ok());
  // Twenty nines are more than 64 bits can hold (about 1.8e19), so the number must be refused and
  // not wrapped to a small one.
  EXPECT_FALSE(parseDuration("99999999999999999999").ok());

  EXPECT_EQ(*parseByteSize("100"), 100u);
  EXPECT_EQ(*parseByteSize("32MiB"), 32u << 20);
  // "kb" is also 1024 bytes and not 1000: 4 * 1024 = 4096.
  EXPECT_EQ(*parseByteSize("4kb"), 4096u);
  EXPECT_EQ(*parseByteSize("1G"), 1u << 30);
  EXPECT_FALSE(parseByteSize("k").ok());
  // The digits alone fit 64 bits, but times 2^30 they do not, so the multiplication needs its own
  // overflow check.
  EXPECT_FALSE(parseByteSize("999999999999999999G").ok());
}

// ---- routing ----

TEST(HostRouting, BaseDomainTunnelsAndTheRest) {
  struct Case {
    std::string host;
    HostKind kind;
    std::string name;
  };
  // The port is ignored on both sides, and one trailing dot, which marks a fully qualified name,
  // is allowed. A tunnel is exactly one valid label before the domain: "xlocalhost" ends in the
  // right letters but has no dot there, and "-x" is no valid label.
  const Case cases[] = {
      {"localhost:7800", HostKind::service, ""},
      {"LOCALHOST", HostKind::service, ""},  // no port, other case
      {"localhost.:7800", HostKind::service, ""},
      {"abc123.localhost:7800", HostKind::tunnel, "abc123"},
      {"AbC123.LocalHost", HostKind::tunnel, "abc123"},
      {"abc.localhost:80", HostKind::tunnel, "abc"},  // a proxy in front changed the port
      {"a.b.localhost:7800", HostKind::unknown, ""},  // one label only
      {".localhost", HostKind::unknown, ""},
      {"-x.localhost", HostKind::unknown, ""},
      {"xlocalhost:7800", HostKind::unknown, ""},
      {"example.com", HostKind::unknown, ""},
      {"127.0.0.1:7800", HostKind::unknown, ""},
      {"", HostKind::unknown, ""},
      {"[::1]:7800", HostKind::unknown, ""},
  };
  for (const auto& c : cases) {
    // The domain is given with its port, as it is when the service derives it from the bound
    // address.
    HostRoute route = routeHost(c.host, "localhost:7800");
    EXPECT_EQ(route.kind, c.kind) << c.host;
    // For hosts that are no tunnel this also checks that no half-read name is left behind, for
    // example from "a.b.localhost".
    EXPECT_EQ(route.tunnelName, c.name) << c.host;
  }
  // A domain of several labels and no port works the same way: what stands before
  // ".tunnels.example.com" is the tunnel.
  EXPECT_EQ(routeHost("q.tunnels.example.com", "tunnels.example.com").kind, HostKind::tunnel);
  EXPECT_EQ(publicUrl("https", "abc", "tunnels.example.com"), "https://abc.tunnels.example.com");
}

TEST(HostRouting, PagesForRequestsThatReachNoTunnel) {
  // The ESC byte becomes one question mark. The "[2J" after it is printable and stays, but without
  // ESC a terminal no longer takes it as a command to clear the screen.
  Page unknown = unknownHostPage("example.com\x1b[2J");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_THAT(unknown.body, HasSubstr("example.com?[2J"));  // no terminal escapes echoed
  // The page puts the tunnel's name back in front of the domain, port included, so the visitor
  // sees the full address that was asked for.
  EXPECT_THAT(noSuchTunnelPage("abc", "localhost:7800").body, HasSubstr("abc.localhost:7800"));
}

// ---- registration ----

constexpr std::string_view kProject = "0123abcd-4567-89ab-cdef-0123456789ab";

// Wraps JSON in a frame as a client would send it. The type can be changed so that a well-formed
// frame of the wrong kind can be tested too.
protocol::Bytes registrationMessage(std::string_view json, std::uint8_t type = 0x01) {
  return protocol::encodeFrame(type, protocol::asBytes(json));
}

TEST(Registration, AcceptsWhatTheClientSends) {
  // Port and tcp flag travel as JSON strings, not as a number and a boolean. The refusal table
  // below shows that a bare 3000 is not accepted.
  std::string json = std::string(R"({"api_key":"k1","local_port":"3000","project_id":")") +
                     std::string(kProject) + R"(","tcp":"true"})";
  auto registration = checkRegistration(registrationMessage(json));
  ASSERT_TRUE(registration.ok()) << registration.error().message;
  EXPECT_EQ(registration->projectId, kProject);
  EXPECT_EQ(registration->localPort, 3000);
  EXPECT_EQ(registration->apiKey, "k1");
  EXPECT_TRUE(registration->tcp);

  // Only the port and the project ID are required. 65535 is also the highest port, so this row
  // covers the upper edge of the range.
  auto minimal = checkRegistration(registrationMessage(
      std::string(R"({"local_port":"65535","project_id":")") + std::string(kProject) + R"("})"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->localPort, 65535);
  EXPECT_FALSE(minimal->tcp);
  EXPECT_EQ(minimal->apiKey, "");
}

// A reason names the field and the rule it broke, never the value, because a misplaced value may
// itself be a secret.
TEST(Registration, RefusesWithAReasonThatEchoesNoValue) {
  const std::string project = std::string(kProject);
  struct Case {
    protocol::Bytes message;
    std::string reason;
  };
  // The checks run from the outside in: frame, frame type, JSON, object, then the members. "+3" is
  // refused as no decimal number, while "-1" is read as a number and then fails the range, as do
  // "0" and "65536", the first values outside 1 to 65535.
  const Case cases[] = {
      {{0x01, 0x01}, "registration is not a frame"},
      {registrationMessage(R"({})", 0x02), "must be a registration"},
      {registrationMessage("not json"), "not valid JSON"},
      {registrationMessage(R"(["x"])"), "not a JSON object"},
      {registrationMessage(R"({"local_port":"1"})"), "lacks project_id"},
      {registrationMessage(R"({"project_id":")" + project + R"("})"), "lacks local_port"},
      {registrationMessage(R"({"local_port":"1","project_id":"SECRET-not-a-token"})"),
       "project_id is not in token form"},
      {registrationMessage(R"({"local_port":3000,"project_id":")" + project + R"("})"),
       "\"local_port\" must be a string"},
      {registrationMessage(R"({"local_port":"30x0","project_id":")" + project + R"("})"),
       "local_port must be a decimal number"},
      {registrationMessage(R"({"local_port":"+3","project_id":")" + project + R"("})"),
       "local_port must be a decimal number"},
      {registrationMessage(R"({"local_port":"-1","project_id":")" + project + R"("})"),
       "local_port must be a port number (1 to 65535)"},
      {registrationMessage(R"({"local_port":"0","project_id":")" + project + R"("})"),
       "local_port must be a port number (1 to 65535)"},
      {registrationMessage(R"({"local_port":"65536","project_id":")" + project + R"("})"),
       "local_port must be a port number (1 to 65535)"},
      {registrationMessage(R"({"local_port":"1","project_id":")" + project + R"(","tcp":"yes"})"),
       "tcp must be"},
  };
  for (const auto& c : cases) {
    auto registration = checkRegistration(c.message);
    // The expected reason is printed to tell which row was wrongly accepted.
    ASSERT_FALSE(registration.ok()) << c.reason;
    EXPECT_THAT(registration.error().message, HasSubstr(c.reason));
    // Only the row with the malformed project ID carries this word, so it is the one that would
    // show a value leaking into a message.
    EXPECT_THAT(registration.error().message, ::testing::Not(HasSubstr("SECRET")));
  }
}

TEST(Registration, ApiKeyGate) {
  // The file has a comment, a key ending in CRLF, an empty line and a key with spaces around it.
  // Two keys remain, with line ends and padding removed.
  ApiKeys keys = ApiKeys::parse("# team keys\nalpha-key\r\n\n  beta-key  \n");
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.allows("alpha-key"));
  EXPECT_TRUE(keys.allows("beta-key"));
  // Keys match as a whole, so the start of a valid key is worth nothing.
  EXPECT_FALSE(keys.allows("alpha"));
  // Spaces are trimmed only when the file is read. A key offered with a trailing space is a
  // different key.
  EXPECT_FALSE(keys.allows("alpha-key "));
  EXPECT_FALSE(keys.allows("# team keys"));

  Registration registration;
  // A null pointer means the service runs without a key file, and then everyone may register. An
  // empty result means no objection.
  EXPECT_EQ(refuseByApiKey(nullptr, registration), std::nullopt);  // no gate
  EXPECT_THAT(refuseByApiKey(&keys, registration).value_or(""), HasSubstr("needs an API key"));
  registration.apiKey = "gamma-key";
  // A wrong key gets another reason than a missing one, so a user can tell whether to add a key or
  // to correct it.
  EXPECT_EQ(refuseByApiKey(&keys, registration), "API key not accepted");
  registration.apiKey = "beta-key";
  EXPECT_EQ(refuseByApiKey(&keys, registration), std::nullopt);
}

TEST(Registration, NamesAndReply) {
  // The set drops repeats, so its final size shows whether any name came up twice.
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    std::string name = makeTunnelName();
    ASSERT_EQ(name.size(), 10u);
    EXPECT_TRUE(name[0] >= 'a' && name[0] <= 'z') << name;
    // Names are in lower case because routing lowers the Host before it looks for a tunnel; a name
    // with a capital could not be reached.
    for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << name;
    names.insert(name);
  }
  // One letter and nine characters from 36 allow about 2.6e15 names, so a repeat among 200 would
  // point to a poor source of randomness.
  EXPECT_EQ(names.size(), 200u);

  // Without a TCP port the member is left out, not sent as null or 0.
  EXPECT_EQ(registrationReply("http://abc.localhost:7800", std::nullopt),
            R"({"url":"http://abc.localhost:7800"})");
  EXPECT_EQ(registrationReply("https://a<b>.x", 40001),
            R"({"tcp_port":40001,"url":"https://a\u003cb\u003e.x"})");
  // The reply's text is compared exactly, so member order counts: names are sorted, and extensions
  // whose number is 0 are left out.
  EXPECT_EQ(registrationReply("http://abc.localhost:7800", 40001, {"s3cr3t", 0, 0, 0}),
            R"({"extensions":{"resume":"s3cr3t"},"tcp_port":40001,"url":"http://abc.localhost:7800"})");
  // The values are given as secret, response limit, request limit and handshake, while the output
  // is sorted by name. That is why 2048 appears before 1024.
  EXPECT_EQ(registrationReply("http://a.x", std::nullopt, {"s3cr3t", 1024, 2048, 10000}),
            R"({"extensions":{"request_limit":2048,"resume":"s3cr3t","response_limit":1024,"ws_handshake":10000},"url":"http://a.x"})");
  EXPECT_EQ(registrationReply("http://a.x", std::nullopt, {"", 1024, 0, 0}),
            R"({"extensions":{"response_limit":1024},"url":"http://a.x"})");
}

TEST(Registration, ResumeRules) {
  // One fixed moment serves all rows, so the edge of the hold is exact and does not depend on how
  // fast the test runs.
  const auto now = std::chrono::steady_clock::now();
  const std::string project = "0123abcd-0000-1111-2222-333344445555";
  const std::string secret = makeResumeSecret();
  EXPECT_EQ(secret.size(), 64u);
  // Each call makes a new secret; a constant one would let any client take over any tunnel whose
  // project ID it knows.
  EXPECT_NE(secret, makeResumeSecret());

  // The hold keeps only SHA-256 digests of the project ID and the secret, so the plain values
  // cannot be read back from it.
  ResumeHold hold;
  hold.projectId = sha256(project);
  hold.secret = sha256(secret);
  // Each variant copies the filled hold and changes one thing, so a row that differs in outcome
  // points to that one rule.
  ResumeHold keyed = hold;
  keyed.apiKey = sha256("team-key");
  ResumeHold offline = hold;
  // A time here means the link has been gone since then. Where it is not set the tunnel is live,
  // and the keep time plays no part.
  offline.offlineSince = now - 5s;

  // Defaults describe the owner's plain claim, so a row spells out only what is different about
  // it.
  auto claim = [&](std::string resume, std::string apiKey = "", bool tcp = false,
                   std::string projectId = "") {
    Registration registration;
    registration.projectId = projectId.empty() ? project : projectId;
    registration.resume = std::move(resume);
    registration.apiKey = std::move(apiKey);
    registration.tcp = tcp;
    return registration;
  };
  struct Case {
    const char* name;
    // The reference is valid because the three holds are declared before the table and outlive it.
    const ResumeHold& hold;
    Registration registration;
    std::chrono::milliseconds keep;
    bool resumes;
  };
  // The hold ends on the dot: 5 s offline resumes with 10 s to keep but not with 5 s. The API key
  // must agree in both directions, so adding a key to a tunnel made without one is refused just
  // like leaving one out. A claim for TCP does not resume an HTTP tunnel.
  const Case cases[] = {
      {"right secret, tunnel live (a take-over)", hold, claim(secret), 10s, true},
      {"right secret, offline within the hold", offline, claim(secret), 10s, true},
      {"name expired", offline, claim(secret), 5s, false},
      {"wrong secret", hold, claim(std::string(64, '0')), 10s, false},
      {"no secret: the project ID alone", hold, claim(""), 10s, false},
      {"other project ID", hold, claim(secret, "", false, "ffffffff-0000-1111-2222-333344445555"),
       10s, false},
      {"same API key", keyed, claim(secret, "team-key"), 10s, true},
      {"other API key", keyed, claim(secret, "other-key"), 10s, false},
      {"no API key where one was used", keyed, claim(secret), 10s, false},
      {"an API key where none was used", hold, claim(secret, "team-key"), 10s, false},
      {"other mode", hold, claim(secret, "", true), 10s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mayResume(c.hold, c.registration, now, c.keep), c.resumes);
  }

  // The secret is read from the registration, which ignores other members.
  const std::string json = R"({"local_port":"1","project_id":")" + project +
                           R"(","resume":")" + secret + R"(","future":{"x":1}})";
  // The "future" member holds an object, which is fine because only members the service knows have
  // to be strings. Newer clients can thus send more than this service understands.
  auto read = checkRegistration(protocol::encodeFrame(0x01, protocol::asBytes(json)));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->resume, secret);
}

// ---- forwarding rules ----

TEST(ForwardRules, CookiesStayWithTheirTunnel) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A Domain is kept only when it names the tunnel's own host, whatever its case or leading dot.
  // Otherwise just that attribute goes, and the browser then returns the cookie to the host that
  // set it and to no neighbour: "a=1; Domain=example.com; Path=/" becomes "a=1; Path=/". The first
  // pair is always the cookie itself, even when it is called Domain.
  const Case cases[] = {
      {"a=1; Path=/; HttpOnly", "a=1; Path=/; HttpOnly"},
      {"a=1; Domain=abc.example.com; Path=/", "a=1; Domain=abc.example.com; Path=/"},
      {"a=1; domain=.ABC.example.com", "a=1; domain=.ABC.example.com"},
      {"a=1; Domain=example.com; Path=/", "a=1; Path=/"},
      {"a=1; Domain=.example.com", "a=1"},
      {"a=1; Path=/; DOMAIN = localhost ; Secure", "a=1; Path=/; Secure"},
      {"a=1; Domain=other.example.com", "a=1"},
      {"a=1; Domain=", "a=1"},
      {"Domain=x; Path=/", "Domain=x; Path=/"},  // the cookie's own name, not an attribute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cookieForTunnel(c.in, "abc.example.com"), c.out);
  }
  protocol::HeaderMap headers{{"Set-Cookie", {"s=1; Domain=localhost", "t=2"}}};
  // The shape holds the status, whether the request was HEAD, and the tunnel's host, against which
  // cookie domains are compared.
  ResponseShape shape{200, false, "abc.localhost"};
  HeaderLines lines = responseHeaderLines(headers, 0, shape);
  // Each cookie keeps a line of its own. Joining them with commas would break them, since a
  // cookie's Expires date contains a comma.
  EXPECT_EQ(lines, (HeaderLines{{"Set-Cookie", "s=1"}, {"Set-Cookie", "t=2"},
                                {"Content-Length", "0"}}));
}

TEST(ForwardRules, ForwardedFields) {
  // X-Hop is dropped because Connection names it, not because of its own name. The other
  // hop-by-hop fields go as well, as do Content-Length and Expect, which concern this connection's
  // own transfer of the body.
  HeaderView lines{
      {"Host", "abc.localhost:7800"},
      {"user-agent", "curl/8"},
      {"Connection", "keep-alive, X-Hop"},
      {"X-Hop", "secret"},
      {"Keep-Alive", "timeout=5"},
      {"Proxy-Authorization", "Basic eA=="},
      {"TE", "trailers"},
      {"Transfer-Encoding", "chunked"},
      {"Upgrade", "h2c"},
      {"Content-Length", "5"},
      {"Expect", "100-continue"},
      {"Accept", "a"},
      {"ACCEPT", "b"},
      {"X-Forwarded-For", "10.0.0.1, 10.0.0.2"},
      {"X-Forwarded-Proto", "spoofed"},
      {"Via", "1.0 corp-proxy"},
  };
  // In order: the visitor's address, the scheme used in public, the host asked for, and the name
  // this service signs with in Via.
  ForwardContext context{"127.0.0.1", "https", "abc.localhost:7800", "localhost:7800"};
  // The visitor's address is added to the end of X-Forwarded-For, and Via gains a line, so earlier
  // proxies stay visible. X-Forwarded-Proto is replaced, because what a visitor claims there must
  // not reach the local service as fact.
  protocol::HeaderMap expected{
      {"Accept", {"a", "b"}},
      {"Host", {"abc.localhost:7800"}},
      {"User-Agent", {"curl/8"}},
      {"Via", {"1.0 corp-proxy", "1.1 localhost:7800"}},
      {"X-Forwarded-For", {"10.0.0.1, 10.0.0.2, 127.0.0.1"}},
      {"X-Forwarded-Host", {"abc.localhost:7800"}},
      {"X-Forwarded-Proto", {"https"}},
  };
  // Canonical names and gathered values appear when the frame codec writes
  // the fields.
  boost::beast::http::fields forwarded = forwardedFields(lines, context);
  // The fields are written as a header block and read back, so this compares what the client would
  // receive.
  EXPECT_EQ(protocol::readHeaderBlock(protocol::writeHeaderLines(headerLinesOf(forwarded))),
            expected);
}

// A Via entry with this service's own name means the request has been here before; forwarding it
// again could go round without end.
TEST(ForwardRules, LoopDetectionLooksForOurOwnVia) {
  EXPECT_FALSE(cameThroughUs({{"Via", "1.1 corp-proxy"}}, "localhost:7800"));
  EXPECT_FALSE(cameThroughUs({{"X-Via", "1.1 localhost:7800"}}, "localhost:7800"));
  // The port is part of the name, so a second service on the same machine is no loop.
  EXPECT_FALSE(cameThroughUs({{"Via", "1.1 localhost:7801"}}, "localhost:7800"));
  EXPECT_TRUE(cameThroughUs({{"Via", "1.1 LocalHost:7800"}}, "localhost:7800"));
  // Via may list several hops on one line and add a remark in brackets, so each entry is looked at
  // separately.
  EXPECT_TRUE(cameThroughUs({{"via", "1.0 a, 1.1 localhost:7800 (brivvo)"}}, "localhost:7800"));
  // Hops may also be spread over several Via lines; looking only at the first would miss this one.
  EXPECT_TRUE(cameThroughUs({{"Via", "1.0 a"}, {"Via", "1.1 localhost:7800"}}, "localhost:7800"));
}

TEST(ForwardRules, ResponseHeaderLines) {
  // What a local server might send, with fields that belong to its own connection and two that
  // cannot be written as valid HTTP.
  protocol::HeaderMap headers{
      {"Connection", {"close, X-Conn"}},
      {"X-Conn", {"1"}},
      {"Transfer-Encoding", {"chunked"}},
      {"Content-Length", {"999"}},
      {"Content-Type", {"text/plain"}},
      {"Set-Cookie", {"a=1", "b=2"}},
      {"X-Split", {"ok", "bad\r\nInjected: yes"}},
      {"Bad Name", {"x"}},
  };
  // The length comes from the 11 bytes at hand, not from the 999 claimed. Of X-Split only the
  // value with a line break is dropped, which would otherwise let it start a header of its own;
  // "Bad Name" goes entirely, as a field name cannot hold a space.
  HeaderLines expected{{"Content-Type", "text/plain"},
                       {"Set-Cookie", "a=1"},
                       {"Set-Cookie", "b=2"},
                       {"X-Split", "ok"},
                       {"Content-Length", "11"}};
  EXPECT_EQ(responseHeaderLines(headers, 11, {200, false, {}}), expected);

  // HEAD keeps the length GET would have; 204 and 304 carry none.
  HeaderLines head = responseHeaderLines(headers, 0, {200, true, {}});
  // There is no body to measure for HEAD, so the local server's own length is passed on in place
  // of 0. It is found at the back because the length is added last.
  EXPECT_EQ(head.back(), (std::pair<std::string, std::string>{"Content-Length", "999"}));
  // These statuses never have a body, whatever length the local server names.
  for (int status : {204, 304}) {
    for (const auto& [name, value] : responseHeaderLines(headers, 0, {status, false, {}})) {
      EXPECT_NE(name, "Content-Length") << status;
    }
  }
  // Either condition is enough: a status that forbids a body, or a HEAD request whatever the
  // status. An ordinary error such as 404 has one.
  EXPECT_TRUE(responseHasNoBody({304, false, {}}));
  EXPECT_TRUE(responseHasNoBody({200, true, {}}));
  EXPECT_FALSE(responseHasNoBody({404, false, {}}));
}

// ---- routes ----

TEST(Routes, ClassifyRequest) {
  namespace http = boost::beast::http;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Connection has to name Upgrade as well, since Upgrade applies to a single hop and is announced
  // there.
  const Fields upgrade{{"Connection", "Upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                       {"Sec-WebSocket-Version", "13"}};
  auto with = [](Fields base, Fields more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // Distinct names make sure that lines are counted even when no field repeats.
  Fields manyLines{{"Host", "localhost:7800"}};
  for (int i = 0; i < 200; ++i) manyLines.emplace_back("X-H" + std::to_string(i), "v");
  // The route expected: where it goes, and whether plain HTTP for it is
  // sent to https.
  auto to = [](RouteKind kind, std::string tunnel = {}, PageKind page = PageKind::none,
               bool httpsOnly = false) {
    Route route;
    route.kind = kind;
    route.tunnelName = std::move(tunnel);
    route.page = page;
    // The flag only marks the route; whether a plain request is in fact redirected is not decided
    // by this function's result alone.
    route.httpsOnly = httpsOnly;
    return route;
  };
  struct Case {
    const char* name;
    std::string target;
    Fields fields;
    unsigned version;
    Route route;
  };
  // A path such as /healthz or /ws/tunnel is special only on the service's own hosts. Under
  // abc.localhost it belongs to the tunnel, so the Host is judged before the path. Metrics are the
  // exception and answer on a foreign name.
  const Case cases[] = {
      {"landing page", "/", {{"Host", "localhost:7800"}}, 11,
       to(RouteKind::page, "", PageKind::landing, true)},
      {"no such page", "/nope", {{"Host", "localhost:7800"}}, 11,
       to(RouteKind::page, "", PageKind::none, true)},
      {"dashboard on an address", "/dashboard?token=t", {{"Host", "127.0.0.1:7800"}}, 11,
       to(RouteKind::page, "", PageKind::dashboard, true)},
      {"dashboard on a stranger's name", "/dashboard", {{"Host", "example.com"}}, 11,
       to(RouteKind::unknownHost)},
      {"health on an address", "/healthz", {{"Host", "10.0.0.1"}}, 11,
       to(RouteKind::page, "", PageKind::health)},
      {"metrics on any host", "/metrics?x", {{"Host", "example.com"}}, 11,
       to(RouteKind::page, "", PageKind::metrics)},
      {"a tunnel's own /healthz", "/healthz", {{"Host", "abc.localhost:7800"}}, 11,
       to(RouteKind::tunnelHttp, "abc", PageKind::none, true)},
      {"unknown host", "/", {{"Host", "example.com"}}, 11, to(RouteKind::unknownHost)},
      {"link",
       "/ws/tunnel",
       with({{"Host", "localhost:7800"}}, upgrade),
       11,
       to(RouteKind::linkUpgrade)},
      {"link on an address",
       "/ws/tunnel?x=1",
       with({{"Host", "127.0.0.1:7800"}}, upgrade),
       11,
       to(RouteKind::linkUpgrade)},
      {"link endpoint without upgrade",
       "/ws/tunnel",
       {{"Host", "localhost:7800"}},
       11,
       to(RouteKind::linkEndpoint)},
      {"a tunnel's own /ws/tunnel",
       "/ws/tunnel",
       with({{"Host", "abc.localhost:7800"}}, upgrade),
       11,
       to(RouteKind::tunnelWebSocket, "abc", PageKind::none, true)},
      {"public request",
       "/x?y=1",
       {{"Host", "ABC.LocalHost:7800"}},
       11,
       to(RouteKind::tunnelHttp, "abc", PageKind::none, true)},
      {"public request, other port",
       "/",
       {{"Host", "abc.localhost:8080"}},
       11,
       to(RouteKind::tunnelHttp, "abc", PageKind::none, true)},
      {"loop",
       "/",
       {{"Host", "abc.localhost:7800"}, {"Via", "1.1 localhost:7800"}},
       11,
       to(RouteKind::tunnelLoop, "abc", PageKind::none, true)},
      {"asterisk target",
       "*",
       {{"Host", "abc.localhost:7800"}},
       11,
       to(RouteKind::targetNotAPath)},
      {"absolute target",
       "http://abc.localhost:7800/",
       {{"Host", "abc.localhost:7800"}},
       11,
       to(RouteKind::targetNotAPath)},
      {"HTTP/1.1 without Host", "/", {}, 11, to(RouteKind::noHost)},
      {"HTTP/1.0 without Host", "/", {}, 10, to(RouteKind::unknownHost)},
      {"too many lines", "/", manyLines, 11, to(RouteKind::tooManyHeaderLines)},
  };
  for (const auto& c : cases) {
    http::request_header<> request;
    request.method(http::verb::get);
    request.target(c.target);
    request.version(c.version);
    for (const auto& [name, value] : c.fields) request.insert(name, value);
    // The domain carries port 7800, yet a Host with port 8080 still finds its tunnel. Only the Via
    // comparison needs the full name with its port.
    EXPECT_EQ(classifyRequest(request, "localhost:7800"), c.route) << c.name;
  }
}

// ---- the request order ----

TEST(RequestOrderTest, AnswersGoToTheOldestRequestOrEndTheLink) {
  // The template argument is the type of an answer; each entry pairs a request number with the
  // function that receives it.
  RequestOrder<std::string> order;
  std::vector<std::string> delivered;
  auto to = [&](std::string who) {
    // The name is copied into the returned function, which outlives this call. The list is
    // captured by reference, so all answers land in one place in order of delivery.
    return [&delivered, who](std::string answer) { delivered.push_back(who + "=" + answer); };
  };
  order.push(1, to("a"));
  order.push(2, to("b"));
  order.push(3, to("c"));

  // A response names its request; an error frame answers by position.
  auto first = order.take(1);
  ASSERT_TRUE(first.ok());
  (*first)("200");
  // Without a number the oldest entry is taken, which is request 2 now that 1 has left.
  auto second = order.take(std::nullopt);
  ASSERT_TRUE(second.ok());
  (*second)("502");
  EXPECT_EQ(delivered, (std::vector<std::string>{"a=200", "b=502"}));

  // Out of order: refused and nothing taken.
  auto wrong = order.take(4);
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().message, HasSubstr("response for request 4 arrived while 3 was due"));
  // Request 3 is still waiting after the refusal, so the order is intact for whoever ends the
  // link.
  EXPECT_EQ(order.size(), 1u);

  // After a 504 the entry keeps its place and its late answer is dropped.
  order.push(4, to("d"));
  // Unlike remove, abandon leaves the entry in line and only clears its function. Were it taken
  // out, the client's late answer to 3 would arrive while 4 was due and end the link.
  order.abandon(3);
  auto late = order.take(3);
  ASSERT_TRUE(late.ok());
  // The take succeeds but yields an empty function, so a caller must test it before calling;
  // calling an empty std::function throws.
  EXPECT_FALSE(*late);

  // The link ends: what is left is handed out oldest first, then nothing is due.
  order.push(5, to("e"));
  // Requests 4 and 5 are left, as the late answer has already taken 3 out. Each waiting visitor is
  // told the link is gone and none is left hanging.
  for (auto& deliver : order.drain()) deliver("gone");
  EXPECT_EQ(delivered, (std::vector<std::string>{"a=200", "b=502", "d=gone", "e=gone"}));
  // An answer with nothing outstanding is an error, even when it names no request.
  EXPECT_FALSE(order.take(std::nullopt).ok());

  // A request taken back from the link before it was sent leaves the order:
  // the client never answers it, so the next answer is for the one after.
  order.push(6, to("f"));
  order.push(7, to("g"));
  // Request 6 never reached the client, so it has to leave without a trace. If it stayed, the
  // answer to 7 would be refused as out of order.
  order.remove(6);
  auto seventh = order.take(7);
  ASSERT_TRUE(seventh.ok());
  (*seventh)("200");
  EXPECT_EQ(delivered.back(), "g=200");
  EXPECT_EQ(order.size(), 0u);
}

// ---- guessing secrets ----

TEST(GuessLimiter, WrongGuessesEmptyABucketThatRefillsOverAMinute) {
  // The limiter is given the time with each call, so the test moves the clock by arithmetic and
  // never sleeps.
  const auto t0 = GuessLimiter::Clock::now();
  // Three guesses a minute means a bucket of three that regains one every 20 s.
  GuessLimiter limiter(3);
  EXPECT_FALSE(limiter.blocked("10.0.0.1", t0));
  for (int i = 0; i < 3; ++i) limiter.failed("10.0.0.1", t0);
  auto wait = limiter.blocked("10.0.0.1", t0);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 21s);  // one guess back after 20 s, rounded up
  EXPECT_FALSE(limiter.blocked("10.0.0.2", t0)) << "other addresses are not affected";
  // After 19 s the bucket holds 19/20 of a guess, and less than a whole one still blocks.
  EXPECT_TRUE(limiter.blocked("10.0.0.1", t0 + 19s));
  EXPECT_FALSE(limiter.blocked("10.0.0.1", t0 + 21s));
  // At 21 s it holds 21/20 of a guess. This failure leaves 1/20, so the address is blocked again
  // at once.
  limiter.failed("10.0.0.1", t0 + 21s);
  EXPECT_TRUE(limiter.blocked("10.0.0.1", t0 + 21s));
  EXPECT_FALSE(limiter.blocked("10.0.0.1", t0 + 5min)) << "refilled, never beyond full";

  struct Case {
    const char* address;
    const char* key;
  };
  // An IPv4 address written in its IPv6 form shares the bucket of the plain one, so switching
  // notation gains no guesses. IPv6 addresses are grouped by their first 64 bits, because one
  // subscriber usually controls that whole range.
  for (const Case& c : {Case{"192.0.2.7", "192.0.2.7"},
                        Case{"::ffff:192.0.2.7", "192.0.2.7"},
                        Case{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                        Case{"2001:db8:1:2::9", "2001:db8:1:2::/64"},
                        Case{"2001:db8::1", "2001:db8:0:0::/64"},
                        Case{"::1", "0:0:0:0::/64"}}) {
    EXPECT_EQ(GuessLimiter::keyOf(c.address), c.key) << c.address;
  }

  // The table is bounded: full buckets go first, then the oldest.
  GuessLimiter small(2, 2);
  small.failed("10.0.0.1", t0);
  small.failed("10.0.0.2", t0 + 1s);
  small.failed("10.0.0.3", t0 + 2s);
  EXPECT_EQ(small.size(), 2u);
  // The newcomer's count survives in a full table: with the failure above its two guesses are used
  // up, and one more keeps it blocked.
  small.failed("10.0.0.3", t0 + 2s);
  small.failed("10.0.0.3", t0 + 2s);
  EXPECT_TRUE(small.blocked("10.0.0.3", t0 + 2s));
}

// ---- odds and ends ----

TEST(AccessLog, LineHoldsNoQueryAndNoRawControlBytes) {
  AccessRecord record;
  record.tunnel = "abc";
  record.method = "GET";
  // The target has a space, an ESC byte and a query, the three things the line must not pass on as
  // they are.
  record.target = "/a b\x1b?token=secret";
  record.status = 200;
  record.duration = 1234567us;
  record.bytes = 42;
  // The query is cut at the question mark, as it may hold a token. The space is escaped too, since
  // spaces separate the fields of the line. 1234567 microseconds print as 1234.567 ms.
  EXPECT_EQ(formatAccessLine(record), "access abc GET /a\\x20b\\x1B 200 1234.567ms 42B");
}

TEST(CloseCodes, OnlySendableCodesPassAndReasonsFitAFrame) {
  EXPECT_EQ(sendableCloseCode(1001), 1001);
  EXPECT_EQ(sendableCloseCode(1011), 1011);
  EXPECT_EQ(sendableCloseCode(4000), 4000);
  // 1005, 1006 and 1015 exist only for local reporting and may not be sent in a frame; 0, 999 and
  // 5000 lie outside the usable range and 2000 in a reserved part. All become 1011, an internal
  // error.
  for (std::uint16_t reserved : {0, 999, 1005, 1006, 1015, 2000, 5000}) {
    EXPECT_EQ(sendableCloseCode(reserved), 1011) << reserved;
  }
  // A control frame carries at most 125 bytes, and the close code takes two, which leaves 123 for
  // the reason.
  std::string longReason(122, 'x');
  longReason += "\xC3\xA9\xC3\xA9";  // two-byte characters straddling the limit
  std::string cut = closeReason(longReason);
  // The first two-byte character would fill bytes 123 and 124. Cutting at 123 would split it and
  // make the reason invalid UTF-8, so the whole character goes and 122 bytes remain.
  EXPECT_EQ(cut.size(), 122u);
  EXPECT_EQ(closeReason("local closed"), "local closed");
}

}  // namespace
}  // namespace brivvo::server
