// SIGHUP: the service reads its settings again and applies what can change
// while links live, naming what waits for a restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "harness.h"
#include "support/local_http_server.h"

namespace brivvo::servertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool logShows(ServiceProcess& service, const std::string& text) {
  for (int i = 0; i < 100; ++i) {
    if (service.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

ProcessResult registerWith(const ServiceProcess& service, std::uint16_t localPort,
                           const std::string& key) {
  TempDir home;
  Subprocess::Options options;
  options.args = {"tunnel", "--port", std::to_string(localPort), "--api-key", key};
  options.env = testsupport::minimalEnvironment(home.path());
  options.env["BRIVVO_SERVER"] = service.address();
  auto client = spawn(options);
  client->waitForOutput("Your URL", 10s);
  client->sendSignal(SIGTERM);
  return client->wait(10s);
}

TEST(Reload, KeysAddedAndRemovedTakeEffectWhileTunnelsStay) {
  TempDir dir;
  const std::string keys = dir / "keys";
  const std::string config = dir / "server.toml";
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  };
  write(keys, "key-one\n");
  write(config, "api-keys = \"" + keys + "\"\nmax-tunnels-per-key = 4\n");
  ServiceProcess service({"--config", config});
  testing::LocalHttpServer local([](const testing::RecordedRequest&) {
    testing::LocalHttpResponse response;
    response.body = "still here";
    return response;
  });
  ClientProcess first(service, local.port(), {"--api-key", "key-one"});

  // key-one goes, key-two comes; the TCP ports' address changes too, which
  // only a restart applies.
  write(keys, "# rotated\nkey-two\n");
  write(config, "api-keys = \"" + keys + "\"\nmax-tunnels-per-key = 4\ntcp-bind = \"127.0.0.2\"\n");
  service.process().sendSignal(SIGHUP);
  ASSERT_TRUE(logShows(service, "reloaded: 1 API keys")) << service.log();
  EXPECT_TRUE(logShows(service, "reload: --tcp-bind changed and take effect only at a restart"));

  EXPECT_THAT(registerWith(service, local.port(), "key-one").err,
              HasSubstr("API key not accepted"));
  EXPECT_THAT(registerWith(service, local.port(), "key-two").out, HasSubstr("Your URL"));
  // The tunnel made with the removed key serves on.
  const ProcessResult answered = curl(first.url() + "/", {"-w", "\n%{http_code}"});
  EXPECT_EQ(statusOf(answered), 200);
  EXPECT_EQ(bodyOf(answered), "still here");

  // A broken file keeps the running settings.
  write(config, "no-such-option = 1\n");
  service.process().sendSignal(SIGHUP);
  EXPECT_TRUE(logShows(service, "reload failed, settings unchanged: "));
  EXPECT_THAT(registerWith(service, local.port(), "key-two").out, HasSubstr("Your URL"));
  EXPECT_THAT(service.log(), Not(HasSubstr("key-two")));
}

}  // namespace
}  // namespace brivvo::servertest
