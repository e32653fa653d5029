// One link to the tunnel service: dial and registration, the writer and the
// reader, and the end of it all.

#include "tunnel/link.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/streamed_exchange.h"
#include "tunnel/registration.h"
#include "tunnel/server_address.h"
#include "util/log.h"
#include "util/memory.h"

namespace brivvo::tunnel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;
using protocol::Bytes;

// How long the link must carry nothing before a burst's free memory is given
// back: long enough that a steady trickle of requests keeps its heap warm.
constexpr std::chrono::seconds kIdleBeforeRelease{5};

// The reader hands on at most this many messages in a row before the event
// loop gets a turn. A read can hold a burst of requests; handed on all at
// once, none of their local calls starts before the last is decoded, and
// their answers then leave together in one write, so the service handles
// them as one batch while this end waits, and the two ends take turns
// instead of working at once. Giving the loop a turn every few lets the
// first calls and answers flow while the rest are read.
constexpr int kMessagesPerTurn = 16;

std::string describe(std::chrono::milliseconds span) {
  return span.count() % 1000 == 0 ? std::to_string(span.count() / 1000) + "s"
                                  : std::to_string(span.count()) + "ms";
}

// The option that sets a kind of access rule: "basic_auth" is --basic-auth.
std::string accessFlagOf(std::string kind) {
  std::replace(kind.begin(), kind.end(), '_', '-');
  return kind;
}

}  // namespace

Link::Link(asio::io_context& ioc, std::shared_ptr<TunnelSettings> settings)
    : ioc_(ioc),
      settings_(std::move(settings)),
      writer_(ioc.get_executor()),
      localResolver_(ioc.get_executor()),
      responseBudget_(settings_->responseBudget),
      servingDone_(ioc.get_executor()),
      tasks_(ioc.get_executor()) {}

// Every task has ended by now: serve() waits for them before it returns, and
// a link that was never served has none.
Link::~Link() = default;

awaitable<Expected<std::shared_ptr<Link>>> Link::Open(asio::io_context& ioc,
                                                      std::shared_ptr<TunnelSettings> settings,
                                                      std::string projectID,
                                                      std::string resumeSecret) {
  auto link = std::make_shared<Link>(ioc, settings);
  link->resumeSecret_ = resumeSecret;
  Expected<void> connected = co_await link->connect(projectID);
  if (!connected) {
    if (link->conn_) (void)link->conn_->abort();
    co_return connected.error();
  }
  co_return link;
}

awaitable<Expected<void>> Link::connect(std::string projectID) {
  ServerAddress address = resolveServerAddress(settings_->serverURL);
  net::DialOptions options = settings_->dial;
  options.keepAlive = settings_->keepAlive;
  // The service speaks only once registered.
  options.ownReader = true;
  auto dialed = co_await net::dial(ioc_.get_executor(), linkEndpoint(address), options);
  if (!dialed) co_return std::move(dialed.error()).wrap("connect to server: ");
  conn_ = std::move(*dialed);

  const Expected<void> sent = co_await sendProjectID(projectID);
  if (!sent) co_return sent.error();

  auto reply = co_await conn_->read();
  if (!reply) {
    // A service that refuses the registration says why in its close frame.
    if (reply.closedWithFrame() && !reply.closeReason().empty()) {
      co_return Error{"read response: the service refused the tunnel: " + reply.closeReason()};
    }
    co_return reply.error().wrap("read response: ");
  }
  auto registered = parseRegistrationReply(reply.message().bytes());
  if (!registered) co_return std::move(registered.error()).wrap("read response: ");
  for (const std::string& kind : settings_->accessKinds) {
    if (std::find(registered->accessKinds.begin(), registered->accessKinds.end(), kind) ==
        registered->accessKinds.end()) {
      // Never an open URL the user believes is locked.
      co_return Error{"this service does not enforce --" + accessFlagOf(kind) +
                      "; the tunnel was not opened"};
    }
  }
  if (settings_->proxyProtocol && !registered->proxyProtocol) {
    co_return Error{
        "this service does not pass visitors' addresses on (--proxy-protocol); the tunnel was "
        "not opened"};
  }
  if (!settings_->name.empty() && !registered->names) {
    co_return Error{
        "this service does not give tunnels the names they ask for (--name); the "
        "tunnel was not opened"};
  }
  if (settings_->pool && !registered->pools) {
    co_return Error{
        "this service does not let links share a name (--pool, --links); the "
        "tunnel was not opened"};
  }
  pools_ = registered->pools;
  const bool wsHandshake = registered->wsHandshakeMs > 0;
  const bool streaming = registered->streaming && settings_->streaming;
  if (wsHandshake || streaming) {
    // Taken up before anything else goes on the link, so the service knows
    // before its first request or WebSocket open. Written directly: no
    // writer yet.
    const Bytes taking = takeUpFrame(wsHandshake, streaming);
    auto taken = co_await conn_->write(taking, /*text=*/false);
    if (!taken) co_return std::move(taken.error()).wrap("take up extensions: ");
    wsHandshake_ = wsHandshake;
    if (streaming) streaming_ = registered->streaming;
  }
  tcpPort_ = registered->tcpPort;
  publicURL_ = std::move(registered->publicURL);
  resumeSecret_ = std::move(registered->resumeSecret);
  conn_->setReadLimit(registered->requestLimit > 0
                          ? std::min(registered->requestLimit, kLargestFrame)
                          : kUnannouncedRequestLimit);
  responseLimit_ = registered->responseLimit > 0
                       ? std::min(registered->responseLimit, kLargestFrame)
                       : kLargestFrame;
  responseHead_ = registered->responseHead;
  co_return Expected<void>{};
}

