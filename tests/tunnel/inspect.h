#pragma once
// Looks at a serving tunnel's state from the test's thread: runs `look` on
// the tunnel's thread, where that state lives, and gives its result.

#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <stdexcept>

#include "support/fake_tunnel_service.h"
#include "tunnel/tunnel_impl.h"

namespace brivvo::tunnel {

template <class Look>
auto inspectTunnel(Tunnel::Impl& inside, Look look) {
  using Result = decltype(look(inside));
  auto answer = std::make_shared<std::promise<Result>>();
  auto result = answer->get_future();
  boost::asio::post(inside.ioc, [answer, look, &inside] { answer->set_value(look(inside)); });
  if (result.wait_for(testing::kFixtureWait) != std::future_status::ready) {
    throw std::runtime_error("the tunnel's thread did not answer");
  }
  return result.get();
}

}  // namespace brivvo::tunnel
