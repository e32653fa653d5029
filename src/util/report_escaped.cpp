/*
 * Turns an exception that escaped a task into one log line with the task's name, and stays silent
 * for a null pointer or a cancellation. Both helpers throw the held exception again so that their
 * catch clauses can sort it by type.
 */
#include "util/report_escaped.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <new>

#include "util/log.h"

namespace brivvo {

std::string describeFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    // This clause has to stand before the one for std::exception, which is a base of system_error
    // and would catch it first.
    return error.code().message();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

bool isCancellation(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void ReportEscaped::operator()(std::exception_ptr failure) const {
  // The null check comes first because rethrow_exception needs a pointer that holds an exception.
  if (!failure || isCancellation(failure)) return;
  log::Printf(std::string(task) + " failed: " + describeFailure(failure));
}

}  // namespace brivvo
