#include "tunnel/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>

#include "tunnel/server_address.h"
#include "tunnel/tunnel_impl.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/report_escaped.h"

namespace brivvo::tunnel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;
using protocol::Bytes;
using protocol::ByteView;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// How long the link must carry nothing before a burst's free memory is given
// back: long enough that a steady trickle of requests keeps its heap warm.
constexpr std::chrono::seconds kIdleBeforeRelease{5};


}  // namespace

void Tunnel::Impl::tellStreamFailed(std::string_view what, std::string_view cause) {
  if (!streamFailureNotices.allow(what, NoticeLimiter::Clock::now())) return;
  log::Printf("local " + std::string(what) + " failed to open: " + std::string(cause));
}

std::string Tunnel::Impl::linkLossText(const net::ReadResult& ended) const {
  if (ended.closedWithFrame()) {
    const std::string& why = ended.closeReason();
    return why.empty() ? "tunnel closed by the service" : "tunnel closed by the service: " + why;
  }
  if (ended.code() == boost::beast::error::timeout) {
    const auto silent = settings.keepAlive * 2;
    const std::string span = silent.count() % 1000 == 0
                                 ? std::to_string(silent.count() / 1000) + "s"
                                 : std::to_string(silent.count()) + "ms";
    return "connection to the service lost: no answer for " + span;
  }
  return "connection to the service lost: " + ended.error().message;
}

Tunnel::Impl::Impl() = default;

Tunnel::Impl::~Impl() {
  // Whoever ran the tunnel may have left tasks behind (a test that stopped
  // its thread, a Connect without Run): they end here, before anything they
  // use goes. Bounded, so a task that does not end is reported, not waited
  // for forever.
  if (tasks.size() == 0) return;
  bool done = false;
  asio::co_spawn(
      ioc, [this]() -> awaitable<void> { (void)co_await shutdown(); },
      [&done](std::exception_ptr failure) {
        ReportEscaped{"shutdown"}(failure);
        done = true;
      });
  ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ioc.run_one_until(deadline);
  }
  if (!done) log::Printf("tunnel: " + std::to_string(tasks.size()) + " tasks did not end");
}

void Tunnel::Impl::spawn(awaitable<void> task, const char* name) {
  tasks.spawn(std::move(task), name);
}

awaitable<Expected<std::string>> Tunnel::Impl::connect(std::string id) {
  projectID = std::move(id);
  ServerAddress address = resolveServerAddress(serverURL);
  net::DialOptions options = settings.dial;
  options.keepAlive = settings.keepAlive;
  auto dialed = co_await net::dial(ioc.get_executor(), linkEndpoint(address), options);
  if (!dialed) co_return std::move(dialed.error()).wrap("connect to server: ");
  conn = std::move(*dialed);

  if (auto sent = co_await sendProjectID(); !sent) {
    (void)conn->abort();
    conn.reset();
    co_return sent.error();
  }

  auto reply = co_await conn->read();
  if (!reply) {
    (void)conn->abort();
    conn.reset();
    // A service that refuses the registration says why in its close frame.
    if (reply.closedWithFrame() && !reply.closeReason().empty()) {
      co_return Error{"read response: the service refused the tunnel: " + reply.closeReason()};
    }
    co_return reply.error().wrap("read response: ");
  }
  auto registered = parseRegistrationReply(reply.message().bytes());
  if (!registered) {
    (void)conn->abort();
    conn.reset();
    co_return std::move(registered.error()).wrap("read response: ");
  }
  if (registered->wsHandshakeMs > 0) {
    // Taken up before anything else goes on the link, so the service knows
    // before its first WebSocket open. Written directly: no writer yet.
    const Bytes taking = takeUpFrame();
    auto taken = co_await conn->write(taking, /*text=*/false);
    if (!taken) {
      (void)conn->abort();
      conn.reset();
      co_return std::move(taken.error()).wrap("take up extensions: ");
    }
    wsHandshake = true;
  }
  tcpPort = registered->tcpPort;
  publicURL = registered->publicURL;
  resumeSecret = registered->resumeSecret;
  conn->setReadLimit(registered->requestLimit > 0
                         ? std::min(registered->requestLimit, kLargestFrame)
                         : kUnannouncedRequestLimit);
  responseLimit = registered->responseLimit > 0 ? std::min(registered->responseLimit, kLargestFrame)
                                                : kLargestFrame;
  co_return std::move(registered->publicURL);
}

awaitable<Expected<void>> Tunnel::Impl::sendProjectID() {
  // Written directly: no other task exists yet, so the writer is not needed.
  Bytes frame = registrationFrame(projectID, localPort, apiKey, tcpMode, resumeSecret);
  co_return co_await conn->write(frame, /*text=*/false);
}

void Tunnel::Impl::startServing() {
  if (!writerStarted_) {
    writerStarted_ = true;
    spawn(
        [](Impl& self) -> awaitable<void> {
          // A failed write closes the writer: senders fail from then on. The
          // reader notices the broken connection by itself.
          (void)co_await self.writer.run(*self.conn);
        }(*this),
        "writer");
  }
}

