// A link's registration as the service reads it: the checks, the key gate,
// names, the reply and the resume rules.

#include "server/rules/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/frame.h"
#include "protocol/json_writer.h"

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Checks how the service reads a client's registration message and what it then decides from it.
// registrationMessage wraps JSON in a frame, and checkRegistration turns that frame into either a
// Registration or an error with a message. Other tests fill in a Registration by hand and pass it
// to the later rules: refuseByApiKey for the key gate, mayResume for coming back to a held tunnel.
// The rest covers what goes back to the client, the random tunnel name and the JSON reply. The
// tests share just kProject and registrationMessage, so they don't depend on their order.
constexpr std::string_view kProject = "0123abcd-4567-89ab-cdef-0123456789ab";

// The default type, 0x01, is the one checkRegistration accepts. One refusal passes 0x02 with an
// empty object and expects the complaint about the type, not about a lacking member, so the type
// has to be checked before the members.
protocol::Bytes registrationMessage(std::string_view json, std::uint8_t type = 0x01) {
  return protocol::encodeFrame(type, protocol::asBytes(json));
}

TEST(Registration, AcceptsWhatTheClientSends) {
  std::string json = std::string(R"({"api_key":"k1","local_port":"3000","project_id":")") +
                     std::string(kProject) + R"(","tcp":"true"})";
  auto registration = checkRegistration(registrationMessage(json));
  ASSERT_TRUE(registration.ok()) << registration.error().message;
  EXPECT_EQ(registration->projectId, kProject);
  EXPECT_EQ(registration->localPort, 3000);
  EXPECT_EQ(registration->apiKey, "k1");
  EXPECT_TRUE(registration->tcp);

  auto minimal = checkRegistration(registrationMessage(
      std::string(R"({"local_port":"65535","project_id":")") + std::string(kProject) + R"("})"));
  ASSERT_TRUE(minimal.ok());
  // The highest port there is; the refusal table tries 65536, one above it, and 0, one below the
  // lowest.
  EXPECT_EQ(minimal->localPort, 65535);
  EXPECT_FALSE(minimal->tcp);
  EXPECT_EQ(minimal->apiKey, "");
  EXPECT_FALSE(minimal->access);

  // The client's access rules, from the client's own encoder's output.
  auto locked = checkRegistration(registrationMessage(
      std::string(R"({"access":{"allow_ip":["10.0.0.0/8"],"deny_ip":["10.1.0.0/16"]},)") +
      R"("local_port":"80","project_id":")" + std::string(kProject) + R"("})"));
  ASSERT_TRUE(locked.ok()) << locked.error().message;
  ASSERT_TRUE(locked->access);
  EXPECT_TRUE(addressAllowed(*locked->access, "10.2.0.1"));
  EXPECT_FALSE(addressAllowed(*locked->access, "10.1.0.1"));

  auto named = checkRegistration(registrationMessage(
      R"({"local_port":"80","name":"shop-2","project_id":")" + std::string(kProject) + R"("})"));
  ASSERT_TRUE(named.ok()) << named.error().message;
  EXPECT_EQ(named->name, "shop-2");
}

TEST(Registration, RefusesWithAReasonThatEchoesNoValue) {
  const std::string project = std::string(kProject);
  struct Case {
    protocol::Bytes message;
    // Matched as a part of the error message, so wording around it may change without breaking the
    // table.
    std::string reason;
  };
  // Which reason is given depends on how far the value gets. "-1" reads as a number and then fails
  // the range, while "+3" and "30x0" already fail as decimal numbers. The unquoted 3000 would be a
  // fine port but is refused for its JSON type.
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
      {registrationMessage(
           R"({"access":{"allow_ip":["10.0.0.0/40"]},"local_port":"1","project_id":")" + project +
           R"("})"),
       "access member \"allow_ip\": the prefix length must be 0 to 32"},
      {registrationMessage(R"({"local_port":"1","name":"SECRET.x","project_id":")" + project +
                           R"("})"),
       "the name asked for is not a valid name: it has upper-case letters"},
      {registrationMessage(R"({"local_port":"1","name":1,"project_id":")" + project + R"("})"),
       "\"name\" must be a string"},
  };
  for (const auto& c : cases) {
    auto registration = checkRegistration(c.message);
    // Stops the test here if a message is accepted, because the lines below read error(), which
    // needs a failed result.
    ASSERT_FALSE(registration.ok()) << c.reason;
    EXPECT_THAT(registration.error().message, HasSubstr(c.reason));
    // The bad project_id and the bad name both contain SECRET, so a message that quoted the
    // offending value would fail here. A new case is covered by this check only if it puts the
    // same marker in its value.
    EXPECT_THAT(registration.error().message, ::testing::Not(HasSubstr("SECRET")));
  }
}

