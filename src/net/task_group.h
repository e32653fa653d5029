#pragma once
// The tasks of one owner (a tunnel's link, the service's connections): each
// runs with a cancellation slot of its own, so the owner can end them all at
// once, and wait() resumes once none is left. A task that ends by an
// exception is logged with its name, unless the exception is the
// operation_aborted that a cancelled coroutine throws.
//
// Cancelling is terminal: the operation a task waits on ends with
// operation_aborted, and its next co_await throws it, so a cancelled task
// runs no further than to its next suspension and frees what it owns on the
// way out. The owner outlives its tasks: it waits for them before it goes.
// Not thread-safe: every call runs on the group's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <list>
#include <memory>

#include "net/wakeup.h"

namespace brivvo::net {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Ends one task of the group, as cancelAll() would; harmless once the
  // task has ended.
  class Handle {
   public:
    Handle() = default;
    void cancel() const {
      if (auto signal = signal_.lock()) signal->emit(boost::asio::cancellation_type::terminal);
    }

   private:
    friend class TaskGroup;
    explicit Handle(std::weak_ptr<boost::asio::cancellation_signal> signal)
        : signal_(std::move(signal)) {}
    std::weak_ptr<boost::asio::cancellation_signal> signal_;
  };

  Handle spawn(boost::asio::awaitable<void> task, const char* name);
  // Every task running now is asked to end.
  void cancelAll();
  // Resumes once the group holds no task; the waiting task's cancellation
  // does not cut this short.
  boost::asio::awaitable<void> wait();

  std::size_t size() const { return tasks_.size(); }
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  struct Task {
    std::shared_ptr<boost::asio::cancellation_signal> signal =
        std::make_shared<boost::asio::cancellation_signal>();
  };

  boost::asio::any_io_executor executor_;
  std::list<Task> tasks_;
  Wakeup emptied_;
};

}  // namespace brivvo::net
