#include "server/cluster/redis.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "net/wakeup.h"
#include "util/deadline.h"

namespace brivvo::server {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kConnectLimit{3000};
constexpr std::chrono::milliseconds kRetryPause{500};
// How long AUTH and SELECT may take on a new connection.
constexpr std::chrono::milliseconds kSetUpLimit{2000};

RedisReply copyReply(const redisReply& reply) {
  RedisReply copy;
  switch (reply.type) {
    case REDIS_REPLY_INTEGER:
      copy.type = RedisReply::Type::integer;
      copy.integer = reply.integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      copy.type = reply.type == REDIS_REPLY_STRING   ? RedisReply::Type::text
                  : reply.type == REDIS_REPLY_STATUS ? RedisReply::Type::status
                                                     : RedisReply::Type::error;
      copy.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ARRAY:
      copy.type = RedisReply::Type::array;
      copy.elements.reserve(reply.elements);
      for (std::size_t i = 0; i < reply.elements; ++i) {
        copy.elements.push_back(copyReply(*reply.element[i]));
      }
      break;
    default:
      break;
  }
  return copy;
}

}  // namespace

// One waiter for one event: a reply, or the connection made or lost.
struct Redis::Pending {
  explicit Pending(const asio::any_io_executor& on) : executor(on), arrived(on) {}
  void finish(Expected<RedisReply> outcome) {
    if (done) return;
    done = true;
    result = std::move(outcome);
    arrived.notify();
  }
  // Waits until finished, the limit (when there is one) has passed, or the
  // waiting task is cancelled; true when finished. An event that comes in
  // the same turn as the limit still counts.
  asio::awaitable<bool> wait(std::optional<std::chrono::milliseconds> limit) {
    std::optional<Deadline> late;
    if (limit) late.emplace(executor, *limit, [this] { arrived.notify(); });
    while (!done && !(late && late->expired())) {
      const boost::system::error_code ec = co_await arrived.wait();
      if (ec) break;
    }
    co_return done;
  }
  asio::any_io_executor executor;
  net::Wakeup arrived;
  bool done = false;
  Expected<RedisReply> result{Error{"no reply"}};
};

// hiredis's event hooks on an Asio descriptor. hiredis owns the socket; the
// descriptor only waits on it, and lets go of it when hiredis cleans up.
struct Redis::Watcher : std::enable_shared_from_this<Redis::Watcher> {
  Watcher(const asio::any_io_executor& executor, redisAsyncContext* watched)
      : descriptor(executor, watched->c.fd), context(watched) {}

  void wantRead(bool on) {
    reading = on;
    if (on && !readArmed && !gone) arm(asio::posix::descriptor_base::wait_read);
  }
  void wantWrite(bool on) {
    writing = on;
    if (on && !writeArmed && !gone) arm(asio::posix::descriptor_base::wait_write);
  }
  void cleanup() {
    gone = true;
    context = nullptr;
    error_code ignored;
    descriptor.cancel(ignored);
    (void)descriptor.release();
  }

  void arm(asio::posix::descriptor_base::wait_type type) {
    const bool read = type == asio::posix::descriptor_base::wait_read;
    (read ? readArmed : writeArmed) = true;
    descriptor.async_wait(type, [self = shared_from_this(), read](const error_code& ec) {
      (read ? self->readArmed : self->writeArmed) = false;
      if (ec || self->gone || !(read ? self->reading : self->writing)) return;
      if (read) {
        redisAsyncHandleRead(self->context);
      } else {
        redisAsyncHandleWrite(self->context);
      }
      // Handling may have freed the context (cleanup ran) or changed what
      // is wanted.
      if (self->gone) return;
      if (read ? self->reading : self->writing) {
        if (!(read ? self->readArmed : self->writeArmed)) {
          self->arm(read ? asio::posix::descriptor_base::wait_read
                         : asio::posix::descriptor_base::wait_write);
        }
      }
    });
  }

  asio::posix::stream_descriptor descriptor;
  redisAsyncContext* context;
  bool reading = false, writing = false;
  bool readArmed = false, writeArmed = false;
  bool gone = false;
};

namespace {

Redis::Watcher* watcherOf(void* data) { return static_cast<Redis::Watcher*>(data); }

void onReply(redisAsyncContext*, void* reply, void* data) {
  std::unique_ptr<std::shared_ptr<Redis::Pending>> pending(
      static_cast<std::shared_ptr<Redis::Pending>*>(data));
  if (!reply) {
    (*pending)->finish(Error{"the connection to Redis was lost"});
    return;
  }
  RedisReply copy = copyReply(*static_cast<redisReply*>(reply));
  if (copy.type == RedisReply::Type::error) {
    (*pending)->finish(Error{"Redis: " + copy.text});
  } else {
    (*pending)->finish(std::move(copy));
  }
}

}  // namespace

Redis::Redis(asio::any_io_executor executor, RedisAddress address)
    : executor_(std::move(executor)), address_(std::move(address)) {}

Redis::~Redis() { stop(); }

void Redis::stop() {
  stopped_ = true;
  closeContext();
  if (change_) change_->finish(Error{"stopped"});
}

void Redis::closeContext() {
  if (!context_) return;
  redisAsyncContext* context = context_;
  context_ = nullptr;
  connected_ = false;
  ready_ = false;
  // Waiting commands hear that the connection is gone; this object does
  // not hear about the disconnection it asked for.
  context->data = nullptr;
  redisAsyncFree(context);
}

void Redis::dropConnection(std::string why) {
  lastError_ = std::move(why);
  closeContext();
}

