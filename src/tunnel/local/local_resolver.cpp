#include "tunnel/local/local_resolver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brivvo::local {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<std::tuple<boost::system::error_code, LocalResolver::Results>>
LocalResolver::resolve(std::string host, std::string port, asio::cancellation_slot stop) {
  const std::string key = host + ' ' + port;
  if (auto found = known_.find(key); found != known_.end()) {
    if (Clock::now() - found->second.at < keep_) {
      co_return std::tuple{boost::system::error_code{}, found->second.results};
    }
    known_.erase(found);
  }
  ++lookups_;
  tcp::resolver resolver(executor_);
  boost::system::error_code ec;
  Results results;
  // Two plain statements: GCC 12 miscompiles a co_await in either arm of a
  // conditional.
  if (stop.is_connected()) {
    std::tie(ec, results) = co_await resolver.async_resolve(
        host, port, asio::bind_cancellation_slot(stop, asio::as_tuple(asio::use_awaitable)));
  } else {
    std::tie(ec, results) =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  }
  if (!ec) {
    if (known_.size() >= kMostNames) known_.clear();
    known_.insert_or_assign(key, Known{results, Clock::now()});
  }
  co_return std::tuple{ec, std::move(results)};
}

}  // namespace brivvo::local
