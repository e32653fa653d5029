#pragma once
// The local server's addresses, looked up once in a while rather than on
// every dial. A lookup runs on a thread of the resolver's own and, for a
// name like "localhost", reads the host files and asks the kernel for the
// machine's addresses each time: with a local server that closes its
// connections (an HTTP/1.0 server, most TCP services) that was a large part
// of what each new connection cost. An answer is kept for a few seconds, so
// a change to the host files still shows soon; a failure is not kept.
// Not thread-safe: every caller runs on the executor given.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>

namespace brivvo::local {

class LocalResolver {
 public:
  using Results = boost::asio::ip::tcp::resolver::results_type;
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kKeep{5};

  explicit LocalResolver(boost::asio::any_io_executor executor, Clock::duration keep = kKeep)
      : executor_(std::move(executor)), keep_(keep) {}

  // The addresses of host:port, from what is kept when it is fresh. A lookup
  // in progress ends when `stop` is emitted, or, with no slot given, when
  // the awaiting task is cancelled.
  boost::asio::awaitable<std::tuple<boost::system::error_code, Results>> resolve(
      std::string host, std::string port, boost::asio::cancellation_slot stop = {});

  // Lookups made so far, not answered from what is kept.
  std::uint64_t lookups() const { return lookups_; }

 private:
  struct Known {
    Results results;
    Clock::time_point at;
  };
  // A client dials one local server, and a redirect only its own origin:
  // a handful of names at most, and forgotten all at once past this.
  static constexpr std::size_t kMostNames = 16;

  boost::asio::any_io_executor executor_;
  Clock::duration keep_;
  std::map<std::string, Known, std::less<>> known_;  // by "host port"
  std::uint64_t lookups_ = 0;
};

}  // namespace brivvo::local
