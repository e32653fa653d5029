#pragma once
// A tunnel connected to the fake tunnel service and serving from a thread of
// its own, for the relay tests: frames the test sends through the service
// reach the relays through the real reader, and what the relays send comes
// back through the service. The destructor stops the thread before the
// tunnel goes, so nothing runs on a tunnel being torn down.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "protocol/frame.h"
#include "support/fake_tunnel_service.h"
#include "tunnel/inspect.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_impl.h"

namespace brivvo::tunnel {

class ServingTunnel {
 public:
  explicit ServingTunnel(std::int64_t localPort) {
    tunnel_ = Tunnel::NewTunnel(localPort, service.address());
    Tunnel::Impl& inside = tunnel_->impl();
    // Proxy settings of the developer's shell must not matter.
    inside.settings.dial.env = [](const char*) -> std::optional<std::string> {
      return std::nullopt;
    };
    auto publicURL = tunnel_->Connect("relay-test");
    if (!publicURL) throw std::runtime_error("connect: " + publicURL.error().message);
    if (!service.registration()) throw std::runtime_error("no registration");
    inside.spawn(inside.proxyLoop(), "proxy loop");
    thread_ = std::thread([&inside] {
      auto busy = boost::asio::make_work_guard(inside.ioc);
      inside.ioc.restart();
      inside.ioc.run();
    });
  }
  ~ServingTunnel() {
    tunnel_->impl().ioc.stop();
    thread_.join();
  }
  ServingTunnel(const ServingTunnel&) = delete;
  ServingTunnel& operator=(const ServingTunnel&) = delete;

  bool send(std::uint8_t type, protocol::ByteView payload) {
    return service.sendFrame(type, payload);
  }
  bool send(const protocol::Bytes& frame) {
    auto decoded = protocol::decodeFrame(frame);
    return decoded && service.sendFrame(decoded->type, decoded->payload);
  }
  std::optional<testing::ReceivedFrame> nextFrame(
      std::chrono::milliseconds wait = testing::kFixtureWait) {
    return service.nextFrame(wait);
  }

  // Runs `look` on the tunnel's thread, where the stream tables live, and
  // gives its result.
  template <class Look>
  auto inspect(Look look) {
    return inspectTunnel(tunnel_->impl(), look);
  }

  testing::FakeTunnelService service;

 private:
  std::shared_ptr<Tunnel> tunnel_;
  std::thread thread_;
};

inline protocol::Bytes bytesOf(std::string_view text) {
  return protocol::Bytes(text.begin(), text.end());
}

inline protocol::Bytes streamIdBytes(std::uint32_t streamId) {
  protocol::Bytes payload;
  protocol::putU32(payload, streamId);
  return payload;
}

}  // namespace brivvo::tunnel
