#pragma once
// Driving the test's own io_context from the test's thread: until a
// condition holds, for a while, or until one task completes, each bounded
// in time, so a test that goes wrong fails instead of hanging.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace brivvo::servertest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the context until `done` holds or the limit passes; true when it held.
template <class Done>
bool runUntil(asio::io_context& ioc, Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ioc.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(10ms);
  return done();
}

// Lets the context run for a while: whatever the service does next, it has
// had the time to do.
inline void runFor(asio::io_context& ioc, std::chrono::milliseconds time) {
  ioc.restart();
  ioc.run_for(time);
}

// Where an awaited task's outcome lands; shared with the task's completion
// so a task given up on can still finish after the caller went on.
template <class T>
struct Awaited {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr escaped;
};

// Runs `task` until it completes or `limit` passes; a task still running
// then is cancelled and let finish. Nothing when it did not complete in
// time (the test is failed) or threw (rethrown).
template <class T>
std::optional<T> await(asio::io_context& ioc, asio::awaitable<T> task,
                       std::chrono::milliseconds limit = 5s, bool lateIsFailure = true) {
  auto outcome = std::make_shared<Awaited<T>>();
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ioc, std::move(task),
                 asio::bind_cancellation_slot(
                     cancel->slot(), [outcome, cancel](std::exception_ptr escaped, T value) {
                       outcome->escaped = escaped;
                       if (!escaped) outcome->value = std::move(value);
                       outcome->done = true;
                     }));
  if (!runUntil(
          ioc, [&] { return outcome->done; }, limit)) {
    if (lateIsFailure) {
      ADD_FAILURE() << "a task of the test did not finish within " << limit.count() << " ms";
    }
    cancel->emit(asio::cancellation_type::terminal);
    runUntil(
        ioc, [&] { return outcome->done; }, 1s);
    return std::nullopt;
  }
  if (outcome->escaped) std::rethrow_exception(outcome->escaped);
  return std::move(outcome->value);
}

// The same for a task that gives nothing back: true when it completed.
inline asio::awaitable<bool> completing(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}
inline bool awaitDone(asio::io_context& ioc, asio::awaitable<void> task,
                      std::chrono::milliseconds limit = 5s) {
  return await(ioc, completing(std::move(task)), limit).has_value();
}

}  // namespace brivvo::servertest