awaitable<Expected<void>> Link::sendProjectID(const std::string& projectID) {
  // Written directly: no other task exists yet, so the writer is not needed.
  const TunnelSettings& config = *settings_;
  Bytes frame = registrationFrame(projectID, config.localPort, config.apiKey, config.tcpMode,
                                  resumeSecret_, config.access,
                                  config.proxyProtocol && config.tcpMode, config.name, config.pool);
  co_return co_await conn_->write(frame, /*text=*/false);
}

awaitable<std::optional<std::string>> Link::serve() {
  auto self = shared_from_this();
  // A stop (this task's cancellation) ends the wait below; what follows it
  // must still run to its end, so the next co_awaits may not throw.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!served_ && conn_) {
    served_ = true;
    spawn(writeLoop(), "writer");
    spawn(proxyLoop(), "proxy loop");
    spawn(releaseMemoryWhenIdle(), "memory release");
  }
  const error_code waited = co_await servingDone_.wait();
  // No close frame: the service sees the connection itself end.
  co_await shutdown();
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  if (waited) co_return std::nullopt;
  co_return loss_;
}

awaitable<bool> Link::drain(std::chrono::milliseconds limit) {
  if (!pools_ || ended_) co_return false;
  if (!post(protocol::encodeFrame(protocol::kFrameDrain, {}))) co_return false;
  // Looked at every few milliseconds: a drain happens once in a link's life.
  const auto until = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(ioc_.get_executor());
  // First the answer, then, when others serve, the end of what is in hand.
  for (;;) {
    if (ended_ || std::chrono::steady_clock::now() >= until) break;
    const bool busy =
        !drainAnswer_ || (*drainAnswer_ && (requestsOutstanding_ > 0 || openStreams() > 0));
    if (!busy) break;
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return drainAnswer_.value_or(false);
}

awaitable<void> Link::shutdown() {
  if (conn_) (void)conn_->abort();
  linkEnded(Error{"the tunnel is stopping"});
  if (results_) results_->close();
  tasks_.cancelAll();
  co_await tasks_.wait();
}

std::string Link::linkLossText(const net::ReadResult& ended) const {
  if (ended.closedWithFrame()) {
    const std::string& why = ended.closeReason();
    return why.empty() ? "tunnel closed by the service" : "tunnel closed by the service: " + why;
  }
  if (ended.code() == boost::beast::error::timeout) {
    return "connection to the service lost: no answer for " + describe(settings_->keepAlive * 2);
  }
  return "connection to the service lost: " + ended.error().message;
}

void Link::linkEnded(const Error& why) {
  writer_.close(why);
  if (ended_) return;
  ended_ = true;
  stopStreams();
  // Exchanges waiting for credit or for their body's next piece end too.
  auto exchanges = std::move(exchanges_);
  exchanges_.clear();
  for (auto& [requestId, exchange] : exchanges) exchange->cancel();
}

net::TaskGroup::Handle Link::spawn(awaitable<void> task, const char* name) {
  return tasks_.spawn(std::move(task), name);
}

void Link::tellStreamFailed(std::string_view what, std::string_view cause) {
  if (!streamFailureNotices_.allow(what, NoticeLimiter::Clock::now())) return;
  log::Printf("local " + std::string(what) + " failed to open: " + std::string(cause));
}

awaitable<Expected<void>> Link::send(net::OutFrame frame) {
  ++linkActivity_;
  co_return co_await writer_.send(std::move(frame));
}

bool Link::post(net::OutFrame frame) {
  ++linkActivity_;
  return writer_.post(std::move(frame));
}

awaitable<void> Link::writeLoop() {
  // A failed write closes the writer: senders fail from then on. The reader
  // notices the broken connection by itself.
  (void)co_await writer_.run(*conn_);
}

awaitable<void> Link::readLoop() {
  int handedOn = 0;
  for (;;) {
    auto result = co_await conn_->read();
    if (!result) {
      if (result.end() == net::ReadEnd::failed) {
        log::Printf("read error: " + result.error().message);
      }
      // Our own cut (a stop) is no news; anything else ends serving, and
      // the user is told why.
      if (result.end() != net::ReadEnd::closedHere && !loss_) {
        loss_ = linkLossText(result);
        servingDone_.notify();
      }
      linkEnded(Error{"link ended: " + result.error().message});
      co_return;
    }
    ++linkActivity_;
    net::Message& message = result.message();
    auto frame = protocol::decodeFrame(message.bytes());
    if (!frame) continue;
    onFrame(frame->type, frame->payload, message.data);
    if (++handedOn == kMessagesPerTurn) {
      handedOn = 0;
      co_await asio::post(ioc_, asio::use_awaitable);
    }
  }
}

awaitable<void> Link::releaseMemoryWhenIdle() {
  asio::steady_timer tick(ioc_);
  std::uint64_t seen = linkActivity_;
  bool released = true;
  for (;;) {
    tick.expires_after(kIdleBeforeRelease);
    // Ends by cancellation, when the link's tasks stop.
    co_await tick.async_wait(asio::use_awaitable);
    if (linkActivity_ != seen) {
      seen = linkActivity_;
      released = false;
    } else if (!released) {
      releaseFreedMemory();
      released = true;
    }
  }
}

}  // namespace brivvo::tunnel
