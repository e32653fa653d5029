#pragma once
// A tunnel connected to the fake tunnel service and serving from a thread of
// its own: the test plays the service from its own thread (frames it sends
// reach the client's real reader; what the client sends comes back through
// the service) and may look at the link's state on the tunnel's thread. The
// destructor stops serving as a stop signal would and waits until every task
// that served has ended, so a failing test leaves nothing running.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "protocol/frame.h"
#include "support/fake_tunnel_service.h"
#include "tunnel/link.h"
#include "tunnel/tunnel.h"

namespace brivvo::tunnel {

class ServingTunnel {
 public:
  // Connects to a fresh fake service (answering with `replyJson` when
  // given), lets `configure` change the settings first, then serves.
  explicit ServingTunnel(std::int64_t localPort,
                         const std::function<void(TunnelSettings&)>& configure = {},
                         std::optional<std::string> replyJson = std::nullopt) {
    if (replyJson) service.setReply(testing::FakeTunnelService::Reply::text(*replyJson));
    tunnel_ = Tunnel::NewTunnel(localPort, service.address());
    // Proxy settings of the developer's shell must not matter.
    tunnel_->settings().dial.env = [](const char*) -> std::optional<std::string> {
      return std::nullopt;
    };
    if (configure) configure(tunnel_->settings());
    auto publicURL = tunnel_->Connect("0123abcd-0000-1111-2222-333344445555");
    if (!publicURL) throw std::runtime_error("connect: " + publicURL.error().message);
    boost::asio::io_context& ioc = tunnel_->context();
    boost::asio::co_spawn(
        ioc, serve(tunnel_),
        boost::asio::bind_cancellation_slot(
            stop_.slot(), [done = done_](std::exception_ptr) { done->set_value(); }));
    ioc.restart();
    thread_ = std::thread([&ioc] {
      // Serves until stopped, also once nothing is left to do (a lost link).
      auto busy = boost::asio::make_work_guard(ioc);
      ioc.run();
    });
  }

  ~ServingTunnel() {
    boost::asio::io_context& ioc = tunnel_->context();
    boost::asio::post(ioc, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
    (void)done_->get_future().wait_for(testing::kFixtureWait);
    ioc.stop();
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

  // Runs `look` on the tunnel's thread, where the link's state lives, and
  // gives its result.
  template <class Look>
  auto inspect(Look look) {
    Link& link = *tunnel_->link();
    using Result = decltype(look(link));
    auto answer = std::make_shared<std::promise<Result>>();
    auto result = answer->get_future();
    boost::asio::post(tunnel_->context(), [answer, look, &link] { answer->set_value(look(link)); });
    if (result.wait_for(testing::kFixtureWait) != std::future_status::ready) {
      throw std::runtime_error("the tunnel's thread did not answer");
    }
    return result.get();
  }

  testing::FakeTunnelService service;

 private:
  static boost::asio::awaitable<void> serve(std::shared_ptr<Tunnel> tunnel) {
    (void)co_await tunnel->run();
  }

  std::shared_ptr<Tunnel> tunnel_;
  boost::asio::cancellation_signal stop_;
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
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
