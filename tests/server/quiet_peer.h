#pragma once
// A WebSocket peer that sends nothing and takes everything, for testing the
// service's links and streams in-process: its read waits until the peer is
// closed or aborted, and it remembers how it was ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <optional>
#include <string>

#include "net/wakeup.h"
#include "net/websocket.h"

namespace brivvo::servertest {

class QuietPeer final : public net::WebSocketEndpoint {
 public:
  explicit QuietPeer(boost::asio::any_io_executor executor) : ended_(std::move(executor)) {}

  boost::asio::awaitable<net::ReadResult> read() override {
    while (!aborted && !closeCode) {
      const boost::system::error_code ec = co_await ended_.wait();
      if (ec) break;
    }
    co_return net::ReadResult(aborted ? net::ReadEnd::closedHere : net::ReadEnd::peerClosed,
                              boost::asio::error::operation_aborted);
  }
  boost::asio::awaitable<Expected<void>> write(protocol::ByteView, bool) override {
    co_return Expected<void>{};
  }
  boost::asio::awaitable<Expected<void>> writeBatch(std::span<const net::OutFrame>) override {
    co_return Expected<void>{};
  }
  boost::asio::awaitable<Expected<void>> close(std::uint16_t code,
                                               std::string_view reason) override {
    closeCode = code;
    closeReason = std::string(reason);
    ended_.notify();
    co_return Expected<void>{};
  }
  Expected<void> abort() override {
    aborted = true;
    ended_.notify();
    return {};
  }
  void setReadLimit(std::uint64_t) override {}
  void skipOversized() override {}

  std::optional<std::uint16_t> closeCode;
  std::string closeReason;
  bool aborted = false;

 private:
  net::Wakeup ended_;
};

}  // namespace brivvo::servertest
