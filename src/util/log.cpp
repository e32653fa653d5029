#include "util/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace brivvo::log {

void Printf(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  // One write(2) per line keeps lines whole even between processes; the
  // mutex keeps a short write from being split by another thread's line.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace brivvo::log
