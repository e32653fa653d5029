#pragma once
// A connection to Redis driven by hiredis's asynchronous API on the
// service's own io_context: hiredis parses and frames, Asio tells it when
// its socket can be read or written, so no thread is added. The connection
// comes back by itself after Redis goes away; commands meanwhile fail at
// once with a clear error. One executor drives it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/rules/options.h"
#include "util/expected.h"

struct redisAsyncContext;

namespace brivvo::server {

// One reply, copied out of hiredis's.
struct RedisReply {
  enum class Type { nil, integer, text, array, status, error };
  Type type = Type::nil;
  long long integer = 0;
  std::string text;  // text, status and error replies
  std::vector<RedisReply> elements;

  bool isNil() const { return type == Type::nil; }
};

class Redis : public std::enable_shared_from_this<Redis> {
 public:
  Redis(boost::asio::any_io_executor executor, RedisAddress address);
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // Called each time a connection is made (the first one and every one
  // after Redis came back), before commands are taken.
  void onConnected(std::function<boost::asio::awaitable<void>()> hook) {
    onConnected_ = std::move(hook);
  }
  // Called when a connection that was made is lost.
  void onLost(std::function<void()> hook) { onLost_ = std::move(hook); }
  // Connects, and connects again whenever the connection is lost, until
  // stop().
  boost::asio::awaitable<void> maintain();
  void stop();

  // Connected, and past AUTH and SELECT: commands may go.
  bool up() const { return context_ != nullptr && connected_ && ready_; }
  // Why the last attempt or connection failed ("" while up).
  const std::string& lastError() const { return lastError_; }

  // Sends one command and waits for its reply, at most `limit`. A reply of
  // the error type is an Error too. `args` is sent before the first
  // suspension; callers pass a named local (GCC 12 does not compile a
  // braced list inside a co_await).
  boost::asio::awaitable<Expected<RedisReply>> command(
      const std::vector<std::string>& args,
      std::chrono::milliseconds limit = std::chrono::seconds(2));

  struct Watcher;
  struct Pending;

 private:
  boost::asio::awaitable<bool> connectOnce();
  // AUTH and SELECT on a new connection; false (the connection dropped)
  // when either is refused.
  boost::asio::awaitable<bool> setUp();
  // A command on the connection, up or not yet (AUTH, SELECT).
  boost::asio::awaitable<Expected<RedisReply>> send(const std::vector<std::string>& args,
                                                    std::chrono::milliseconds limit);
  // A connection made but not fit for use (refused AUTH, a database it
  // cannot select): closed, and the next attempt starts afresh.
  void dropConnection(std::string why);
  // Frees the connection it asked to end (no disconnection callback).
  void closeContext();
  void lost(std::string why);

  boost::asio::any_io_executor executor_;
  RedisAddress address_;
  redisAsyncContext* context_ = nullptr;
  std::shared_ptr<Watcher> watcher_;
  bool connected_ = false;
  bool ready_ = false;  // AUTH and SELECT done on this connection
  bool stopped_ = false;
  std::string lastError_ = "not connected yet";
  std::function<boost::asio::awaitable<void>()> onConnected_;
  std::function<void()> onLost_;
  // Woken when the connection is made or lost.
  std::shared_ptr<Pending> change_;
};

}  // namespace brivvo::server
