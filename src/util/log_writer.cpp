#include "util/log_writer.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace brivvo::log {
namespace {

// A short write from another thread must not split a line.
std::mutex& directWriteLock() {
  static std::mutex mu;
  return mu;
}

// While the reader stalls, the writer looks this often whether it must stop.
constexpr int kPollMillis = 100;

}  // namespace

void writeAll(int fd, std::string_view text) {
  std::lock_guard lock(directWriteLock());
  while (!text.empty()) {
    const ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(w));
  }
}

LogWriter::LogWriter(int fd, std::size_t queueBytes, LogQueue::DropNote dropNote)
    : fd_(fd), queue_(queueBytes, std::move(dropNote)) {
  struct stat status {};
  // A file takes any write at once; only what can fill up is written in
  // pieces it takes whole.
  if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) chunked_ = false;
  thread_ = std::thread([this] { run(); });
}

std::size_t LogWriter::push(std::string_view lines, bool wake) {
  std::unique_lock lock(mutex_);
  if (!running_) {
    lock.unlock();
    writeAll(fd_, lines);
    return 0;
  }
  const std::size_t dropped = queue_.push(lines);
  if (!wake) return dropped;
  woken_ = true;
  lock.unlock();
  wakeUp_.notify_one();
  return dropped;
}

void LogWriter::wake() {
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return;
    woken_ = true;
  }
  wakeUp_.notify_one();
}

void LogWriter::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    if (!running_ && !thread_.joinable()) return;
    if (!stopping_) giveUpAt_ = std::chrono::steady_clock::now() + limit;
    stopping_ = true;
    woken_ = true;
  }
  wakeUp_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t LogWriter::droppedLines() const {
  std::lock_guard lock(mutex_);
  return queue_.droppedLines();
}

std::size_t LogWriter::heldBytes() const {
  std::lock_guard lock(mutex_);
  return queue_.heldBytes();
}

bool LogWriter::pastDeadline() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::now() >= giveUpAt_;
}

void LogWriter::run() {
  std::unique_lock lock(mutex_);
  bool failed = false;
  bool wrote = false;
  for (;;) {
    // Lines pushed while it wrote are written next, woken or not.
    if (!wrote || queue_.empty()) {
      wakeUp_.wait(lock, [&] { return (woken_ && !queue_.empty()) || stopping_; });
    }
    woken_ = false;
    if (queue_.empty()) {
      if (stopping_) break;
      wrote = false;
      continue;
    }
    std::string text = queue_.take();
    lock.unlock();
    // A descriptor that failed (its reader gone), or a stop whose wait ran
    // out, takes nothing more: what comes is let go as if written.
    if (!failed && !writeOut(text)) failed = true;
    lock.lock();
    queue_.written(text.size());
    wrote = true;
  }
  running_ = false;
}

bool LogWriter::writeOut(std::string_view text) {
  while (!text.empty()) {
    pollfd ready{fd_, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, kPollMillis);
    if (polled < 0 && errno != EINTR) return false;
    if (polled <= 0) {
      if (pastDeadline()) return false;
      continue;
    }
    if (ready.revents & (POLLERR | POLLNVAL)) return false;
    std::size_t size = text.size();
    if (chunked_ && size > PIPE_BUF) {
      // Pieces end at a line's end where one is in reach, so that lines stay
      // whole between the processes writing to the same pipe.
      const std::size_t lineEnd = text.rfind('\n', PIPE_BUF - 1);
      size = lineEnd == std::string_view::npos ? PIPE_BUF : lineEnd + 1;
    }
    const ssize_t w = ::write(fd_, text.data(), size);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

}  // namespace brivvo::log
