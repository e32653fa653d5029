// --log-format json on both programs: every line a JSON object a log stack
// can read, the service's standard output as much as its log (under systemd
// both reach the journal), access lines and the listening line with their
// fields.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <csignal>
#include <sstream>

#include "harness.h"
#include "support/local_http_server.h"

namespace brivvo::servertest {
namespace {

namespace json = boost::json;

// Every line of `output` as a JSON object; a test failure for any that is not.
std::vector<json::object> jsonLines(const std::string& output, const char* who) {
  std::vector<json::object> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    json::value value = json::parse(line, ec);
    if (ec || !value.is_object()) {
      ADD_FAILURE() << who << " wrote a line that is not a JSON object: " << line;
      continue;
    }
    const json::object& object = value.get_object();
    EXPECT_TRUE(object.contains("time") && object.contains("level") && object.contains("event"))
        << line;
    lines.push_back(object);
  }
  return lines;
}

TEST(JsonLogs, EveryLineOfBothProgramsIsAnObject) {
  ServiceProcess service({"--log-format", "json"});
  testing::LocalHttpServer local([](const testing::RecordedRequest&) {
    testing::LocalHttpResponse response;
    response.body = "five!";
    return response;
  });
  ClientProcess client(service, local.port(), {"--log-format", "json"});
  EXPECT_EQ(statusOf(curl(client.url() + "/path?token=secret", {"-w", "\n%{http_code}"})), 200);
  // A name no tunnel has, with a byte that is not UTF-8 in the path.
  EXPECT_EQ(statusOf(curl("http://nobody." + service.domain() + "/x%ff\xff",
                          {"-w", "\n%{http_code}", "--path-as-is"})),
            404);
  // The service goes: the client says its link ended.
  service.process().sendSignal(SIGTERM);
  const ProcessResult clientEnd = client.process().wait(20s);
  const ProcessResult serviceEnd = service.process().wait(20s);

  // The one line of standard output says where the service listens, with
  // the sentence scripts look for as its message.
  const auto serviceOut = jsonLines(serviceEnd.out, "brivvo-server (standard output)");
  ASSERT_EQ(serviceOut.size(), 1u) << serviceEnd.out;
  const json::object& listening = serviceOut[0];
  EXPECT_EQ(listening.at("event"), "listening");
  EXPECT_EQ(listening.at("address").as_string(), service.address());
  EXPECT_EQ(listening.at("domain").as_string(), service.domain());
  EXPECT_EQ(listening.at("scheme"), "http");
  EXPECT_THAT(std::string(listening.at("message").as_string()),
              ::testing::StartsWith("brivvo-server listening on " + service.address() + ", "));

  const auto serviceLines = jsonLines(serviceEnd.err, "brivvo-server");
  std::vector<json::object> access;
  for (const json::object& line : serviceLines) {
    if (line.at("event") == "access") access.push_back(line);
  }
  ASSERT_EQ(access.size(), 2u) << serviceEnd.err;
  const json::object& served = access[0];
  EXPECT_EQ(served.at("method"), "GET");
  EXPECT_EQ(served.at("path"), "/path");  // the query, with its token, left out
  EXPECT_EQ(served.at("status"), 200);
  EXPECT_EQ(served.at("bytes"), 5);
  EXPECT_EQ(served.at("visitor"), "127.0.0.1");
  EXPECT_EQ(served.at("tunnel").as_string(), hostOf(client.url()).substr(0, 10));
  EXPECT_TRUE(served.at("duration_ms").is_number());
  EXPECT_EQ(access[1].at("status"), 404);
  EXPECT_THAT(serviceEnd.err, ::testing::HasSubstr(R"("message":"stopping")"));

  const auto clientLines = jsonLines(clientEnd.err, "brivvo");
  EXPECT_FALSE(clientLines.empty()) << clientEnd.err;
}

}  // namespace
}  // namespace brivvo::servertest
