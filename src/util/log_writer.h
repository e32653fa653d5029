#pragma once
// A thread that owns the writing to one descriptor, so that no thread that
// logs ever waits on whoever reads the log: callers hand it whole lines
// through a LogQueue (bounded in bytes, dropped and counted past it) and go
// on at once. It never blocks for long in a write either: it waits until the
// descriptor takes more (a pipe or socket takes PIPE_BUF bytes once it says
// so), which keeps it stoppable when the reader has stalled for good.
// Any thread may push; stop() belongs to the one that started it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/log_queue.h"

namespace brivvo::log {

class LogWriter {
 public:
  // A stalled reader holds up this much at most; some thousands of lines.
  static constexpr std::size_t kQueueBytes = 1 << 20;
  static constexpr std::chrono::milliseconds kStopWait{2000};

  LogWriter(int fd, std::size_t queueBytes, LogQueue::DropNote dropNote);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  ~LogWriter() { stop(kStopWait); }

  int fd() const { return fd_; }
  // Queues whole lines; returns how many were dropped. Without `wake` they
  // wait for the next wake() (or the next push that wakes), so a batch of
  // lines costs the writer one wake-up. Once stopped, lines are written at
  // once, as a writer-less log does.
  std::size_t push(std::string_view lines, bool wake = true);
  void wake();
  // Writes what is queued, waiting at most `limit` for a slow reader (what is
  // still unwritten then is given up), and ends the thread.
  void stop(std::chrono::milliseconds limit);

  std::uint64_t droppedLines() const;
  std::size_t heldBytes() const;

 private:
  void run();
  // False when the descriptor failed, or the stop's deadline passed first.
  bool writeOut(std::string_view text);
  bool pastDeadline() const;

  const int fd_;
  bool chunked_ = true;  // a pipe, socket or terminal: PIPE_BUF at a time
  mutable std::mutex mutex_;
  std::condition_variable wakeUp_;
  LogQueue queue_;
  bool woken_ = false;
  bool stopping_ = false;
  bool running_ = true;
  std::chrono::steady_clock::time_point giveUpAt_ = std::chrono::steady_clock::time_point::max();
  std::thread thread_;
};

// Writes all of `text` to `fd` with as few writes as the system allows,
// waiting as long as it takes; for logs without a writer thread.
void writeAll(int fd, std::string_view text);

}  // namespace brivvo::log
