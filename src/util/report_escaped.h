#pragma once
// The completion handler of every spawned task: a task that ends by an
// exception has a bug, which is logged with the task's name instead of
// vanishing. A task ended by cancellation is no news and is not logged.

#include <exception>
#include <string>

namespace brivvo {

struct ReportEscaped {
  const char* task;
  void operator()(std::exception_ptr failure) const;
};

// Whether an escaped exception is the operation_aborted a cancelled task
// throws from its next co_await: the owner ended it on purpose.
bool isCancellation(const std::exception_ptr& failure);

// The text of an escaped exception, without the source locations that some
// exception texts carry; "" for a cancellation.
std::string describeFailure(std::exception_ptr failure);

}  // namespace brivvo
