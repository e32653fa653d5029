#include "net/task_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "util/report_escaped.h"

namespace brivvo::net {

TaskGroup::TaskGroup(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), emptied_(executor_) {}

TaskGroup::Handle TaskGroup::spawn(boost::asio::awaitable<void> task, const char* name) {
  auto entry = tasks_.emplace(tasks_.end());
  Handle handle(entry->signal);
  boost::asio::co_spawn(executor_, std::move(task),
                        boost::asio::bind_cancellation_slot(
                            entry->signal->slot(), [this, entry, name](std::exception_ptr failure) {
                              ReportEscaped{name}(failure);
                              // The entry's signal is still in use by the completing spawn;
                              // it goes once this handler has returned.
                              boost::asio::post(executor_, [this, entry] {
                                tasks_.erase(entry);
                                if (tasks_.empty()) emptied_.notify();
                              });
                            }));
  return handle;
}

void TaskGroup::cancelAll() {
  for (auto& task : tasks_) task.signal->emit(boost::asio::cancellation_type::terminal);
}

boost::asio::awaitable<void> TaskGroup::wait() {
  // Not cancellable: whoever stops a group must see it empty before anything
  // its tasks use goes, also when the stopping task is cancelled again.
  while (!tasks_.empty()) {
    auto [ec] = co_await emptied_.asyncWait(boost::asio::bind_cancellation_slot(
        boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (ec) break;
  }
}

}  // namespace brivvo::net
