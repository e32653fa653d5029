#pragma once
// The one accept loop of the tree: accepts connections until the acceptor
// is closed or cancelled (or the task that runs it is), and hands each to
// `accepted`, which says whether to go on. An accept that fails otherwise
// (out of descriptors and the like) is retried after a pause, so the loop
// never spins; the failure is logged once, and again only after accepts
// worked in between, so a lasting one costs one line, not ten a second.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "util/log.h"

namespace brivvo::net {

inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// `accepted(socket)` returns false to end the loop (the socket is then
// closed unserved).
template <class Accepted>
boost::asio::awaitable<void> acceptConnections(
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::string what,
    Accepted accepted) {
  namespace asio = boost::asio;
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  bool failing = false;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (!failing) log::Printf(what + ": accept: " + ec.message());
      failing = true;
      asio::steady_timer pause(acceptor->get_executor(), kAcceptRetryPause);
      auto [waited] = co_await pause.async_wait(kNoThrow);
      if (waited) co_return;
      continue;
    }
    failing = false;
    if (!accepted(std::move(socket))) co_return;
  }
}

}  // namespace brivvo::net