awaitable<Expected<std::optional<std::string>>> Tunnel::Impl::serve() {
  if (!conn) co_return Error{"not connected"};
  startServing();
  spawn(proxyLoop(), "proxy loop");
  spawn(releaseMemoryWhenIdle(), "memory release");
  asio::signal_set stopSignals(ioc, SIGINT, SIGTERM);
  error_code signalError;
  stopSignals.async_wait([this](error_code ec, int) {
    if (ec == asio::error::operation_aborted) return;
    stopSignalled_ = true;
    servingDone_.notify();
  });
  if (settings.onServing) settings.onServing();
  const error_code waited = co_await servingDone_.wait();
  if (waited) signalError = waited;
  error_code ignored;
  stopSignals.cancel(ignored);
  // No close frame: the service sees the connection itself end.
  Expected<void> cut = co_await shutdown();
  if (signalError) co_return Error{"wait for stop signal: " + signalError.message()};
  if (stopSignalled_ || !linkLoss_) {
    if (!cut) co_return cut.error();
    co_return std::optional<std::string>{};
  }
  co_return linkLoss_;
}

awaitable<Expected<void>> Tunnel::Impl::shutdown() {
  Expected<void> cut;
  if (conn) cut = conn->abort();
  linkEnded(Error{"the tunnel is stopping"});
  if (results) results->close();
  tasks.cancelAll();
  co_await tasks.wait();
  co_return cut;
}

void Tunnel::Impl::linkEnded(const Error& why) {
  writer.close(why);
  if (linkEnded_) return;
  linkEnded_ = true;
  stopStreams();
}

awaitable<Expected<void>> Tunnel::Impl::send(net::OutFrame frame) {
  ++linkActivity;
  if (conn) startServing();
  co_return co_await writer.send(std::move(frame));
}

awaitable<void> Tunnel::Impl::readLoop() {
  for (;;) {
    auto result = co_await conn->read();
    if (!result) {
      if (result.end() == net::ReadEnd::failed) {
        log::Printf("read error: " + result.error().message);
      }
      // Our own cut (a stop) is no news; anything else ends serving, and
      // the user is told why.
      if (result.end() != net::ReadEnd::closedHere && !linkLoss_) {
        linkLoss_ = linkLossText(result);
        servingDone_.notify();
      }
      linkEnded(Error{"link ended: " + result.error().message});
      co_return;
    }
    ++linkActivity;
    net::Message& message = result.message();
    auto frame = protocol::decodeFrame(message.bytes());
    if (!frame) continue;
    onFrame(frame->type, frame->payload, message.data);
    while (requestsOutstanding >= settings.maxRequests) {
      const boost::system::error_code stopped = co_await requestAnswered.wait();
      if (stopped) co_return;
    }
  }
}

awaitable<void> Tunnel::Impl::releaseMemoryWhenIdle() {
  asio::steady_timer tick(ioc);
  std::uint64_t seen = linkActivity;
  bool released = true;
  for (;;) {
    tick.expires_after(kIdleBeforeRelease);
    // Ends by cancellation, when the link's tasks stop.
    co_await tick.async_wait(asio::use_awaitable);
    if (linkActivity != seen) {
      seen = linkActivity;
      released = false;
    } else if (!released) {
      releaseFreedMemory();
      released = true;
    }
  }
}

Tunnel::Tunnel() : impl_(std::make_unique<Impl>()) {}
Tunnel::~Tunnel() = default;

std::shared_ptr<Tunnel> Tunnel::NewTunnel(std::int64_t localPort, std::string serverURL) {
  std::shared_ptr<Tunnel> tunnel(new Tunnel());
  tunnel->impl_->localPort = localPort;
  tunnel->impl_->serverURL = std::move(serverURL);
  return tunnel;
}

void Tunnel::SetAPIKey(std::string apiKey) { impl_->apiKey = std::move(apiKey); }
void Tunnel::SetHostHeaderRewrite(bool enabled) { impl_->hostHeaderRewrite = enabled; }
void Tunnel::SetTCPMode(bool enabled) { impl_->tcpMode = enabled; }
void Tunnel::SetDevMode(bool enabled) { impl_->devMode = enabled; }
void Tunnel::SetDevReprobe(std::function<void(DevServer)> found) {
  impl_->devReprobe = std::move(found);
}
std::int64_t Tunnel::GetTCPPort() const { return impl_->tcpPort; }

Expected<std::string> Tunnel::Connect(const std::string& projectID) {
  return impl_->runToCompletion(impl_->connect(projectID));
}

void Tunnel::SetResumeSecret(std::string secret) { impl_->resumeSecret = std::move(secret); }
const std::string& Tunnel::ResumeSecret() const { return impl_->resumeSecret; }
void Tunnel::SetKeepAlive(std::chrono::milliseconds idle) { impl_->settings.keepAlive = idle; }

Expected<std::optional<std::string>> Tunnel::Run() {
  return impl_->runToCompletion(impl_->serve());
}

}  // namespace brivvo::tunnel
