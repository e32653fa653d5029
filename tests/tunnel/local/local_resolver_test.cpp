// The local server's addresses: kept for a while per name and port, then
// looked up again; a failure is never kept.

#include "tunnel/local/local_resolver.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace brivvo::local {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Resolved {
  boost::system::error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints;
};

Resolved resolveNow(asio::io_context& ioc, LocalResolver& resolver, const std::string& host,
                    const std::string& port) {
  auto done = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<Resolved> {
        auto [ec, results] = co_await resolver.resolve(host, port);
        Resolved out{ec, {}};
        for (const auto& entry : results) out.endpoints.push_back(entry.endpoint());
        co_return out;
      },
      asio::use_future);
  ioc.restart();
  ioc.run();
  return done.get();
}

TEST(LocalResolver, AnAnswerIsKeptPerNameAndPortUntilItIsOld) {
  asio::io_context ioc;
  LocalResolver resolver(ioc.get_executor());
  const Resolved first = resolveNow(ioc, resolver, "localhost", "8080");
  ASSERT_FALSE(first.ec) << first.ec.message();
  ASSERT_FALSE(first.endpoints.empty());
  for (const auto& endpoint : first.endpoints) {
    EXPECT_TRUE(endpoint.address().is_loopback());
    EXPECT_EQ(endpoint.port(), 8080);
  }
  const Resolved again = resolveNow(ioc, resolver, "localhost", "8080");
  EXPECT_EQ(again.endpoints, first.endpoints);
  EXPECT_EQ(resolver.lookups(), 1u);

  // Another port is another answer.
  const Resolved other = resolveNow(ioc, resolver, "localhost", "9090");
  ASSERT_FALSE(other.endpoints.empty());
  EXPECT_EQ(other.endpoints.front().port(), 9090);
  EXPECT_EQ(resolver.lookups(), 2u);

  // Past its time an answer is looked up again.
  LocalResolver brief(ioc.get_executor(), 0ms);
  (void)resolveNow(ioc, brief, "localhost", "8080");
  (void)resolveNow(ioc, brief, "localhost", "8080");
  EXPECT_EQ(brief.lookups(), 2u);
}

TEST(LocalResolver, AFailureIsNotKept) {
  asio::io_context ioc;
  LocalResolver resolver(ioc.get_executor());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Resolved failed = resolveNow(ioc, resolver, "localhost", "no-such-service-here");
    EXPECT_TRUE(failed.ec);
    EXPECT_TRUE(failed.endpoints.empty());
  }
  EXPECT_EQ(resolver.lookups(), 2u);
}

}  // namespace
}  // namespace brivvo::local
