/*
 * Builds a tunnel around either its own io_context or the caller's, and offers connecting and
 * serving both as coroutines and as blocking calls. The blocking calls wrap those coroutines and
 * turn the context on the calling thread until the wrapped task completes. Connecting must come
 * first: it stores the link that serving and draining then use, together with the secret offered
 * at the next connect. Settings sit in one shared object, which is handed to the link when it is
 * opened.
 */
#include "tunnel/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <stdexcept>

#include "tunnel/link.h"

namespace brivvo::tunnel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Runs one task on `ioc` from the calling thread until it completes: how the
// blocking Connect and Run drive a tunnel's own context.
template <class T>
T runToCompletion(asio::io_context& ioc, awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(
      ioc, [&]() -> awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr escaped) {
        failure = escaped;
        finished = true;
      });
  // A context that has run out of work stays stopped, and run_one would then return 0 at once. The
  // restart lets Run follow Connect on the same context.
  ioc.restart();
  // Handlers run one at a time, so the loop ends as soon as this task completes. Other work still
  // pending on the context stays queued for the next call, where run() would have waited for it
  // too.
  while (!finished && ioc.run_one() > 0) {
  }
  // Only a bug throws; let the command layer's top-level handler see it.
  if (failure) std::rethrow_exception(failure);
  if (!finished) throw std::logic_error("tunnel task stalled with no work left");
  return std::move(*result);
}

// Runs the tunnel as a task of its own, the outcome left in `served`.
awaitable<void> runInto(Tunnel& tunnel,
                        std::optional<Expected<std::optional<std::string>>>& served) {
  served.emplace(co_await tunnel.run());
}

}  // namespace

Tunnel::Tunnel(std::unique_ptr<asio::io_context> own, asio::io_context& ioc)
    : ownContext_(std::move(own)), ioc_(ioc), settings_(std::make_shared<TunnelSettings>()) {}

Tunnel::~Tunnel() = default;

std::shared_ptr<Tunnel> Tunnel::NewTunnel(std::int64_t localPort, std::string serverURL) {
  // Run by one thread only, which spares the scheduler some of its
  // cross-thread work.
  auto own = std::make_unique<asio::io_context>(1);
  // Taken before `own` is moved from. The move passes on the pointer and leaves the context at its
  // address, so the reference stays valid.
  asio::io_context& ioc = *own;
  std::shared_ptr<Tunnel> tunnel(new Tunnel(std::move(own), ioc));
  tunnel->settings_->localPort = localPort;
  tunnel->settings_->serverURL = std::move(serverURL);
  return tunnel;
}

std::shared_ptr<Tunnel> Tunnel::NewTunnel(std::int64_t localPort, std::string serverURL,
                                          asio::io_context& ioc) {
  // With no context owned, the tunnel holds just a reference, so the caller's context must outlive
  // it.
  std::shared_ptr<Tunnel> tunnel(new Tunnel(nullptr, ioc));
  tunnel->settings_->localPort = localPort;
  tunnel->settings_->serverURL = std::move(serverURL);
  return tunnel;
}

void Tunnel::SetAPIKey(std::string apiKey) { settings_->apiKey = std::move(apiKey); }
void Tunnel::SetHostHeaderRewrite(bool enabled) { settings_->hostHeaderRewrite = enabled; }
void Tunnel::SetTCPMode(bool enabled) { settings_->tcpMode = enabled; }
void Tunnel::SetAccess(std::string member, std::vector<std::string> kinds) {
  settings_->access = std::move(member);
  settings_->accessKinds = std::move(kinds);
}
void Tunnel::SetProxyProtocol(bool enabled) { settings_->proxyProtocol = enabled; }
void Tunnel::SetName(std::string name) { settings_->name = std::move(name); }
void Tunnel::SetPool(bool enabled) { settings_->pool = enabled; }

awaitable<bool> Tunnel::drain(std::chrono::milliseconds limit) {
  if (!link_) co_return false;
  // This copy keeps the link alive across the await, even if a connect replaces link_ meanwhile.
  std::shared_ptr<Link> link = link_;
  co_return co_await link->drain(limit);
}
void Tunnel::SetDevMode(bool enabled) { settings_->devMode = enabled; }
void Tunnel::SetDevReprobe(std::function<void(DevServer)> found) {
  settings_->devReprobe = std::move(found);
}
std::int64_t Tunnel::GetTCPPort() const { return link_ ? link_->tcpPort() : 0; }
void Tunnel::SetResumeSecret(std::string secret) { resumeSecret_ = std::move(secret); }
const std::string& Tunnel::ResumeSecret() const { return resumeSecret_; }
void Tunnel::SetKeepAlive(std::chrono::milliseconds idle) { settings_->keepAlive = idle; }

awaitable<Expected<std::string>> Tunnel::connect(std::string projectID) {
  auto opened = co_await Link::Open(ioc_, settings_, projectID, resumeSecret_);
  // A failed attempt returns before either assignment below, so the previous link and resume
  // secret stay in place for a retry.
  if (!opened) co_return opened.error();
  link_ = std::move(*opened);
  resumeSecret_ = link_->resumeSecret();
  co_return link_->publicURL();
}

awaitable<Expected<std::optional<std::string>>> Tunnel::run() {
  if (!link_) co_return Error{"not connected"};
  // Kept for the whole run, whatever the tunnel does with its link meanwhile.
  std::shared_ptr<Link> link = link_;
  co_return co_await link->serve();
}

Expected<std::string> Tunnel::Connect(const std::string& projectID) {
  return runToCompletion(ioc_, connect(projectID));
}

Expected<std::optional<std::string>> Tunnel::Run() {
  return runToCompletion(ioc_, runUntilStopSignal());
}

awaitable<Expected<std::optional<std::string>>> Tunnel::runUntilStopSignal() {
  // A stop signal cancels the serving task.
  auto stop = std::make_shared<asio::cancellation_signal>();
  asio::signal_set stopSignals(ioc_, SIGINT, SIGTERM);
  stopSignals.async_wait([stop](boost::system::error_code ec, int) {
    // Cancelling the wait also calls this handler, with an error set; only a real signal may stop
    // the serving.
    if (!ec) stop->emit(asio::cancellation_type::terminal);
  });
  if (settings_->onServing) settings_->onServing();
  std::optional<Expected<std::optional<std::string>>> served;
  // as_tuple delivers an exception from the task as a value, so the signal wait is cancelled
  // before the rethrow. Awaiting completion here also keeps `served` alive for as long as the task
  // may write to it.
  auto [failure] = co_await asio::co_spawn(
      ioc_, runInto(*this, served),
      asio::bind_cancellation_slot(stop->slot(), asio::as_tuple(asio::use_awaitable)));
  boost::system::error_code ignored;
  stopSignals.cancel(ignored);
  if (failure) std::rethrow_exception(failure);
  // Without a failure runInto has returned normally, which it does only after filling `served`.
  co_return std::move(*served);
}

}  // namespace brivvo::tunnel
