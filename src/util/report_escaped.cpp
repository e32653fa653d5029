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
    return error.code().message();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

void ReportEscaped::operator()(std::exception_ptr failure) const {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    // A cancelled task throws this from its next co_await: the owner ended
    // it on purpose.
    if (error.code() == boost::asio::error::operation_aborted) return;
  } catch (...) {
  }
  log::Printf(std::string(task) + " failed: " + describeFailure(failure));
}

}  // namespace brivvo