void Redis::lost(std::string why) {
  const bool wasUp = connected_ && ready_;
  context_ = nullptr;
  connected_ = false;
  ready_ = false;
  lastError_ = std::move(why);
  if (change_) change_->finish(Error{lastError_});
  if (wasUp && onLost_) onLost_();
}

asio::awaitable<bool> Redis::connectOnce() {
  asio::ip::tcp::resolver resolver(executor_);
  auto [resolveError, found] =
      co_await resolver.async_resolve(address_.host, std::to_string(address_.port),
                                      asio::ip::tcp::resolver::numeric_service, kNoThrow);
  if (resolveError || found.empty()) {
    lastError_ = "cannot resolve " + address_.host + ": " +
                 (resolveError ? resolveError.message() : "no address");
    co_return false;
  }
  const std::string ip = found.begin()->endpoint().address().to_string();
  redisAsyncContext* context = redisAsyncConnect(ip.c_str(), address_.port);
  if (!context) {
    lastError_ = "out of memory";
    co_return false;
  }
  if (context->err) {
    lastError_ = context->errstr;
    redisAsyncFree(context);
    co_return false;
  }
  context_ = context;
  context->data = this;
  watcher_ = std::make_shared<Watcher>(executor_, context);
  context->ev.data = watcher_.get();
  context->ev.addRead = [](void* data) { watcherOf(data)->wantRead(true); };
  context->ev.delRead = [](void* data) { watcherOf(data)->wantRead(false); };
  context->ev.addWrite = [](void* data) { watcherOf(data)->wantWrite(true); };
  context->ev.delWrite = [](void* data) { watcherOf(data)->wantWrite(false); };
  context->ev.cleanup = [](void* data) { watcherOf(data)->cleanup(); };
  redisAsyncSetConnectCallback(context, [](const redisAsyncContext* made, int status) {
    auto* self = static_cast<Redis*>(made->data);
    if (!self) return;
    if (status != REDIS_OK) {
      self->lost(made->errstr);  // hiredis frees the context after this
      return;
    }
    self->connected_ = true;
    self->lastError_.clear();
    if (self->change_) self->change_->finish(RedisReply{});
  });
  redisAsyncSetDisconnectCallback(context, [](const redisAsyncContext* ended, int status) {
    auto* self = static_cast<Redis*>(ended->data);
    if (!self) return;
    self->lost(status == REDIS_OK ? "the connection was closed" : ended->errstr);
  });
  // hiredis learns that the connection is made when its socket is writable.
  watcher_->wantWrite(true);

  change_ = std::make_shared<Pending>(executor_);
  std::shared_ptr<Pending> waiting = change_;
  co_await waiting->wait(kConnectLimit);
  if (!connected_) {
    if (context_ == context) {  // not made in time: given up
      context->data = nullptr;
      context_ = nullptr;
      redisAsyncFree(context);
      lastError_ = "no connection within " + std::to_string(kConnectLimit.count()) + " ms";
    }
    co_return false;
  }
  const bool setUpDone = co_await setUp();
  if (!setUpDone) co_return false;
  ready_ = true;
  co_return true;
}

asio::awaitable<bool> Redis::setUp() {
  if (!address_.password.empty()) {
    // Redis's own words would not give the password away, but they are not
    // needed either: a refusal is told as one.
    std::vector<std::string> auth{"AUTH"};
    if (!address_.user.empty()) auth.push_back(address_.user);
    auth.push_back(address_.password);
    auto authed = co_await send(auth, kSetUpLimit);
    if (!authed || authed->type == RedisReply::Type::error) {
      dropConnection("Redis refused the password (AUTH)");
      co_return false;
    }
  }
  if (address_.db != 0) {
    const std::vector<std::string> select{"SELECT", std::to_string(address_.db)};
    auto selected = co_await send(select, kSetUpLimit);
    if (!selected || selected->type == RedisReply::Type::error) {
      dropConnection(selected ? "SELECT " + std::to_string(address_.db) + ": " + selected->text
                              : selected.error().message);
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> Redis::maintain() {
  asio::steady_timer pause(executor_);
  while (!stopped_) {
    const bool made = co_await connectOnce();
    if (made) {
      if (onConnected_) co_await onConnected_();
      while (!stopped_ && up()) {
        change_ = std::make_shared<Pending>(executor_);
        std::shared_ptr<Pending> waiting = change_;
        const bool changed = co_await waiting->wait(std::nullopt);
        if (!changed) co_return;  // cancelled: the service is stopping
      }
    }
    if (stopped_) co_return;
    pause.expires_after(kRetryPause);
    auto [ec] = co_await pause.async_wait(kNoThrow);
    if (ec) co_return;
  }
}

asio::awaitable<Expected<RedisReply>> Redis::command(const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) {
  if (!up()) co_return Error{"Redis is unavailable (" + lastError_ + ")"};
  co_return co_await send(args, limit);
}

asio::awaitable<Expected<RedisReply>> Redis::send(const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit) {
  if (!context_ || !connected_) co_return Error{"Redis is unavailable (" + lastError_ + ")"};
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  auto pending = std::make_shared<Pending>(executor_);
  auto* held = new std::shared_ptr<Pending>(pending);
  if (redisAsyncCommandArgv(context_, onReply, held, static_cast<int>(argv.size()), argv.data(),
                            lengths.data()) != REDIS_OK) {
    delete held;
    co_return Error{"Redis is unavailable (the command could not be sent)"};
  }
  const bool answered = co_await pending->wait(limit);
  if (!answered) {
    pending->done = true;  // a reply after this is dropped
    co_return Error{"Redis did not answer within " + std::to_string(limit.count()) + " ms"};
  }
  co_return std::move(pending->result);
}

}  // namespace brivvo::server
