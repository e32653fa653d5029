#pragma once
// The one accept loop of the tree: accepts connections until the acceptor
// is closed or cancelled (or the task that runs it is), and hands each to
// `accepted`, which says whether to go on. An accept that fails otherwise
// (out of descriptors and the like) is retried after a pause, so the loop
// never spins; AcceptFailures says what failed without filling the log.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "net/accept_failures.h"
#include "util/log.h"

namespace brivvo::net {

inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// `accepted(socket)` returns false to end the loop (the socket is then
// closed unserved).
template <class Accepted>
boost::asio::awaitable<void> acceptConnections(
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::string what, Accepted accepted) {
  namespace asio = boost::asio;
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  AcceptFailures failures(what + ": accept");
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (auto line = failures.failed(ec.message(), AcceptFailures::Clock::now())) {
        log::Printf(*line);
      }
      asio::steady_timer pause(acceptor->get_executor(), kAcceptRetryPause);
      auto [waited] = co_await pause.async_wait(kNoThrow);
      if (waited) co_return;
      continue;
    }
    if (!accepted(std::move(socket))) co_return;
  }
}

}  // namespace brivvo::net