TEST(Registration, ApiKeyGate) {
  // One text holds the forms a key file may take: a comment line, a CRLF ending, an empty line and
  // spaces around a key. Two keys must come out of it.
  ApiKeys keys = ApiKeys::parse("# team keys\nalpha-key\r\n\n  beta-key  \n");
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.allows("alpha-key"));
  EXPECT_TRUE(keys.allows("beta-key"));
  EXPECT_FALSE(keys.allows("alpha"));
  // Spaces are trimmed when the file is parsed, not when a key is looked up: the offered key has
  // to match exactly, and a prefix such as "alpha" isn't enough either.
  EXPECT_FALSE(keys.allows("alpha-key "));
  EXPECT_FALSE(keys.allows("# team keys"));

  Registration registration;
  EXPECT_EQ(refuseByApiKey(nullptr, registration), std::nullopt);  // no gate
  EXPECT_THAT(refuseByApiKey(&keys, registration).value_or(""), HasSubstr("needs an API key"));
  registration.apiKey = "gamma-key";
  // Compared whole, unlike the check above, so the refusal can't repeat the key that was offered.
  EXPECT_EQ(refuseByApiKey(&keys, registration), "API key not accepted");
  registration.apiKey = "beta-key";
  EXPECT_EQ(refuseByApiKey(&keys, registration), std::nullopt);

  // A line may give its key names for good; a bad one is left out and told.
  ApiKeys named = ApiKeys::parse("alpha-key names: shop, shop-api\nbeta-key\tnames:blog Bad_1\n");
  EXPECT_TRUE(named.allows("alpha-key"));
  EXPECT_TRUE(named.allows("beta-key"));
  EXPECT_FALSE(named.allows("alpha-key names: shop, shop-api"));
  // shop and shop-api from the first line, blog from the second; Bad_1 isn't counted. Names may be
  // separated by a comma or just a space. This is an ASSERT because at() below throws for a name
  // that is absent.
  ASSERT_EQ(named.names().size(), 3u);
  // Each name maps to the SHA-256 digest of the key that owns it, not to the key's text, so the
  // comparison is between digests.
  EXPECT_TRUE(sameDigest(named.names().at("shop"), sha256("alpha-key")));
  EXPECT_TRUE(sameDigest(named.names().at("shop-api"), sha256("alpha-key")));
  EXPECT_TRUE(sameDigest(named.names().at("blog"), sha256("beta-key")));
  EXPECT_EQ(named.badNames(), std::vector<std::string>{"Bad_1"});
}

TEST(Registration, NamesAndReply) {
  std::set<std::string> names;
  // With a letter first and 9 more characters out of 36, there are about 2.6e15 possible names. If
  // they are drawn evenly, 200 draws make 19,900 pairs and a repeat has a chance of roughly 1 in
  // 10^11, so the count after the loop won't fail by bad luck.
  for (int i = 0; i < 200; ++i) {
    std::string name = makeTunnelName();
    ASSERT_EQ(name.size(), 10u);
    EXPECT_TRUE(name[0] >= 'a' && name[0] <= 'z') << name;
    for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 200u);

  EXPECT_EQ(registrationReply("http://abc.localhost:7800", std::nullopt),
            R"({"url":"http://abc.localhost:7800"})");
  EXPECT_EQ(registrationReply("https://a<b>.x", 40001),
            R"({"tcp_port":40001,"url":"https://a\u003cb\u003e.x"})");
  EXPECT_EQ(
      registrationReply("http://abc.localhost:7800", 40001, {"s3cr3t", 0, 0, 0}),
      R"({"extensions":{"resume":"s3cr3t"},"tcp_port":40001,"url":"http://abc.localhost:7800"})");
  // The values are given by position: 1024 is the response limit and 2048 the request limit,
  // though the reply lists request_limit first. Reordering the fields of ReplyExtensions would
  // swap them here without a compile error. A limit of 0, as in the reply before, is left out.
  EXPECT_EQ(
      registrationReply("http://a.x", std::nullopt, {"s3cr3t", 1024, 2048, 10000}),
      R"({"extensions":{"request_limit":2048,"resume":"s3cr3t","response_limit":1024,"ws_handshake":10000},"url":"http://a.x"})");
  EXPECT_EQ(registrationReply("http://a.x", std::nullopt, {"", 1024, 0, 0}),
            R"({"extensions":{"response_limit":1024},"url":"http://a.x"})");
  ReplyExtensions offered;
  offered.names = true;
  offered.proxyProtocol = true;
  EXPECT_EQ(registrationReply("http://a.x", std::nullopt, offered),
            R"({"extensions":{"names":1,"proxy_protocol":1},"url":"http://a.x"})");
}

TEST(Registration, ResumeRules) {
  // Read once and used for both the offline time and the check, so the time away is exactly 5 s
  // however slowly the test runs.
  const auto now = std::chrono::steady_clock::now();
  const std::string project = "0123abcd-0000-1111-2222-333344445555";
  const std::string secret = makeResumeSecret();
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_NE(secret, makeResumeSecret());

  ResumeHold hold;
  // The hold keeps digests, while the claim carries the plain values, so mayResume has to hash the
  // claim before it compares.
  hold.projectId = sha256(project);
  hold.secret = sha256(secret);
  ResumeHold keyed = hold;
  keyed.apiKey = sha256("team-key");
  ResumeHold offline = hold;
  offline.offlineSince = now - 5s;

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
    // A reference, so the holds above must outlive the table.
    const ResumeHold& hold;
    Registration registration;
    std::chrono::milliseconds keep;
    bool resumes;
  };
  // The hold ends when the time away reaches the limit: 5 s away with a keep of 10 s resumes, 5 s
  // with a keep of 5 s doesn't. The wrong secret has the right length, 64 characters, so its
  // content alone must refuse it. The API key has to agree both ways: a missing key and an
  // unexpected one are each refused.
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
  const std::string json = R"({"local_port":"1","project_id":")" + project + R"(","resume":")" +
                           secret + R"(","future":{"x":1}})";
  auto read = checkRegistration(protocol::encodeFrame(0x01, protocol::asBytes(json)));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->resume, secret);
}

}  // namespace
}  // namespace brivvo::server
