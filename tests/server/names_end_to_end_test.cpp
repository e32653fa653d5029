// Names a client asks for, end to end with the real executables on
// loopback: granted, taken, reserved, not valid; reservations of API keys
// kept across a restart of the service; and a client with --reconnect back
// on the same URL after the service restarted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "harness.h"
#include "support/local_http_server.h"

namespace brivvo::servertest {
namespace {

using ::testing::HasSubstr;
using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using ::testing::Not;
using testing::RecordedRequest;

// Runs the real service and client and judges them by exit status, printed lines and log. The
// local server behind the tunnels answers with this one body, so a curl of a public URL that
// yields "hello" proves the whole way from visitor through service and client to the local server.
// Who holds a name is tested by ending processes in a chosen order: a client gone but its service
// alive, or a service gone and another started on the same state directory or address.
LocalHttpResponse hello(const RecordedRequest&) {
  LocalHttpResponse response;
  response.body = "hello";
  return response;
}

TEST(Names, GrantedTakenReservedOrNotValid) {
  LocalHttpServer local(hello);
  ServiceProcess service({"--reserved-names", "billing,ops"});
  // Held by pointer so that this client can be ended midway with reset() while the service keeps
  // running.
  auto shop = std::make_unique<ClientProcess>(service, local.port(),
                                              std::vector<std::string>{"--name", "shop"});
  EXPECT_EQ(shop->url(), "http://shop." + service.domain());
  EXPECT_EQ(bodyOf(curl(shop->url() + "/")), "hello");

  struct Case {
    std::string name;
    std::string said;
  };
  // The name www is refused although --reserved-names lists only billing and ops, so the option
  // adds to names the service reserves anyway. The last two messages lack the "service refused"
  // opening because the client turns such names away itself. Shop is rejected, not folded to the
  // taken shop.
  const Case cases[] = {
      {"shop", "the service refused the tunnel: the name shop is taken"},
      {"www", "the service refused the tunnel: the name www is reserved"},
      {"ops", "the service refused the tunnel: the name ops is reserved"},
      {"Shop", "the name Shop is not a valid name: it has upper-case letters"},
      {"-x", "the name -x is not a valid name: it begins or ends with a hyphen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult refused = runClient(service.address(), local.port(), {"--name", c.name});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_THAT(refused.err, HasSubstr(c.said));
    EXPECT_THAT(refused.out, Not(HasSubstr("Your URL")));
  }
  // The second client changed nothing for the first.
  EXPECT_EQ(bodyOf(curl(shop->url() + "/")), "hello");
  // A name that is not valid never reached the service.
  EXPECT_THAT(service.log(), Not(HasSubstr("Shop")));

  // Restarted (a new process, a new project ID), the client gets its name
  // back at once, though the old tunnel is held for a resume.
  shop.reset();
  ClientProcess again(service, local.port(), {"--name", "shop"});
  EXPECT_EQ(again.url(), "http://shop." + service.domain());
  EXPECT_EQ(bodyOf(curl(again.url() + "/")), "hello");
}

TEST(Names, AnApiKeyKeepsItsNamesAcrossARestartOfTheService) {
  LocalHttpServer local(hello);
  TempDir dir;
  {
    // The block closes the stream, so the keys are written out before a service reads the file.
    std::ofstream keys(dir / "keys");
    // One key a line. The third line also ties the name carols to its key, which reserves the name
    // before that key has ever been used.
    keys << "alice-key-1\nbob-key-2\ncarol-key-3 names: carols\n";
  }
  const std::string state = dir / "state";
  const std::vector<std::string> args{"--api-keys", dir / "keys", "--state-dir", state};
  {
    ServiceProcess service(args);
    // The count is 0 although the key file reserves carols: it covers the names kept in
    // names.json, not those given with a key.
    EXPECT_THAT(service.log(), HasSubstr("names reserved by API keys are kept in " + state +
                                         "/names.json (0 now)"));
    {
      // This client is gone before bob asks for shop, so his refusal comes from the reservation
      // and not from a live tunnel, which would be "taken".
      ClientProcess alice(service, local.port(), {"--api-key", "alice-key-1", "--name", "shop"});
      EXPECT_EQ(alice.url(), "http://shop." + service.domain());
    }
    for (const char* name : {"shop", "carols"}) {
      const ProcessResult bob =
          runClient(service.address(), local.port(), {"--api-key", "bob-key-2", "--name", name});
      EXPECT_EQ(bob.exitStatus, 1);
      EXPECT_THAT(bob.err,
                  HasSubstr(std::string("the name ") + name + " is reserved for another API key"));
    }
    ClientProcess carol(service, local.port(), {"--api-key", "carol-key-3", "--name", "carols"});
    EXPECT_EQ(carol.url(), "http://carols." + service.domain());
  }
  std::ifstream saved(state + "/names.json");
  const std::string text((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_THAT(text, HasSubstr(R"("name":"shop")"));
  EXPECT_THAT(text, Not(HasSubstr("alice-key-1")));

  ServiceProcess restarted(args);
  EXPECT_THAT(restarted.log(), HasSubstr("names.json (1 now)"));
  // Bob asks before alice is back, so only what was read from names.json can hold the name against
  // him.
  const ProcessResult bob =
      runClient(restarted.address(), local.port(), {"--api-key", "bob-key-2", "--name", "shop"});
  EXPECT_THAT(bob.err, HasSubstr("the name shop is reserved for another API key"));
  ClientProcess alice(restarted, local.port(), {"--api-key", "alice-key-1", "--name", "shop"});
  EXPECT_EQ(bodyOf(curl(alice.url() + "/")), "hello");
}

// Keys without --state-dir leave the reservations in memory only, and the service says so in its
// log before any client connects.
TEST(Names, WithoutAStateDirTheServiceSaysReservationsEndWithIt) {
  TempDir dir;
  {
    std::ofstream keys(dir / "keys");
    keys << "alice-key-1\n";
  }
  ServiceProcess service({"--api-keys", dir / "keys"});
  EXPECT_THAT(service.log(), HasSubstr("names reserved by API keys last as long as this process"));
}

TEST(Names, ReconnectComesBackOnTheSameUrlAfterTheServiceRestarts) {
  LocalHttpServer local(hello);
  // The port is picked beforehand because both services must listen on the same address: the
  // client dials again where it was first told to.
  const std::string listen = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  auto first = std::make_unique<ServiceProcess>(listen, std::vector<std::string>{});
  ClientProcess client(*first, local.port(), {"--name", "app", "--reconnect"});
  const std::string url = client.url();
  // SIGKILL leaves the service no time to say goodbye. Waiting for its end frees the port before
  // the second service binds it.
  first->process().sendSignal(SIGKILL);
  (void)first->process().wait(5s);
  first.reset();
  // Nothing is handed over from the first service, as there is no state directory. The URL comes
  // back because the client asks for app again.
  ServiceProcess second(listen, {});
  ASSERT_TRUE(client.process().waitForOutput("Reconnected: " + url, 15s))
      << client.process().outSoFar() << client.process().errSoFar();
  EXPECT_EQ(bodyOf(curl(url + "/")), "hello");
}

}  // namespace
}  // namespace brivvo::servertest
