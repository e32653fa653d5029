#include "util/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace brivvo::log {
namespace {

// The mutex keeps a short write from being split by another thread's line.
std::mutex& writeLock() {
  static std::mutex mu;
  return mu;
}

// Whole lines, in one write(2) where the system takes them at once, which
// keeps lines whole even between processes.
void writeAll(int fd, std::string_view text) {
  std::lock_guard lock(writeLock());
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

// Appends "<date> <time> <message>\n". The stamp is made once a second per
// thread: localtime_r is the dearest part of a short line.
void appendLine(std::string& out, std::string_view message) {
  thread_local std::time_t stampedAt = -1;
  thread_local char stamp[32];
  thread_local std::size_t stampSize = 0;
  const std::time_t now = std::time(nullptr);
  if (now != stampedAt) {
    std::tm local{};
    localtime_r(&now, &local);
    stampSize = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    stampedAt = now;
  }
  out.append(stamp, stampSize);
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

}  // namespace

void Printf(std::string_view message) {
  std::string line;
  line.reserve(32 + message.size() + 1);
  appendLine(line, message);
  writeAll(STDERR_FILENO, line);
}

LineBatch::LineBatch(boost::asio::any_io_executor executor, int fd)
    : fd_(fd), timer_(std::move(executor)) {}

LineBatch::~LineBatch() { flush(); }

void LineBatch::add(std::string_view message) {
  appendLine(pending_, message);
  if (pending_.size() >= kFlushBytes) {
    flush();
    return;
  }
  if (armed_) return;
  armed_ = true;
  timer_.expires_after(kDelay);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    armed_ = false;
    flush();
  });
}

void LineBatch::flush() {
  if (pending_.empty()) return;
  writeAll(fd_, pending_);
  pending_.clear();
  // A batch that grew large gives its memory back.
  if (pending_.capacity() > kFlushBytes * 2) pending_.shrink_to_fit();
}

}  // namespace brivvo::log
